// What the tractor does with a file received whole: output archives into the
// job's output folder, builds into the versions folder, the tech-support
// request, and everything else left alone.
#include "logcapture.h"
#include "testutil.h"
#include "tractor/OutputFileTracker.h"
#include "tractor/ReceivedFiles.h"
#include "tractor/Tractor.h"
#include "tractor/TractorReceive.h"
#include "common/CkZip.h"
#include "updates/Versions.h"
#include "zip_testutil.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <filesystem>
#include <map>
#include <set>
#include <thread>
#include <sys/stat.h>

namespace fs = std::filesystem;
using namespace vantorell;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Optional;

namespace {

// Every file and folder below `root`, relative, with "/" separators.
std::set<std::string> tree(const std::string &root) {
    // Folder names end in "/" and file names do not, so an expected set also fails when a file
    // turns up where a folder belongs, or the other way round.
    std::set<std::string> found;
    // The iterator below throws for a missing path, so a root that does not exist is answered here
    // with an empty set. A caller cannot tell that apart from an empty folder.
    if (!fs::exists(root)) return found;
    for (const auto &e : fs::recursive_directory_iterator(root))
        found.insert(fs::relative(e.path(), root).generic_string() + (e.is_directory() ? "/" : ""));
    return found;
}

// Field i of an answer as text. An answer that is too short gives an empty string, so the
// comparison fails with a readable message instead of reading past the end.
std::string text(const Message &m, size_t i) { return i < m.size() ? m[i].str() : std::string(); }

// Path inside a build's zip. Installing keeps the layout, so the same relative path also finds the
// file beneath the installed version folder.
std::string buildVersionEntry() { return "Vantorell Agent.app/Contents/Resources/build_version.json"; }
std::string programEntry() { return "Vantorell Agent.app/Contents/MacOS/Vantorell Agent"; }

struct Receiving {
    testutil::TempDir dir;
    testutil::LogCapture logs;
    std::string root = dir.str();
    std::string incoming = root + "/incoming";
    std::string out = root + "/out";
    TractorState state;
    std::unique_ptr<ReceivedFiles> files;
    std::vector<TextList> delivered;
    std::vector<std::pair<bool, double>> restarts;
    std::vector<Subversion> added;
    // Jobs the user was told cannot be received.
    std::vector<std::string> told;
    std::function<void(const TextList &)> alsoDelivered;

    Receiving() {
        for (const std::string &f : {incoming, out, root + "/outgoing", root + "/versions", root + "/settings"})
            fs::create_directories(f);
        files = std::make_unique<ReceivedFiles>(
            ReceivedFiles::Setup{root + "/versions", root + "/settings", root + "/outgoing",
                                 [this](const Subversion &v) { added.push_back(v); }},
            state,
            ReceivedFiles::Events{[this](bool now, double v) { restarts.emplace_back(now, v); },
                                  [this](const std::string &job) { told.push_back(job); },
                                  [this](const TextList &paths) {
                                      delivered.push_back(paths);
                                      if (alsoDelivered) alsoDelivered(paths);
                                  }});
        setFolders({{"job5", out}});
    }
    void setFolders(std::map<std::string, std::string> folders) {
        state.set_outputfolder(std::make_shared<const TractorState::OutputFolders>(std::move(folders)));
    }
    // A file in the incoming folder under its relative path.
    std::string received(const std::string &relative, const ziptest::Entries &entries) {
        const std::string path = incoming + "/" + relative;
        fs::create_directories(fs::path(path).parent_path());
        ziptest::writeZip(path, entries);
        return path;
    }
    std::string receivedBytes(const std::string &relative, const std::string &bytes) {
        const std::string path = incoming + "/" + relative;
        fs::create_directories(fs::path(path).parent_path());
        testutil::writeFile(QString::fromStdString(path), bytes);
        return path;
    }
    std::optional<Message> callback(const std::string &path) {
        const std::string relative = fs::relative(path, incoming).string();
        return files->receive_callback(path, std::to_string(fs::file_size(path)), relative);
    }
    static ziptest::Entries build(double number, const std::string &type) {
        return {{buildVersionEntry(), fmt::format(R"({{"build_type": "{}", "number": {:.2f}}})", type, number)},
                {programEntry(), "#!/bin/sh\nexit 0\n"},
                {"Vantorell Agent.app/Contents/MacOS/icon.png", "png"}};
    }
};

TEST(ReceiveCallback, UnpacksOutputAndAnnouncesEveryFileEntry) {
    Receiving r;
    const std::string archive = r.received("job5/job5_1.zip", {{"frames/", ""},
                                                               {"frames/job5_0001.png", std::string(1500, 'a')},
                                                               {"job5_0002.png", "bb"},
                                                               {"frames/deep/", ""}});
    // Taken before the callback, which deletes the archive once it is unpacked.
    const long long size = (long long)fs::file_size(archive);
    EXPECT_EQ(r.callback(archive), std::nullopt);

    EXPECT_TRUE(r.logs.contains(fmt::format("Received {}-byte file {}", withCommas(size), archive)));
    ASSERT_EQ(r.delivered.size(), 1u);
    // Two of the four entries are files, and they are announced as full paths in the order they
    // have in the archive.
    EXPECT_EQ(r.delivered[0], (TextList{r.out + "/frames/job5_0001.png", r.out + "/job5_0002.png"}));
    EXPECT_EQ(testutil::readFile(QString::fromStdString(r.out + "/frames/job5_0001.png")), std::string(1500, 'a'));
    EXPECT_FALSE(fs::exists(archive));
    // The size is right-aligned in twelve columns, separators included: "1,500" gets seven spaces
    // in front and "2" gets eleven.
    EXPECT_TRUE(r.logs.contains("       1,500 " + r.out + " frames/job5_0001.png"));
    EXPECT_TRUE(r.logs.contains("           2 " + r.out + " job5_0002.png"));
    // Folder entries are made but never announced or logged.
    EXPECT_TRUE(fs::is_directory(r.out + "/frames/deep"));
    EXPECT_FALSE(r.logs.contains("frames/deep"));
}

TEST(ReceiveCallback, LogsTheReceivedSizeWithSeparators) {
    Receiving r;
    const std::string path = r.receivedBytes("notes.txt", "hello");
    EXPECT_EQ(r.files->receive_callback(path, "1234567", "notes.txt"), std::nullopt);
    EXPECT_TRUE(r.logs.contains("Received 1,234,567-byte file " + path));
}

// Whatever the entry names say, every file lands beneath the output folder,
// and the delivered list names the files where they really are.
TEST(ReceiveCallback, HostileEntryNamesStayInsideTheOutputFolder) {
    Receiving r;
    // Parent steps, leading slashes and drive prefixes are dropped, not resolved, and a backslash
    // counts as a separator. So "..\..\w" lands as w and "C:/drive/v" as drive/v, while
    // "sub/../../z" becomes sub/z; resolving it would have led above the output folder.
    const std::string archive = r.received("job5/evil.zip", {{"../x", "1"},
                                                             {"/abs", "2"},
                                                             {"C:\\y", "3"},
                                                             {"..\\..\\w", "4"},
                                                             {"sub/../../z", "5"},
                                                             {"./ok.png", "6"},
                                                             {"C:/drive/v", "7"}});
    // Snapshot of the whole test folder before unpacking, to compare with afterwards. Looking at
    // the output folder alone would miss a file written beside it.
    const auto outside = tree(r.root);
    EXPECT_EQ(r.callback(archive), std::nullopt);

    EXPECT_EQ(tree(r.out),
              (std::set<std::string>{"abs", "drive/", "drive/v", "ok.png", "sub/", "sub/z", "w", "x", "y"}));
    // Takes the unpacked files out of the later snapshot. The archive is then erased from both
    // sets because it exists only in the earlier one; whatever still differs was written or
    // removed outside the output folder.
    std::set<std::string> after = tree(r.root);
    for (const auto &p : tree(r.out)) after.erase("out/" + p);
    after.erase("incoming/job5/evil.zip");  // unpacked, so deleted
    std::set<std::string> before = outside;
    before.erase("incoming/job5/evil.zip");
    EXPECT_EQ(after, before);
    ASSERT_EQ(r.delivered.size(), 1u);
    // rfind with position 0 can match only at the start, so this is a prefix test.
    for (const std::string &p : r.delivered[0]) EXPECT_EQ(p.rfind(r.out + "/", 0), 0u) << p;
    // One path for each of the seven entries. The tree above has nine names because it also counts
    // the folders drive/ and sub/.
    EXPECT_EQ(r.delivered[0].size(), 7u);
    EXPECT_THAT(r.delivered[0], ::testing::Contains(r.out + "/sub/z"));
}

// Files that are neither output nor a build nor a request are acknowledged
// and left where they are.
TEST(ReceiveCallback, LeavesUnknownFilesAlone) {
    // The flag says whether the file is written as a real zip or as plain text. The last case lies
    // at the top of the incoming folder, where builds arrive too, so being a zip in that place is
    // not enough to be installed.
    const std::vector<std::pair<std::string, bool>> cases = {
        {"job5/notes.txt", false},                                  // not an archive
        {"job5/frames.ZIP", false},                                 // the extension is compared exactly
        {"job5/noextension", false}, {"reports/frames.zip", true},  // not in a job's folder
        {"frames.zip", true},
    };
    for (const auto &[relative, isZip] : cases) {
        SCOPED_TRACE(relative);
        Receiving r;
        const std::string path =
            isZip ? r.received(relative, {{"a.png", "a"}}) : r.receivedBytes(relative, "some text");
        EXPECT_EQ(r.callback(path), std::nullopt);
        EXPECT_TRUE(r.logs.contains("tractor received unknown file: " + path));
        EXPECT_TRUE(fs::exists(path));
        EXPECT_TRUE(r.delivered.empty());
        EXPECT_TRUE(tree(r.out).empty());
    }
}

// Output of a job without an output folder refuses that job's file alone (the
// farm offers it again later) instead of turning receiving off for every job;
// only a job the farm lists for this account is the user's to redirect.
TEST(ReceiveCallback, OutputOfAJobWithoutAFolderIsRefusedAlone) {
    struct Case {
        std::string name;
        std::map<std::string, std::string> folders;
        std::string reason;
        bool userTold;
    };
    const std::vector<Case> cases = {
        {"a job the farm does not list", {{"job6", "/elsewhere"}}, "unknown_job", false},
        {"no folders sent yet", {}, "unknown_job", false},
        {"the user's job without a folder", {{"job5", ""}}, "no_output_folder", true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Receiving r;
        r.setFolders(c.folders);
        const std::string path = r.received("job5/job5_1.zip", {{"a.png", "a"}});
        for (int offer = 0; offer < 2; ++offer) {
            const auto answer = r.callback(path);
            ASSERT_TRUE(answer);
            EXPECT_EQ(*answer, (Message{"filebusy", "job5\\job5_1.zip", c.reason}));
        }
        EXPECT_TRUE(r.state.receiving());
        EXPECT_TRUE(fs::exists(path));  // kept for when the job has a folder
        EXPECT_TRUE(r.delivered.empty());
        EXPECT_EQ(r.told, c.userTold ? std::vector<std::string>{"job5"} : std::vector<std::string>{});  // once
        EXPECT_TRUE(r.logs.contains(c.userTold ? "Refusing output of job5 until the farm names an output folder"
                                               : "Refusing output of job5, which the farm does not list"))
            << r.logs.text();
    }
}

TEST(ReceiveCallback, OutputThatCannotBeWrittenIsAFrameError) {
    struct Case {
        std::string name;
        std::map<std::string, std::string> folders;
        std::string expected;
    };
    testutil::TempDir scratch;
    const std::string gone = scratch.str() + "/gone";
    const std::string plainFile = scratch.str() + "/file";
    testutil::writeFile(QString::fromStdString(plainFile), "x");
    const std::vector<Case> cases = {
        {"folder missing", {{"job5", gone}}, "Write error on job5: output folder \"" + gone + "\" does not exist."},
        {"a file, not a folder",
         {{"job5", plainFile}},
         "Write error on job5: output folder \"" + plainFile + "\" does not exist."},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Receiving r;
        r.setFolders(c.folders);
        const std::string path = r.received("job5/job5_1.zip", {{"a.png", "a"}});
        const auto answer = r.callback(path);
        ASSERT_TRUE(answer);
        EXPECT_EQ(text(*answer, 0), "frameerror");
        EXPECT_EQ(text(*answer, 1), c.expected);
        EXPECT_TRUE(fs::exists(path));  // kept for when receiving is back on
        EXPECT_TRUE(r.delivered.empty());
        EXPECT_FALSE(fs::exists(gone));
    }
    // An archive that does not unpack names the failure, the archive and the folder.
    Receiving r;
    const std::string path = r.receivedBytes("job5/job5_2.zip", "this is not a zip archive");
    const auto answer = r.callback(path);
    ASSERT_TRUE(answer);
    EXPECT_EQ(text(*answer, 0), "frameerror");
    EXPECT_THAT(text(*answer, 1), HasSubstr("Write error on job5: ZipError: "));
    EXPECT_THAT(text(*answer, 1), HasSubstr(" occurred while unzipping job5_2.zip to \"" + r.out + "\""));
    EXPECT_TRUE(fs::exists(path));
}

// An archive that fails half-way: the frames that landed are announced (the
// output tracker must know them), and the failure still goes to the farm.
TEST(ReceiveCallback, AnArchiveFailingHalfWayAnnouncesWhatLanded) {
    Receiving r;
    // A plain file named sub makes it impossible to create the folder that sub/c.png needs.
    // Entries are unpacked in order, so a.png and deep/b.png land, sub/c.png fails, and d.png is
    // not reached.
    testutil::writeFile(QString::fromStdString(r.out + "/sub"), "a file where a folder is wanted");
    const std::string path =
        r.received("job5/job5_3.zip",
                   {{"a.png", std::string(300, 'a')}, {"deep/b.png", "bb"}, {"sub/c.png", "cc"}, {"d.png", "dd"}});
    const auto answer = r.callback(path);
    ASSERT_TRUE(answer);
    EXPECT_EQ(text(*answer, 0), "frameerror");
    EXPECT_THAT(text(*answer, 1), HasSubstr("Write error on job5: ZipError: "));
    ASSERT_EQ(r.delivered.size(), 1u);
    // The list stops at the failure: neither the entry that failed nor the one after it is
    // announced.
    EXPECT_EQ(r.delivered[0], (TextList{r.out + "/a.png", r.out + "/deep/b.png"}));
    EXPECT_TRUE(r.logs.contains("         300 " + r.out + " a.png"));
    EXPECT_FALSE(fs::exists(r.out + "/d.png"));
    EXPECT_TRUE(fs::exists(path));  // kept, so the farm's next offer can complete it
}

TEST(ReceiveCallback, TechSupportRequestInAnyCaseBuildsTheArchive) {
    for (const std::string name : {"techsupport.comm", "TechSupport.COMM"}) {
        SCOPED_TRACE(name);
        Receiving r;
        // Seeds the settings folder with the three files the archive must hold, plus notes.json,
        // which must stay out of it.
        testutil::writeFile(QString::fromStdString(r.root + "/settings/Vantorell Agent.ini"), "[a]\n");
        testutil::writeFile(QString::fromStdString(r.root + "/settings/Vantorell.db"), "db");
        fs::create_directories(r.root + "/settings/logs");
        testutil::writeFile(QString::fromStdString(r.root + "/settings/logs/agent.log"), "log");
        testutil::writeFile(QString::fromStdString(r.root + "/settings/notes.json"), "{}");
        // The request file is empty: its name alone triggers the archive.
        const std::string path = r.receivedBytes(name, "");
        EXPECT_EQ(r.callback(path), std::nullopt);
        EXPECT_FALSE(fs::exists(path));
        const std::string zip = r.root + "/outgoing/techsupport.zip";
        ASSERT_TRUE(fs::exists(zip));
        std::set<std::string> names;
        for (const auto &e : ckzip::list(zip)) names.insert(e.name);
        EXPECT_EQ(names, (std::set<std::string>{"Vantorell Agent.ini", "Vantorell.db", "logs/agent.log"}));
        // No file with the dotted name may be left beside the finished archive.
        EXPECT_FALSE(fs::exists(r.root + "/outgoing/.techsupport.zip"));
    }
}

TEST(ReceiveCallback, InstallsABuildAndAsksForAnImmediateRestart) {
    Receiving r;
    // A stale unpack folder of an earlier attempt does not stand in the way.
    fs::create_directories(r.root + "/versions/temp/leftover");
    const std::string path = r.received("VantorellAgent-4.12.zip", r.build(4.12, "hot"));
    EXPECT_EQ(r.callback(path), std::nullopt);

    // Built with the program's own naming function, while the tree below spells the folder out as
    // "Mac 4.12 hot". The two agree only where the current platform gives that name.
    const std::string final = r.root + "/versions/" + subversionFolderName(platform::current(), 4.12, BuildType::hot);
    // Comparing the whole tree also proves that the temp folder is gone, together with the
    // leftover placed in it.
    EXPECT_EQ(tree(r.root + "/versions"),
              (std::set<std::string>{"Mac 4.12 hot/", "Mac 4.12 hot/Vantorell Agent.app/",
                                     "Mac 4.12 hot/Vantorell Agent.app/Contents/",
                                     "Mac 4.12 hot/Vantorell Agent.app/Contents/MacOS/",
                                     "Mac 4.12 hot/Vantorell Agent.app/Contents/MacOS/Vantorell Agent",
                                     "Mac 4.12 hot/Vantorell Agent.app/Contents/MacOS/icon.png",
                                     "Mac 4.12 hot/Vantorell Agent.app/Contents/Resources/",
                                     "Mac 4.12 hot/Vantorell Agent.app/Contents/Resources/build_version.json"}));
    // Both files lie in the same MacOS folder, but only the program may come out with the owner's
    // execute bit. Without that bit the installed build could not be started.
    struct stat st {};
    ASSERT_EQ(::stat((final + "/" + programEntry()).c_str(), &st), 0);
    EXPECT_TRUE(st.st_mode & S_IXUSR);
    ASSERT_EQ(::stat((final + "/Vantorell Agent.app/Contents/MacOS/icon.png").c_str(), &st), 0);
    EXPECT_FALSE(st.st_mode & S_IXUSR);
    EXPECT_FALSE(fs::exists(path));
    // Exactly one restart request, with the immediate flag set and the number read from the
    // build's version file.
    EXPECT_THAT(r.restarts, ElementsAre(std::make_pair(true, 4.12)));
    ASSERT_EQ(r.added.size(), 1u);
    EXPECT_EQ(r.added[0], Subversion(4.12, BuildType::hot, final));
    EXPECT_TRUE(
        r.logs.contains("Successfully installed subversion BuildVersion(number=4.12, build_type=hot). Signalling an "
                        "immediate restart"));
    EXPECT_TRUE(r.delivered.empty());
}

// Every failed install answers the farm, deletes the received file and
// leaves nothing half-installed in the versions folder.
TEST(ReceiveCallback, AFailedInstallAnswersSubversionErrorAndLeavesNoPartialBuild) {
    // A failing build and the answer it must produce. corrupt writes plain bytes instead of the
    // entries, and finalExists creates the target version folder beforehand.
    struct Case {
        std::string name;
        ziptest::Entries entries;
        bool corrupt = false;
        bool finalExists = false;
        std::string expected;  // start of the description; {root} is the test's folder
    };
    // The last two cases both have a valid version file, so they get as far as the check of the
    // program: one leaves the program out by taking entries 0 and 2, the other puts a folder under
    // the program's name.
    const std::vector<Case> cases = {
        {"already installed", Receiving::build(4.12, "beta"), false, true,
         "The subversion final destination \"{root}/versions/Mac 4.12 beta\" already exists"},
        {"no build version",
         {{programEntry(), "#!/bin/sh\n"}},
         false,
         false,
         "The subversion build version could not be determined"},
        {"unknown build type", Receiving::build(4.12, "release"), false, false,
         "The subversion build version could not be determined"},
        {"not an archive", {}, true, false, "The subversion could not be unzipped:\nZipError: "},
        // Handed over to, a build without its program would stop every later start.
        {"no program",
         {Receiving::build(4.12, "beta")[0], Receiving::build(4.12, "beta")[2]},
         false,
         false,
         "The subversion BuildVersion(number=4.12, build_type=beta) has no program that can run"},
        {"a folder for the program",
         {Receiving::build(4.12, "beta")[0], {programEntry() + "/", ""}, {programEntry() + "/inner", "x"}},
         false,
         false,
         "The subversion BuildVersion(number=4.12, build_type=beta) has no program that can run"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Receiving r;
        // The folder inside stands for an earlier install, which the refused one must leave
        // untouched.
        if (c.finalExists) fs::create_directories(r.root + "/versions/Mac 4.12 beta/old");
        const std::string path = c.corrupt ? r.receivedBytes("VantorellAgent_4.12.zip", "garbage")
                                           : r.received("VantorellAgent_4.12.zip", c.entries);
        std::string expected = c.expected;
        // The table is built before the fixture, so the real folder can be filled in only here.
        // The 6 is the length of "{root}"; texts without the marker stay as they are.
        if (const size_t at = expected.find("{root}"); at != std::string::npos) expected.replace(at, 6, r.root);
        const auto answer = r.callback(path);
        ASSERT_TRUE(answer);
        EXPECT_EQ(text(*answer, 0), "subversion_error");
        // The second field is a JSON object with the text under "desc". Only its start is
        // compared, because a zip error continues with its own details.
        const auto desc = nlohmann::json::parse(text(*answer, 1));
        ASSERT_TRUE(desc.contains("desc"));
        EXPECT_EQ(desc["desc"].get<std::string>().rfind(expected, 0), 0u) << desc["desc"];
        EXPECT_TRUE(r.logs.contains(expected));
        EXPECT_FALSE(fs::exists(path));
        EXPECT_FALSE(fs::exists(r.root + "/versions/temp"));
        // What may remain: the earlier install if there was one, otherwise nothing at all.
        const std::set<std::string> left =
            c.finalExists ? std::set<std::string>{"Mac 4.12 beta/", "Mac 4.12 beta/old/"} : std::set<std::string>{};
        EXPECT_EQ(tree(r.root + "/versions"), left);
        EXPECT_TRUE(r.restarts.empty());
        EXPECT_TRUE(r.added.empty());
    }
}

TEST(ReceiveCallback, AddsAnInstalledBuildToTheRegistryOnTheGuiThread) {
    testutil::TempDir dir;
    Versions versions;
    const auto add = add_subversion_on_gui_thread(versions);
    // Counts are compared with this one, so the test does not depend on the registry starting out
    // empty.
    const size_t before = versions.subversions.size();
    const Subversion older(4.12, BuildType::stable, dir.str() + "/a");
    const Subversion newer(4.13, BuildType::hot, dir.str() + "/b");
    // Each thread is joined before the next starts, which fixes the order of the two additions.
    // The calls return without touching the registry; the work waits for this thread's event loop.
    std::thread([&] { add(older); }).join();
    std::thread([&] { add(newer); }).join();
    EXPECT_EQ(versions.subversions.size(), before);  // not from the receive thread itself
    // Runs the waiting additions on this thread, which plays the part of the GUI thread here.
    QCoreApplication::processEvents();
    ASSERT_EQ(versions.subversions.size(), before + 2);
    // The newer build was added second but must come first.
    EXPECT_EQ(versions.subversions[0], newer);  // kept newest first
}

}  // namespace

namespace {

// Delivered paths reach the tracker on its own thread, and stop reaching it
// once it is disabled.
TEST(ReceiveCallback, TheTrackerRecordsWhatTheTractorDelivers) {
    Receiving r;
    Tractor tractor{TractorSetup{}};
    r.alsoDelivered = [&](const TextList &paths) { emit tractor.on_delivered_output(paths); };
    OutputFileTracker tracker;
    tracker.init(r.root + "/settings");
    connect_delivered_output_to_tracker(tractor, tracker);
    const std::string archive = r.received("job5/job5_1.zip", {{"a.png", "a"}, {"b.png", "b"}});
    std::thread([&] { EXPECT_EQ(r.callback(archive), std::nullopt); }).join();
    EXPECT_FALSE(tracker.in(r.out + "/a.png"));  // not yet: it comes through the event loop
    QCoreApplication::processEvents();
    EXPECT_TRUE(tracker.in(r.out + "/a.png"));
    EXPECT_TRUE(tracker.in(r.out + "/b.png"));
    EXPECT_EQ(testutil::readFile(QString::fromStdString(tracker.storagePath())), r.out + "/a.png\n" + r.out + "/b.png");

    tracker.disable();
    emit tractor.on_delivered_output({r.out + "/c.png"});
    QCoreApplication::processEvents();
    EXPECT_FALSE(tracker.in(r.out + "/c.png"));
}

}  // namespace

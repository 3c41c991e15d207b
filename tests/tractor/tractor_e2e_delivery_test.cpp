// Output delivery against the real farm server on loopback: rendered frames
// reach the output folder and the output file tracker; hostile archives,
// missing output folders, cut deliveries, damaged copies, agent builds and
// tech-support requests are each handled as the agent should.
#include "tractor_e2e_farm.h"
#include "zip_testutil.h"

#include "jobs/JobQueue.h"
#include "tractor/OutputFileTracker.h"
#include "tractor/TractorReceive.h"
#include "common/CkZip.h"
#include "updates/Notifications.h"
#include "updates/Versions.h"

#include <gmock/gmock.h>

#include <QCoreApplication>
#include <QDateTime>
#include <QFileInfo>

#include <filesystem>
#include <random>
#include <set>
#include <sstream>

namespace fs = std::filesystem;
using namespace vantorell;
using namespace tractortest;
using ::testing::HasSubstr;

namespace {

const std::string Guid = "abc123-workstation";

std::string randomBytes(size_t size, unsigned seed) {
    std::mt19937 gen(seed);
    std::string out(size, '\0');
    for (auto &c : out) c = char(gen() & 0xff);
    return out;
}

// Like `eventually`, with the GUI thread's queued signals delivered meanwhile.
template <typename F>
bool eventuallyWithEvents(F &&f, double seconds = 20) {
    return eventually(
        [&] {
            QCoreApplication::processEvents();
            return f();
        },
        seconds);
}

using testutil::filesBelow;

struct DeliveryOnFarmSim {
    TractorEnv env;
    FarmSim farm{env.dir.str()};
    std::string root = env.dir.str();
    std::unique_ptr<Tractor> tractor;
    OutputFileTracker tracker;
    std::mutex mutex;
    std::vector<std::pair<bool, double>> restarts;
    std::vector<Subversion> added;

    DeliveryOnFarmSim() {
        env.useFarms({"127.0.0.1"}, {1}, {}, {farm.port()});
        // A receive test every half second, writing 16 KB per folder.
        farmSettings().set("TractorReceiveCheckInterval", 0.5);
        farmSettings().set("TractorReceiveCheckFileChunkCount", 16);
        fs::create_directories(root + "/versions");
        fs::create_directories(root + "/settings");
        TractorSetup s = env.setup();
        s.versionsFolder = root + "/versions";
        s.settingsFolder = root + "/settings";
        s.addSubversion = [this](const Subversion &v) {
            std::lock_guard<std::mutex> lock(mutex);
            added.push_back(v);
        };
        tractor = std::make_unique<Tractor>(s);
        QObject::connect(tractor.get(), &Tractor::on_should_restart, [this](bool now, double v) {
            std::lock_guard<std::mutex> lock(mutex);
            restarts.emplace_back(now, v);
        });
        tracker.init(root + "/settings");
        connect_delivered_output_to_tracker(*tractor, tracker);
    }
    ~DeliveryOnFarmSim() {
        tractor->start_stopping();
        tractor->join();
        tracker.disable();
        farm.stop();
    }
    void goOnline() {
        tractor->start();
        ASSERT_TRUE(eventually([&] { return env.online && farm.logged("iam " + Guid + " receiving=True"); }))
            << farm.log();
    }
    // A job the farm knows with this output folder, without an upload.
    void farmJob(const std::string &name, const std::string &outputFolder) {
        const nlohmann::ordered_json record{{"jobname", name}, {"agentguid", Guid}, {"outputfolder", outputFolder}};
        EXPECT_THAT(farm.push({"add-job", record.dump()}), HasSubstr("added " + name));
    }
    std::string farmFile(const std::string &name, const ziptest::Entries &entries) {
        const std::string path = root + "/farmfiles/" + name;
        fs::create_directories(root + "/farmfiles");
        ziptest::writeZip(path, entries);
        return path;
    }
    std::string incoming(const std::string &rel) const { return root + "/incoming/" + rel; }
    std::vector<std::pair<bool, double>> restartsSeen() {
        std::lock_guard<std::mutex> lock(mutex);
        return restarts;
    }
    size_t installedCount() {
        std::lock_guard<std::mutex> lock(mutex);
        return added.size();
    }
    std::set<std::string> trackedPaths() const {
        auto set = tracker.paths();
        return set ? std::set<std::string>(set->begin(), set->end()) : std::set<std::string>{};
    }
};

}  // namespace

// The farm renders a queued job and delivers its frames in two archives:
// every frame lands in the output folder and in the tracker's file.
TEST(TractorE2EDelivery, RenderedFramesReachTheOutputFolderAndTheTracker) {
    DeliveryOnFarmSim s;
    const std::string source = s.root + "/jobsource";
    const std::string out = s.root + "/renders";
    fs::create_directories(out);
    fs::create_directories(source);
    testutil::writeFile(QString::fromStdString(source + "/scene.txt"), "a scene\n");
    {
        JobQueue q(s.root);
        q.add_job(Job::from_map({{"jobname", "job60"},
                                 {"renderapp", "Blender 3.6"},
                                 {"jobfolder", source},
                                 {"outputfolder", out},
                                 {"framecount", 7}}),
                  {jobqueue::FileInfo{"scene.txt", 8,
                                      QFileInfo(QString::fromStdString(source + "/scene.txt")).lastModified()
                                              .toMSecsSinceEpoch() / 1000.0}});
        q.close();
    }
    s.goOnline();

    std::set<std::string> frames;
    for (int f = 1; f <= 7; ++f) frames.insert(fmt::format("job60_{:04d}.png", f));
    ASSERT_TRUE(eventuallyWithEvents([&] { return filesBelow(out) == frames; }, 90))
        << s.farm.log() << s.env.logs.text();
    std::set<std::string> expected;
    for (const auto &f : frames) expected.insert(out + "/" + f);
    EXPECT_TRUE(eventuallyWithEvents([&] { return s.trackedPaths() == expected; }));
    std::set<std::string> stored;
    std::istringstream lines(slurpFile(s.root + "/settings/outputFileTracker.txt"));
    for (std::string line; std::getline(lines, line);) stored.insert(line);
    EXPECT_EQ(stored, expected);
    EXPECT_TRUE(eventually([&] { return s.farm.logged("delivered job60\\job60_2.zip"); })) << s.farm.log();
    // Unpacked archives do not stay in the incoming folder.
    EXPECT_TRUE(eventually([&] {
        for (const auto &f : filesBelow(s.root + "/incoming"))
            if (f.find(".zip") != std::string::npos) return false;
        return true;
    }));
}

TEST(TractorE2EDelivery, HostileEntryNamesWriteNothingOutsideTheOutputFolder) {
    DeliveryOnFarmSim s;
    // Deep enough that every climb of the archive stays below "nested".
    const std::string nested = s.root + "/nested";
    const std::string out = nested + "/a/b/out61";
    fs::create_directories(out);
    s.farmJob("job61", out);
    const std::string archive = s.farmFile("evil.zip", {{"../x", "1"},
                                                        {"/abs_vantorell_test", "2"},
                                                        {"C:\\y", "3"},
                                                        {"..\\..\\w", "4"},
                                                        {"sub/../../z", "5"},
                                                        {"frame_0001.png", "6"}});
    s.goOnline();
    s.farm.push({"send-file", archive, "job61\\evil.zip"});
    ASSERT_TRUE(eventually([&] { return s.farm.logged("delivered job61\\evil.zip"); })) << s.farm.log();

    const std::set<std::string> inside{"abs_vantorell_test", "frame_0001.png", "sub/z", "w", "x", "y"};
    EXPECT_EQ(filesBelow(out), inside);
    std::set<std::string> below;
    for (const auto &f : inside) below.insert("a/b/out61/" + f);
    EXPECT_EQ(filesBelow(nested), below);
    EXPECT_FALSE(fs::exists("/abs_vantorell_test"));
    EXPECT_FALSE(fs::exists(fs::current_path() / "C:\\y"));
    EXPECT_FALSE(fs::exists(fs::current_path() / "C:"));
}

// The output folder is gone: receiving turns off and the archive waits in
// the incoming folder; once the folder is back the receive test turns
// receiving on and the farm's next offer delivers it.
TEST(TractorE2EDelivery, MissingOutputFolderStopsReceivingUntilTheReceiveTestPasses) {
    DeliveryOnFarmSim s;
    const std::string out = s.root + "/out62";
    s.farmJob("job62", out);
    const std::string archive = s.farmFile("job62_1.zip", {{"job62_0001.png", "frame one"}});
    s.goOnline();
    s.farm.push({"send-file", archive, "job62\\job62_1.zip"});

    const std::string error = "Write error on job62: output folder \"" + out + "\" does not exist.";
    ASSERT_TRUE(eventually([&] { return s.env.logs.contains(error); })) << s.env.logs.text();
    EXPECT_TRUE(eventually([&] { return s.farm.logged("iam " + Guid + " receiving=False"); })) << s.farm.log();
    EXPECT_TRUE(eventually([&] { return s.farm.logged("agent reports error: ") && s.farm.logged(error); }))
        << s.farm.log();
    EXPECT_FALSE(s.tractor->receiving());
    EXPECT_EQ(slurpFile(s.incoming("job62/job62_1.zip")), slurpFile(archive));
    EXPECT_FALSE(fs::exists(out));
    EXPECT_FALSE(s.farm.logged("delivered job62\\job62_1.zip"));

    fs::create_directories(out);
    ASSERT_TRUE(eventually([&] { return s.env.logs.contains("It looks like receiving can be re-enabled"); }))
        << s.env.logs.text();
    EXPECT_TRUE(eventually([&] { return s.farm.logged("delivered job62\\job62_1.zip"); })) << s.farm.log();
    EXPECT_EQ(slurpFile(out + "/job62_0001.png"), "frame one");
    EXPECT_TRUE(s.tractor->receiving());
    EXPECT_FALSE(fs::exists(s.incoming("job62/job62_1.zip")));
    EXPECT_FALSE(fs::exists(out + "/.tmp"));
}

// Output for the user's job that has no output folder yet: the user is told
// once with a note naming the job, that job's files are refused while
// receiving stays on, and once the farm names a folder the frames arrive.
TEST(TractorE2EDelivery, OutputForAJobWithoutAFolderIsToldOnceAndWaitsForOne) {
    DeliveryOnFarmSim s;
    Notifications notes;
    notes.init(s.root + "/settings");
    connect_undeliverable_output_to_notes(*s.tractor, notes);
    s.farmJob("job63", "");
    const std::string archive = s.farmFile("job63_1.zip", {{"job63_0001.png", "frame one"}});
    s.goOnline();
    s.farm.push({"send-file", archive, "job63\\job63_1.zip"});

    ASSERT_TRUE(eventuallyWithEvents([&] { return notes.list.size() == 1; })) << s.env.logs.text();
    EXPECT_EQ(notes.list[0].message, undeliverable_output_note("job63"));
    EXPECT_EQ(notes.list[0].url, "status:job63");
    EXPECT_FALSE(notes.list[0].isRead);
    ASSERT_TRUE(eventually([&] { return s.farm.logged("agent refused job63\\job63_1.zip (no_output_folder)"); }))
        << s.farm.log();
    EXPECT_TRUE(s.tractor->receiving());

    const std::string out = s.root + "/out63";
    fs::create_directories(out);
    s.farmJob("job63", out);
    EXPECT_TRUE(eventually([&] { return s.farm.logged("delivered job63\\job63_1.zip"); }, 60)) << s.farm.log();
    EXPECT_EQ(slurpFile(out + "/job63_0001.png"), "frame one");
    QCoreApplication::processEvents();
    EXPECT_EQ(notes.list.size(), 1u);  // told once
    // Receiving never went off, so the conversation never had to start again.
    EXPECT_EQ(s.farm.log().find("receiving=False"), std::string::npos) << s.farm.log();
}

// A delivery for a job that is none of the user's (the farm lists no such
// job for this account) is refused alone: the user's own job's frames keep
// arriving, and nobody is asked to redirect a job they do not have.
TEST(TractorE2EDelivery, OutputForAnUnknownJobDoesNotHoldUpTheOthers) {
    DeliveryOnFarmSim s;
    Notifications notes;
    notes.init(s.root + "/settings");
    connect_undeliverable_output_to_notes(*s.tractor, notes);
    const std::string out = s.root + "/out65";
    fs::create_directories(out);
    s.farmJob("job65", out);
    const std::string stray = s.farmFile("job777_1.zip", {{"job777_0001.png", "not yours"}});
    const std::string mine = s.farmFile("job65_1.zip", {{"job65_0001.png", "frame one"}});
    s.goOnline();
    s.farm.push({"send-file", stray, "job777\\job777_1.zip"});
    ASSERT_TRUE(eventually([&] { return s.farm.logged("agent refused job777\\job777_1.zip (unknown_job)"); }))
        << s.farm.log();
    s.farm.push({"send-file", mine, "job65\\job65_1.zip"});

    ASSERT_TRUE(eventually([&] { return s.farm.logged("delivered job65\\job65_1.zip"); })) << s.farm.log();
    EXPECT_EQ(slurpFile(out + "/job65_0001.png"), "frame one");
    EXPECT_TRUE(s.tractor->receiving());
    EXPECT_FALSE(s.farm.logged("delivered job777\\job777_1.zip"));
    EXPECT_TRUE(s.env.logs.contains("Refusing output of job777, which the farm does not list as a job of this account"));
    EXPECT_FALSE(s.env.logs.contains("Receiving stays off"));
    QCoreApplication::processEvents();
    EXPECT_TRUE(notes.list.empty());
}

// The farm cuts the link in the middle of a delivery; the next conversation
// is offered the archive again without being asked and resumes it.
TEST(TractorE2EDelivery, ADeliveryCutShortResumesInTheNextConversation) {
    DeliveryOnFarmSim s;
    const std::string out = s.root + "/out63";
    fs::create_directories(out);
    s.farmJob("job63", out);
    const std::string frame = randomBytes(3 * 1000 * 1000, 63);
    const std::string archive = s.farmFile("job63_1.zip", {{"job63_0001.exr", frame}});
    s.goOnline();
    s.farm.push({"cut-delivery", "400000"});
    s.farm.push({"send-file", archive, "job63\\job63_1.zip"});

    ASSERT_TRUE(eventually([&] { return s.farm.logged("delivery of job63\\job63_1.zip cut short"); })) << s.farm.log();
    EXPECT_TRUE(eventually([&] { return s.env.logs.contains("Resuming receipt of file job63/job63_1.zip from offset "); }))
        << s.env.logs.text();
    ASSERT_TRUE(eventually([&] { return s.farm.logged("delivered job63\\job63_1.zip"); }, 60)) << s.farm.log();
    EXPECT_TRUE(slurpFile(out + "/job63_0001.exr") == frame);
    EXPECT_EQ(s.farm.log().find("delivered job63\\job63_1.zip"), s.farm.log().rfind("delivered job63\\job63_1.zip"));
}

// A damaged copy already in the incoming folder fails the checksum and is
// received again from the start.
TEST(TractorE2EDelivery, ADamagedCopyIsReceivedAgainFromTheStart) {
    DeliveryOnFarmSim s;
    const std::string out = s.root + "/out64";
    fs::create_directories(out);
    s.farmJob("job64", out);
    const std::string pixels = randomBytes(200000, 64);
    const std::string archive = s.farmFile("job64_1.zip", {{"job64_0001.png", pixels}});
    const std::string good = slurpFile(archive);
    std::string damaged = good;
    damaged[damaged.size() / 2] ^= 0x5a;
    fs::create_directories(s.root + "/incoming/job64");
    testutil::writeFile(QString::fromStdString(s.incoming("job64/job64_1.zip")), damaged);
    s.goOnline();
    s.farm.push({"send-file", archive, "job64\\job64_1.zip"});

    ASSERT_TRUE(eventually([&] { return s.farm.logged("delivered job64\\job64_1.zip"); })) << s.farm.log();
    EXPECT_TRUE(s.env.logs.contains("File job64/job64_1.zip checksums did not match"));
    EXPECT_FALSE(s.env.logs.contains("Resuming receipt of file job64/job64_1.zip"));
    EXPECT_TRUE(slurpFile(out + "/job64_0001.png") == pixels);
}

// A build the farm sends is installed and the agent asks to restart into it
// at once; the same build again is refused and the farm is told why.
TEST(TractorE2EDelivery, ABuildFromTheFarmInstallsAndAsksForARestart) {
    DeliveryOnFarmSim s;
    const std::string archive = s.farmFile(
        "VantorellAgent-4.12.zip",
        {{"Vantorell Agent.app/Contents/Resources/build_version.json", R"({"build_type": "hot", "number": 4.12})"},
         {"Vantorell Agent.app/Contents/MacOS/Vantorell Agent", "#!/bin/sh\nexit 0\n"}});
    s.goOnline();
    s.farm.push({"send-file", archive, "VantorellAgent-4.12.zip"});

    ASSERT_TRUE(eventually([&] { return !s.restartsSeen().empty(); })) << s.env.logs.text();
    EXPECT_EQ(s.restartsSeen(), (std::vector<std::pair<bool, double>>{{true, 4.12}}));
    const std::string final = s.root + "/versions/Mac 4.12 hot";
    EXPECT_EQ(filesBelow(s.root + "/versions"),
              (std::set<std::string>{"Mac 4.12 hot/Vantorell Agent.app/Contents/Resources/build_version.json",
                                     "Mac 4.12 hot/Vantorell Agent.app/Contents/MacOS/Vantorell Agent"}));
    EXPECT_EQ(s.installedCount(), 1u);
    EXPECT_TRUE(eventually([&] { return s.farm.logged("delivered VantorellAgent-4.12.zip"); })) << s.farm.log();
    EXPECT_FALSE(fs::exists(s.incoming("VantorellAgent-4.12.zip")));

    s.farm.push({"send-file", archive, "VantorellAgent-4.12.zip"});
    EXPECT_TRUE(eventually([&] { return s.farm.logged("delivery of VantorellAgent-4.12.zip refused by the agent"); }))
        << s.farm.log();
    EXPECT_TRUE(s.farm.logged("agent reports subversion_error"));
    EXPECT_TRUE(s.farm.logged("The subversion final destination"));
    EXPECT_EQ(s.restartsSeen().size(), 1u);
    EXPECT_FALSE(fs::exists(s.root + "/versions/temp"));
    EXPECT_FALSE(fs::exists(s.incoming("VantorellAgent-4.12.zip")));
}

// The farm asks for a tech-support archive; it is packed from the settings
// folder and sent back through the outgoing folder.
TEST(TractorE2EDelivery, ATechSupportRequestSendsTheArchiveBack) {
    DeliveryOnFarmSim s;
    testutil::writeFile(QString::fromStdString(s.root + "/settings/Vantorell Agent.ini"), "[settings]\n");
    testutil::writeFile(QString::fromStdString(s.root + "/settings/notes.json"), "[]");
    const std::string request = s.root + "/farmfiles/TechSupport.Comm";
    fs::create_directories(s.root + "/farmfiles");
    testutil::writeFile(QString::fromStdString(request), "please");
    s.goOnline();
    s.farm.push({"send-file", request, "TechSupport.Comm"});

    const std::string received = s.farm.stateDir() + "/received/abc123/techsupport.zip";
    ASSERT_TRUE(eventually([&] { return s.farm.logged("received techsupport.zip"); })) << s.farm.log();
    std::set<std::string> names;
    for (const auto &e : ckzip::list(received)) names.insert(e.name);
    EXPECT_EQ(names, (std::set<std::string>{"Vantorell Agent.ini"}));
    EXPECT_FALSE(fs::exists(s.incoming("TechSupport.Comm")));
}

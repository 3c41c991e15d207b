// The job folder analysis on real folders: what the walk lists, sets aside
// and flags, and what the scene search reports, stops on and survives.
#include "common/Vantorell.h"
#include "core/FarmSettings.h"
#include "core/Folders.h"
#include "core/platform/stub/StubPlatform.h"
#include "jobs/JobAnalysis.h"
#include "tractor/OutputFileTracker.h"
#include "testutil.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QStringList>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>
#include <sys/stat.h>

using namespace vantorell;
namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::UnorderedElementsAre;
using ::testing::UnorderedElementsAreArray;

namespace {

// Creates the parent folders and replaces any earlier content. Binary mode keeps the byte counts
// exact, and the temporary stream closes at the end of the statement, so the file is complete
// before an analysis starts.
void put(const fs::path &path, const std::string &bytes = "x") {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
}

std::vector<std::string> rels(const std::vector<FileInfo> &infos) {
    std::vector<std::string> out;
    for (const FileInfo &i : infos) out.push_back(i.rel_pathname);
    return out;
}

// Reads every file in the log folder, so the tests need not know how logs are named. The order of
// the files is unspecified, so only text within one entry should be searched for.
std::string allLogs(const fs::path &dir) {
    std::string text;
    for (const auto &e : fs::directory_iterator(dir)) {
        std::ifstream in(e.path(), std::ios::binary);
        text.append(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    return text;
}

// A job folder in a temporary place with the agent's folders, a started
// output file tracker and the log pointed at temporary folders too.
class Analysis : public ::testing::Test {
protected:
    // The folders and the log directory are shared by the whole process, so they are saved before
    // being redirected.
    void SetUp() override {
        savedFolders_ = folders();
        savedLogDir_ = LOGDIR;
        // The job, the agent's settings and the logs are siblings, so whatever the agent or the
        // log writes stays out of the walk's figures.
        root = fs::path(tmp_.str()) / "job";
        agentSettings = fs::path(tmp_.str()) / "agent";
        logs = fs::path(tmp_.str()) / "logs";
        fs::create_directories(root);
        fs::create_directories(agentSettings);
        fs::create_directories(logs);
        setLogDir(logs.string());
        folders().ini = agentSettings.string();
        folders().program.clear();
        // Comes after create_directories because the tracker is handed a folder that should
        // already exist.
        tracker.init(agentSettings.string());
    }
    void TearDown() override {
        tracker.disable();
        folders() = savedFolders_;
        setLogDir(savedLogDir_);
        // Some tests leave a stub from their own body as the current platform. It no longer exists
        // by now, and the next test must not ask it anything.
        platform::setCurrent(nullptr);
    }

    // Returns only once the analysis has finished, so callers can check final figures without
    // polling. The tracker is passed by pointer; as a fixture member it outlives the analyses held
    // in test bodies.
    std::unique_ptr<JobAnalysis> analyse(const fs::path &scene, bool byLines = false) {
        auto a = std::make_unique<JobAnalysis>(root.string(), scene.string(), invalidCharacters, byLines, &tracker);
        a->join();
        return a;
    }

    testutil::TempDir tmp_;
    // Taken from default settings, and the walk test relies on this set to get a?b.png flagged.
    const std::string invalidCharacters = FarmSettings().getString("JobBuilderInvalidCharacters");
    Folders savedFolders_;
    std::string savedLogDir_;
    fs::path root, agentSettings, logs;
    OutputFileTracker tracker;
};

TEST_F(Analysis, WalkListsSkipsAndFlags) {
    put(root / "scene.ma", "// nothing quoted\n");
    put(root / "tex/wood.png", std::string(1000, 'w'));
    put(root / "UPPER.PNG", "12345");
    put(root / "noext", "ab");
    put(root / "archive.tar.gz", "abc");
    // This file and the next four appear in neither list below: they are dropped altogether, not
    // counted as skipped.
    put(root / ".git/config", "secret");
    put(root / "tex/.cache/blob", "hidden folder");
    put(root / "._render.png", "apple double");
    put(root / ".DS_Store", "finder");
    put(root / "frame0001.FLM", "flm");
    put(root / "a?b.png", "1234567");
    // Both folder names end in a space. The fault lies with the folder, so its whole relative path
    // is reported and the file name is not.
    put(root / "Textures /maps /wood.png", "wood");
    put(root / "out/f0001.exr", std::string(300, 'o'));
    put(root / "out/f0002.exr", "not delivered");
    // The agent's own folders inside the job root are never walked.
    folders().ini = (root / "agentini").string();
    // One folder is given with a trailing slash and the other without, and both must be
    // recognised. TearDown puts the real values back.
    folders().program = (root / "agentprog/").string();
    put(root / "agentini/Vantorell.db", "queue");
    put(root / "agentprog/agent.bin", "program");
    // A link to a folder is not followed; a broken link is a file without status.
    fs::create_directory_symlink(root / "tex", root / "linkdir");
    fs::create_symlink(root / "nowhere", root / "broken.png");
    // Reported before the analysis starts. f0001.exr is thereby set aside as already delivered,
    // while its neighbour f0002.exr, which was not reported, still travels.
    tracker.add_delivered_output(QStringList{QString::fromStdString((root / "out/f0001.exr").string())});

    auto a = analyse(root / "scene.ma");
    ASSERT_TRUE(a->is_find_files_done());
    EXPECT_THAT(rels(a->file_info_list()),
                UnorderedElementsAre("scene.ma", "tex/wood.png", "UPPER.PNG", "noext", "archive.tar.gz", "a?b.png",
                                     "Textures /maps /wood.png", "out/f0002.exr", "broken.png"));
    EXPECT_THAT(rels(a->skipped_file_info_list()), ElementsAre("out/f0001.exr"));
    EXPECT_EQ(a->skipped_job_size(), 300);
    // In order: the scene, wood.png, UPPER.PNG, noext, the archive, a?b.png, the wood.png under
    // Textures, the undelivered frame, and 0 for the broken link. The 300 delivered bytes count
    // only towards the skipped size.
    EXPECT_EQ(a->job_size(), 18 + 1000 + 5 + 2 + 3 + 7 + 4 + 13 + 0);
    EXPECT_EQ(a->file_count(), 9u);
    EXPECT_EQ(a->skipped_file_count(), 1u);
    EXPECT_THAT(a->bad_file_name_list(), ElementsAre("a?b.png"));
    EXPECT_THAT(a->bad_folder_name_set(), ElementsAre("Textures /maps /"));
    EXPECT_THAT(a->bad_rel_path_list(), IsEmpty());

    std::map<std::string, FileInfo> byRel;
    // Looked up by relative path because the order of the walk is not fixed.
    for (const FileInfo &i : a->file_info_list()) byRel[i.rel_pathname] = i;
    const FileInfo &wood = byRel["tex/wood.png"];
    struct stat st {};
    ASSERT_EQ(::stat((root / "tex/wood.png").c_str(), &st), 0);
    EXPECT_EQ(wood.name, "wood");
    EXPECT_EQ(wood.lower_ext, ".png");
    EXPECT_EQ(wood.full_name, "wood.png");
    EXPECT_EQ(wood.full_pathname, (root / "tex/wood.png").string());
    EXPECT_EQ(wood.size, 1000);
    // The time keeps its fraction: 100 seconds and 500000000 nanoseconds would read 100.5.
    EXPECT_DOUBLE_EQ(wood.last_modified_time, double(st.st_mtim.tv_sec) + double(st.st_mtim.tv_nsec) / 1e9);

    struct Split {
        std::string rel, name, ext;
    };
    // Only the last dot splits, so archive.tar.gz gives archive.tar and .gz. The extension is
    // lowered, while the name keeps its case.
    for (const Split &s : std::vector<Split>{
             {"UPPER.PNG", "UPPER", ".png"}, {"noext", "noext", ""}, {"archive.tar.gz", "archive.tar", ".gz"}}) {
        EXPECT_EQ(byRel[s.rel].name, s.name) << s.rel;
        EXPECT_EQ(byRel[s.rel].lower_ext, s.ext) << s.rel;
    }
    // A broken link has no status to read, so size and time stay 0, yet the file is still listed.
    EXPECT_EQ(byRel["broken.png"].size, 0);
    EXPECT_EQ(byRel["broken.png"].last_modified_time, 0.0);
}

// Only regular files travel, links followed: reading a named pipe waits for
// a writer forever and a device may never end. The walk names what it left out.
TEST_F(Analysis, OnlyRegularFilesAreTakenAndTheRestIsNamed) {
    put(root / "scene.blend", "scene");
    put(root / "tex/wood.png", "wood");
    ASSERT_EQ(::mkfifo((root / "cache.pipe").c_str(), 0600), 0);
    // Links are judged by what they lead to: the ones to the pipe and the device are left out, and
    // the one to wood.png is taken.
    fs::create_symlink(root / "cache.pipe", root / "tex/pipe.link");
    fs::create_symlink("/dev/zero", root / "zero.link");
    fs::create_symlink(root / "tex/wood.png", root / "wood.link");

    auto a = analyse(root / "scene.blend");
    EXPECT_THAT(rels(a->file_info_list()), UnorderedElementsAre("scene.blend", "tex/wood.png", "wood.link"));
    // The scene's 5 bytes, wood.png's 4, and 4 more for the link, which counts with the size of
    // its target.
    EXPECT_EQ(a->job_size(), 5 + 4 + 4);
    EXPECT_EQ(a->file_count(), 3u);
    EXPECT_THAT(a->not_regular_list(), UnorderedElementsAre("cache.pipe", "tex/pipe.link", "zero.link"));
    EXPECT_THAT(allLogs(logs), HasSubstr("not regular files: "));
    EXPECT_THAT(allLogs(logs), HasSubstr("\"zero.link\""));
}

TEST_F(Analysis, PollingWhileItRunsSeesGrowingConsistentFigures) {
    // 20 folders of 100 files with 3 bytes each, which with the scene makes 2001 files.
    for (int f = 0; f < 20; ++f)
        for (int i = 0; i < 100; ++i) put(root / ("f" + std::to_string(f)) / ("x" + std::to_string(i) + ".png"), "abc");
    std::string scene;
    // Each line holds quoted text that is no path, and there are enough lines to give the polls a
    // chance to fall in the middle of the search.
    for (int i = 0; i < 200000; ++i) scene += "setAttr \".t\" -type \"double3\" 0 0 0 ;\n";
    put(root / "scene.ma", scene);

    for (bool byLines : {false, true}) {
        JobAnalysis a(root.string(), (root / "scene.ma").string(), invalidCharacters, byLines, &tracker);
        std::size_t lastCount = 0;
        long long lastSize = 0;
        double lastProgress = 0.0;
        bool walkDone = false, searchDone = false;
        // The two flags are read before the figures. On the last round the figures are therefore
        // taken after both parts reported that they were done.
        while (!walkDone || !searchDone) {  // as the submit form polls
            walkDone = a.is_find_files_done();
            searchDone = a.is_abs_path_find_done();
            const std::size_t count = a.file_count();
            const long long size = a.job_size();
            const double progress = a.abs_path_progress();
            // A figure that dropped between two polls would make the display jump backwards, so
            // each may only stay or grow.
            EXPECT_GE(count, lastCount);
            EXPECT_GE(size, lastSize);
            EXPECT_GE(progress, lastProgress);
            EXPECT_LE(progress, 1.0);
            lastCount = count, lastSize = size, lastProgress = progress;
            std::this_thread::yield();
        }
        // Checked before join: once the flags say done, the lists and totals must already be
        // complete.
        EXPECT_EQ(a.file_info_list().size(), 2001u);
        EXPECT_EQ(a.file_count(), 2001u);
        EXPECT_EQ(a.job_size(), 2000 * 3 + (long long)scene.size());
        EXPECT_EQ(a.abs_path_progress(), 1.0);
        a.join();
    }
}

TEST_F(Analysis, MissingJobRootAndUnlistableFoldersArePassedOver) {
    put(root / "scene.ma", "");
    put(root / "locked/inside.png", "x");
    fs::permissions(root / "locked", fs::perms::none);
    const bool canStillRead = fs::exists(root / "locked/inside.png");  // running as root
    auto a = analyse(root / "scene.ma");
    // Access is given back before anything is checked, so the temporary folder can be removed even
    // if a check fails.
    fs::permissions(root / "locked", fs::perms::owner_all);
    if (!canStillRead) {
        EXPECT_THAT(rels(a->file_info_list()), ElementsAre("scene.ma"));
    }

    // A missing job root is no error: the walk ends as done with no files and size 0.
    JobAnalysis gone((root / "not-there").string(), (root / "scene.ma").string(), invalidCharacters, false, &tracker);
    gone.join();
    EXPECT_TRUE(gone.is_find_files_done());
    EXPECT_THAT(gone.file_info_list(), IsEmpty());
    EXPECT_EQ(gone.job_size(), 0);
}

// A scene quoting, in this order: a file of the job folder (twice), a file
// elsewhere, a path that does not exist and a folder.
std::string sceneQuoting(const fs::path &inside, const fs::path &outside, const fs::path &root) {
    // The quoted "2024" is text that is no path. The outside path has a backslash before its
    // closing quote, which must not show up in the result.
    return "requires maya \"2024\";\n"
           "setAttr \".ftn\" -type \"string\" \"" +
           inside.string() +
           "\";\n"
           "setAttr \".ftn\" -type \"string\" \"" +
           inside.string() +
           "\";\n"
           "file -r \"" +
           outside.string() +
           "\\\";\n"
           "file -r \"" +
           (root / "missing.png").string() +
           "\";\n"
           "file -r \"" +
           root.string() + "\";\n";
}

TEST_F(Analysis, AbsolutePathsInChunkAndLineMode) {
    const fs::path inside = root / "tex/wood.png", outside = fs::path(tmp_.str()) / "library/rock.png";
    put(inside);
    put(outside);
    put(root / "scene.ma", sceneQuoting(inside, outside, root));

    auto chunks = analyse(root / "scene.ma", false);
    ASSERT_TRUE(chunks->is_abs_path_find_done());
    // The inside path is quoted twice but listed once, and results follow the order of the scene.
    // The missing file and the folder are left out because only existing files count.
    EXPECT_THAT(chunks->abs_path_list(), ElementsAre(inside.string(), outside.string()));
    EXPECT_EQ(chunks->abs_path_count(), 2u);
    EXPECT_EQ(chunks->abs_path_progress(), 1.0);

    // Line mode lets paths inside the job folder pass.
    auto lines = analyse(root / "scene.ma", true);
    EXPECT_THAT(lines->abs_path_list(), ElementsAre(outside.string()));
    EXPECT_EQ(lines->abs_path_progress(), 1.0);
}

TEST_F(Analysis, PathsCutByAChunkBoundaryAreStillFound) {
    const fs::path outside = fs::path(tmp_.str()) / "library/rock.png";
    put(outside);
    // The offset is the position of the opening quote, placed around the 65536 byte boundary. At
    // 65535 the quote is the last byte of one chunk and the whole path lies in the next; at 65531
    // four letters of the path stay behind with the quote. The third value cuts the path near its
    // middle, and at 65536 everything falls after the boundary.
    for (std::size_t offset : std::vector<std::size_t>{65535, 65531, 65536 - outside.string().size() / 2, 65536}) {
        std::string scene(offset, ' ');
        scene += "\"" + outside.string() + "\"";
        // The padding carries the scene past a second boundary, so the path is not merely found in
        // the remainder at the end.
        scene += std::string(70000, ' ');
        put(root / "scene.txt", scene);
        auto a = analyse(root / "scene.txt");
        EXPECT_THAT(a->abs_path_list(), ElementsAre(outside.string())) << offset;
    }
}

TEST_F(Analysis, WindowsPathsCutByAChunkBoundaryAreStillFound) {
    // The scene is a real file, but the path quoted in it exists only on this stub.
    platform::StubPlatform pc('\\');
    pc.addFile(R"(C:\lib\rock.png)");
    platform::setCurrent(&pc);
    const std::string quoted = R"("C:\lib\rock.png\")";
    // The first three offsets cut just after C, after the opening quote and after the colon. The
    // last one is 65519, since quoted has 18 characters: the trailing backslash ends one chunk and
    // the closing quote begins the next.
    for (std::size_t offset : std::vector<std::size_t>{65534, 65535, 65533, 65536 - quoted.size() + 1}) {
        put(root / "scene.txt", std::string(offset, ' ') + quoted + std::string(70000, ' '));
        auto a = analyse(root / "scene.txt");
        EXPECT_THAT(a->abs_path_list(), ElementsAre(R"(C:\lib\rock.png)")) << offset;
    }
}

TEST_F(Analysis, AwkwardScenesNeverStopTheAnalysis) {
    const fs::path outside = fs::path(tmp_.str()) / "library/rock.png";
    put(outside);
    const std::string quoted = "\"" + outside.string() + "\"";
    std::string binary;
    // A fixed seed gives the same bytes on each run. Unsigned arithmetic wraps by definition, and
    // the higher bits are used because the low ones of such a generator repeat quickly.
    unsigned x = 99;
    for (int i = 0; i < 300000; ++i) {
        x = x * 1103515245u + 12345u;
        binary += char(x >> 16);
    }
    struct Case {
        std::string what, scene;
        bool byLines;
        std::vector<std::string> found;
        bool logsError;
    };
    // More than six million characters without a line break, with the path quoted twice and
    // expected once.
    const std::string longLine = std::string(3000000, 'a') + quoted + std::string(3000000, 'b') + quoted;
    // A lone \xe9 or \xff is not valid UTF-8. Such bytes come before, beside and on other lines
    // than the good path, which must be found each time in either mode.
    const std::vector<Case> cases = {
        {"empty", "", false, {}, false},
        {"empty, lines", "", true, {}, false},
        {"binary", binary + std::string(1, '\0') + quoted, false, {outside.string()}, false},
        {"one long line", longLine, false, {outside.string()}, false},
        {"one long line, lines", longLine, true, {outside.string()}, false},
        {"not UTF-8 but unquoted", "caf\xe9\n" + quoted + "\n", true, {outside.string()}, false},
        // A quoted line that does not decode is read leniently and the search goes on.
        {"not UTF-8 and quoted", "\"caf\xe9\"\n" + quoted + "\n", true, {outside.string()}, false},
        {"not UTF-8 beside the path", "\"caf\xe9\" " + quoted + "\n", true, {outside.string()}, false},
        {"not UTF-8 in chunk mode", "\"caf\xe9\"\n" + quoted + "\n", false, {outside.string()}, false},
        {"binary, lines", binary + "\n\"\xff\"\n" + quoted, true, {outside.string()}, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        put(root / "scene.bin", c.scene);
        // The logs are emptied for each case, so a message from an earlier one cannot be mistaken
        // for this one's.
        fs::remove_all(logs);
        fs::create_directories(logs);
        auto a = analyse(root / "scene.bin", c.byLines);
        EXPECT_TRUE(a->is_abs_path_find_done());
        // An empty scene has no length to measure progress against, yet it must still end at 1.
        EXPECT_EQ(a->abs_path_progress(), 1.0);
        EXPECT_EQ(a->abs_path_list(), c.found);
        const std::string text = allLogs(logs);
        if (c.logsError) {
            EXPECT_THAT(text, HasSubstr("Error while parsing scene file \"" + (root / "scene.bin").string() +
                                        "\" for absolute paths"));
        } else {
            EXPECT_THAT(text, Not(HasSubstr("Error while parsing scene file")));
        }
    }
}

TEST_F(Analysis, MissingSceneIsLoggedAndDone) {
    auto a = analyse(root / "nope.ma");
    // The failure goes to the log and not to the caller. Done and full progress are still
    // reported, so a form that polls does not wait forever.
    EXPECT_TRUE(a->is_abs_path_find_done());
    EXPECT_EQ(a->abs_path_progress(), 1.0);
    EXPECT_THAT(a->abs_path_list(), IsEmpty());
    EXPECT_THAT(allLogs(logs), HasSubstr("Error while parsing scene file \"" + (root / "nope.ma").string() + "\""));
}

// A machine whose answer about one path waits until the test lets it go, so
// the scene search can be caught in the middle.
class GatedPlatform : public platform::StubPlatform {
public:
    // Must be set before the analysis starts, because exists reads it without taking the lock.
    std::string gate;
    // Runs on the searching thread: it announces that the gate was reached, waits for release and
    // then answers as the plain stub would. Once open, the gate stays open, so later calls pass
    // straight through.
    bool exists(const std::string &path) const override {
        if (path == gate) {
            std::unique_lock<std::mutex> lock(m);
            reached = true;
            cv.notify_all();
            cv.wait(lock, [this] { return open; });
        }
        return StubPlatform::exists(path);
    }
    // The flag is remembered, so this returns at once if the search arrived first.
    void waitUntilReached() {
        std::unique_lock<std::mutex> lock(m);
        cv.wait(lock, [this] { return reached; });
    }
    void release() {
        std::lock_guard<std::mutex> lock(m);
        open = true;
        cv.notify_all();
    }

private:
    // exists is const but has to lock, signal and record its arrival, hence the mutable members.
    mutable std::mutex m;
    mutable std::condition_variable cv;
    mutable bool reached = false;
    bool open = false;
};

TEST_F(Analysis, SkippingStopsTheSearchAtTheNextChunkOrLine) {
    for (bool byLines : {false, true}) {
        SCOPED_TRACE(byLines ? "lines" : "chunks");
        // A new machine for each mode, because a released gate does not close again.
        GatedPlatform machine;
        machine.gate = "/lib/first.png";
        machine.addFile("/lib/first.png");
        machine.addFile("/lib/second.png");
        machine.addFile("/lib/third.png");
        platform::setCurrent(&machine);
        // first and second share the first chunk and line; third is far behind.
        put(root / "scene.ma",
            "\"/lib/first.png\" \"/lib/second.png\"\n" + std::string(200000, '.') + "\n\"/lib/third.png\"\n");

        JobAnalysis a(root.string(), (root / "scene.ma").string(), invalidCharacters, byLines, &tracker);
        // From here until release the search is stuck inside the question about the first path, so
        // the checks below cannot race with it.
        machine.waitUntilReached();
        EXPECT_FALSE(a.is_abs_path_find_done());
        // More than 0 although the first path is still pending, so what has been read counts
        // before it is fully searched. The long filler keeps the figure below 1.
        EXPECT_GT(a.abs_path_progress(), 0.0);
        EXPECT_LT(a.abs_path_progress(), 1.0);
        // Set while the search is held. The request is noticed only between chunks or lines, so
        // second.png, which shares the first one, is still found and third.png is not.
        a.set_should_skip_abs_path_check();
        EXPECT_TRUE(a.should_skip_abs_path_check());
        machine.release();
        a.join();
        EXPECT_TRUE(a.is_abs_path_find_done());
        EXPECT_EQ(a.abs_path_progress(), 1.0);
        // What was found before the skip is kept.
        EXPECT_THAT(a.abs_path_list(), ElementsAre("/lib/first.png", "/lib/second.png"));
        // Skipping concerns the scene search alone; the walk over the folder still completes.
        EXPECT_TRUE(a.is_find_files_done());
        // The search has been joined, so nothing still uses the machine when it goes out of scope
        // here.
        platform::setCurrent(nullptr);
    }
}

TEST_F(Analysis, DroppingARunningAnalysisStopsIt) {
    GatedPlatform machine;
    machine.gate = "/lib/first.png";
    machine.addFile("/lib/first.png");
    machine.addFile("/lib/third.png");
    platform::setCurrent(&machine);
    // The filler spans several chunks, so third.png lies well beyond the one in which the search
    // is held.
    put(root / "scene.ma", "\"/lib/first.png\"" + std::string(300000, '.') + "\"/lib/third.png\"");
    auto a =
        std::make_unique<JobAnalysis>(root.string(), (root / "scene.ma").string(), invalidCharacters, false, &tracker);
    machine.waitUntilReached();
    // The release needs its own thread: the drop below waits for the search, which is itself
    // waiting at the gate.
    std::thread releaser([&] {
        // A slow file system call: it still holds while the drop begins.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        machine.release();
    });
    a.reset();  // must not wait for the whole scene, nor leave a thread behind
    // Joined before the test ends, because the thread refers to the local machine.
    releaser.join();
}

TEST_F(Analysis, WindowsRulesForFoundPaths) {
    // The scene is a real file; the machine answering for the paths plays Windows.
    platform::StubPlatform pc('\\');
    pc.addFile(R"(C:\jobs\shot\tex\wood.png)");
    pc.addFile(R"(D:\lib\rock.png)");
    pc.addFile(R"(D:\lib\caf)"
               "\xc3\xa9.png");
    platform::setCurrent(&pc);
    // The first path uses forward slashes and still matches the file registered with backslashes;
    // it is reported as written. rock.png occurs with and without a trailing backslash and counts
    // as one path.
    put(root / "scene.ma",
        "\"C:/jobs/shot/tex/wood.png\"\n"
        "\"D:\\lib\\rock.png\\\"\n"
        "\"D:\\lib\\rock.png\"\n"
        "\"D:\\lib\\caf\xc3\xa9.png\"\n");
    // Differs from the scene's C:/jobs in letter case and slashes, so a plain text comparison
    // would not see wood.png as inside the job folder.
    const std::string jobRoot = R"(c:\JOBS\shot)";

    JobAnalysis chunks(jobRoot, (root / "scene.ma").string(), invalidCharacters, false, &tracker);
    chunks.join();
    // Chunk mode passes over paths that are not plain ASCII.
    EXPECT_THAT(chunks.abs_path_list(), ElementsAre("C:/jobs/shot/tex/wood.png", R"(D:\lib\rock.png)"));

    JobAnalysis lines(jobRoot, (root / "scene.ma").string(), invalidCharacters, true, &tracker);
    lines.join();
    // Inside the job folder whatever the letter case; UTF-8 names are read.
    EXPECT_THAT(lines.abs_path_list(), ElementsAre(R"(D:\lib\rock.png)", "D:\\lib\\caf\xc3\xa9.png"));
}

}  // namespace

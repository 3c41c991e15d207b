/*
 * Checks how delivered output paths are tidied, kept as a set in memory, stored one per line in a
 * text file, and forgotten once their files are gone. A tracker works from init to disable: init
 * loads a stored list if there is one and a cleaning follows, deliveries arrive directly or by a
 * connected signal, and in() answers membership. Loading and cleaning finish in the background, so
 * the tests wait for on_loaded and on_cleaned before looking at their effects. The set decides
 * what is tracked; the file serves the next run.
 */
#include "common/Vantorell.h"
#include "testutil.h"
#include "tractor/OutputFileTracker.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QSignalSpy>

#include <atomic>
#include <filesystem>
#include <set>
#include <thread>

namespace fs = std::filesystem;
using namespace vantorell;
using ::testing::HasSubstr;
using ::testing::Not;

namespace {

constexpr int Patience = 20000;  // ms; an upper bound only, never a measurement

std::string read(const fs::path &p) { return testutil::readFile(QString::fromStdString(p.string())); }
void write(const fs::path &p, const std::string &bytes) {
    fs::create_directories(p.parent_path());
    testutil::writeFile(QString::fromStdString(p.string()), bytes);
}

// An empty text gives an empty set, while a line feed at the end adds an empty line: "a\n" gives
// "a" and "". Being a set, it counts distinct lines, so a path stored twice shows up as a count
// that is too small.
std::set<std::string> lines(const std::string &text) {
    std::set<std::string> out;
    std::size_t start = 0;
    while (start <= text.size() && !text.empty()) {
        std::size_t end = text.find('\n', start);
        out.insert(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return out;
}

QStringList qlist(std::initializer_list<std::string> paths) {
    QStringList l;
    for (const auto &p : paths) l << QString::fromStdString(p);
    return l;
}

// Sends the log to a test folder for the life of the object.
class CapturedLog {
public:
    // Members are set up before the body runs, so saved_ holds the old folder by the time the log
    // is redirected. The destructor body puts it back before dir_ goes away.
    CapturedLog() : saved_(LOGDIR) { setLogDir(dir_.str()); }
    ~CapturedLog() { setLogDir(saved_); }
    // Reads whatever files the folder holds, so the tests need not know how the log names them.
    std::string text() const {
        std::string all;
        for (auto &e : fs::directory_iterator(dir_.str())) all += read(e.path());
        return all;
    }

private:
    testutil::TempDir dir_;
    std::string saved_;
};

// A folder with settings and some delivered files in it.
struct Farmyard {
    // Has to stay the first member: the paths below are built from it in the order of declaration,
    // and storage in turn from settings.
    testutil::TempDir tmp;
    fs::path settings = fs::path(tmp.str()) / "settings";
    fs::path out = fs::path(tmp.str()) / "job1 output";
    fs::path storage = settings / "outputFileTracker.txt";
    // Only the settings folder is made. With no stored list there is nothing to load; a test that
    // wants loading writes storage before it calls init.
    Farmyard() { fs::create_directories(settings); }
    // Puts a file on disk and returns its path, but does not tell the tracker; the test does that
    // itself.
    std::string deliver(const std::string &name) {
        write(out / name, "pixels");
        return (out / name).string();
    }
};

}  // namespace

TEST(OutputTrackerPaths, TidiedLikePathObjects) {
    struct Case {
        std::string text;
        bool windows;
        std::optional<std::string> path;
    };
    // Doubled separators, single dots and a slash at the end are removed, but ".." stays. Without
    // the Windows rule a backslash is an ordinary character. Empty text, a lone dot, a zero byte
    // and invalid UTF-8 give no path. The case with the zero byte passes its length, since the
    // literal would otherwise end there.
    const std::vector<Case> cases = {
        {"/out/frame_0001.png", false, "/out/frame_0001.png"},
        {"/out//sub/./frame.png", false, "/out/sub/frame.png"},
        {"/out/", false, "/out"},
        {"/", false, "/"},
        {"rel/a", false, "rel/a"},
        {"/out/../x", false, "/out/../x"},
        {"C:\\Out\\frame.png", false, "C:\\Out\\frame.png"},
        {"C:/Out//frame.png", true, "C:\\Out\\frame.png"},
        {"\\\\server\\share\\f.png", true, "\\\\server\\share\\f.png"},
        {"", false, std::nullopt},
        {".", false, std::nullopt},
        {std::string("/a\0b", 4), false, std::nullopt},
        {"/bad/\xff\xfe.png", false, std::nullopt},
        {"/ok/\xc3\xa9t\xc3\xa9.png", false, "/ok/\xc3\xa9t\xc3\xa9.png"},
    };
    for (const Case &c : cases) EXPECT_EQ(tracked_path(c.text, c.windows), c.path) << c.text;
}

TEST(OutputTracker, MembershipIsFalseBeforeStartAndWhileEmpty) {
    Farmyard yard;
    OutputFileTracker tracker;
    EXPECT_FALSE(tracker.in("/anything"));
    // Before init there is no set at all, not an empty one, so paths() has to be checked before it
    // is used on a tracker that may not have started.
    EXPECT_EQ(tracker.paths(), nullptr);
    tracker.add_delivered_output(qlist({yard.deliver("early.png")}));  // not started: ignored
    tracker.init(yard.settings.string());
    EXPECT_FALSE(tracker.in(yard.out.string() + "/early.png"));
    EXPECT_FALSE(tracker.in(""));
    // Starting up writes nothing; the file appears with the first stored path.
    EXPECT_FALSE(fs::exists(yard.storage));
    tracker.disable();
}

TEST(OutputTracker, FirstDeliveryCreatesTheFileAndRepeatsDoNotTouchIt) {
    Farmyard yard;
    OutputFileTracker tracker;
    QSignalSpy loaded(&tracker, &OutputFileTracker::on_loaded);
    tracker.init(yard.settings.string());
    const std::string a = yard.deliver("f0001.png"), b = yard.deliver("f0002.png"), c = yard.deliver("f0003.png");

    tracker.add_delivered_output(qlist({a, b, a}));
    EXPECT_EQ(read(yard.storage), a + "\n" + b);  // no leading and no trailing line feed
    // Only c is new, so only c is appended. The line feed goes before a new path and not after it,
    // which keeps the file free of an empty last line.
    tracker.add_delivered_output(qlist({b, c}));
    EXPECT_EQ(read(yard.storage), a + "\n" + b + "\n" + c);
    EXPECT_TRUE(tracker.in(a) && tracker.in(b) && tracker.in(c));

    // Nothing new: the file is left alone (removed here, so a write would recreate it).
    fs::remove(yard.storage);
    tracker.add_delivered_output(qlist({a, c}));
    EXPECT_FALSE(fs::exists(yard.storage));
    EXPECT_EQ(loaded.count(), 0);  // there was nothing to load
    tracker.disable();
}

TEST(OutputTracker, LoadSaveRoundTripKeepsTheExactFormat) {
    Farmyard yard;
    CapturedLog log;
    const std::string a = yard.deliver("a.exr"), b = yard.deliver("sub/b.exr"),
                      c = yard.deliver("\xc3\xa9t\xc3\xa9.exr");
    write(yard.storage, a + "\n" + b + "\n" + c);

    OutputFileTracker tracker;
    QSignalSpy loaded(&tracker, &OutputFileTracker::on_loaded);
    QSignalSpy cleaned(&tracker, &OutputFileTracker::on_cleaned);
    tracker.init(yard.settings.string());
    // Delivered while the stored list is still loading: kept alongside it.
    const std::string d = yard.deliver("d.exr");
    tracker.add_delivered_output(qlist({d}));
    // The signal may have come already, and wait() reacts only to a new one, so the count is
    // looked at first. The same holds for the cleaning, which can finish during the wait for the
    // load.
    ASSERT_TRUE(loaded.count() || loaded.wait(Patience));
    ASSERT_TRUE(cleaned.count() || cleaned.wait(Patience));
    EXPECT_EQ(cleaned.at(0).at(0).toInt(), 0);

    for (const auto &p : {a, b, c, d}) EXPECT_TRUE(tracker.in(p)) << p;
    EXPECT_EQ(tracker.paths()->size(), 4u);
    EXPECT_EQ(read(yard.storage), a + "\n" + b + "\n" + c + "\n" + d);  // a clean check rewrites nothing
    tracker.disable();

    // A second run reads back exactly what the first left.
    OutputFileTracker again;
    QSignalSpy loadedAgain(&again, &OutputFileTracker::on_loaded);
    again.init(yard.settings.string());
    ASSERT_TRUE(loadedAgain.wait(Patience));
    // The set can still be read after disable, which here gives the first run's result to compare
    // with.
    EXPECT_EQ(*again.paths(), *tracker.paths());
    again.disable();
    EXPECT_THAT(log.text(), Not(HasSubstr("Could not create")));
}

TEST(OutputTracker, LoadingSkipsLinesThatAreNotPaths) {
    Farmyard yard;
    CapturedLog log;
    const std::string a = yard.deliver("a.exr"), b = yard.deliver("b.exr");
    // Besides two good paths the list has an empty line, a line that is not valid UTF-8 and a line
    // feed at the end. None of them stops the loading or ends up in the set.
    write(yard.storage, a + "\n\n/bad/\xff.exr\n" + b + "\n");

    OutputFileTracker tracker;
    QSignalSpy loaded(&tracker, &OutputFileTracker::on_loaded);
    tracker.init(yard.settings.string());
    ASSERT_TRUE(loaded.wait(Patience));
    EXPECT_EQ(*tracker.paths(), (TrackedPathSet{a, b}));
    EXPECT_THAT(log.text(), HasSubstr("Could not create a file path out of output tracker storage line:/bad/\xff.exr"));
    tracker.disable();
}

TEST(OutputTracker, CleaningForgetsFilesThatAreGone) {
    Farmyard yard;
    const std::string kept = yard.deliver("kept.png"), deleted = yard.deliver("deleted.png");
    // The path exists, but as a folder. Only a file counts as present, so the cleaning forgets
    // this one together with the deleted file, two in all.
    fs::create_directories(yard.out / "now a folder.png");
    const std::string folder = (yard.out / "now a folder.png").string();
    write(yard.storage, kept + "\n" + deleted + "\n" + folder);
    fs::remove(deleted);

    OutputFileTracker tracker;
    QSignalSpy cleaned(&tracker, &OutputFileTracker::on_cleaned);
    tracker.init(yard.settings.string());
    ASSERT_TRUE(cleaned.wait(Patience));  // the cleaning that follows loading
    EXPECT_EQ(cleaned.at(0).at(0).toInt(), 2);
    EXPECT_EQ(*tracker.paths(), (TrackedPathSet{kept}));
    EXPECT_FALSE(tracker.in(deleted));
    EXPECT_EQ(read(yard.storage), kept);

    // The user deletes the last one; the next daily run forgets it.
    fs::remove(kept);
    tracker.clean();
    tracker.clean();  // still running: does nothing
    ASSERT_TRUE(cleaned.wait(Patience));
    EXPECT_EQ(cleaned.count(), 2);
    EXPECT_EQ(cleaned.at(1).at(0).toInt(), 1);
    EXPECT_FALSE(tracker.in(kept));
    // When the last path is forgotten, the list is emptied and not removed.
    EXPECT_TRUE(fs::exists(yard.storage));
    EXPECT_EQ(read(yard.storage), "");
}

TEST(OutputTracker, TheTimerDrivesCleaning) {
    Farmyard yard;
    OutputFileTracker tracker;
    QSignalSpy cleaned(&tracker, &OutputFileTracker::on_cleaned);
    tracker.init(yard.settings.string(), 1);  // no stored list: the timer starts at once
    const std::string frame = yard.deliver("frame.png");
    tracker.add_delivered_output(qlist({frame}));
    fs::remove(frame);
    // A cleaning may run, or have started, before the file was removed and find it present, so one
    // signal is not enough. The loop ends when the path is gone or when no cleaning comes in time,
    // and the check below tells the two apart.
    while (tracker.in(frame) && cleaned.wait(Patience)) {
    }
    EXPECT_FALSE(tracker.in(frame));
    EXPECT_EQ(read(yard.storage), "");
    tracker.disable();
}

TEST(OutputTracker, RedeliveryDuringACleaningIsNotForgotten) {
    Farmyard yard;
    const std::string frame = yard.deliver("frame.png");
    OutputFileTracker tracker;
    QSignalSpy cleaned(&tracker, &OutputFileTracker::on_cleaned);
    tracker.init(yard.settings.string());
    tracker.add_delivered_output(qlist({frame}));
    // The file stays missing for the rest of the test, so nothing but the second delivery can keep
    // its path.
    fs::remove(frame);
    tracker.clean();  // finds it missing, while the farm delivers it again
    // The path is still in the set, so this delivery adds nothing new, yet it has to be noted: the
    // running cleaning would otherwise drop the path when its result arrives in the wait below.
    tracker.add_delivered_output(qlist({frame}));
    ASSERT_TRUE(cleaned.wait(Patience));
    EXPECT_TRUE(tracker.in(frame));
    EXPECT_EQ(read(yard.storage), frame);
    tracker.disable();
}

TEST(OutputTracker, MembershipFromAnotherThreadWhileTheSetIsReplaced) {
    Farmyard yard;
    OutputFileTracker tracker;
    tracker.init(yard.settings.string());
    const std::string stable = yard.deliver("stable.png");
    tracker.add_delivered_output(qlist({stable}));

    constexpr int Batches = 300;
    std::atomic<bool> done{false};
    std::atomic<int> missedStable{0};
    std::atomic<long> checks{0};
    // Has to name a path of the final batch, so the number goes with Batches: 300 batches end at
    // 299.
    const std::string last = (yard.out / "batch299_1.png").string();
    std::thread reader([&] {
        bool sawLast = false;
        // Runs until the writer is done and the last path has been seen, so the reader also looks
        // at the final set.
        while (!done || !sawLast) {
            // Tracked before the thread starts, so a single miss would mean that a reader saw a
            // set that was incomplete.
            if (!tracker.in(stable)) ++missedStable;
            sawLast = tracker.in(last);
            ++checks;
        }
    });
    for (int i = 0; i < Batches; ++i) {
        QStringList batch;
        // Only names are made up here, without files: adding a path does not depend on the file
        // being there. 3 * 300 names and the stable one make 901.
        for (int k = 0; k < 3; ++k)
            batch << QString::fromStdString(
                (yard.out / ("batch" + std::to_string(i) + "_" + std::to_string(k) + ".png")).string());
        tracker.add_delivered_output(batch);
    }
    done = true;
    reader.join();
    EXPECT_EQ(missedStable.load(), 0);
    EXPECT_GT(checks.load(), 0);
    EXPECT_EQ(tracker.paths()->size(), 1u + 3u * Batches);
    EXPECT_EQ(lines(read(yard.storage)).size(), 1u + 3u * Batches);
    tracker.disable();
}

TEST(OutputTracker, PathRuleFollowsThePlatform) {
    struct Case {
        bool windows;
        std::string tracked, asked;
        bool matches;
    };
    const std::vector<Case> cases = {
        {true, "C:\\Out\\frame_0001.png", "c:/out/FRAME_0001.PNG", true},
        {true, "C:\\Out\\frame_0001.png", "C:\\Out\\frame_0002.png", false},
        {false, "/Out/frame_0001.png", "/out/frame_0001.png", false},
        {false, "/Out/frame_0001.png", "/Out//frame_0001.png", true},
        {false, "/Out/a\\b.png", "/Out/a/b.png", false},
    };
    for (const Case &c : cases) {
        Farmyard yard;
        OutputFileTracker tracker;
        // The rule is passed in, so both can be tested on either platform. Under the Windows rule
        // case and the kind of slash do not matter for a match, but the list keeps the path as it
        // was delivered.
        tracker.init(yard.settings.string(), OutputFileTracker::DefaultMaintenanceInterval, c.windows);
        tracker.add_delivered_output(qlist({c.tracked}));
        EXPECT_EQ(tracker.in(c.asked), c.matches) << c.tracked << " vs " << c.asked;
        EXPECT_EQ(read(yard.storage), c.tracked);
        tracker.disable();
    }
}

TEST(OutputTracker, StorageFailuresAreLoggedAndTheSetStaysAuthoritative) {
    Farmyard yard;
    CapturedLog log;
    // A folder of that name makes reading, appending and overwriting fail alike, whatever the
    // rights of the user running the test.
    fs::create_directories(yard.storage);  // a folder where the list should be

    OutputFileTracker tracker;
    QSignalSpy loaded(&tracker, &OutputFileTracker::on_loaded);
    QSignalSpy cleaned(&tracker, &OutputFileTracker::on_cleaned);
    tracker.init(yard.settings.string());
    // on_loaded comes after a failed load too, so whoever waits for it is not left hanging.
    ASSERT_TRUE(loaded.wait(Patience));
    EXPECT_THAT(log.text(), HasSubstr("Error loading output file paths from tracker storage"));

    const std::string a = yard.deliver("a.png"), b = yard.deliver("b.png");
    tracker.add_delivered_output(qlist({a, b}));
    EXPECT_THAT(log.text(), HasSubstr("Failed to append output file paths to storage"));
    EXPECT_TRUE(tracker.in(a) && tracker.in(b));

    // The cleaning that follows loading has to be over first, because clean() does nothing while
    // another one runs.
    ASSERT_TRUE(cleaned.count() || cleaned.wait(Patience));
    fs::remove(b);
    tracker.clean();
    ASSERT_TRUE(cleaned.wait(Patience));
    EXPECT_THAT(log.text(), HasSubstr("Failed to overwrite output file paths on storage"));
    EXPECT_TRUE(tracker.in(a));
    EXPECT_FALSE(tracker.in(b));
    tracker.disable();
}

TEST(OutputTracker, PathsWithLineFeedsAreTrackedButNotStored) {
    Farmyard yard;
    CapturedLog log;
    OutputFileTracker tracker;
    tracker.init(yard.settings.string());
    // Stored as it is, this name would come back as two lines, and so as two wrong paths. It is
    // therefore kept in memory only and will be unknown to the next run.
    const std::string odd = yard.deliver("two\nlines.png"), plain = yard.deliver("plain.png");
    tracker.add_delivered_output(qlist({odd, plain}));
    EXPECT_TRUE(tracker.in(odd));
    EXPECT_EQ(read(yard.storage), plain);
    EXPECT_THAT(log.text(), HasSubstr("holds a line feed"));
    tracker.disable();
}

class DeliverySource : public QObject {
    Q_OBJECT
public:
    // receivers() is protected in QObject, which is why the class offers it to the test. The
    // signal is named by its normalized signature, without const and reference.
    int listeners() const { return receivers(SIGNAL(on_delivered_output(QStringList))); }
signals:
    void on_delivered_output(const QStringList &paths);
};

TEST(OutputTracker, DisableDisconnectsAndIgnoresLateResults) {
    Farmyard yard;
    const std::string a = yard.deliver("a.png"), b = yard.deliver("b.png");
    write(yard.storage, a);
    DeliverySource tractor;
    OutputFileTracker tracker;
    QSignalSpy cleaned(&tracker, &OutputFileTracker::on_cleaned);
    tracker.init(yard.settings.string());
    tracker.connect_delivered_output(&tractor, &DeliverySource::on_delivered_output);
    EXPECT_EQ(tractor.listeners(), 1);
    tracker.disable();  // the loader may still be running: it is stopped and joined
    EXPECT_EQ(tractor.listeners(), 0);

    emit tractor.on_delivered_output(qlist({b}));
    // Gives a result that was already queued the chance to arrive, so that the checks below show
    // it being ignored and not merely late.
    QCoreApplication::processEvents();
    EXPECT_FALSE(tracker.in(b));
    EXPECT_EQ(read(yard.storage), a);
    EXPECT_EQ(cleaned.count(), 0);

    OutputFileTracker live;
    live.init(yard.settings.string());
    live.connect_delivered_output(&tractor, &DeliverySource::on_delivered_output);
    emit tractor.on_delivered_output(qlist({b}));
    // Known as soon as the signal returns, without waiting for the stored list to load. The same
    // source serves a second tracker, so disabling the first did not affect the sender.
    EXPECT_TRUE(live.in(b));
    live.disable();
}

#include "OutputFileTracker_test.moc"

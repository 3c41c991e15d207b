// The plug-in job watcher: announcing watch files, refusing bad ones, and one
// job at a time.
#include "jobs/PluginJobWatcher.h"
#include "pipeline_env.h"

#include <gtest/gtest.h>

#include <QSignalSpy>

using namespace vantorell;

namespace {

// Refusals come in two kinds. This one covers content that never becomes JSON: broken syntax, an
// empty file, bytes that are not UTF-8, a file over the size limit, or a folder in the file's
// place. The other covers JSON that parses but does not describe a PluginJob.
const char *CouldNotLoad = "Could not load the watch file from a plugin";
const char *CouldNotProcess = "Could not process the watch file from a plugin (see logs for details)";

// Gives every test a watcher that has not been started, with a spy already listening. The tests
// call init() themselves, because some of them check what happens before it or when it fails.
class Watcher : public pipeline_env::Sandbox {
protected:
    std::unique_ptr<PluginJobWatcher> watcher;
    std::unique_ptr<QSignalSpy> spy;
    std::string watchFile;

    void SetUp() override {
        Sandbox::SetUp();
        watcher = std::make_unique<PluginJobWatcher>();
        // The spy has to be connected before init(), since init() can announce a file within the
        // call itself.
        spy = std::make_unique<QSignalSpy>(watcher.get(), &PluginJobWatcher::on_new_job);
        watchFile = ini + "/watchJob.json";
    }
    void TearDown() override {
        // The spy refers to the watcher, so it goes first; the sandbox is torn down last, when
        // nothing watches its folder any more.
        spy.reset();
        watcher.reset();
        Sandbox::TearDown();
    }

    // Unpacks the signal's single argument from its QVariant. The index must be below
    // spy->count(), so the callers check the count or wait first.
    PluginJobOrError announced(int i) const { return spy->at(i).at(0).value<PluginJobOrError>(); }
    // Waits for the folder change to come through the event loop.
    bool waitForAnnouncement() { return !spy->isEmpty() || spy->wait(10000); }

    // The unknown member "extra" and the subscene without a framelist are deliberate: a good file
    // may carry the first and omit the second, which then reads as an empty string.
    static std::string goodJson() {
        return R"({"renderapp": "Blender 4.2", "scenefile": "/jobs/a.blend", "framelist": "1-5",
                   "subscenes": [{"name": "cam", "outputname": "c"}], "extra": [1, 2]})";
    }
};

}  // namespace

TEST_F(Watcher, AFileThereAtStartIsAnnouncedOnceInitRuns) {
    write(watchFile, goodJson());
    EXPECT_EQ(spy->count(), 0);
    watcher->init();
    // No event loop has run since init(), so the announcement must have been made directly inside
    // it.
    ASSERT_EQ(spy->count(), 1);
    const PluginJobOrError got = announced(0);
    ASSERT_TRUE(std::holds_alternative<PluginJob>(got));
    const PluginJob &job = std::get<PluginJob>(got);
    EXPECT_EQ(job.renderapp, "Blender 4.2");
    EXPECT_EQ(job.scenefile, "/jobs/a.blend");
    EXPECT_EQ(job.framelist, "1-5");
    EXPECT_FALSE(job.headless);
    ASSERT_EQ(job.subscenes.size(), 1u);
    EXPECT_EQ(job.subscenes[0], (PluginSubscene{"cam", "", "c"}));
    EXPECT_TRUE(watcher->is_busy());
    EXPECT_TRUE(exists(watchFile));  // kept until the agent is done with the job
    EXPECT_NE(logText().find("Loaded watch job PluginJob(renderapp=\"Blender 4.2\""), std::string::npos);
}

TEST_F(Watcher, OneJobAtATime) {
    watcher->init();
    write(watchFile, goodJson());
    ASSERT_TRUE(waitForAnnouncement());
    ASSERT_EQ(spy->count(), 1);
    ASSERT_TRUE(watcher->is_busy());

    // Replaced while busy: not announced.
    write(watchFile, R"({"renderapp": "Maya 2018", "scenefile": "/x.ma"})");
    write(ini + "/unrelated.txt", "poke the folder");
    // Delivers any pending folder change now; without it the count below would stay at 1 whatever
    // the watcher did.
    QCoreApplication::processEvents();
    EXPECT_EQ(spy->count(), 1);

    // Finishing with the file is what ends the busy state, so the next write can be announced.
    watcher->delete_file();
    EXPECT_FALSE(exists(watchFile));
    EXPECT_FALSE(watcher->is_busy());

    // With the old entry left in place, waitForAnnouncement() would return at once and
    // announced(0) would still be the Blender job.
    spy->clear();
    write(watchFile, R"({"renderapp": "Maya 2018", "scenefile": "/x.ma", "headless": true})");
    ASSERT_TRUE(waitForAnnouncement());
    const PluginJobOrError got = announced(0);
    ASSERT_TRUE(std::holds_alternative<PluginJob>(got));
    EXPECT_EQ(std::get<PluginJob>(got).renderapp, "Maya 2018");
    EXPECT_TRUE(std::get<PluginJob>(got).headless);
}

TEST_F(Watcher, BadWatchFilesAreRefusedAndDeleted) {
    struct Row {
        const char *name;
        std::string bytes;
        const char *message;
    };
    std::string huge = R"({"renderapp": "Blender 4.2", "scenefile": "/a.blend", "framelist": ")";
    // The digits alone fill the limit, so the text around them pushes the file over it. The JSON
    // itself is well formed, which leaves size as the only ground for refusal.
    huge += std::string(PluginJobWatcher::MaxWatchFileBytes, '1') + "\"}";
    const std::vector<Row> rows = {
        {"not JSON", "{\"renderapp\": ", CouldNotLoad},
        {"empty", "", CouldNotLoad},
        {"not UTF-8", "{\"renderapp\": \"\xff\xfe\", \"scenefile\": \"/a\"}", CouldNotLoad},
        {"huge", huge, CouldNotLoad},
        {"headless as a number", R"({"renderapp": "a", "scenefile": "/a", "headless": 1})", CouldNotProcess},
        {"scene file as a number", R"({"renderapp": "a", "scenefile": 5})", CouldNotProcess},
        {"no scene file", R"({"renderapp": "a"})", CouldNotProcess},
        {"subscene without a name", R"({"renderapp": "a", "scenefile": "/a", "subscenes": [{"framelist": "1"}]})",
         CouldNotProcess},
        {"subscenes not a list", R"({"renderapp": "a", "scenefile": "/a", "subscenes": {"name": "x"}})",
         CouldNotProcess},
        {"a list, not an object", R"([{"renderapp": "a", "scenefile": "/a"}])", CouldNotProcess},
        {"a bare string", R"("watch")", CouldNotProcess},
    };
    write(ini + "/keep.txt", "other files stay");
    // Started once, before any watch file exists. All rows then go through the same watcher, so
    // each row after the first also proves that the refusal before it left the watcher ready for
    // another file.
    watcher->init();
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        spy->clear();
        write(watchFile, r.bytes);
        ASSERT_TRUE(waitForAnnouncement());
        ASSERT_EQ(spy->count(), 1);
        const PluginJobOrError got = announced(0);
        ASSERT_TRUE(std::holds_alternative<std::string>(got));
        EXPECT_EQ(std::get<std::string>(got), r.message);
        EXPECT_FALSE(exists(watchFile));
        EXPECT_FALSE(watcher->is_busy());
        EXPECT_TRUE(exists(ini + "/keep.txt"));
        // A refused file must not be recorded as a broken headless job either, not even when its
        // "headless" member is the part that is wrong.
        EXPECT_TRUE(jobQueue->broken_headless_plugin_jobs().empty());
        QCoreApplication::processEvents();  // the deletion's own folder change announces nothing
        EXPECT_EQ(spy->count(), 1);
    }
}

TEST_F(Watcher, AFolderNamedLikeTheWatchFileIsRefused) {
    // A folder can be seen at the expected path but not read as a file, so it takes the same route
    // as unreadable content.
    mkdir(watchFile);
    watcher->init();
    ASSERT_EQ(spy->count(), 1);
    EXPECT_EQ(std::get<std::string>(announced(0)), CouldNotLoad);
    EXPECT_FALSE(watcher->is_busy());
    // Not ours to take apart: the failed deletion is logged.
    EXPECT_TRUE(exists(watchFile));
    EXPECT_NE(logText().find("Unable to delete file at \"" + watchFile + "\""), std::string::npos);

    // Reported once, not at every later change of the folder.
    write(ini + "/other.txt", "poke");
    // A false result means the full half second passed without a signal.
    EXPECT_FALSE(spy->wait(500));
    EXPECT_EQ(spy->count(), 1);

    // Once it is gone, a real watch file is read again.
    QDir().rmdir(QString::fromStdString(watchFile));
    write(watchFile, goodJson());
    // Waits on the spy directly, because the first announcement is still recorded and
    // waitForAnnouncement() would return without waiting. The new job is therefore entry 1.
    ASSERT_TRUE(spy->wait(10000));
    EXPECT_TRUE(std::holds_alternative<PluginJob>(announced(1)));
}

TEST_F(Watcher, NotWatchingBeforeInitNorAfterDisable) {
    write(watchFile, goodJson());
    QCoreApplication::processEvents();
    EXPECT_EQ(spy->count(), 0);
    EXPECT_FALSE(watcher->is_watching());

    // Removed so that init() finds nothing to announce and the final count can stay at zero.
    QFile::remove(QString::fromStdString(watchFile));
    watcher->init();
    EXPECT_TRUE(watcher->is_watching());
    watcher->disable();
    EXPECT_FALSE(watcher->is_watching());
    write(watchFile, goodJson());
    EXPECT_FALSE(spy->wait(300));
    EXPECT_EQ(spy->count(), 0);
}

TEST_F(Watcher, InitTwiceIsAProgrammingError) {
    watcher->init();
    EXPECT_THROW(watcher->init(), std::logic_error);
}

TEST_F(Watcher, AnUnwatchableFolderIsLogged) {
    // Changed before init(), which looks up the folder when it runs. A folder that cannot be
    // watched gives a log line, not an exception.
    folders().ini = path("no-such-folder");
    watcher->init();
    EXPECT_NE(logText().find("Unable to watch the new job directory \"" + path("no-such-folder") + "\""),
              std::string::npos);
    EXPECT_EQ(spy->count(), 0);
}

TEST_F(Watcher, DeletingAMissingFileJustReArms) {
    watcher->delete_file();
    EXPECT_FALSE(watcher->is_busy());
    // An absent file counts as already deleted, unlike the folder above, whose failed deletion is
    // logged.
    EXPECT_EQ(logText().find("Unable to delete file"), std::string::npos);
}

TEST(PluginJobRecord, RoundTripsThroughItsDictionary) {
    PluginJob job;
    job.renderapp = "Cinema4D 2024";
    job.scenefile = "/p/a.c4d";
    job.framelist = "1-3";
    job.outputname = "o";
    job.outputformat = "png";
    job.deletesourceafterupload = true;
    job.headless = true;
    job.subscenes = {PluginSubscene{"Main", "1", ""}, PluginSubscene{"Close", "", "c"}};
    EXPECT_EQ(PluginJob::from_dict(job.as_dict()), job);
    const auto d = job.as_dict();
    std::vector<std::string> keys;
    for (auto it = d.begin(); it != d.end(); ++it) keys.push_back(it.key());
    // The members must come out in this order, so the dictionary has to keep insertion order;
    // sorted keys would put "deletesourceafterupload" first.
    EXPECT_EQ(keys, (std::vector<std::string>{"renderapp", "scenefile", "framelist", "outputname", "outputformat",
                                              "deletesourceafterupload", "headless", "subscenes"}));
}

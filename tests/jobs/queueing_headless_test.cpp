// Headless submission of plug-in jobs: queued in state "registering", or
// kept as a broken headless plug-in job with the watch file gone.
#include "jobs/JobSubmission.h"
#include "jobs/PluginJobWatcher.h"
#include "pipeline_env.h"

#include <gtest/gtest.h>

using namespace vantorell;

namespace {

// Each test starts with a signed-in artist, a farm that has granted job700, and a watch file lying
// ready, so a test only changes what it wants to go wrong.
class Headless : public pipeline_env::Sandbox {
public:
    std::string watch;

    // The override replaces the sandbox's own SetUp, so it must call that first; the later lines
    // already write below ini and set up the fake farm.
    void SetUp() override {
        Sandbox::SetUp();
        signInArtist();
        farm.preregistration = pipeline_env::FakeFarm::active("job700");
        watch = write(ini + "/watchJob.json", "{}");
    }

    // The scene and wood.png make a folder of exactly two files, the count the success test
    // expects. Passing other scene bytes lets a test plant a path inside the scene.
    PluginJob blenderJob(const std::string &sceneBytes = "BLENDER") {
        PluginJob job;
        job.renderapp = "Blender 4.2";
        job.scenefile = write(work + "/proj/scene.blend", sceneBytes);
        job.framelist = "1-10";
        job.outputname = "beauty";
        job.headless = true;
        write(work + "/proj/tex/wood.png", "wood");
        return job;
    }

    std::vector<jobqueue::Job> queued() { return jobQueue->jobs(true, true); }
    std::vector<jobqueue::PluginJob> broken() { return jobQueue->broken_headless_plugin_jobs(); }

    // A failure must leave four traces together: no watch file, an empty queue, exactly one broken
    // job and a log line with the same message. The ASSERT on the size guards b[0], but it leaves
    // only this helper, not the calling test.
    void expectBroken(const PluginJob &job, const std::string &message) {
        EXPECT_FALSE(exists(watch));
        EXPECT_TRUE(queued().empty());
        const auto b = broken();
        ASSERT_EQ(b.size(), 1u);
        EXPECT_EQ(b[0].error, message);
        // The stored original has headless switched off, so it equals the submitted job in all
        // fields but that one.
        EXPECT_EQ(b[0].original_plugin_job, job.with({{"headless", false}}));
        EXPECT_NE(logText().find("Failed to submit job headlessly: " + message), std::string::npos);
    }
};

}  // namespace

TEST_F(Headless, AGoodJobEndsInTheQueueRegistering) {
    const PluginJob job = blenderJob();
    // An empty string means success; a failure returns its message here instead of throwing.
    EXPECT_EQ(headless_add_to_job_queue(parts(), job), "");
    const auto jobs = queued();
    ASSERT_EQ(jobs.size(), 1u);
    const Job queuedJob = Job::from_map(jobs[0].generic_job);
    EXPECT_EQ(queuedJob.jobname(), "job700");
    EXPECT_EQ(queuedJob.clientstate(), "registering");
    EXPECT_EQ(queuedJob.submitmethod(), "plugin");
    // The scene is held relative to the job folder, here work/proj, so only the bare file name
    // remains.
    EXPECT_EQ(queuedJob.scenefile(), "scene.blend");
    EXPECT_EQ(queuedJob.email(), "artist@example.com");
    EXPECT_EQ(queuedJob.outputfolder(), path("out"));
    EXPECT_EQ(jobs[0].file_infos.size(), 2u);
    EXPECT_FALSE(exists(watch));
    EXPECT_TRUE(broken().empty());
    EXPECT_EQ(farm.pickups, 1);
    EXPECT_NE(logText().find("Submitted job700 headlessly"), std::string::npos);
    // The choices are remembered.
    EXPECT_EQ(iniSettings().last_render_app(), "Blender 4.2");
    EXPECT_EQ(iniSettings().last_job_folder(), work + "/proj");
}

TEST_F(Headless, AnAbsolutePathInTheSceneFails) {
    const std::string texture = write(work + "/proj/tex/abs.png", "png");
    // The texture exists and even lies inside the job folder, so the absolute form of the path
    // alone causes the failure.
    PluginJob job = blenderJob("BLENDER \"" + texture + "\" more");
    job.deletesourceafterupload = true;  // a failed job keeps its folder all the same
    const std::string message = "Scene has absolute paths (should only have relative paths)";
    EXPECT_EQ(headless_add_to_job_queue(parts(), job), message);
    expectBroken(job, message);
    EXPECT_TRUE(exists(work + "/proj"));
}

TEST_F(Headless, FailuresAreKeptAsBrokenJobs) {
    struct Row {
        const char *name;
        // Runs after the good job is built and may alter the fixture, the disk or the job itself,
        // so each row differs from a working submission in one respect.
        std::function<void(Headless &, PluginJob &)> change;
        std::string message;
    };
    const std::vector<Row> rows = {
        {"farm unreachable", [](Headless &t, PluginJob &) { t.farm.preregistration.reset(); },
         "Sorry, we are temporarily unable to reach the farm. Please try again later."},
        {"newer terms", [](Headless &t, PluginJob &) { t.farm.preregistration->tos_ver = "2"; },
         "Sorry, you will need to accept the updated Terms of Service within the UI."},
        {"unknown app", [](Headless &, PluginJob &j) { j.renderapp = "Blender 0.1"; },
         "Picked up job from plugin with invalid or unknown render app \"Blender 0.1\""},
        {"bad file name", [](Headless &t, PluginJob &) { t.write(t.work + "/proj/tex/a?b.png", "x"); },
         "File or files must be renamed to avoid special characters not representable on the farm"},
        {"folder name ending in a space", [](Headless &t, PluginJob &) { t.write(t.work + "/proj/tex /b.png", "x"); },
         "Folder or folders must be renamed to avoid trailing spaces not representable on the farm"},
        {"no frames", [](Headless &, PluginJob &j) { j.framelist = ""; }, "You must enter a frame or frame range"},
        {"frames beyond the limit", [](Headless &, PluginJob &j) { j.framelist = "1-100001"; },
         ProcessedFrameList::from_frame_list("1-100001").error},
        {"no email", [](Headless &, PluginJob &) { iniSettings().set_last_email(""); },
         "You must enter a valid email address or multiple addresses separated by semicolons."},
        {"scene the parser cannot read",
         [](Headless &t, PluginJob &j) {
             // The Blender entries have no scene parser, so this row switches to Terragen, which
             // has one, to reach the analysis error.
             j.renderapp = "Terragen 4";
             j.scenefile = t.write(t.work + "/proj/bad.tgd", "<not a terragen project>");
         },
         "There was a problem analyzing the scene file. Please contact support"},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        // The queue is closed before its database file is removed and opened again afterwards.
        // Without a fresh database the broken jobs of earlier rows would add up, and expectBroken
        // accepts exactly one.
        jobQueue->close();
        QFile::remove(QString::fromStdString(ini + "/" + jobqueue::DatabaseName));
        // Files such as "a?b.png" from an earlier row would otherwise make the later rows fail
        // with the wrong message.
        QDir(QString::fromStdString(work + "/proj")).removeRecursively();
        jobQueue = std::make_shared<JobQueue>(ini);
        // Farm state, email and watch file are restored too, as earlier rows change the first two
        // and each submission removes the third.
        farm.preregistration = pipeline_env::FakeFarm::active("job700");
        iniSettings().set_last_email("artist@example.com");
        watch = write(ini + "/watchJob.json", "{}");

        PluginJob job = blenderJob();
        r.change(*this, job);
        EXPECT_EQ(headless_add_to_job_queue(parts(), job), r.message);
        expectBroken(job, r.message);
    }
}

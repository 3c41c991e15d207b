// A plug-in's headless job from the watch file to the farm's corral: the
// watcher reads it, the submission preregisters it with the real farm through
// the tractor and queues it, and the tractor uploads its files.
#include "pipeline_env.h"
#include "tractor_e2e_farm.h"

#include "jobs/JobSubmission.h"
#include "jobs/PluginJobWatcher.h"

#include <QSignalSpy>

using namespace vantorell;
using namespace tractortest;

namespace {

class HeadlessOnFarmSim : public pipeline_env::Sandbox {
protected:
    void SetUp() override {
        Sandbox::SetUp();
        signInArtist();
        farm = std::make_unique<FarmSim>(path("farm"));
        env.useFarms({"127.0.0.1"}, {1}, {}, {farm->port()});
        TractorSetup s = env.setup();
        s.jobQueueFolder = ini;  // the queue the submission writes
        tractor = std::make_unique<Tractor>(s);
        farmLink = tractor.get();
        tractor->start();
        ASSERT_TRUE(eventually([&] { return env.online.load(); })) << farm->log();
    }
    void TearDown() override {
        farmLink = nullptr;
        tractor->start_stopping();
        tractor->join();
        farm->stop();
        Sandbox::TearDown();
    }

    TractorEnv env;
    std::unique_ptr<FarmSim> farm;
    std::unique_ptr<Tractor> tractor;
};

}  // namespace

TEST_F(HeadlessOnFarmSim, AWatchFileJobEndsUpInTheFarmsCorral) {
    const std::string scene = write(work + "/proj/scene.blend", "BLENDER scene\n");
    const std::string texture = write(work + "/proj/tex/wood.png", std::string(300000, 'w'));
    const nlohmann::ordered_json watchJob = {{"renderapp", "Blender 4.2"},
                                             {"scenefile", scene},
                                             {"framelist", "1-3"},
                                             {"outputname", "beauty"},
                                             {"headless", true}};
    write(ini + "/watchJob.json", watchJob.dump());

    PluginJobWatcher watcher;
    QSignalSpy spy(&watcher, &PluginJobWatcher::on_new_job);
    watcher.init();
    ASSERT_TRUE(!spy.isEmpty() || spy.wait(10000));
    const auto announced = spy.at(0).at(0).value<PluginJobOrError>();
    ASSERT_TRUE(std::holds_alternative<PluginJob>(announced)) << std::get<std::string>(announced);
    const PluginJob job = std::get<PluginJob>(announced);
    ASSERT_TRUE(job.headless);

    EXPECT_EQ(headless_add_to_job_queue(parts(), job), "");
    EXPECT_FALSE(exists(ini + "/watchJob.json"));
    const auto queued = jobQueue->jobs(true, true);
    ASSERT_EQ(queued.size(), 1u);
    const std::string name = Job::from_map(queued[0].generic_job).jobname().value_or("");
    EXPECT_EQ(Job::from_map(queued[0].generic_job).clientstate(), "registering");

    // The job number came from the farm; the upload empties the local queue.
    ASSERT_TRUE(eventually([&] { return jobQueue->jobs(true, true).empty(); }, 60)) << farm->log();
    const std::string corral = farm->stateDir() + "/jobs/" + name + "/corral/";
    EXPECT_TRUE(slurpFile(corral + "scene.blend") == "BLENDER scene\n") << farm->log();
    EXPECT_TRUE(slurpFile(corral + "tex/wood.png") == std::string(300000, 'w'));
    EXPECT_TRUE(eventually([&] { return logText().find(name + " upload complete!") != std::string::npos; }));
}

// A fresh install has recorded neither accepted terms nor an e-mail address:
// a headless job fails on the terms and is kept for resubmission. Recording
// both in the settings file as the README says lets the same job through.
TEST_F(HeadlessOnFarmSim, AFreshInstallGetsPastTheTermsAsTheReadmeSays) {
    iniSettings().setTosVersion(std::nullopt);
    iniSettings().set_last_email("");
    const std::string scene = write(work + "/fresh/scene.blend", "BLENDER scene\n");
    PluginJob job;
    job.renderapp = "Blender 4.2";
    job.scenefile = scene;
    job.framelist = "1";
    job.outputname = "beauty";
    job.headless = true;

    EXPECT_EQ(headless_add_to_job_queue(parts(), job),
              "Sorry, you will need to accept the updated Terms of Service within the UI.");
    ASSERT_EQ(jobQueue->broken_headless_plugin_jobs().size(), 1u);
    EXPECT_NE(logText().find("The farm asks for Terms of Service version 1 and version 0 was accepted here"),
              std::string::npos);

    // What the README tells the user to add, with the agent stopped.
    const std::string file = ini + "/Vantorell Agent.ini";
    std::string text;
    {
        // Lines the agent already wrote for these keys are replaced, as a user editing the file would.
        std::istringstream lines(slurpFile(file));
        for (std::string line; std::getline(lines, line);) {
            const auto key = line.find_first_not_of(" \t");
            if (key != std::string::npos &&
                (line.compare(key, 6, "tosver") == 0 || line.compare(key, 9, "lastemail") == 0))
                continue;
            text += line + "\n";
        }
    }
    if (text.find("[Main]") == std::string::npos) text += "[Main]\n";
    text.insert(text.find("[Main]") + 6, "\n    tosver = 1\n    lastemail = you@example.com");
    testutil::writeFile(QString::fromStdString(file), text);
    iniSettings().open(file);

    EXPECT_EQ(headless_add_to_job_queue(parts(), job), "");
    EXPECT_EQ(jobQueue->jobs(true, true).size(), 1u);
}

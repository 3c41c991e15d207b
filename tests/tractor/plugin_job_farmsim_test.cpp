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
        setFarmRequests(tractor.get());
        tractor->start();
        ASSERT_TRUE(eventually([&] { return env.online.load(); })) << farm->log();
    }
    void TearDown() override {
        setFarmRequests(nullptr);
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
    const nlohmann::ordered_json watchJob = {{"renderapp", "Blender 4.2"}, {"scenefile", scene},
                                             {"framelist", "1-3"},         {"outputname", "beauty"},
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

    EXPECT_EQ(headless_add_to_job_queue(job), "");
    EXPECT_FALSE(exists(ini + "/watchJob.json"));
    const auto queued = Globals().jobQueue->jobs(true, true);
    ASSERT_EQ(queued.size(), 1u);
    const std::string name = Job::from_map(queued[0].generic_job).jobname().value_or("");
    EXPECT_EQ(Job::from_map(queued[0].generic_job).clientstate(), "registering");

    // The job number came from the farm; the upload empties the local queue.
    ASSERT_TRUE(eventually([&] { return Globals().jobQueue->jobs(true, true).empty(); }, 60)) << farm->log();
    const std::string corral = farm->stateDir() + "/jobs/" + name + "/corral/";
    EXPECT_TRUE(slurpFile(corral + "scene.blend") == "BLENDER scene\n") << farm->log();
    EXPECT_TRUE(slurpFile(corral + "tex/wood.png") == std::string(300000, 'w'));
    EXPECT_TRUE(eventually([&] { return logText().find(name + " upload complete!") != std::string::npos; }));
}

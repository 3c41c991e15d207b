// Job uploads through the tractor against the real farm server: a queued job
// is registered, uploaded into the farm's corral and leaves the local queue;
// a hold in the middle pauses it and the release lets it finish.
#include "tractor_e2e_farm.h"

#include "jobs/jobqueue.h"

#include <QDateTime>
#include <QFileInfo>

#include <random>

using namespace vantorell;
using namespace tractortest;

namespace {

std::string randomBytes(size_t size, unsigned seed) {
    std::mt19937 gen(seed);
    std::string out(size, '\0');
    for (auto &c : out) c = char(gen() & 0xff);
    return out;
}

struct UploadOnFarmSim {
    TractorEnv env;
    FarmSim farm{env.dir.str()};
    std::unique_ptr<Tractor> tractor;
    std::string jobFolder = env.dir.str() + "/jobsource";
    // Relative path and contents of every file of the job.
    std::vector<std::pair<std::string, std::string>> files;

    UploadOnFarmSim() {
        env.useFarms({"127.0.0.1"}, {1}, {}, {farm.port()});
        tractor = std::make_unique<Tractor>(env.setup());
    }
    ~UploadOnFarmSim() {
        tractor->start_stopping();
        tractor->join();
        farm.stop();
    }
    void addFile(const std::string &rel, const std::string &bytes) {
        const QString path = QString::fromStdString(jobFolder + "/" + rel);
        QDir().mkpath(QFileInfo(path).absolutePath());
        testutil::writeFile(path, bytes);
        files.emplace_back(rel, bytes);
    }
    // Queued in state registering, as the submission leaves it.
    void queueJob(const std::string &name) {
        std::vector<jobqueue::FileInfo> infos;
        for (const auto &[rel, bytes] : files) {
            const QFileInfo info(QString::fromStdString(jobFolder + "/" + rel));
            infos.push_back({rel, (long long)bytes.size(), info.lastModified().toMSecsSinceEpoch() / 1000.0});
        }
        JobQueue q(env.dir.str());
        q.add_job(Job::from_map({{"jobname", name}, {"renderapp", "Blender 3.6"}, {"jobfolder", jobFolder}}), infos);
        q.close();
    }
    bool queueEmpty() { return JobQueue(env.dir.str()).jobs(true, true).empty(); }
    std::string corral(const std::string &job, const std::string &rel) const {
        return farm.stateDir() + "/jobs/" + job + "/corral/" + rel;
    }
    void expectCorralMatches(const std::string &job) {
        for (const auto &[rel, bytes] : files) {
            const QString path = QString::fromStdString(corral(job, rel));
            ASSERT_TRUE(QFileInfo::exists(path)) << rel << "\n" << farm.log();
            EXPECT_TRUE(slurpFile(path.toStdString()) == bytes) << rel;
        }
    }
};

}  // namespace

TEST(TractorE2EUpload, UploadsAQueuedJobIntoTheCorral) {
    UploadOnFarmSim s;
    s.addFile("scene.blend.txt", "a scene described in text\nsecond line\n");
    s.addFile("textures/noise.bin", randomBytes(700000, 11));  // several chunks
    s.addFile("textures/empty.dat", "");
    s.queueJob("job40");
    s.tractor->start();

    ASSERT_TRUE(eventually([&] { return s.queueEmpty(); }, 60)) << s.farm.log();
    EXPECT_TRUE(s.env.logs.contains("job40 Beginning upload"));
    EXPECT_TRUE(eventually([&] { return s.env.logs.contains("job40 upload complete!"); }));
    s.expectCorralMatches("job40");
    // The source stays: the job did not ask for it to be deleted.
    EXPECT_TRUE(QFileInfo::exists(QString::fromStdString(s.jobFolder + "/scene.blend.txt")));
}

// Whether the hold lands before or during the upload, the release lets the
// job finish with every file intact.
TEST(TractorE2EUpload, HeldUploadCompletesAfterRelease) {
    UploadOnFarmSim s;
    s.addFile("big.bin", randomBytes(20 * 1000 * 1000, 12));
    s.addFile("notes.txt", "held and released\n");
    s.queueJob("job41");
    s.tractor->start();

    ASSERT_TRUE(eventually([&] { return s.env.logs.contains("job41 Beginning upload"); }, 60)) << s.farm.log();
    s.farm.push({"hold", "job41"});
    ASSERT_TRUE(eventually([&] { return s.tractor->heldjobs() == std::vector<std::string>{"job41"}; }));
    s.farm.push({"hold"});
    ASSERT_TRUE(eventually([&] { return s.tractor->heldjobs().empty(); }));

    ASSERT_TRUE(eventually([&] { return s.queueEmpty(); }, 120)) << s.farm.log();
    EXPECT_TRUE(eventually([&] { return s.env.logs.contains("job41 upload complete!"); }));
    s.expectCorralMatches("job41");
}

// Job uploads through the tractor against the real farm server: queued jobs
// are registered, uploaded into the farm's corral and leave the local queue.
// What the uploads put on the wire is watched through the upload observer,
// which can also stop the tractor thread at a chosen byte count so that a
// hold, a cancel or a dropped link lands in the middle of a file.
#include "tractor_e2e_farm.h"

#include "common/Checksum.h"
#include "jobs/JobQueue.h"
#include "tractor/Upload.h"

#include <QFileInfo>

#include <condition_variable>
#include <fcntl.h>
#include <iostream>
#include <mutex>
#include <random>
#include <set>
#include <sys/stat.h>

using namespace vantorell;
using namespace tractortest;

namespace {

std::string randomBytes(size_t size, unsigned seed) {
    std::mt19937 gen(seed);
    std::string out(size, '\0');
    for (auto &c : out) c = char(gen() & 0xff);
    return out;
}

std::string textOf(size_t size, int seed) {
    std::string s;
    for (int line = 0; s.size() < size; ++line)
        s += "object " + std::to_string(seed) + "." + std::to_string(line) + " uses material plastic_red\n";
    s.resize(size);
    return s;
}

// Every message the tractor's uploads handed over, in order.
class WireLog {
public:
    struct Entry {
        std::string job;
        std::vector<std::string> fields;  // chunks left out
        size_t chunk = 0;                 // bytes of a "corralwrite2" chunk
    };

    WireLog() {
        setUploadObserver([this](const JobUpload &u, const Message &m) { seen(u, m); });
    }
    ~WireLog() {
        release(true);
        setUploadObserver(nullptr);
    }

    std::vector<Entry> entries() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return entries_;
    }
    long long chunkBytes() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return chunkBytes_;
    }
    // Stops the tractor thread in the observer once this many chunk bytes
    // (counted since the start) have gone out, until released.
    void pauseAt(long long bytes) {
        std::lock_guard<std::mutex> lock(mutex_);
        pauseAt_ = bytes;
    }
    bool waitPaused(double seconds = 60) {
        std::unique_lock<std::mutex> lock(mutex_);
        return cv_.wait_for(lock, std::chrono::duration<double>(seconds), [&] { return paused_; });
    }
    // Lets the tractor go on; `forGood` also ends pausing.
    void release(bool forGood = false) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (forGood) pauseAt_ = -1;
        paused_ = false;
        cv_.notify_all();
    }
    // Index of the first entry matching from `from` on, or -1.
    long find(const std::string &job, const std::string &keyword, const std::string &field1 = {},
              size_t from = 0) const {
        const auto all = entries();
        for (size_t i = from; i < all.size(); ++i)
            if (all[i].job == job && all[i].fields[0] == keyword && (field1.empty() || all[i].fields[1] == field1))
                return long(i);
        return -1;
    }

private:
    void seen(const JobUpload &u, const Message &m) {
        Entry e{u.jobName(), {}, 0};
        for (size_t i = 0; i < m.size(); ++i) {
            const bool chunk = m[0] == "corralwrite2" && i == 2;
            e.fields.push_back(chunk ? std::string() : m[i].str());
            if (chunk) e.chunk = m[i].data().size();
        }
        std::unique_lock<std::mutex> lock(mutex_);
        chunkBytes_ += (long long)e.chunk;
        entries_.push_back(std::move(e));
        if (pauseAt_ >= 0 && chunkBytes_ >= pauseAt_) {
            pauseAt_ = -1;
            paused_ = true;
            cv_.notify_all();
            cv_.wait(lock, [&] { return !paused_; });
        }
    }

    mutable std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<Entry> entries_;
    long long chunkBytes_ = 0;
    long long pauseAt_ = -1;
    bool paused_ = false;
};

struct UploadOnFarmSim {
    TractorEnv env;
    FarmSim farm{env.dir.str()};
    WireLog wire;
    std::unique_ptr<Tractor> tractor;
    std::string jobFolder = env.dir.str() + "/jobsource";
    // Folder -> relative path -> contents of every file written.
    std::map<std::string, std::map<std::string, std::string>> files;

    explicit UploadOnFarmSim(long long chunkSize = 65536) {
        env.useFarms({"127.0.0.1"}, {1}, {}, {farm.port()});
        farmSettings().set("TractorChunkSize", chunkSize);
        tractor = std::make_unique<Tractor>(env.setup());
    }
    ~UploadOnFarmSim() {
        wire.release(true);
        tractor->start_stopping();
        tractor->join();
        farm.stop();
    }
    void addFile(const std::string &rel, const std::string &bytes) { addFileIn(jobFolder, rel, bytes); }
    void addFileIn(const std::string &folder, const std::string &rel, const std::string &bytes) {
        const QString path = QString::fromStdString(folder + "/" + rel);
        QDir().mkpath(QFileInfo(path).absolutePath());
        testutil::writeFile(path, bytes);
        files[folder][rel] = bytes;
    }
    // Queued in state registering with the file infos the submission records.
    void queueJob(const std::string &name, bool deleteSource = false) { queueJobIn(name, jobFolder, deleteSource); }
    void queueJobIn(const std::string &name, const std::string &folder, bool deleteSource) {
        std::vector<jobqueue::FileInfo> infos;
        for (const auto &[rel, bytes] : files[folder]) {
            const Corroboration c = corroboration(folder + "/" + rel);
            infos.push_back({rel, c.size, c.mtime});
        }
        JobQueue q(env.dir.str());
        q.add_job(Job::from_map({{"jobname", name},
                                 {"renderapp", "Blender 3.6"},
                                 {"jobfolder", folder},
                                 {"deletesourceafterupload", deleteSource}}),
                  infos);
        q.close();
    }
    std::set<std::string> queued() {
        std::set<std::string> names;
        for (const auto &job : JobQueue(env.dir.str()).jobs(true, true))
            names.insert(job.generic_job.value("jobname", std::string()));
        return names;
    }
    bool queueEmpty() { return queued().empty(); }
    std::string corral(const std::string &job, const std::string &rel) const {
        return farm.stateDir() + "/jobs/" + job + "/corral/" + rel;
    }
    void expectCorralMatches(const std::string &job, const std::string &folder) {
        for (const auto &[rel, bytes] : files[folder]) {
            const QString path = QString::fromStdString(corral(job, rel));
            ASSERT_TRUE(QFileInfo::exists(path)) << job << ": " << rel << "\n" << farm.log();
            EXPECT_TRUE(slurpFile(path.toStdString()) == bytes) << job << ": " << rel;
        }
    }
    // The farm's record of a job, as it saved it.
    nlohmann::ordered_json farmJob(const std::string &name) const {
        const auto state = nlohmann::ordered_json::parse(slurpFile(farm.stateDir() + "/state.json"), nullptr, false);
        if (state.is_discarded() || !state.contains("jobs") || !state["jobs"].contains(name)) return {};
        return state["jobs"][name];
    }
    long long jobBytes(const std::string &folder) {
        long long total = 0;
        for (const auto &[rel, bytes] : files[folder]) total += (long long)bytes.size();
        return total;
    }
};

}  // namespace

// A few hundred files in nested folders: text that compresses goes as gzip,
// random bytes raw, the empty file arrives empty, and of two identical files
// the second is offered only once every other file is finished.
TEST(TractorE2EUpload, NestedJobOfManyFilesArrivesByteIdentical) {
    UploadOnFarmSim s(16384);
    farmSettings().set("TractorConcurrentStatuses", 40);
    std::set<std::string> text, random;
    for (int i = 0; i < 300; ++i) {
        const std::string rel = "shot" + std::to_string(i % 4) + "/layer" + std::to_string(i % 3) + "/pass" +
                                std::to_string(i % 2) + "/file" + std::to_string(i);
        if (i % 3 == 0) {
            s.addFile(rel + ".bin", randomBytes(500 + size_t(i) * 211 % 40000, unsigned(i)));
            random.insert(rel + ".bin");
        } else {
            s.addFile(rel + ".txt", textOf(2000 + size_t(i) * 137 % 50000, i));
            text.insert(rel + ".txt");
        }
    }
    const std::string same = randomBytes(70000, 999);
    s.addFile("caches/a/same.bin", same);
    s.addFile("caches/b/same_copy.bin", same);
    s.addFile("empty.dat", "");
    s.queueJob("job40");
    s.tractor->start();

    ASSERT_TRUE(eventually([&] { return s.queueEmpty(); }, 60)) << s.farm.log();
    EXPECT_TRUE(eventually([&] { return s.env.logs.contains("job40 upload complete!"); }));
    s.expectCorralMatches("job40", s.jobFolder);
    EXPECT_TRUE(QFileInfo::exists(QString::fromStdString(s.jobFolder + "/empty.dat")))
        << "the source stays: the job did not ask for it to be deleted";

    const auto wire = s.wire.entries();
    ASSERT_FALSE(wire.empty());
    EXPECT_EQ(wire.front().fields,
              (std::vector<std::string>{"corraljob", "job40", std::to_string(s.jobBytes(s.jobFolder))}));
    EXPECT_EQ(wire.back().fields, (std::vector<std::string>{"corralendjob", "job40", "[]"}));
    EXPECT_EQ(s.farmJob("job40").value("uploadexceptions", nlohmann::ordered_json()), nlohmann::ordered_json::array());

    // Encodings of the non-empty chunks, per file.
    std::map<std::string, std::set<std::string>> encodings;
    std::map<std::string, std::vector<size_t>> offers;  // wire name -> positions of "corralstatus"
    for (size_t i = 0; i < wire.size(); ++i) {
        const auto &f = wire[i].fields;
        if (f[0] == "corralwrite2" && wire[i].chunk) encodings[f[1]].insert(f[3]);
        if (f[0] == "corralstatus") offers[f[1]].push_back(i);
    }
    const auto wireName = [](std::string rel) {
        std::replace(rel.begin(), rel.end(), '/', '\\');
        return rel;
    };
    for (const auto &rel : text) EXPECT_EQ(encodings[wireName(rel)], std::set<std::string>{"gzip"}) << rel;
    for (const auto &rel : random) EXPECT_EQ(encodings[wireName(rel)], std::set<std::string>{""}) << rel;
    EXPECT_EQ(encodings.count("empty.dat"), 0u);
    ASSERT_EQ(offers.size(), s.files[s.jobFolder].size());

    // Whichever copy's checksum came first went at once; the other waited.
    const std::string a = wireName("caches/a/same.bin"), b = wireName("caches/b/same_copy.bin");
    const std::string later = offers[a].front() > offers[b].front() ? a : b;
    const std::string first = later == a ? b : a;
    for (const auto &[name, positions] : offers) {
        if (name == later) continue;
        EXPECT_LT(positions.back(), offers[later].front()) << name << " was still being offered";
    }
    EXPECT_LT(offers[first].front(), offers[later].front());
    EXPECT_EQ(offers[later].size(), 2u) << "offered, sent, then confirmed";
}

// The farm drops every connection three times in the middle of the upload
// and is restarted once; each new conversation resumes where the corral
// stands, and every file arrives byte-identical.
TEST(TractorE2EUpload, ResumesAfterDroppedConnectionsAndAFarmRestart) {
    UploadOnFarmSim s(32768);
    for (int i = 0; i < 24; ++i)
        s.addFile("frames/f" + std::to_string(i) + ".exr", randomBytes(1000000, unsigned(100 + i)));
    s.addFile("scene.txt", textOf(300000, 1));
    s.queueJob("job45");
    const long long total = s.jobBytes(s.jobFolder);
    s.tractor->start();

    const int port = s.farm.port();
    for (int fault = 1; fault <= 4; ++fault) {
        s.wire.pauseAt(s.wire.chunkBytes() + 3000000);
        ASSERT_TRUE(s.wire.waitPaused()) << "fault " << fault << "\n" << s.farm.log();
        if (fault <= 3) {
            EXPECT_EQ(s.farm.push({"drop-connections"}), "dropped 1 conversation(s)");
        } else {
            ASSERT_TRUE(s.farm.stop());
            s.farm.start(port);
        }
        s.wire.release();
    }

    ASSERT_TRUE(eventually([&] { return s.queueEmpty(); }, 60)) << s.farm.log();
    EXPECT_TRUE(eventually([&] { return s.env.logs.contains("job45 upload complete!"); }));
    s.expectCorralMatches("job45", s.jobFolder);
    EXPECT_EQ(s.env.logs.count("job45 Beginning upload"), 5u);
    // The farm's partial files are resumed, not sent again from the start.
    const size_t resumed = s.env.logs.count(" from offset ");
    EXPECT_GE(resumed, 1u);
    EXPECT_EQ(s.wire.entries().back().fields, (std::vector<std::string>{"corralendjob", "job45", "[]"}));

    // scene.txt went compressed, so its chunks count less than its size.
    const long long again = s.wire.chunkBytes() - total;
    std::cout << "[ resume ] " << total << " job bytes, " << s.wire.chunkBytes() << " chunk bytes sent, about "
              << std::max(0LL, again) << " sent again over 4 faults; " << resumed << " files resumed from an offset\n";
    ::testing::Test::RecordProperty("bytes_sent_again", std::to_string(again));
}

// A file deleted after submission fails; a file whose time changed arrives
// with a warning; both are in the exceptions and the job completes.
TEST(TractorE2EUpload, DeletedAndTouchedFilesAreReportedAndTheJobCompletes) {
    UploadOnFarmSim s;
    s.addFile("scene.txt", textOf(40000, 2));
    s.addFile("maps/gone.bin", randomBytes(50000, 3));
    s.addFile("maps/touched.txt", textOf(30000, 4));
    s.queueJob("job46");
    ASSERT_TRUE(QFile::remove(QString::fromStdString(s.jobFolder + "/maps/gone.bin")));
    const std::string touched = s.jobFolder + "/maps/touched.txt";
    struct timespec times[2] = {{0, UTIME_OMIT}, {1700000000, 123456789}};
    ASSERT_EQ(::utimensat(AT_FDCWD, touched.c_str(), times, 0), 0);
    s.tractor->start();

    ASSERT_TRUE(eventually([&] { return s.queueEmpty(); }, 60)) << s.farm.log();
    EXPECT_TRUE(eventually([&] { return s.env.logs.contains("job46 upload complete (but with 1 file errors)!"); }));
    const auto expected = nlohmann::ordered_json::parse(
        R"([{"name": "maps/gone.bin", "error": "No checksum"},
            {"name": "maps/touched.txt", "warning": "TLM changed during upload"}])");
    EXPECT_EQ(s.farmJob("job46").value("uploadexceptions", nlohmann::ordered_json()), expected);
    EXPECT_EQ(s.wire.entries().back().fields, (std::vector<std::string>{"corralendjob", "job46", expected.dump()}));
    EXPECT_EQ(slurpFile(s.corral("job46", "maps/touched.txt")), s.files[s.jobFolder]["maps/touched.txt"]);
    EXPECT_EQ(slurpFile(s.corral("job46", "scene.txt")), s.files[s.jobFolder]["scene.txt"]);
    EXPECT_FALSE(QFileInfo::exists(QString::fromStdString(s.corral("job46", "maps/gone.bin"))));
}

// A hold in the middle of a file: "corralclose", nothing more of the job
// until the release, then the upload resumes and completes.
TEST(TractorE2EUpload, HeldUploadResumesAfterRelease) {
    UploadOnFarmSim s;
    s.addFile("big.bin", randomBytes(12 * 1000 * 1000, 12));
    s.addFile("notes.txt", textOf(20000, 5));
    s.queueJob("job41");
    s.wire.pauseAt(1000000);
    s.tractor->start();

    ASSERT_TRUE(s.wire.waitPaused()) << s.farm.log();
    s.farm.push({"hold", "job41"});
    s.wire.release();
    ASSERT_TRUE(eventually([&] { return s.wire.find("job41", "corralclose") >= 0; })) << s.farm.log();
    EXPECT_TRUE(s.env.logs.contains("job41 held (was uploading)"));
    EXPECT_EQ(s.tractor->heldjobs(), std::vector<std::string>{"job41"});
    EXPECT_EQ(s.queued(), std::set<std::string>{"job41"});
    s.farm.push({"hold"});

    ASSERT_TRUE(eventually([&] { return s.queueEmpty(); }, 60)) << s.farm.log();
    EXPECT_TRUE(eventually([&] { return s.env.logs.contains("job41 upload complete!"); }));
    s.expectCorralMatches("job41", s.jobFolder);
    EXPECT_TRUE(s.env.logs.contains("Uploading big.bin from offset "));

    // Between the close and the reopening the job put nothing on the wire.
    const long closed = s.wire.find("job41", "corralclose");
    const long reopened = s.wire.find("job41", "corraljob", "", size_t(closed));
    ASSERT_GT(reopened, closed);
    EXPECT_EQ(reopened, closed + 1);
}

// Cancelling the uploading job: "corralclose", its references go at the
// farm's "corralidle", and the next queued job uploads.
TEST(TractorE2EUpload, CancelWhileUploadingThenTheNextJobUploads) {
    UploadOnFarmSim s;
    const std::string other = s.env.dir.str() + "/second";
    s.addFile("big.bin", randomBytes(12 * 1000 * 1000, 13));
    s.addFileIn(other, "small.txt", textOf(50000, 6));
    s.queueJob("job42");
    s.queueJobIn("job43", other, false);
    s.wire.pauseAt(1000000);
    s.tractor->start();

    ASSERT_TRUE(s.wire.waitPaused()) << s.farm.log();
    s.farm.push({"cancel", "job42"});
    s.wire.release();

    ASSERT_TRUE(eventually([&] { return s.queueEmpty(); }, 60)) << s.farm.log();
    EXPECT_TRUE(eventually([&] { return s.env.logs.contains("job43 upload complete!"); }));
    EXPECT_TRUE(s.env.logs.contains("job42 cancelled (was uploading)"));
    EXPECT_FALSE(s.env.logs.contains("job42 upload complete"));
    s.expectCorralMatches("job43", other);
    EXPECT_LT(QFileInfo(QString::fromStdString(s.corral("job42", "big.bin"))).size(), 12 * 1000 * 1000);
    EXPECT_EQ(s.farmJob("job42").value("clientstate", ""), "cancelled");

    const long closed = s.wire.find("job42", "corralclose");
    ASSERT_GE(closed, 0);
    const auto wire = s.wire.entries();
    for (size_t i = size_t(closed) + 1; i < wire.size(); ++i) EXPECT_EQ(wire[i].job, "job43") << i;
    EXPECT_GT(s.wire.find("job43", "corraljob"), closed);
    EXPECT_TRUE(QFileInfo::exists(QString::fromStdString(s.jobFolder + "/big.bin")))
        << "the job did not ask for its source to be deleted";
}

// Jobs that asked for their source to be deleted: a folder is deleted only
// when no job left in the queue uses it, also when that job's folder lies
// inside it.
TEST(TractorE2EUpload, DeleteSourceAfterUploadSparesFoldersOtherJobsStillNeed) {
    UploadOnFarmSim s;
    const std::string shared = s.env.dir.str() + "/takes";
    const std::string outer = s.env.dir.str() + "/project";
    const std::string inner = outer + "/cameras";
    s.addFileIn(shared, "scene.txt", textOf(30000, 7));
    s.addFileIn(shared, "tex/wood.bin", randomBytes(90000, 8));
    s.addFileIn(outer, "main.txt", textOf(20000, 9));
    s.addFileIn(inner, "cam.bin", randomBytes(80000, 10));
    s.files[outer]["cameras/cam.bin"] = s.files[inner]["cam.bin"];  // the outer job has it too
    s.queueJobIn("job50", shared, true);
    s.queueJobIn("job51", shared, true);
    s.queueJobIn("job52", outer, true);
    s.queueJobIn("job53", inner, true);
    s.tractor->start();

    ASSERT_TRUE(eventually([&] { return s.queueEmpty(); }, 60)) << s.farm.log();
    for (const char *job : {"job50", "job51", "job52", "job53"})
        EXPECT_TRUE(eventually([&] { return s.env.logs.contains(std::string(job) + " upload complete!"); })) << job;
    s.expectCorralMatches("job50", shared);
    s.expectCorralMatches("job51", shared);
    s.expectCorralMatches("job52", outer);
    s.expectCorralMatches("job53", inner);

    const auto skipped = [&](const std::string &folder) {
        return s.env.logs.count("Skipping delete of job folder \"" + folder +
                                "\" after upload because another job in the queue has the same folder");
    };
    const auto deleted = [&](const std::string &folder) {
        return s.env.logs.count("Successfully deleted job folder \"" + folder + "\" after upload");
    };
    EXPECT_EQ(skipped(shared), 1u);
    EXPECT_EQ(deleted(shared), 1u);
    EXPECT_FALSE(QFileInfo::exists(QString::fromStdString(shared)));
    EXPECT_EQ(skipped(outer), 1u) << "job53's folder lies inside it";
    // The job leaves the queue just before its folder goes.
    EXPECT_TRUE(eventually([&] { return deleted(inner) == 1u; }));
    EXPECT_FALSE(QFileInfo::exists(QString::fromStdString(inner)));
    EXPECT_TRUE(QFileInfo::exists(QString::fromStdString(outer + "/main.txt")));
}

// Paused, the upload puts no job data on the wire while the conversation goes
// on answering requests; resumed, it goes on where it stopped, in the same
// corral.
TEST(TractorE2EUpload, PausedUploadSendsNothingAndResumesWhereItStopped) {
    UploadOnFarmSim s;
    s.addFile("big.bin", randomBytes(12 * 1000 * 1000, 14));
    s.addFile("notes.txt", textOf(20000, 6));
    s.queueJob("job43");
    s.wire.pauseAt(1000000);
    s.tractor->start();

    ASSERT_TRUE(s.wire.waitPaused()) << s.farm.log();
    s.tractor->pause_uploads(true);
    EXPECT_TRUE(s.tractor->uploads_paused());
    s.wire.release();
    // Asked after the pause, so answered after the tractor took it.
    ASSERT_TRUE(s.tractor->send_and_wait(request::CurrentJobs{}).ok()) << s.farm.log();
    const long long atPause = s.wire.chunkBytes();
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(s.tractor->send_and_wait(request::CurrentJobs{}).ok());
    EXPECT_EQ(s.wire.chunkBytes(), atPause) << "no job data while paused";
    EXPECT_LT(atPause, 12 * 1000 * 1000);
    EXPECT_EQ(s.queued(), std::set<std::string>{"job43"});

    s.tractor->pause_uploads(false);
    ASSERT_TRUE(eventually([&] { return s.queueEmpty(); }, 60)) << s.farm.log();
    EXPECT_TRUE(eventually([&] { return s.env.logs.contains("job43 upload complete!"); }));
    s.expectCorralMatches("job43", s.jobFolder);
    EXPECT_TRUE(s.env.logs.contains("Uploads paused"));
    EXPECT_TRUE(s.env.logs.contains("Uploads resumed"));
    EXPECT_EQ(s.wire.find("job43", "corralclose"), -1) << "the corral stayed open";
    const long opened = s.wire.find("job43", "corraljob");
    ASSERT_GE(opened, 0);
    EXPECT_EQ(s.wire.find("job43", "corraljob", "", size_t(opened + 1)), -1) << "opened once";
}

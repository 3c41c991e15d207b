// A small job uploaded to the real farm server over a FarmTalk engine; the
// corral must end up byte-identical to the job folder.
#include "tractor/Upload.h"

#include "FarmProcess.h"

#include "testutil.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <deque>
#include <random>

namespace {

using namespace vantorell;
using farmtest::Agent;
using farmtest::FarmProcess;
using farmtest::fieldText;

const std::string Iam = "12345678901234567890-uploadhost";

// Random-looking bytes that depend only on length and seed, so two calls with the same arguments
// give the same content.
std::string bytesOf(size_t n, unsigned seed) {
    std::mt19937 gen(seed);
    std::string s(n, '\0');
    for (auto &c : s) c = char(gen() & 0xff);
    return s;
}

// Numbered lines, added until there are at least n bytes and then cut to exactly n, so the last
// line may end in the middle.
std::string textOf(size_t n) {
    std::string s;
    for (int i = 0; s.size() < n; ++i) s += "line " + std::to_string(i) + " of the scene notes\n";
    s.resize(n);
    return s;
}

TEST(UploadToFarmServer, SmallJobArrivesByteIdentical) {
    if (!QFile::exists(FarmProcess::binary())) GTEST_SKIP() << "the farm server is not built";
    testutil::TempDir dir;
    const std::string folder = dir.str() + "/job";
    // The two scene files have equal content under different names, one file lies two folders
    // deep, and one is empty. Each must arrive as a file of its own.
    const std::map<std::string, std::string> files = {
        {"scene.tgd", bytesOf(300000, 1)},
        {"copy_of_scene.tgd", bytesOf(300000, 1)},
        {"textures/sub/notes.txt", textOf(250000)},
        {"empty.dat", ""},
    };
    std::vector<std::string> filelist;
    for (const auto &[rel, content] : files) {
        const QString p = QString::fromStdString(folder + "/" + rel);
        QDir().mkpath(QFileInfo(p).path());
        testutil::writeFile(p, content);
        filelist.push_back(rel);
    }

    FarmProcess farm(dir.str() + "/state");
    Agent agent(farm, 2);
    // The agent introduces itself and registers the job under the same id, and the upload starts
    // only after the farm has confirmed the registration.
    agent.send({"iam", Iam, "True", "PC 4.11", R"({"system":"Linux"})"});
    agent.send({"registering", R"({"jobname":"job700","agentguid":")" + Iam + R"("})"});
    agent.waitFor("registered");

    attr_utils::Json job{{"jobname", "job700"}, {"jobfolder", folder}, {"filelist", filelist}};
    UploadSettings settings;
    settings.concurrentChecksums = 2;
    // Small enough to split the larger files: 300000 bytes need five chunks, the last one partly
    // filled, and 250000 need four.
    settings.chunkSize = 65536;
    MD5Cache cache;
    JobUpload upload(cache, job, {}, [&agent](Message m) { agent.send(std::move(m)); }, settings);

    // What a pass produced is sent in full, even across fills.
    std::deque<Message> pending;
    // Hands the engine one message per call, in order. The upload is asked for more only when the
    // queue is empty, and an empty optional says there is nothing to send for now.
    auto producer = [&]() -> std::optional<Message> {
        if (pending.empty())
            for (auto &m : upload.generate_outgoing_messages()) pending.push_back(std::move(m));
        if (pending.empty()) return std::nullopt;
        Message m = std::move(pending.front());
        pending.pop_front();
        return m;
    };
    bool received = false;
    // Gives up after 120 seconds on a clock that is not affected by changes of the system time.
    const double end = monotonic() + 120;
    while (!received && monotonic() < end) {
        agent.engine.fill_ready_connections(producer);
        agent.engine.txrx(0.05);
        for (auto &m : agent.engine.incoming_messages()) {
            // The upload takes the messages meant for it. The confirmation that ends the loop is
            // not one of them, and the rest are kept in agent.received so that they are not lost.
            if (upload.process(m)) continue;
            if (fieldText(m, 0) == "corraljobreceived") {
                EXPECT_EQ(fieldText(m, 1), "job700");
                received = true;
            } else {
                agent.received.push_back(std::move(m));
            }
        }
    }
    ASSERT_TRUE(received) << "the farm never took the job";
    upload.close();
    EXPECT_EQ(upload.count(JobUpload::Where::Errors), 0u) << upload.exceptionsJson();
    EXPECT_EQ(upload.count(JobUpload::Where::Done), files.size());
    EXPECT_EQ(upload.exceptionsJson(), "[]");
    agent.waitFor("corralidle");

    const std::string corral = dir.str() + "/state/jobs/job700/corral/";
    for (const auto &[rel, content] : files) {
        const QString p = QString::fromStdString(corral + rel);
        ASSERT_TRUE(QFile::exists(p)) << rel;
        // Compared inside EXPECT_TRUE so that a mismatch prints the file's name and not its whole
        // content.
        EXPECT_TRUE(testutil::readFile(p) == content) << rel;
    }
}

}  // namespace

// The open upload within the conversation's traffic: what it yielded but
// could not send yet must not reach the farm after it asked the farm to close
// the upload ("corralclose").
#include "tractor_testfarm.h"

#include "common/Checksum.h"
#include "farmtalk/TrafficPart.h"
#include "jobs/JobQueue.h"

#include <atomic>
#include <set>

using namespace vantorell;
using namespace tractortest;

namespace {

// Another traffic part that fills the connection with every message, so the
// upload's message of the same round always waits for the next pass.
class Chatter : public farmtalk::TrafficPart {
public:
    explicit Chatter(std::atomic<int> &left) : left_(left) {}
    bool process(const farmtalk::FarmMessage &) override { return false; }
    std::vector<farmtalk::FarmMessage> generate_outgoing_messages() override {
        if (left_ <= 0) return {};
        --left_;
        return {{"hi", Field::bytes(std::string(FillTarget, 'x'))}};
    }
    bool is_active() const override { return left_ > 0; }
    void close() override {}

private:
    std::atomic<int> &left_;
};

}  // namespace

TEST(TractorUploadDialogue, NothingOfTheUploadFollowsItsCorralClose) {
    for (const std::string push : {"hold", "cancel"}) {
        SCOPED_TRACE(push);
        TractorEnv env;
        TestFarm farm;
        env.useFarms({"127.0.0.1"}, {1}, {}, {farm.port()});
        farmSettings().set("TractorConnectionLimit", 1);
        std::atomic<int> chatter{400};
        const std::string folder = env.dir.str() + "/job9";
        std::vector<jobqueue::FileInfo> infos;
        for (int i = 0; i < 60; ++i) {
            const std::string rel = "f" + std::to_string(i) + ".txt";
            testutil::writeFile(QString::fromStdString(folder + "/" + rel), "file " + std::to_string(i));
            const Corroboration c = corroboration(folder + "/" + rel);
            infos.push_back({rel, c.size, c.mtime});
        }
        {
            JobQueue q(env.dir.str());
            q.add_job(Job::from_map({{"jobname", "job9"}, {"jobfolder", folder}}), infos);
            q.mark_job_as_registered("job9");
            q.close();
        }
        // The first offer is answered with the push; the others stay unanswered.
        std::atomic<bool> pushed{false};
        farm.setHandler([&](TestFarm &f, const Message &m) {
            if (m[0] == "corralstatus" && !pushed.exchange(true)) f.send({push, "job9"});
        });
        TractorSetup setup = env.setup();
        setup.makeTrafficParts = [&] {
            std::vector<std::unique_ptr<farmtalk::TrafficPart>> parts;
            parts.push_back(std::make_unique<Chatter>(chatter));
            return parts;
        };
        Tractor tractor(setup);
        tractor.start();

        // The chatter goes on after the close: once its next message is in,
        // everything sent before it is too.
        const auto closeThenChatter = [&] {
            const auto all = farm.received();
            bool closed = false;
            for (const auto &m : all) {
                if (m[0] == "corralclose") closed = true;
                if (closed && m[0] == "hi") return true;
            }
            return false;
        };
        ASSERT_TRUE(eventually(closeThenChatter)) << env.logs.text();
        chatter = 0;
        EXPECT_TRUE(farm.hasReceived("corralstatus")) << "the upload was offering files";
        const std::set<std::string> upload = {"corralstatus", "corralwrite2", "corralendjob", "corraljob"};
        bool closed = false;
        for (const auto &m : farm.received()) {
            if (closed) {
                EXPECT_EQ(upload.count(m[0]), 0u) << m[0] << " " << (m.size() > 1 ? m[1] : "");
            }
            if (m[0] == "corralclose") closed = true;
        }
        tractor.start_stopping();
        tractor.join();
        farm.stop();
    }
}

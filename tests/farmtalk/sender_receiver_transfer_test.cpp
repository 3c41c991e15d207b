// A sender and a receiver back to back: two engines over a real loopback
// connection, each side driven by a loop like the tractor's. Files cross
// whole, resume after a dropped connection, are resent after a checksum
// mismatch, stall, and a large file crosses in bounded memory.
#include "common/Vantorell.h"
#include "transfer_testutil.h"
#include "testutil.h"

#include <gmock/gmock.h>

#include <cstring>
#include <fstream>
#include <set>

using namespace vantorell;
using namespace fttest;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

namespace {

// Both ends of a transfer run in one thread by taking turns: agentPass and farmPass each read
// messages, serve time-outs, queue new messages and move bytes. Each side has its own engine and
// scheduler, so a time-out reaches the side that set it. The sender and receiver are built on
// references to these members, which is why they are declared last.
struct Conversation {
    LogLines &log;
    Scheduler agentScheduler;
    Scheduler farmScheduler;
    FarmTalk agent;
    FarmTalk farm;
    std::vector<std::tuple<std::string, std::string, long long>> reports;
    std::mutex inboxLock;
    std::vector<Message> inbox;
    std::vector<std::vector<std::string>> unclaimed;
    std::deque<Message> pending;  // drawn from the sender, not yet taken
    bool blocked = false;         // the agent's connections take nothing
    std::set<size_t> chunkSizes;  // sizes of the file chunks drawn
    std::unique_ptr<SendFromOutgoingFolder> sender;
    std::unique_ptr<ReceiveInIncomingFolder> receiver;

    Conversation(LogLines &log, const std::string &outgoing, const std::string &incoming,
                 SendFromOutgoingFolder::Timing timing = {}, double stallSeconds = 60)
        : log(log), agent(log.function()), farm(log.function()) {
        // The two sockets are the ends of one loopback connection. Both sides encrypt with the
        // same static key, so no key frame crosses here.
        auto [a, b] = tcpPair();
        auto c = std::make_unique<FarmConnection>(a, local_address(a));
        c->setupSender(Key);
        agent.add_connection(std::move(c));
        auto p = std::make_unique<FarmConnection>(b, local_address(b), KeyDecoder{}, Key);
        p->setupSender(Key);
        farm.add_connection(std::move(p));
        sender = std::make_unique<SendFromOutgoingFolder>(
            agent,
            [this](const std::string &k, const std::string &n, long long c) { reports.emplace_back(k, n, c); },
            agentScheduler, outgoing, log.function(), timing);
        // No callback is given, so a file that passes its checksum is simply answered as intact.
        receiver = std::make_unique<ReceiveInIncomingFolder>(
            farm, nullptr, farmScheduler, incoming, log.function(),
            [this](Message m) {
                std::lock_guard<std::mutex> hold(inboxLock);
                inbox.push_back(std::move(m));
            },
            stallSeconds);
    }
    ~Conversation() { end(); }

    // Incoming answers are handled before new messages are drawn, so a fileresume that has just
    // arrived already decides what this pass sends.
    void agentPass() {
        for (auto &m : agent.incoming_messages())
            if (!sender->process(m)) unclaimed.push_back(texts(m));
        for (auto &m : agentScheduler.get_ready_messages()) sender->process_internal(m);
        // Blocking stops only the drawing of messages. Answers, time-outs and the sockets go on,
        // so the sender can notice that it makes no progress.
        if (!blocked)
            agent.fill_ready_connections([this]() -> std::optional<Message> {
                // The sender may hand out several messages at once, while the engine asks for one
                // at a time. The rest wait in pending, and nothing new is generated until that is
                // empty.
                if (pending.empty())
                    for (auto &m : sender->generate_outgoing_messages()) {
                        // Chunks of size zero are end markers and would spoil the statistics on
                        // chunk sizes.
                        if (m[0] == "filewrite" && m[1].size() > 0) chunkSizes.insert(m[1].size());
                        pending.push_back(std::move(m));
                    }
                if (pending.empty()) return std::nullopt;
                Message m = std::move(pending.front());
                pending.pop_front();
                return m;
            });
        agent.txrx(0.002);
    }
    void farmPass() {
        for (auto &m : farm.incoming_messages())
            if (!receiver->process(m)) unclaimed.push_back(texts(m));
        for (auto &m : farmScheduler.get_ready_messages()) receiver->process_internal(m);
        std::vector<Message> posted;
        {
            std::lock_guard<std::mutex> hold(inboxLock);
            // The list is emptied under the lock and worked through after it is released, so the
            // receive thread is never held up by the processing.
            posted.swap(inbox);
        }
        for (auto &m : posted) receiver->process(m);
        farm.fill_ready_connections();
        farm.txrx(0.002);
    }
    // Passes until `done`; the bound only keeps a broken build from hanging.
    template <typename Done>
    bool runUntil(Done done, double seconds = 300) {
        const double until = monotonic() + seconds;
        // The condition is tested before each pair of passes, so a state that already holds
        // returns at once and the passes do not run past it.
        while (!done()) {
            if (monotonic() > until) return false;
            agentPass();
            farmPass();
        }
        return true;
    }
    void end() {
        // An empty sender marks a conversation that has already ended, so the destructor does
        // nothing after an explicit end.
        if (!sender) return;
        // The sender and receiver are closed before the engines they refer to, and they are
        // released only after that.
        sender->close();
        receiver->close();
        agent.close();
        farm.close();
        sender.reset();
        receiver.reset();
    }
};

struct Folders {
    testutil::TempDir temp;
    std::string outgoing = temp.str() + "/outgoing";
    std::string incoming = temp.str() + "/incoming";
    Folders() {
        std::filesystem::create_directories(outgoing);
        std::filesystem::create_directories(incoming);
    }
};

long long fileSize(const std::string &path) {
    std::error_code ec;
    // A missing file gives -1 and no exception, so a test can poll for a file that does not exist
    // yet.
    const auto n = std::filesystem::file_size(path, ec);
    return ec ? -1 : (long long)n;
}

long long statusKb(const char *key) {
    std::ifstream in("/proc/self/status");
    std::string line;
    // The key must stand at the start of the line. The number after it is read past the blanks and
    // ends at the unit, so "VmRSS:   5120 kB" gives 5120.
    while (std::getline(in, line))
        if (line.rfind(key, 0) == 0) return std::stoll(line.substr(std::strlen(key)));
    return -1;
}

}  // namespace

TEST(FolderTransfer, FilesCrossWholeAndLeaveTheSource) {
    Folders f;
    LogLines log;
    writePattern(f.outgoing + "/job3/frames.zip", 3000000, 3);
    writePattern(f.outgoing + "/techsupport.zip", 1000, 4);
    writePattern(f.outgoing + "/.techsupport.zip", 1000, 5);
    // The sums are taken before the transfer because the source files are gone after it.
    const std::string sum = md5sum(f.outgoing + "/job3/frames.zip");
    const std::string small = md5sum(f.outgoing + "/techsupport.zip");
    Conversation talk(log, f.outgoing, f.incoming);
    ASSERT_TRUE(talk.runUntil([&] {
        // The sender deletes a file on the farm's fileintact, so the missing source shows that the
        // copy has already been checked.
        return !std::filesystem::exists(f.outgoing + "/job3/frames.zip") &&
               !std::filesystem::exists(f.outgoing + "/techsupport.zip");
    }));
    EXPECT_EQ(md5sum(f.incoming + "/job3/frames.zip"), sum);
    EXPECT_EQ(md5sum(f.incoming + "/techsupport.zip"), small);
    EXPECT_TRUE(std::filesystem::exists(f.outgoing + "/.techsupport.zip"));
    EXPECT_FALSE(std::filesystem::exists(f.incoming + "/.techsupport.zip"));
    // The report "filesent" carries the relative name, and its count is the size of the file.
    EXPECT_THAT(talk.reports, Contains(std::make_tuple(std::string("filesent"), std::string("job3/frames.zip"),
                                                       3000000LL)));
    EXPECT_TRUE(talk.unclaimed.empty());
    EXPECT_FALSE(talk.sender->is_active());
    EXPECT_FALSE(talk.receiver->is_active());
}

TEST(FolderTransfer, DroppedConnectionResumesFromThePartialLength) {
    Folders f;
    LogLines log;
    const long long size = 6000000;
    writePattern(f.outgoing + "/job1/out.zip", size, 7);
    const std::string sum = md5sum(f.outgoing + "/job1/out.zip");
    const std::string partial = f.incoming + "/job1/out.zip";
    long long had = 0;
    {
        Conversation first(log, f.outgoing, f.incoming);
        // The condition holds only while the copy is partial, so the loop stops in the middle of
        // the file. With 6,000,000 bytes there are many chunks during which that can happen.
        ASSERT_TRUE(first.runUntil([&] {
            had = fileSize(partial);
            return had > 0 && had < size;
        }));
        first.end();  // the connection breaks mid-file
    }
    // The length is read again after both sides have closed, since closing may still bring bytes
    // to disk. This final figure is the one the next conversation resumes from.
    had = fileSize(partial);
    ASSERT_GT(had, 0);
    ASSERT_LT(had, size);
    EXPECT_TRUE(std::filesystem::exists(f.outgoing + "/job1/out.zip"));

    // Nothing is carried over in memory: new engines, schedulers and folders' ends start from the
    // files alone, and the partial length on disk is what sets the offset.
    Conversation second(log, f.outgoing, f.incoming);
    ASSERT_TRUE(second.runUntil([&] { return !std::filesystem::exists(f.outgoing + "/job1/out.zip"); }));
    EXPECT_TRUE(log.has("Resuming receipt of file job1/out.zip from offset " + withCommas(had)));
    EXPECT_TRUE(log.has("Re-sending file job1/out.zip from offset " + withCommas(had)));
    // If 1,500,000 bytes had arrived, this report would have to say 4,500,000; a restart from zero
    // would say 6,000,000.
    EXPECT_EQ(std::get<2>(second.reports.front()), size - had);  // only the rest crossed
    EXPECT_EQ(md5sum(partial), sum);
}

TEST(FolderTransfer, MismatchedLocalCopyIsReplacedFromTheStart) {
    Folders f;
    LogLines log;
    writePattern(f.outgoing + "/job2/a.zip", 500000, 1);
    // With equal sizes the local copy does not look partial, so the receiver has to compare
    // checksums before it can see that the bytes differ.
    writePattern(f.incoming + "/job2/a.zip", 500000, 2);  // same size, other bytes
    const std::string sum = md5sum(f.outgoing + "/job2/a.zip");
    const std::string stale = md5sum(f.incoming + "/job2/a.zip");
    Conversation talk(log, f.outgoing, f.incoming);
    ASSERT_TRUE(talk.runUntil([&] { return !std::filesystem::exists(f.outgoing + "/job2/a.zip"); }));
    EXPECT_TRUE(log.has("File job2/a.zip checksums did not match: remote=" + sum + ", local=" + stale));
    EXPECT_TRUE(log.has("Send of job2/a.zip failed because checksum did not match " + sum));
    EXPECT_EQ(md5sum(f.incoming + "/job2/a.zip"), sum);
    // The count of 500000 shows that the whole file crossed. This kind of report uses the full
    // path, unlike "filesent".
    EXPECT_THAT(talk.reports, Contains(std::make_tuple(std::string("bytessent"), f.outgoing + "/job2/a.zip",
                                                       500000LL)));
}

TEST(FolderTransfer, HostileNameFromThePeerIsRefused) {
    Folders f;
    LogLines log;
    Conversation talk(log, f.outgoing, f.incoming);
    // The message goes straight into the engine, past the sender, which would take its names from
    // files in the outgoing folder.
    talk.agent.send({"filewrite", Field::bytes("owned"), "job1\\..\\..\\evil.txt"});
    try {
        // The condition never holds, so the loop can end only by the exception or after 30
        // seconds, and the second case is the failure.
        talk.runUntil([] { return false; }, 30);
        FAIL() << "the name was accepted";
    } catch (const FarmTalkReceiveError &failure) {
        EXPECT_THAT(failure.what(), HasSubstr("Open error on job1\\..\\..\\evil.txt: "));
    }
    EXPECT_THAT(treeOf(f.temp.str()), ElementsAre("incoming", "outgoing"));
}

TEST(FolderTransfer, BlockedConnectionsStallBothSides) {
    Folders f;
    LogLines log;
    // The file is large enough that most of it is still to come when its first bytes are on disk.
    writePattern(f.outgoing + "/job9/big.zip", 20000000, 9);
    SendFromOutgoingFolder::Timing timing;
    // These tests run on real time, so both sides get a limit of 0.3 seconds here and in the last
    // constructor argument.
    timing.writeTimeout = 0.3;
    Conversation talk(log, f.outgoing, f.incoming, timing, 0.3);
    // Waiting for the first bytes makes sure that both sides are in the middle of this file, which
    // the two messages below depend on.
    ASSERT_TRUE(talk.runUntil([&] { return fileSize(f.incoming + "/job9/big.zip") > 0; }));
    talk.blocked = true;
    std::string agentFailure, farmFailure;
    const double until = monotonic() + 120;
    // The sides are caught separately because each must notice the stall by itself; a side that
    // has failed is not driven again. The 120 seconds only bound the wait.
    while ((agentFailure.empty() || farmFailure.empty()) && monotonic() < until) {
        if (agentFailure.empty()) try {
                talk.agentPass();
            } catch (const FarmTalkError &failure) {
                agentFailure = failure.what();
            }
        if (farmFailure.empty()) try {
                talk.farmPass();
            } catch (const FarmTalkError &failure) {
                farmFailure = failure.what();
            }
    }
    // The agent names the file by its local path with a slash, the farm by its wire name with a
    // backslash.
    EXPECT_EQ(agentFailure, "FarmTalk error: Communication stalled during send of job9/big.zip");
    EXPECT_EQ(farmFailure, "FarmTalk error: Communication stalled during receive of job9\\big.zip");
}

TEST(FolderTransfer, LargeFileCrossesInBoundedMemory) {
    Folders f;
    LogLines log;
    // The shift gives 104,857,600 bytes, far above the memory limit checked below, so a side
    // holding the whole file could not pass.
    const long long size = 100LL << 20;
    writePattern(f.outgoing + "/job5/render.zip", size, 11);
    const std::string sum = md5sum(f.outgoing + "/job5/render.zip");
    {
        // The inner block closes the stream, so the request has reached the kernel before the
        // starting figure is read.
        std::ofstream reset("/proc/self/clear_refs");
        reset << "5";  // starts the peak resident size afresh
    }
    const long long before = statusKb("VmRSS:");
    Conversation talk(log, f.outgoing, f.incoming);
    ASSERT_TRUE(talk.runUntil([&] { return !std::filesystem::exists(f.outgoing + "/job5/render.zip"); }));
    // The peak is read before the received file is summed, so that the test's own reading does not
    // count towards it.
    const long long peak = statusKb("VmHWM:");
    EXPECT_EQ(md5sum(f.incoming + "/job5/render.zip"), sum);
    // statusKb gives -1 when the line cannot be found, and the comparison below would mean nothing
    // with that.
    ASSERT_GT(before, 0);
    // Neither side holds the file: a few buffers of a chunk or two at most.
    // ThreadSanitizer keeps freed memory back for a while, so the figure means nothing there.
#ifndef __SANITIZE_THREAD__
    EXPECT_LT(peak - before, 40 * 1024) << "peak " << peak << " kB, before " << before << " kB";
#endif
    // The chunks grow from 128 KiB to 1 MiB once the link carries 1 MiB a second.
    EXPECT_TRUE(talk.chunkSizes.count(SendFromOutgoingFolder::SmallChunk));
    EXPECT_TRUE(talk.chunkSizes.count(SendFromOutgoingFolder::LargeChunk));
    // The set is ordered, so its last entry is the largest chunk seen; none may exceed the upper
    // size.
    EXPECT_EQ(*talk.chunkSizes.rbegin(), SendFromOutgoingFolder::LargeChunk);
}

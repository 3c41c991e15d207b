// The engine over real loopback connections: ordering, the read window, the
// fill rule, the wait and its wake-up; the meters, the scheduler and the dump.
#include "farmtalk/Concurrency.h"
#include "farmtalk_testutil.h"

#include <fmt/format.h>
#include <gmock/gmock.h>

#include <thread>

using namespace vantorell;
using namespace fttest;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

namespace {

// An engine with n connections and the peer's end of each.
struct Link {
    std::vector<std::string> logLines;
    // The callback holds a pointer to this Link and writes to logLines, which is declared first so
    // that it exists before the engine and outlives it.
    FarmTalk engine{[this](std::string_view line) { logLines.emplace_back(line); }};
    std::vector<std::unique_ptr<FarmConnection>> peers;

    explicit Link(int n) {
        for (int i = 0; i < n; ++i) {
            // One end goes to the engine, which owns it from add_connection() on; the test drives
            // the other end by hand.
            auto [a, b] = tcpPair();
            auto c = std::make_unique<FarmConnection>(a, local_address(a));
            c->setupSender(Key);
            engine.add_connection(std::move(c));
            auto p = std::make_unique<FarmConnection>(b, local_address(b), KeyDecoder{}, Key);
            p->setupSender(Key);
            peers.push_back(std::move(p));
        }
    }
    // The peer writes numbered messages on connection i.
    void peerSends(size_t i, const std::vector<Message> &messages) {
        // The messages go directly to a connection, so their first field must be the sequence
        // number. This lets a test leave gaps or use a wrong number, which engine.send() would not
        // allow.
        for (const auto &m : messages) peers[i]->send(m);
        while (peers[i]->outgoing.len()) {
            wait_socket(peers[i]->socket, true, 5);
            peers[i]->send();
        }
    }
    // Reads on the peer's end until it holds n messages.
    std::vector<Message> peerReceives(size_t i, size_t n) {
        // A read may bring more than was asked for, so the result can hold more than n messages.
        while (peers[i]->message_list.size() < n) {
            wait_socket(peers[i]->socket, false, 10);
            peers[i]->receive();
        }
        std::vector<Message> out(peers[i]->message_list.begin(), peers[i]->message_list.end());
        peers[i]->message_list.clear();
        return out;
    }
    std::vector<std::vector<std::string>> handedOn() {
        // Fetching also takes the messages out of the engine, so a second call returns just what
        // has become ready since.
        std::vector<std::vector<std::string>> out;
        for (const auto &m : engine.incoming_messages()) out.push_back(texts(m));
        return out;
    }
};

using Texts = std::vector<std::vector<std::string>>;

}  // namespace

TEST(FarmEngine, OutOfOrderArrivalIsHandedOnInOrder) {
    Link link(2);
    link.peerSends(1, {{"1", "a"}, {"2", "b"}});
    // Messages 1 and 2 arrive while 0 is still missing, so both are kept back.
    link.engine.txrx(0.3);
    EXPECT_TRUE(link.handedOn().empty());
    EXPECT_EQ(link.engine.waiting_messages(), 2u);
    // "a" and "b" are one byte each; the sequence numbers are not counted.
    EXPECT_EQ(link.engine.held_bytes(), 2u)
        << "the waiting messages' fields: a peer must send them again if the link goes";
    // For a connection this is the last number it has received. The engine's own recv_sequence(),
    // checked below, is the next number to hand on.
    EXPECT_EQ(link.engine.connection(1).recv_sequence, 2);

    link.peerSends(0, {{"0", "z"}});
    // One round may end before the peer's bytes have arrived, hence several, with a limit so that
    // a failure cannot hang the test.
    for (int i = 0; i < 20 && link.engine.waiting_messages() < 3; ++i) link.engine.txrx(0.3);
    EXPECT_EQ(link.handedOn(), (Texts{{"z"}, {"a"}, {"b"}}));
    EXPECT_EQ(link.engine.held_bytes(), 0u);
    EXPECT_EQ(link.engine.recv_sequence(), 3);
    EXPECT_THAT(texts(link.engine.last_msg_received()), ElementsAre("b"));
}

TEST(FarmEngine, ReadWindowHoldsBackARunawayConnection) {
    Link link(2);
    std::vector<Message> first;
    for (int i = 0; i < 5; ++i) first.push_back({std::to_string(i), "m"});
    link.peerSends(0, first);
    // Messages 0 to 4 are handed on, which leaves the engine waiting for number 5.
    for (int i = 0; i < 20 && link.engine.recv_sequence() < 5; ++i) {
        link.engine.txrx(0.3);
        link.engine.incoming_messages();
    }
    ASSERT_EQ(link.engine.recv_sequence(), 5);

    // Connection 1 has got 16 (> 5 + 10); 17 waits in its socket.
    link.peerSends(1, {{"16", "far"}});
    for (int i = 0; i < 20 && link.engine.connection(1).recv_sequence != 16; ++i) link.engine.txrx(0.3);
    ASSERT_EQ(link.engine.connection(1).recv_sequence, 16);
    link.peerSends(1, {{"17", "farther"}});
    // Two further rounds give the engine the chance to read 17 by mistake; the checks below show
    // that it did not.
    link.engine.txrx(0.3);
    link.engine.txrx(0.3);
    EXPECT_EQ(link.engine.connection(1).recv_sequence, 16);
    EXPECT_EQ(link.engine.waiting_messages(), 1u);

    // Once 5 is handed on, the window reaches 16 and 17 is read.
    link.peerSends(0, {{"5", "next"}});
    for (int i = 0; i < 20 && link.engine.recv_sequence() < 6; ++i) {
        link.engine.txrx(0.3);
        link.engine.incoming_messages();
    }
    // The engine now waits for 6, so the limit is 6 + 10 = 16. Connection 1 stands at 16, which is
    // not above it, and is read again.
    for (int i = 0; i < 20 && link.engine.connection(1).recv_sequence != 17; ++i) link.engine.txrx(0.3);
    EXPECT_EQ(link.engine.connection(1).recv_sequence, 17);
    // Both 16 and 17 still wait, because 6 to 15 have not come.
    EXPECT_EQ(link.engine.waiting_messages(), 2u);
}

TEST(FarmEngine, TwoMessagesInOneRead) {
    Link link(1);
    link.peerSends(0, {{"0", "one"}, {"1", "two"}});
    FarmConnection &c = link.engine.connection(0);
    wait_socket(c.socket, false, 5);
    // Both frames fit in the first read of the 128-byte buffer.
    c.receive();
    EXPECT_EQ(c.message_list.size(), 2u);
}

TEST(FarmEngine, SendingNumbersAndFillsInOrder) {
    Link link(2);
    // Posted messages go ahead of the producer's, so this one gets number 0.
    link.engine.send({"posted"});
    int produced = 0;
    const std::string chunk(1000, 'c');
    // Called when a connection has room for one more message; an empty result means that there is
    // nothing left to send.
    auto producer = [&]() -> std::optional<Message> {
        if (produced == 1000) return std::nullopt;
        ++produced;
        return Message{"corralwrite2", "f", Field::view(chunk), "raw"};
    };
    link.engine.fill_ready_connections(producer);
    // Connection 0 is filled to 128 KiB first; the rest stays with the producer.
    const size_t frame = link.engine.connection(0).outgoing.len();
    EXPECT_GE(frame, FillTarget);
    EXPECT_GT(link.engine.connection(1).outgoing.len(), 0u);
    EXPECT_GE(link.engine.connection(1).outgoing.len(), FillTarget);
    // At 1000 bytes and a little more per message, about 130 fill one connection and about 260
    // fill both, far fewer than the 1000 on offer.
    EXPECT_LT(produced, 1000);
    // One more than the producer made, for the posted message.
    EXPECT_EQ(link.engine.send_sequence(), produced + 1);

    // Not ready: nothing more is taken.
    link.engine.connection(0).ready_to_send = false;
    link.engine.connection(1).ready_to_send = false;
    const int before = produced;
    link.engine.fill_ready_connections(producer);
    EXPECT_EQ(produced, before);

    link.engine.connection(0).ready_to_send = true;
    link.engine.connection(1).ready_to_send = true;
    // The peer of connection 0 gets 0 (the posted message) and then 1, 2, ...
    link.engine.txrx(0.1);
    // The numbers run without a gap on connection 0, since it was filled to the target before
    // connection 1 got anything.
    auto got = link.peerReceives(0, 3);
    EXPECT_THAT(texts(got[0]), ElementsAre("0", "posted"));
    EXPECT_EQ(got[1][0], "1");
    EXPECT_EQ(got[1][1], "corralwrite2");
    EXPECT_EQ(got[1][3].data(), chunk);
    EXPECT_EQ(got[2][0], "2");
}

TEST(FarmEngine, ProducerStopsAtTheFillTarget) {
    Link link(1);
    int produced = 0;
    std::vector<size_t> sizesBefore;
    auto producer = [&]() -> std::optional<Message> {
        // Notes the fill level at each request. The last one is still below the target, and the
        // message made then takes it over, so a connection overshoots by at most one message.
        sizesBefore.push_back(link.engine.connection(0).outgoing.len());
        ++produced;
        return Message{"x", Field::bytes(std::string(1000, 'y'))};
    };
    link.engine.fill_ready_connections(producer);
    ASSERT_FALSE(sizesBefore.empty());
    EXPECT_LT(sizesBefore.back(), FillTarget);
    EXPECT_GE(link.engine.connection(0).outgoing.len(), FillTarget);
    EXPECT_EQ(produced, int(sizesBefore.size()));
}

TEST(FarmEngine, TxrxWakesOnTheSocketPair) {
    Link link(1);
    SocketPair pair;
    std::thread waker([&] {
        // The point: the wake-up comes while txrx already waits.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        pair.notify();
    });
    // Without the wake-up this call would last the full minute, so the flag shows that the
    // notification ended it.
    const TxrxResult r = link.engine.txrx(60, &pair);
    waker.join();
    EXPECT_TRUE(r.was_interrupted_by_socket_pair);
    // Several wake-ups waiting are drained by one wait: the next one is not woken.
    pair.notify();
    pair.notify();
    EXPECT_TRUE(link.engine.txrx(60, &pair).was_interrupted_by_socket_pair);
    // If a notification were left over, this call would report an interruption; instead its short
    // timeout runs out.
    EXPECT_FALSE(link.engine.txrx(0.05, &pair).was_interrupted_by_socket_pair);
}

TEST(FarmEngine, ClearNotificationsDrainsMoreThanABuffer) {
    SocketPair pair;
    // More notifications than one read takes, so clearing has to go on reading until nothing is
    // left.
    for (int i = 0; i < 3000; ++i) pair.notify();
    pair.clear_notifications();
    char c;
    // MSG_DONTWAIT makes an empty socket return an error at once instead of blocking.
    EXPECT_LT(::recv(pair.read_socket, &c, 1, MSG_DONTWAIT), 0);
}

TEST(FarmEngine, WritabilityEndsTheWaitOnlyWhenNoneIsReady) {
    Link link(1);
    FarmConnection &c = link.engine.connection(0);
    link.engine.send({"ping"});
    link.engine.fill_ready_connections();
    link.engine.txrx(0.1);
    // Whatever was written, the socket can take more: a long wait ends at once.
    EXPECT_TRUE(c.ready_to_send);
    EXPECT_EQ(c.outgoing.len(), 0u);
    // Marks the connection as not ready, which makes txrx watch for writability again. The socket
    // can be written to, so the wait of 30 seconds ends at once.
    c.ready_to_send = false;
    link.engine.txrx(30);
    EXPECT_TRUE(c.ready_to_send);
    // Ready with nothing to write: writability is not watched; the deadline ends it.
    const TxrxResult r = link.engine.txrx(0.05);
    EXPECT_FALSE(r.was_interrupted_by_socket_pair);
    EXPECT_TRUE(c.ready_to_send);
}

TEST(FarmEngine, PeerClosingMidFrameFails) {
    Link link(1);
    link.peers[0]->send({"0", "corralwrite2", "f", Field::bytes(std::string(100000, 'q')), "raw"});
    // The framed message is longer than 100000 bytes, so 50000 of them end in its middle. The copy
    // goes out through the raw socket and the connection then closes without sending the rest.
    const std::string half(link.peers[0]->outgoing.memoryView().substr(0, 50000));
    ASSERT_EQ(::send(link.peers[0]->socket, half.data(), half.size(), 0), ssize_t(half.size()));
    link.peers[0]->close();
    try {
        // The data may be read over several rounds before the end of the stream is seen, so the
        // error can come in a later one.
        for (int i = 0; i < 100; ++i) link.engine.txrx(0.2);
        FAIL() << "no failure";
    } catch (const FarmTalkError &e) {
        EXPECT_EQ(e.message(), "Socket was closed on connection 0.");
    }
}

TEST(FarmEngine, SequenceNumberMustBeANumber) {
    Link link(1);
    link.peerSends(0, {{"seven", "ping"}});
    try {
        for (int i = 0; i < 20; ++i) link.engine.txrx(0.2);
        FAIL() << "no failure";
    } catch (const FarmTalkError &e) {
        EXPECT_THAT(e.message(), HasSubstr("Invalid sequence number"));
    }
}

TEST(FarmEngine, DebugLinesAndDump) {
    Link link(1);
    link.engine.set_debug(true);
    // One field for each way of printing. The debug line shows plain ASCII text as it is and gives
    // just the size of the rest: the binary field has 300 bytes, the accented word 2 + 1 + 2 = 5,
    // the empty one 0.
    link.engine.send({"corralwrite2", "name", Field::bytes(std::string(300, 'x')), "\xc3\xa9t\xc3\xa9", ""});
    link.engine.fill_ready_connections();
    link.peerSends(0, {{"0", "pong"}});
    for (int i = 0; i < 20 && link.engine.recv_sequence() < 1; ++i) {
        link.engine.txrx(0.2);
        link.engine.incoming_messages();
    }
    EXPECT_THAT(link.logLines,
                ::testing::Contains("send 0: [0, corralwrite2, name, <300 bytes>, <5 bytes>, <0 bytes>]"));
    // The number is missing here because the engine has already taken it off.
    EXPECT_THAT(link.logLines, ::testing::Contains("receive: [pong]"));

    // The farm's end takes in all the agent's end gave out.
    link.peerReceives(0, 1);

    link.logLines.clear();
    link.engine.dump();
    // Two lines for the engine and two for its single connection.
    ASSERT_EQ(link.logLines.size(), 4u);
    EXPECT_EQ(link.logLines[0], "Last receive was ['pong'], sequence=1");
    // The dump, unlike the debug line, shows contents: text in quotes and binary data as b'...',
    // cut after 64 of its 300 bytes.
    EXPECT_EQ(link.logLines[1], "Last send was ['0', 'corralwrite2', 'name', b'" + std::string(64, 'x') +
                                    "', '\xc3\xa9t\xc3\xa9', ''], sequence=1");
    EXPECT_THAT(link.logLines[2], ::testing::MatchesRegex(
                                      "Connection 0 created [0-9]+\\.[0-9]{3} seconds ago, lastsend=[0-9]+\\.[0-9]{3} "
                                      "seconds ago, lastrecv=[0-9]+\\.[0-9]{3} seconds ago, outgoing=[0-9]+, "
                                      "incoming=0, pending messages="));
    const FarmConnection &agent = link.engine.connection(0), &farm = *link.peers[0];
    EXPECT_GT(agent.bytes_sent, 300);
    // The counters include the framing, so each end is compared with the other instead of with a
    // fixed number.
    EXPECT_EQ(agent.bytes_sent, farm.bytes_received);
    EXPECT_EQ(agent.bytes_received, farm.bytes_sent);
    EXPECT_EQ(link.logLines[3], fmt::format("Connection 0 sent {} bytes and received {} bytes in all", agent.bytes_sent,
                                            agent.bytes_received));
}

TEST(FarmEngine, LargeMessageThenShrinkGivesBackMemory) {
    Link link(1);
    FarmConnection &agent = link.engine.connection(0);
    FarmConnection &farm = *link.peers[0];
    std::string data(64 << 20, '\0');
    // Marks the start of each 4096-byte block with the low byte of its index, so that blocks which
    // were lost or moved change the comparison below.
    for (size_t i = 0; i < data.size(); i += 4096) data[i] = char(i >> 12);
    agent.send({"0", "corralwrite2", "big.bin", Field::view(data), "raw"});
    // 64 MiB is far more than the socket buffers hold, so writing and reading have to go on at the
    // same time. Each thread touches just its own end until the join.
    std::thread sender([&] {
        while (agent.outgoing.len()) {
            wait_socket(agent.socket, true, 30);
            agent.send();
        }
    });
    while (farm.message_list.empty()) {
        wait_socket(farm.socket, false, 30);
        farm.receive();
    }
    sender.join();
    const Message &m = farm.message_list.front();
    ASSERT_EQ(m.size(), 5u);
    EXPECT_TRUE(m[3].data() == data);
    // The reference m ends here and must not be used afterwards.
    farm.message_list.clear();
    // Both buffers keep the size they reached for the large message until shrink_buffers() is
    // called.
    EXPECT_GE(farm.incoming.capacity(), data.size());
    EXPECT_GE(agent.outgoing.capacity(), data.size());
    agent.shrink_buffers();
    farm.shrink_buffers();
    EXPECT_EQ(agent.outgoing.capacity(), 128u);
    EXPECT_EQ(agent.incoming.capacity(), 128u);
    EXPECT_EQ(farm.incoming.capacity(), 128u);
    EXPECT_EQ(farm.outgoing.capacity(), 128u);
}

TEST(ThroughputMonitorRates, BusiestSlotPerSecond) {
    ThroughputMonitor m;
    m.record_at(1000000, 100.0);
    // A slot covers two seconds: 1000000 in one slot gives 500000 per second, even though just
    // half a second has passed.
    EXPECT_EQ(m.avgrate_at(100.5), 500000);
    m.record_at(0, 102.0);
    m.record_at(300, 102.0);
    m.record_at(3000000, 104.0);
    // The busiest slot decides, not the average: 3000000 / 2 = 1500000.
    EXPECT_EQ(m.avgrate_at(104.0), 1500000);
    // Eight seconds on, the busy slot has left the window.
    EXPECT_EQ(m.avgrate_at(112.5), 0);
    m.record_at(2, 110.0);
    m.record_at(2, 112.0);
    // Each of the two slots holds 2, and the busier one gives 2 / 2 = 1; adding them up would give
    // 2.
    EXPECT_EQ(m.avgrate_at(112.0), 1);
}

TEST(SchedulerTiming, OrderHandlesAndTimeouts) {
    // The scheduler reads its time from this variable, so the test moves the clock by hand and
    // needs no sleeping.
    double now = 1000;
    Scheduler s([&] { return now; });
    // With nothing scheduled the caller's own limit comes back, or 0.5 if it gave none.
    EXPECT_EQ(s.suggested_timeout(), 0.5);
    EXPECT_EQ(s.suggested_timeout(2), 2);
    s.add({"b"}, 5);
    s.add({"a1"}, 1);
    const SchedulerHandle gone = s.add({"gone"}, 1);
    s.add({"a2"}, 1);
    // The nearest message is 1 second away. The default of 0.5 does not cap this.
    EXPECT_DOUBLE_EQ(s.suggested_timeout(), 1);
    s.remove(gone);
    s.remove(gone);  // already gone: nothing happens
    now += 1;
    auto ready = s.get_ready_messages();
    ASSERT_EQ(ready.size(), 2u);
    // Due times decide first, so "b", added earliest but due at 1005, is not ready at 1001. Of
    // those due together, the one added first comes first.
    EXPECT_EQ(ready[0][0], "a1");
    EXPECT_EQ(ready[1][0], "a2");
    now += 10;
    // The clock is at 1011 and "b" was due at 1005; an overdue message gives 0, not a negative
    // wait.
    EXPECT_EQ(s.suggested_timeout(), 0);
    EXPECT_EQ(s.get_ready_messages().size(), 1u);
    Scheduler other;
    // A handle belongs to the scheduler that issued it. Passing it to another throws, while
    // removing it twice from its own does nothing.
    EXPECT_THROW(other.remove(gone), std::logic_error);
}

TEST(SchedulerTiming, Appointments) {
    double now = 0;
    Scheduler s([&] { return now; });
    Appointment first(s, {"first"}, 2), second(s, {"second"}, 2), third(s, {"third"}, 1);
    EXPECT_FALSE(first.is_scheduled());
    first.schedule();
    second.schedule();
    // The 2.0 replaces this appointment's own delay of 1. With a delay of 1 it would be due first;
    // now all three are due at 2 and keep the order in which they were scheduled.
    third.schedule(true, 2.0);
    third.schedule(false, 10.0);  // already scheduled: unchanged
    now = 2;
    auto ready = s.get_ready_messages();
    ASSERT_EQ(ready.size(), 3u);
    EXPECT_EQ(ready[0][0], "first");
    EXPECT_EQ(ready[1][0], "second");
    EXPECT_EQ(ready[2][0], "third");
    // Fired, but still scheduled until cancelled.
    EXPECT_TRUE(first.is_scheduled());
    // The delay of 2 counts from the present time, which is 2.
    second.schedule();  // rescheduled: now at 4
    first.cancel();
    EXPECT_FALSE(first.is_scheduled());
    // Just the rescheduled "second" is left: fired messages have left the scheduler, although
    // their appointments still count as scheduled.
    EXPECT_EQ(s.size(), 1u);
    now = 4;
    EXPECT_EQ(s.get_ready_messages().size(), 1u);
}

// The door a second copy of the agent knocks at: the running one is asked to
// show its window; other folders' agents and strangers are not.
#include "core/ActivationChannel.h"

#include "testutil.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QLocalSocket>
#include <QSignalSpy>

#include <future>
#include <thread>

using namespace vantorell;

namespace {

// The second copy asks from its own thread while this one serves events.
bool askFromAnotherThread(const std::string &folder) {
    auto asked = std::async(std::launch::async, [folder] { return ActivationChannel::requestActivation(folder, 3000); });
    while (asked.wait_for(std::chrono::milliseconds(10)) != std::future_status::ready)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    return asked.get();
}

}  // namespace

TEST(ActivationChannel, ASecondCopyBringsTheRunningOneForward) {
    testutil::TempDir a, b;
    ActivationChannel running;
    QSignalSpy asked(&running, &ActivationChannel::onActivationRequested);
    ASSERT_TRUE(running.listen(a.str()));

    EXPECT_TRUE(askFromAnotherThread(a.str()));
    EXPECT_EQ(asked.count(), 1);
    EXPECT_TRUE(askFromAnotherThread(a.str()));
    EXPECT_EQ(asked.count(), 2);

    // Another installation's copy finds nobody; nothing is shown here.
    EXPECT_FALSE(askFromAnotherThread(b.str()));
    EXPECT_EQ(asked.count(), 2);

    // Once closed, nobody answers.
    running.close();
    EXPECT_FALSE(askFromAnotherThread(a.str()));
}

TEST(ActivationChannel, AStaleSocketIsReplacedAndStrangersAreIgnored) {
    testutil::TempDir a;
    // What an agent that was killed leaves behind where its socket was.
    const QString stale = QDir::tempPath() + "/" + ActivationChannel::nameFor(a.str());
    testutil::writeFile(stale, "");
    ActivationChannel again;
    QSignalSpy asked(&again, &ActivationChannel::onActivationRequested);
    ASSERT_TRUE(again.listen(a.str()));
    ASSERT_TRUE(again.listen(a.str()));  // listening twice replaces the first

    auto stranger = std::async(std::launch::async, [&] {
        QLocalSocket s;
        s.connectToServer(ActivationChannel::nameFor(a.str()));
        if (!s.waitForConnected(3000)) return false;
        s.write("launch /usr/bin/xterm\n");
        s.waitForBytesWritten(3000);
        s.waitForDisconnected(3000);
        return true;
    });
    while (stranger.wait_for(std::chrono::milliseconds(10)) != std::future_status::ready)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    EXPECT_TRUE(stranger.get());
    EXPECT_EQ(asked.count(), 0);
    EXPECT_TRUE(askFromAnotherThread(a.str()));
    EXPECT_EQ(asked.count(), 1);
}

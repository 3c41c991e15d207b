// Replays the FarmTalk fuzz target's seeds and kept failure inputs as ordinary
// tests, so a fixed finding stays fixed in every build, fuzzer or not.
#include "FarmTalkFuzz.h"
#include "FuzzReplay.h"

#include "farmtalk/FarmTalk.h"

#include "testutil.h"

#include <gtest/gtest.h>

#include <QFile>

TEST(FarmTalkFuzzReplay, SeedsAndRegressions) { EXPECT_GT(replayFuzzInputs("farmtalk", farmtalkfuzz::fuzzOne), 0); }

TEST(FarmTalkFuzzReplay, WireSeedsAreValidStreams) {
    // The seeds must reach past decryption, or the fuzzer starts from nothing.
    for (const char *name : {"wire_ping", "wire_filewrite"}) {
        QFile file(testutil::sourceDir() + "/tests/fuzz/seeds/farmtalk/" + name);
        ASSERT_TRUE(file.open(QIODevice::ReadOnly));
        const QByteArray bytes = file.readAll().mid(1);
        vantorell::FarmConnection c(-1, {}, {}, farmtalkfuzz::Key);
        c.incoming.putBytes(std::string_view(bytes.constData(), size_t(bytes.size())));
        c.takeMessages();
        EXPECT_EQ(c.message_list.size(), 2u) << name;
    }
}

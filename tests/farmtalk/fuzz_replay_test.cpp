// Replays the fuzz target's seeds and kept failure inputs as ordinary tests,
// so a fixed finding stays fixed in every build, fuzzer or not.
#define LLVMFuzzerTestOneInput farmtalkFuzzOne
#include "../fuzz/farmtalk_fuzz.cpp"
#include "../fuzz/FuzzReplay.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>

TEST(FarmTalkFuzzReplay, SeedsAndRegressions) { EXPECT_GT(replayFuzzInputs("farmtalk", farmtalkFuzzOne), 0); }

TEST(FarmTalkFuzzReplay, WireSeedsAreValidStreams) {
    // The seeds must reach past decryption, or the fuzzer starts from nothing.
    for (const char *name : {"wire_ping", "wire_filewrite"}) {
        QFile file(QStringLiteral(VANTORELL_SOURCE_DIR "/tests/fuzz/seeds/farmtalk/") + name);
        ASSERT_TRUE(file.open(QIODevice::ReadOnly));
        const QByteArray bytes = file.readAll().mid(1);
        FarmConnection c(-1, {}, {}, Key);
        c.incoming.putBytes(std::string_view(bytes.constData(), size_t(bytes.size())));
        c.takeMessages();
        EXPECT_EQ(c.message_list.size(), 2u) << name;
    }
}

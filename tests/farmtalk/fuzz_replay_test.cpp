// Replays the fuzz target's seeds and kept failure inputs as ordinary tests,
// so a fixed finding stays fixed in every build, fuzzer or not.
#include "FarmTalkFuzz.h"

#include "farmtalk/FarmTalk.h"

#include "testutil.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>

TEST(FarmTalkFuzzReplay, SeedsAndRegressions) {
    int replayed = 0;
    for (const char *folder : {"seeds", "regressions"}) {
        QDir dir(testutil::sourceDir() + "/tests/fuzz/" + folder);
        for (const QString &name : dir.entryList(QDir::Files)) {
            if (name == "README") continue;
            QFile file(dir.filePath(name));
            ASSERT_TRUE(file.open(QIODevice::ReadOnly)) << name.toStdString();
            const QByteArray bytes = file.readAll();
            SCOPED_TRACE(name.toStdString());
            EXPECT_EQ(farmtalkfuzz::fuzzOne(reinterpret_cast<const uint8_t *>(bytes.constData()), size_t(bytes.size())), 0);
            ++replayed;
        }
    }
    EXPECT_GT(replayed, 0);
}

TEST(FarmTalkFuzzReplay, WireSeedsAreValidStreams) {
    // The seeds must reach past decryption, or the fuzzer starts from nothing.
    for (const char *name : {"wire_ping", "wire_filewrite"}) {
        QFile file(testutil::sourceDir() + "/tests/fuzz/seeds/" + name);
        ASSERT_TRUE(file.open(QIODevice::ReadOnly));
        const QByteArray bytes = file.readAll().mid(1);
        vantorell::FarmConnection c(-1, {}, {}, farmtalkfuzz::Key);
        c.incoming.putBytes(std::string_view(bytes.constData(), size_t(bytes.size())));
        c.takeMessages();
        EXPECT_EQ(c.message_list.size(), 2u) << name;
    }
}

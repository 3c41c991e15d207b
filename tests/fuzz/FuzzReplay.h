#pragma once
// Replays a fuzz target's seeds and kept failure inputs as an ordinary test,
// so a fixed finding stays fixed in every build, fuzzer or not. The target's
// logic (<Name>Fuzz.cpp) is compiled into the test program as a helper.
#include "testutil.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>

#include <cstddef>
#include <cstdint>
#include <string>

inline int replayFuzzInputs(const char *target, int (*one)(const uint8_t *, size_t)) {
    int replayed = 0;
    for (const char *folder : {"seeds", "regressions"}) {
        QDir dir(testutil::sourceDir() + QStringLiteral("/tests/fuzz/%1/%2").arg(folder, target));
        for (const QString &name : dir.entryList(QDir::Files)) {
            QFile file(dir.filePath(name));
            EXPECT_TRUE(file.open(QIODevice::ReadOnly)) << name.toStdString();
            const QByteArray bytes = file.readAll();
            SCOPED_TRACE(std::string(folder) + "/" + target + "/" + name.toStdString());
            EXPECT_EQ(one(reinterpret_cast<const uint8_t *>(bytes.constData()), size_t(bytes.size())), 0);
            ++replayed;
        }
    }
    return replayed;
}

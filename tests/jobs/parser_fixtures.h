#pragma once
// Helpers of the scene parser tests: where the fixtures are, and scenes
// written on the fly into a temporary folder.
#include "jobs/ScenefileParser.h"
#include "testutil.h"

#include <gtest/gtest.h>

#include <QFile>
#include <algorithm>
#include <string>
#include <vector>

namespace parser_fixtures {

inline std::string fixture(const std::string &name) {
    return (testutil::sourceDir() + "/tests/jobs/fixtures/").toStdString() + name;
}

// Writes `bytes` as `name` in `dir` and returns its path.
inline std::string writeScene(const testutil::TempDir &dir, const std::string &name, const std::string &bytes) {
    const QString path = dir.file(QString::fromStdString(name));
    testutil::writeFile(path, bytes);
    return path.toStdString();
}

// Lines joined with "\n" (and one at the end).
inline std::string lines(std::initializer_list<std::string> parts) {
    std::string text;
    for (const auto &p : parts) text += p + "\n";
    return text;
}

// Writes a file of `before`, one line of `length` filler bytes, and `after`,
// through a small buffer so the test itself stays light on memory.
inline std::string writeLongLineScene(const testutil::TempDir &dir, const std::string &name, const std::string &before,
                                      const std::string &linePrefix, std::size_t length, const std::string &after) {
    const QString path = dir.file(QString::fromStdString(name));
    QFile f(path);
    EXPECT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(before.data(), qint64(before.size()));
    f.write(linePrefix.data(), qint64(linePrefix.size()));
    const std::string block(1 << 16, 'x');
    for (std::size_t left = length; left > 0;) {
        const std::size_t n = std::min(left, block.size());
        f.write(block.data(), qint64(n));
        left -= n;
    }
    f.write("\n", 1);
    f.write(after.data(), qint64(after.size()));
    return path.toStdString();
}

// Deterministic bytes covering every value, NUL and stray UTF-8 included.
inline std::string binaryNoise(std::size_t size) {
    std::string bytes(size, '\0');
    unsigned state = 12345u;
    for (auto &b : bytes) {
        state = state * 1103515245u + 12345u;
        b = char(state >> 16);
    }
    return bytes;
}

inline std::string text(const vantorell::SceneFindings &f, const std::string &key) {
    return vantorell::findingText(f, key).value_or("<absent>");
}

}  // namespace parser_fixtures

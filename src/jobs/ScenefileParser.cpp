/*
 * Supplies the low-level reading that scene parsers build on: typed lookups in a findings map,
 * UTF-8 checking and clean-up, and two ways to read a file. sequenceLength is the one judge of
 * well-formed UTF-8; firstInvalidUtf8 reports where it first refuses, and dropInvalidUtf8 starts
 * compacting the text from there. SceneLineReader::next pulls chunks in through fill and cleans a
 * line once it is complete, whereas readSceneFile returns the raw bytes and leaves checking to its
 * caller.
 */
#include "jobs/ScenefileParser.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace vantorell {

namespace {

constexpr std::size_t ReadBufferBytes = 64 * 1024;

// Length of the well-formed UTF-8 sequence starting at p (n bytes left), or 0.
std::size_t sequenceLength(const unsigned char *p, std::size_t n) {
    const unsigned c = p[0];
    if (c < 0x80) return 1;
    if (c < 0xC2) return 0;  // stray continuation byte or overlong lead
    // The bounds test comes first, so a sequence cut off by the end of the text counts as
    // malformed and nothing past the end is read.
    auto cont = [&](std::size_t i) { return i < n && (p[i] & 0xC0) == 0x80; };
    if (c < 0xE0) return cont(1) ? 2 : 0;
    if (c < 0xF0) {
        if (!cont(1) || !cont(2)) return 0;
        if (c == 0xE0 && p[1] < 0xA0) return 0;   // overlong
        if (c == 0xED && p[1] >= 0xA0) return 0;  // surrogate
        return 3;
    }
    if (c < 0xF5) {
        if (!cont(1) || !cont(2) || !cont(3)) return 0;
        if (c == 0xF0 && p[1] < 0x90) return 0;   // overlong
        if (c == 0xF4 && p[1] >= 0x90) return 0;  // above U+10FFFF
        return 4;
    }
    return 0;
}

}  // namespace

std::optional<std::string> findingText(const SceneFindings &findings, const std::string &key) {
    auto it = findings.find(key);
    if (it == findings.end()) return std::nullopt;
    if (auto *s = std::get_if<std::string>(&it->second)) return *s;
    return std::nullopt;
}

std::optional<std::vector<std::string>> findingList(const SceneFindings &findings, const std::string &key) {
    auto it = findings.find(key);
    if (it == findings.end()) return std::nullopt;
    if (auto *l = std::get_if<std::vector<std::string>>(&it->second)) return *l;
    return std::nullopt;
}

std::optional<bool> findingFlag(const SceneFindings &findings, const std::string &key) {
    auto it = findings.find(key);
    if (it == findings.end()) return std::nullopt;
    if (auto *b = std::get_if<bool>(&it->second)) return *b;
    return std::nullopt;
}

std::size_t firstInvalidUtf8(std::string_view text) {
    const auto *p = reinterpret_cast<const unsigned char *>(text.data());
    const std::size_t n = text.size();
    std::size_t i = 0;
    while (i < n) {
        // Scene text is nearly all ASCII: skip it eight bytes at a time.
        while (i + 8 <= n) {
            std::uint64_t word;
            std::memcpy(&word, p + i, 8);
            // The mask picks the top bit of each of the eight bytes, so byte order does not
            // matter; one set bit hands over to the bytewise steps below.
            if (word & 0x8080808080808080ull) break;
            i += 8;
        }
        if (i >= n) break;
        if (p[i] < 0x80) { ++i; continue; }
        std::size_t len = sequenceLength(p + i, n - i);
        if (len == 0) return i;
        i += len;
    }
    return std::string_view::npos;
}

void dropInvalidUtf8(std::string &text) {
    std::size_t first = firstInvalidUtf8(text);
    if (first == std::string::npos) return;  // the common case: nothing to copy
    auto *p = reinterpret_cast<unsigned char *>(text.data());
    const std::size_t n = text.size();
    std::size_t out = first, i = first;
    while (i < n) {
        std::size_t len = sequenceLength(p + i, n - i);
        // Only the one byte goes, and the scan resumes right after it: E2 82 41 loses E2, then 82,
        // and keeps 41.
        if (len == 0) { ++i; continue; }
        // The gap can be shorter than the sequence, so source and target may overlap; memcpy would
        // not do here.
        if (out != i) std::memmove(p + out, p + i, len);
        out += len;
        i += len;
    }
    text.resize(out);
}

SceneLineReader::SceneLineReader(const std::string &path)
    : path_(path), file_(QString::fromStdString(path)), buffer_(ReadBufferBytes) {
    if (!file_.open(QIODevice::ReadOnly | QIODevice::Unbuffered))
        throw SceneFileError("Could not open scene file \"" + path + "\": " + file_.errorString().toStdString());
}

bool SceneLineReader::fill() {
    if (eof_) return false;
    qint64 got = file_.read(buffer_.data(), qint64(buffer_.size()));
    if (got < 0)
        throw SceneFileError("Could not read scene file \"" + path_ + "\": " + file_.errorString().toStdString());
    // The old contents are overwritten, so this may run only after next has consumed the whole
    // buffer.
    pos_ = 0;
    end_ = std::size_t(got);
    if (got == 0) eof_ = true;
    return got > 0;
}

bool SceneLineReader::next(std::string &line) {
    line.clear();
    truncated_ = false;
    // Tells a blank line from the end of the file, since both leave the line empty. "a\n" gives
    // "a" and then false, with no extra blank line.
    bool any = false;
    for (;;) {
        if (pos_ == end_ && !fill()) break;
        // The "\n" of a "\r\n" pair may only arrive with the next chunk, so it is swallowed here,
        // on the following call. This happens before anything counts as read, so a final "\r\n"
        // does not produce a blank line.
        if (skipLineFeed_) {
            skipLineFeed_ = false;
            if (buffer_[pos_] == '\n') {
                ++pos_;
                continue;
            }
        }
        const char *start = buffer_.data() + pos_;
        const char *stop = buffer_.data() + end_;
        const char *eol = std::find_if(start, stop, [](char c) { return c == '\n' || c == '\r'; });
        // The line never grows past the limit, so this cannot wrap below zero. Once it reaches 0
        // nothing more is appended, but pos_ still moves on to the line's end.
        std::size_t room = MaxSceneLineBytes - line.size();
        std::size_t span = std::size_t(eol - start);
        if (span > room) truncated_ = true;
        line.append(start, std::min(span, room));
        any = true;
        pos_ += span;
        if (eol != stop) {
            skipLineFeed_ = *eol == '\r';
            ++pos_;
            break;
        }
    }
    if (!any) return false;
    // This waits for the whole line because a character can straddle two chunks; cleaning them
    // separately would destroy it.
    dropInvalidUtf8(line);
    return true;
}

std::string readSceneFile(const std::string &path) {
    QFile file(QString::fromStdString(path));
    if (!file.open(QIODevice::ReadOnly | QIODevice::Unbuffered))
        throw SceneFileError("Could not open scene file \"" + path + "\": " + file.errorString().toStdString());
    std::string data;
    // The size only saves reallocations; the loop below reads until nothing is left, whatever was
    // reported.
    if (file.size() > 0) data.reserve(std::size_t(file.size()));
    std::vector<char> buffer(ReadBufferBytes);
    for (;;) {
        qint64 got = file.read(buffer.data(), qint64(buffer.size()));
        if (got < 0)
            throw SceneFileError("Could not read scene file \"" + path + "\": " + file.errorString().toStdString());
        if (got == 0) break;
        data.append(buffer.data(), std::size_t(got));
    }
    return data;
}

}  // namespace vantorell

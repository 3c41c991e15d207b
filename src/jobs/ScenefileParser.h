#pragma once
// What the scene parsers share: the dictionary of findings they return and
// the careful readers they use. Scene files come from users and may be huge,
// binary, badly encoded or have absurdly long lines; the readers never hold
// more than a bounded line in memory and drop bytes that are not UTF-8.
#include "common/Error.h"

#include <QFile>
#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace vantorell {

// One finding: a text, a list of texts (cameras) or a flag (gipass).
using SceneValue = std::variant<std::string, std::vector<std::string>, bool>;
// Keys: "framelist", "hres", "vres", "outputname", "outputformat",
// "rendereng", "camera", "gipass"; every key is optional.
using SceneFindings = std::map<std::string, SceneValue>;

// A parser reads the scene at the given path (UTF-8) and returns its
// findings; it fails when the scene cannot be read.
using ScenefileParser = SceneFindings (*)(const std::string &path);

// Typed looks into findings; absent when the key is missing or holds another kind.
std::optional<std::string> findingText(const SceneFindings &findings, const std::string &key);
std::optional<std::vector<std::string>> findingList(const SceneFindings &findings, const std::string &key);
std::optional<bool> findingFlag(const SceneFindings &findings, const std::string &key);

// A scene file that could not be opened or read.
class SceneFileError : public VantorellError {
public:
    using VantorellError::VantorellError;
    const char *typeName() const override { return "SceneFileError"; }
};

// Removes, in place, every byte that is not part of a well-formed UTF-8
// sequence (overlong forms and surrogates included), as a lenient decoder
// that ignores errors would.
void dropInvalidUtf8(std::string &text);
// Offset of the first byte that is not part of well-formed UTF-8, or npos.
std::size_t firstInvalidUtf8(std::string_view text);

// Whether `text` begins with `prefix`; cheap enough to ask of every line.
inline bool startsWith(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() && (prefix.empty() || text[0] == prefix[0]) &&
           text.compare(0, prefix.size(), prefix) == 0;
}

// Lines longer than this are cut here; the rest of such a line is skipped
// unread. No line of interest to a parser comes anywhere near it.
constexpr std::size_t MaxSceneLineBytes = std::size_t(1) << 20;

// Reads a text file line by line through a fixed buffer. Lines end at "\n",
// "\r\n" or "\r" (the terminator is not returned), like a text-mode reader
// with universal newlines; bytes that are not UTF-8 are dropped.
class SceneLineReader {
public:
    explicit SceneLineReader(const std::string &path);  // throws SceneFileError
    // The next line into `line`; false at the end of the file. Throws
    // SceneFileError when reading fails half way.
    bool next(std::string &line);
    // The line just returned was longer than MaxSceneLineBytes and was cut.
    bool truncated() const { return truncated_; }

private:
    bool fill();

    std::string path_;
    QFile file_;
    std::vector<char> buffer_;
    std::size_t pos_ = 0, end_ = 0;
    bool eof_ = false;
    bool skipLineFeed_ = false;  // the previous line ended with "\r"
    bool truncated_ = false;
};

// The whole file as bytes, read through a fixed buffer. Throws SceneFileError.
std::string readSceneFile(const std::string &path);

}  // namespace vantorell

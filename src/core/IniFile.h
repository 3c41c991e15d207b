#pragma once
// The agent's INI dialect: nested sections ("[Main]", "[[JobDisplay]]"), values
// bare or in single, double or triple quotes, "#" comments outside quotes,
// unquoted commas making lists. Comments and keys nobody asked about survive a
// rewrite, and so does the file's line separator.
#include "common/Error.h"

#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace vantorell {

// The file could not be read as INI text; `line()` is 1-based.
class IniParseError : public VantorellError {
public:
    IniParseError(const std::string &message, int line);
    int line() const { return line_; }
    const std::string &reason() const { return reason_; }
    const char *typeName() const override { return "IniParseError"; }

private:
    std::string reason_;
    int line_;
};

// A value cannot be written in the dialect, or the file cannot be saved.
class IniWriteError : public VantorellError {
public:
    using VantorellError::VantorellError;
    const char *typeName() const override { return "IniWriteError"; }
};

using IniList = std::vector<std::string>;
// A plain value: text, or a list when a hand-edited file has unquoted commas.
using IniScalar = std::variant<std::string, IniList>;

class IniSection {
public:
    explicit IniSection(int depth = 0) : depth_(depth) {}
    IniSection(const IniSection &other);
    IniSection &operator=(const IniSection &other);
    IniSection(IniSection &&) = default;
    IniSection &operator=(IniSection &&) = default;

    // 0 for the file itself, 1 for "[Main]", 2 for "[[JobDisplay]]".
    int depth() const { return depth_; }

    bool contains(const std::string &key) const { return scalar(key) || section(key); }
    const IniScalar *scalar(const std::string &key) const;
    const IniSection *section(const std::string &key) const;
    IniSection *section(const std::string &key);

    // Replaces a plain value in place (its comments stay) or appends it; a
    // sub-section of that name is dropped.
    void setScalar(const std::string &key, IniScalar value);
    // The existing sub-section of that name, or a new empty one (a plain value
    // of that name is dropped).
    IniSection &ensureSection(const std::string &key);
    // Removes a plain value or a sub-section; false when there was none.
    bool remove(const std::string &key);

    std::vector<std::string> scalarKeys() const;
    std::vector<std::string> sectionKeys() const;
    bool empty() const { return scalars_.empty() && sections_.empty(); }

private:
    friend class IniFile;
    struct Scalar {
        std::string key;
        IniScalar value;
        std::vector<std::string> comments;  // whole lines above it, without indentation
        std::string inlineComment;          // from the "#" on, or empty
    };
    struct Sub {
        std::string key;
        std::unique_ptr<IniSection> section;
        std::vector<std::string> comments;
        std::string inlineComment;
    };
    int depth_;
    std::vector<Scalar> scalars_;
    std::vector<Sub> sections_;
};

class IniFile {
public:
    IniFile() = default;

    // Throws IniParseError.
    static IniFile parse(std::string_view text);
    // A missing file gives an empty one. Throws IniParseError (line 0 when the
    // file exists but cannot be read).
    static IniFile load(const std::string &path);

    std::string serialize() const;
    // Replaces the file as a whole (written beside it, then renamed over it).
    void save(const std::string &path) const;
    // The same with text from serialize().
    static void saveText(const std::string &path, const std::string &text);

    IniSection &root() { return root_; }
    const IniSection &root() const { return root_; }

    // "\n" or "\r\n": the separator the file came with, else the platform's.
    const std::string &lineSeparator() const { return newline_; }
    void setLineSeparator(std::string separator) { newline_ = std::move(separator); }

private:
    IniSection root_{0};
    std::vector<std::string> initialComment_;
    std::vector<std::string> finalComment_;
#ifdef _WIN32
    std::string newline_ = "\r\n";
#else
    std::string newline_ = "\n";
#endif
    bool bom_ = false;
};

// The text a value is written as. `multiline` allows triple quotes (values;
// keys and section names are single-line). Throws IniWriteError when the
// dialect cannot hold the value.
std::string iniQuote(const std::string &value, bool multiline = true);

}  // namespace vantorell

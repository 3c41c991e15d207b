/*
 * Reads INI text into a tree of sections and writes the tree back with its comments, order of
 * entries and line separator. parse splits the text into lines, gathers comment lines until the
 * next entry claims them, and tracks the open sections by depth. serialize walks the tree and
 * passes names and values through iniQuote. The reading and quoting rules mirror each other:
 * whatever the writer leaves bare must read back unchanged, so a change to one side needs a
 * matching change to the other.
 */
#include "core/IniFile.h"

#include <QFile>
#include <QFileInfo>
#include <QSaveFile>

#include <fmt/format.h>

#include <algorithm>

namespace vantorell {

namespace {

// The quoting rule in iniQuote lists the same six characters. A blank known here but not there
// would be written bare at the edge of a value and trimmed away on the next read.
bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\v' || c == '\f' || c == '\r' || c == '\n'; }

// The trimming helpers return views into the caller's text, so a result must be copied into a
// string before that text goes away.
std::string_view ltrim(std::string_view s) {
    size_t i = 0;
    while (i < s.size() && isBlank(s[i])) ++i;
    return s.substr(i);
}

std::string_view rtrim(std::string_view s) {
    size_t n = s.size();
    while (n > 0 && isBlank(s[n - 1])) --n;
    return s.substr(0, n);
}

std::string_view trim(std::string_view s) { return rtrim(ltrim(s)); }

size_t skipBlanks(std::string_view s, size_t pos) {
    while (pos < s.size() && isBlank(s[pos])) ++pos;
    return pos;
}

// True when s from pos holds only blanks and an optional comment; the comment
// (from its "#") goes to `comment`.
bool onlyComment(std::string_view s, size_t pos, std::string &comment) {
    pos = skipBlanks(s, pos);
    if (pos == s.size()) {
        comment.clear();
        return true;
    }
    // Anything else after the blanks means the value or name has not ended yet; `comment` is then
    // left as it was.
    if (s[pos] != '#') return false;
    comment = std::string(rtrim(s.substr(pos)));
    return true;
}

bool isQuote(char c) { return c == '"' || c == '\''; }

std::string unquoteName(std::string_view s) {
    // The length check keeps a lone quote character from counting as both its own opening and
    // closing quote. Only one pair is removed.
    if (s.size() >= 2 && isQuote(s.front()) && s.front() == s.back()) return std::string(s.substr(1, s.size() - 2));
    return std::string(s);
}

struct ParsedValue {
    IniScalar value;
    std::string comment;
};

// A value on one line: bare, quoted, or a comma-separated list of either.
bool parseLineValue(std::string_view v, ParsedValue &out) {
    size_t n = v.size();
    size_t pos = skipBlanks(v, 0);
    // Nothing after the "=" is an empty string, not an error.
    if (pos == n || v[pos] == '#') {
        out.value = std::string();
        out.comment = pos == n ? std::string() : std::string(rtrim(v.substr(pos)));
        return true;
    }
    if (v[pos] == ',') {
        // A lone comma is the empty list.
        if (!onlyComment(v, pos + 1, out.comment)) return false;
        out.value = IniList();
        return true;
    }
    IniList items;
    bool list = false;
    // At the top of each round pos stands on a character that is not a blank, a comma or "#". So a
    // bare item is never empty, and at least one item exists when the loop ends.
    while (true) {
        if (isQuote(v[pos])) {
            char q = v[pos];
            bool found = false;
            // The first closing quote after which the item really ends.
            for (size_t p = v.find(q, pos + 1); p != std::string_view::npos; p = v.find(q, p + 1)) {
                size_t j = skipBlanks(v, p + 1);
                if (j == n || v[j] == ',' || v[j] == '#') {
                    items.emplace_back(v.substr(pos + 1, p - pos - 1));
                    pos = j;
                    found = true;
                    break;
                }
            }
            if (!found) return false;
        } else {
            // A bare item runs to the next comma or "#", and its trailing blanks are dropped. "a b
            // , c # d" gives the items "a b" and "c" and the comment "# d".
            size_t e = v.find_first_of(",#", pos);
            if (e == std::string_view::npos) e = n;
            items.emplace_back(rtrim(v.substr(pos, e - pos)));
            pos = e;
        }
        if (pos < n && v[pos] == ',') {
            // One comma is enough to make a list: "a," is a list of one item, while "a" is plain
            // text.
            list = true;
            pos = skipBlanks(v, pos + 1);
            if (pos == n || v[pos] == '#') break;  // a trailing comma ends the list
            if (v[pos] == ',') return false;      // an empty item
            continue;
        }
        break;
    }
    out.comment = pos < n ? std::string(rtrim(v.substr(pos))) : std::string();
    if (list)
        out.value = std::move(items);
    else
        out.value = std::move(items.front());
    return true;
}

// Where a triple-quoted value closes on this line: the first closing quotes
// followed only by blanks and an optional comment.
bool findTripleEnd(std::string_view line, size_t from, std::string_view quot, size_t &end, std::string &comment) {
    // The search moves on by one character, not three, so that a value ending in a quote survives.
    // In a"""" the match at 1 is followed by another quote and rejected; the match at 2 closes,
    // leaving a" as the value.
    for (size_t p = line.find(quot, from); p != std::string_view::npos; p = line.find(quot, p + 1)) {
        if (onlyComment(line, p + 3, comment)) {
            end = p;
            return true;
        }
    }
    return false;
}

std::string indent(int level) { return std::string(size_t(std::max(level, 0)) * 4, ' '); }

// An empty entry stands for a blank line and stays free of indentation.
std::string commentLine(const std::string &comment, const std::string &ind) {
    return comment.empty() ? std::string() : ind + comment;
}

// The list forms are the ones parseLineValue turns back into lists: "," for none, "a," for one,
// "a, b" for two. Without the trailing comma a list of one would come back as plain text. List
// items get no triple quotes, so an item with a line break throws.
std::string scalarText(const IniScalar &value) {
    if (auto text = std::get_if<std::string>(&value)) return iniQuote(*text, true);
    const auto &list = std::get<IniList>(value);
    if (list.empty()) return ",";
    if (list.size() == 1) return iniQuote(list.front(), false) + ",";
    std::string out;
    for (size_t i = 0; i < list.size(); ++i) {
        if (i) out += ", ";
        out += iniQuote(list[i], false);
    }
    return out;
}

// Keys and section names: a "=" or bracket would be misread, so they are quoted too.
std::string nameText(const std::string &name) {
    std::string text = iniQuote(name, false);
    // A name that starts with the byte order mark is quoted too: written first
    // in a file, its bytes would read as the mark and the name would change.
    if (text == name && !name.empty() &&
        (name.find('=') != std::string::npos || name.find('[') != std::string::npos ||
         name.find(']') != std::string::npos || name.rfind("\xEF\xBB\xBF", 0) == 0))
        text = name.find('"') != std::string::npos ? "'" + name + "'" : "\"" + name + "\"";
    // A quoted name must not hold its own quote character, or the reader might end it early. The
    // name a'b"=c gets single quotes because it has a double one, but also holds a single one, so
    // it is refused.
    if (text.size() >= 2 && isQuote(text.front()) && text.find(text.front(), 1) != text.size() - 1)
        throw IniWriteError(fmt::format("Cannot write the name {} in an INI file", name));
    return text;
}

}  // namespace

// The line number joins the message only when it is positive; load passes 0 for a file it cannot
// open. reason() gives the text without the number in both cases.
IniParseError::IniParseError(const std::string &message, int line)
    : VantorellError(line > 0 ? fmt::format("{} at line {}", message, line) : message), reason_(message), line_(line) {}

// ---------------------------------------------------------------- IniSection

IniSection::IniSection(const IniSection &other)
    : depth_(other.depth_), scalars_(other.scalars_) {
    // Sections are owned through unique_ptr, so each is cloned along with everything below it; the
    // copy shares nothing with the source.
    for (const auto &sub : other.sections_)
        sections_.push_back({sub.key, std::make_unique<IniSection>(*sub.section), sub.comments, sub.inlineComment});
}

IniSection &IniSection::operator=(const IniSection &other) {
    if (this != &other) {
        // The full copy is made before anything here is replaced. That lets a section be assigned
        // from one of its own sub-sections, which the move would otherwise destroy while it was
        // being read.
        IniSection copy(other);
        *this = std::move(copy);
    }
    return *this;
}

// Lookup is linear and exact, including case. The pointer leads into the vector, so adding or
// removing a plain value in this section can invalidate it.
const IniScalar *IniSection::scalar(const std::string &key) const {
    for (const auto &s : scalars_)
        if (s.key == key) return &s.value;
    return nullptr;
}

const IniSection *IniSection::section(const std::string &key) const {
    for (const auto &s : sections_)
        if (s.key == key) return s.section.get();
    return nullptr;
}

// The section itself lives on the heap, so this pointer stays good when siblings are added, until
// the section is removed or replaced.
IniSection *IniSection::section(const std::string &key) {
    for (auto &s : sections_)
        if (s.key == key) return s.section.get();
    return nullptr;
}

void IniSection::setScalar(const std::string &key, IniScalar value) {
    for (auto &s : scalars_)
        if (s.key == key) {
            s.value = std::move(value);
            return;
        }
    // A name may be a plain value or a sub-section but not both, since the parser rejects such a
    // file as holding a duplicate. Dropping the section discards all it contains.
    sections_.erase(std::remove_if(sections_.begin(), sections_.end(), [&](const Sub &s) { return s.key == key; }),
                    sections_.end());
    scalars_.push_back({key, std::move(value), {}, {}});
}

IniSection &IniSection::ensureSection(const std::string &key) {
    if (IniSection *existing = section(key)) return *existing;
    scalars_.erase(std::remove_if(scalars_.begin(), scalars_.end(), [&](const Scalar &s) { return s.key == key; }),
                   scalars_.end());
    // The depth must be one more than the parent's, because serialize takes the number of brackets
    // and the indentation from it.
    sections_.push_back({key, std::make_unique<IniSection>(depth_ + 1), {}, {}});
    return *sections_.back().section;
}

bool IniSection::remove(const std::string &key) {
    auto s = std::find_if(scalars_.begin(), scalars_.end(), [&](const Scalar &e) { return e.key == key; });
    if (s != scalars_.end()) {
        scalars_.erase(s);
        return true;
    }
    auto sub = std::find_if(sections_.begin(), sections_.end(), [&](const Sub &e) { return e.key == key; });
    if (sub != sections_.end()) {
        sections_.erase(sub);
        return true;
    }
    return false;
}

std::vector<std::string> IniSection::scalarKeys() const {
    std::vector<std::string> keys;
    for (const auto &s : scalars_) keys.push_back(s.key);
    return keys;
}

std::vector<std::string> IniSection::sectionKeys() const {
    std::vector<std::string> keys;
    for (const auto &s : sections_) keys.push_back(s.key);
    return keys;
}

// ---------------------------------------------------------------- parsing

IniFile IniFile::parse(std::string_view text) {
    IniFile file;
    // The mark is stripped so it does not become part of the first name, and remembered so that
    // serialize writes it again.
    if (text.substr(0, 3) == "\xEF\xBB\xBF") {
        file.bom_ = true;
        text.remove_prefix(3);
    }
    // The first line break decides for the whole file; one with mixed breaks is written back with
    // that kind throughout. Text without a break keeps the platform's default.
    size_t firstBreak = text.find('\n');
    if (firstBreak != std::string_view::npos)
        file.newline_ = (firstBreak > 0 && text[firstBreak - 1] == '\r') ? "\r\n" : "\n";

    std::vector<std::string_view> lines;
    // A break at the very end does not produce an extra empty line, which matches serialize ending
    // each line with a break. Otherwise a blank line would be added with every load and save.
    for (size_t start = 0; start < text.size();) {
        size_t end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        std::string_view line = text.substr(start, end - start);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        lines.push_back(line);
        start = end + 1;
    }

    // The pointers stay valid while the tree grows because sub-sections are held through
    // unique_ptr.
    std::vector<IniSection *> path{&file.root_};  // path[d]: the open section at depth d
    std::vector<std::string> comments;
    bool started = false;

    for (size_t i = 0; i < lines.size(); ++i) {
        const int lineNo = int(i) + 1;
        std::string_view line = lines[i];
        std::string_view sline = trim(line);
        if (sline.empty() || sline.front() == '#') {
            // Blank lines are kept as empty comments, so the spacing between entries survives a
            // rewrite.
            comments.emplace_back(sline);
            continue;
        }
        // Comments above the first entry belong to the file, not to that entry, and so remain if
        // the entry is removed later.
        if (!started) {
            file.initialComment_ = std::move(comments);
            comments.clear();
            started = true;
        }

        if (sline.front() == '[') {
            size_t pos = 0;
            int depth = 0;
            while (pos < sline.size() && sline[pos] == '[') {
                ++depth;
                pos = skipBlanks(sline, pos + 1);
            }
            // The name ends where only closing brackets and a comment remain.
            bool found = false;
            std::string_view name;
            int closing = 0;
            std::string comment;
            // Tries each position as the end of the name and takes the first one where brackets,
            // blanks and a comment are all that is left. In "[a]b]" the first bracket is followed
            // by "b", so the name becomes "a]b".
            for (size_t j = pos; j <= sline.size() && !found; ++j) {
                size_t k = j;
                int count = 0;
                while (true) {
                    size_t m = skipBlanks(sline, k);
                    if (m < sline.size() && sline[m] == ']') {
                        ++count;
                        k = m + 1;
                    } else {
                        break;
                    }
                }
                if (count > 0 && onlyComment(sline, k, comment)) {
                    found = true;
                    name = trim(sline.substr(pos, j - pos));
                    closing = count;
                }
            }
            if (!found) throw IniParseError("Invalid section line", lineNo);
            if (closing != depth) throw IniParseError("Cannot compute the section depth", lineNo);
            const int current = int(path.size()) - 1;
            // A section can go only one level deeper than the open one: "[[x]]" straight after the
            // file's start has depth 2 with current 0 and is refused.
            if (depth > current + 1) throw IniParseError("Section too nested", lineNo);
            std::string key = unquoteName(name);
            IniSection *parent = path[size_t(depth - 1)];
            if (parent->contains(key)) throw IniParseError("Duplicate section name", lineNo);
            parent->sections_.push_back({key, std::make_unique<IniSection>(depth), std::move(comments), comment});
            comments.clear();
            // Closes the sections at this depth and deeper. With A and its child B open, "[C]"
            // cuts the path back to the root and then adds C, so later keys go into C.
            path.resize(size_t(depth));
            path.push_back(parent->sections_.back().section.get());
            continue;
        }

        // key = value
        std::string_view lline = ltrim(line);
        std::string key;
        size_t eq = std::string_view::npos;
        // A quoted name ends at the first matching quote that is followed by "=", so "a=b" = 1 has
        // the key a=b. lline cannot be empty here, since blank lines were handled above.
        if (isQuote(lline.front())) {
            char q = lline.front();
            for (size_t p = lline.find(q, 1); p != std::string_view::npos; p = lline.find(q, p + 1)) {
                size_t j = skipBlanks(lline, p + 1);
                if (j < lline.size() && lline[j] == '=') {
                    key = std::string(lline.substr(1, p - 1));
                    eq = j;
                    break;
                }
            }
        } else {
            // The first "=" splits the line, so an unquoted value may contain more of them. An
            // unquoted name must not be empty, although a quoted one may be.
            eq = lline.find('=');
            if (eq != std::string_view::npos) key = std::string(rtrim(lline.substr(0, eq)));
            if (key.empty()) eq = std::string_view::npos;
        }
        if (eq == std::string_view::npos)
            throw IniParseError("Invalid line (neither a section nor a key)", lineNo);

        IniSection *section = path.back();
        if (section->contains(key)) throw IniParseError("Duplicate keyword name", lineNo);

        std::string_view valueText = ltrim(lline.substr(eq + 1));
        ParsedValue parsed;
        std::string_view quot = valueText.substr(0, 3);
        // Triple quotes have to be tested before parseLineValue, which would take the first of
        // them for an ordinary quote.
        if (quot == "\"\"\"" || quot == "'''") {
            size_t end = 0;
            if (findTripleEnd(valueText, 3, quot, end, parsed.comment)) {
                parsed.value = std::string(valueText.substr(3, end - 3));
            } else {
                // Closing quotes that are followed by other text are an error here, not a sign
                // that the value continues on the next line.
                if (valueText.find(quot, 3) != std::string_view::npos)
                    throw IniParseError("Parse error in value", lineNo);
                std::string value(valueText.substr(3));
                bool closed = false;
                // Advances the outer loop's counter, so the lines of the value are not parsed
                // again as entries. They are taken untrimmed, with blanks and "#" as plain text,
                // and joined by a single "\n" whatever the file's separator is.
                while (++i < lines.size()) {
                    std::string_view next = lines[i];
                    value += '\n';
                    if (next.find(quot) == std::string_view::npos) {
                        value += next;
                        continue;
                    }
                    if (!findTripleEnd(next, 0, quot, end, parsed.comment))
                        throw IniParseError("Parse error in value", int(i) + 1);
                    value += next.substr(0, end);
                    closed = true;
                    break;
                }
                // Reports the line where the value opened; a bad closing line above is reported by
                // its own number.
                if (!closed) throw IniParseError("Unterminated multiline value", lineNo);
                parsed.value = std::move(value);
            }
        } else if (!parseLineValue(valueText, parsed)) {
            throw IniParseError("Parse error in value", lineNo);
        }
        section->scalars_.push_back({key, std::move(parsed.value), std::move(comments), std::move(parsed.comment)});
        comments.clear();
    }
    // Comments after the last entry go to the end of the file. In a file with nothing but comments
    // they count as the initial ones.
    if (started)
        file.finalComment_ = std::move(comments);
    else
        file.initialComment_ = std::move(comments);
    return file;
}

IniFile IniFile::load(const std::string &path) {
    QFile f(QString::fromStdString(path));
    if (!f.exists()) return IniFile();
    // Opened without text mode, so the bytes reach parse with their CRs and the separator can be
    // recognised.
    if (!f.open(QIODevice::ReadOnly))
        throw IniParseError(fmt::format("Could not read \"{}\": {}", path, f.errorString().toStdString()), 0);
    QByteArray bytes = f.readAll();
    return parse(std::string_view(bytes.constData(), size_t(bytes.size())));
}

// ---------------------------------------------------------------- writing

std::string IniFile::serialize() const {
    std::vector<std::string> out;
    for (const auto &c : initialComment_) out.push_back(c);

    struct Writer {
        std::vector<std::string> &out;
        void section(const IniSection &s) {
            const std::string keyIndent = indent(s.depth());
            // Plain values must come before the sub-sections: a key written after a header would
            // be read back as part of that section.
            for (const auto &e : s.scalars_) {
                for (const auto &c : e.comments) out.push_back(commentLine(c, keyIndent));
                std::string line = keyIndent + nameText(e.key) + " = " + scalarText(e.value);
                if (!e.inlineComment.empty()) line += " " + e.inlineComment;
                out.push_back(std::move(line));
            }
            for (const auto &sub : s.sections_) {
                const int depth = sub.section->depth();
                // A header is indented one level less than its keys: "[Main]" at depth 1 starts at
                // the margin and its keys have four blanks. Later lines of a multi-line value get
                // no indentation, as it would become part of the value.
                const std::string markerIndent = indent(depth - 1);
                for (const auto &c : sub.comments) out.push_back(commentLine(c, markerIndent));
                std::string line = markerIndent + std::string(size_t(depth), '[') + nameText(sub.key) +
                                   std::string(size_t(depth), ']');
                if (!sub.inlineComment.empty()) line += " " + sub.inlineComment;
                out.push_back(std::move(line));
                section(*sub.section);
            }
        }
    } writer{out};
    writer.section(root_);
    for (const auto &c : finalComment_) out.push_back(c);

    // A multi-line value's own line breaks are written as the file's. The
    // reader takes one CR before each LF as part of the line break, so a
    // value's line that ends in CR is written with CR LF even in an LF file:
    // the value reads back exactly as it was.
    std::string text = bom_ ? "\xEF\xBB\xBF" : "";
    for (const auto &line : out) {
        // For the value a CR LF b, the CR is copied first and then CR LF follows. The reader
        // removes one CR, which leaves the value's own.
        for (size_t i = 0; i < line.size(); ++i) {
            if (line[i] != '\n')
                text += line[i];
            else
                text += (i > 0 && line[i - 1] == '\r') ? std::string("\r\n") : newline_;
        }
        text += newline_;
    }
    return text;
}

// The text is complete before the file is opened, so a value that cannot be written throws without
// touching the file.
void IniFile::save(const std::string &path) const { saveText(path, serialize()); }

void IniFile::saveText(const std::string &path, const std::string &text) {
    QSaveFile f(QString::fromStdString(path));
    if (!f.open(QIODevice::WriteOnly))
        throw IniWriteError(fmt::format("Could not write \"{}\": {}", path, f.errorString().toStdString()));
    // commit runs only after a full write. On failure the temporary file is discarded and the
    // existing file keeps its content.
    if (f.write(text.data(), qint64(text.size())) != qint64(text.size()) || !f.commit())
        throw IniWriteError(fmt::format("Could not write \"{}\": {}", path, f.errorString().toStdString()));
}

// ---------------------------------------------------------------- quoting

std::string iniQuote(const std::string &value, bool multiline) {
    // Quotes are needed inside a list, where an empty item between commas is a parse error.
    if (value.empty()) return "\"\"";
    const bool hasSingle = value.find('\'') != std::string::npos;
    const bool hasDouble = value.find('"') != std::string::npos;
    const bool hasBreak = value.find('\n') != std::string::npos;
    // Called only when a value really needs quotes, so text with both kinds can still be written
    // bare on one line: a'b"c passes as a name, but a'b",c throws.
    auto single = [&]() -> std::string {
        if (hasSingle && hasDouble)
            throw IniWriteError(fmt::format("Value \"{}\" cannot be quoted on one line", value));
        return hasDouble ? "'" + value + "'" : "\"" + value + "\"";
    };
    // Both kinds of quotes, or a line break, call for triple quotes whenever they are allowed,
    // even where the text could stand bare.
    const bool needTriple = multiline && ((hasSingle && hasDouble) || hasBreak);
    if (needTriple) {
        const bool tripleDouble = value.find("\"\"\"") != std::string::npos;
        if (tripleDouble && value.find("'''") != std::string::npos)
            throw IniWriteError(fmt::format("Value \"{}\" holds both kinds of triple quotes", value));
        // Double ones are preferred; single ones are used when the value itself holds three double
        // quotes in a row.
        return tripleDouble ? "'''" + value + "'''" : "\"\"\"" + value + "\"\"\"";
    }
    if (hasBreak) throw IniWriteError(fmt::format("Value \"{}\" holds a line break", value));
    // Every character the reader trims as a blank, and the quotes.
    static const std::string edge = " \r\n\v\f\t'\"";
    // Quotes and blanks matter only at the ends, commas and "#" anywhere. So it's stays bare, a, b
    // becomes "a, b", and a value holding both a comma and a double quote is put in single quotes.
    const bool bare = edge.find(value.front()) == std::string::npos && edge.find(value.back()) == std::string::npos &&
                      value.find(',') == std::string::npos && value.find('#') == std::string::npos;
    return bare ? value : single();
}

}  // namespace vantorell

/*
 * Picks the file paths out of scene text and then checks on the disk which of them lead to a file.
 * The collector hands each line to the parser of its kind, and the parsers pass what they find to
 * add, which drops blanks at the end, duplicates and anything over the limit. Lines must come in
 * scene order, because a Maya "file" command may be held in pendingCommand_ until its closing
 * semicolon arrives. The collected list then goes to unresolved_references, which asks
 * reference_resolves about each path not already known.
 */
#include "jobs/SceneReferences.h"

#include <QDir>
#include <QFileInfo>
#include <QString>

#include <algorithm>
#include <array>
#include <cctype>

namespace vantorell {

namespace {

bool startsWith(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() && text.compare(0, prefix.size(), prefix) == 0;
}

// The result is a view into the caller's text, not a copy. A carriage return is dropped at the end
// only, where Windows line ends leave it.
std::string_view trimmed(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r')) text.remove_suffix(1);
    return text;
}

// The Maya string starting after an opening quote at `from`, unescaped; sets
// `end` to the closing quote (npos when the string does not close).
std::string mayaString(std::string_view text, std::size_t from, std::size_t &end) {
    std::string out;
    for (std::size_t i = from; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '"') {
            end = i;
            return out;
        }
        // A backslash takes the next character with it, so \" gives a quote without closing the
        // string and C:\\tex gives C:\tex. A backslash that is the very last character has nothing
        // to escape and is kept.
        if (c == '\\' && i + 1 < text.size()) {
            const char n = text[++i];
            out += n == 'n' ? '\n' : n == 't' ? '\t' : n;
            continue;
        }
        out += c;
    }
    end = std::string_view::npos;
    return out;
}

// Attributes of string type that hold the path of a file the render reads:
// file textures, image planes, GPU caches, stand-ins, Alembic caches.
constexpr std::array<std::string_view, 9> MayaFileAttributes = {
    "ftn", "fileTextureName", "imn", "imageName", "cfp", "cacheFileName", "dso", "abc_File", "fn"};

bool isMayaFileAttribute(std::string_view name) {
    for (std::string_view a : MayaFileAttributes)
        if (name == a) return true;
    return false;
}

bool isDigits(std::string_view token) {
    // An empty token is not a number, so a line that ends early stops the skipping of numbers in
    // lightwaveLine.
    if (token.empty()) return false;
    for (char c : token)
        if (c < '0' || c > '9') return false;
    return true;
}

// The next blank-separated token of `text` from `at`, and where it ends.
std::string_view tokenAt(std::string_view text, std::size_t &at) {
    while (at < text.size() && (text[at] == ' ' || text[at] == '\t')) ++at;
    // When only blanks are left, the token is empty and `at` stands at the end of the text.
    const std::size_t start = at;
    while (at < text.size() && text[at] != ' ' && text[at] != '\t') ++at;
    return text.substr(start, at - start);
}

// Only `text` is folded, so the suffix must be given in lower case. The cast to unsigned char is
// needed because tolower is undefined for negative values, which bytes outside ASCII can be.
bool iendsWith(std::string_view text, std::string_view suffix) {
    if (text.size() < suffix.size()) return false;
    for (std::size_t i = 0; i < suffix.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(text[text.size() - suffix.size() + i])) != suffix[i]) return false;
    return true;
}

// As with iendsWith, `part` must be in lower case.
bool icontains(std::string_view text, std::string_view part) {
    if (part.size() > text.size()) return false;
    for (std::size_t i = 0; i + part.size() <= text.size(); ++i) {
        std::size_t k = 0;
        while (k < part.size() && std::tolower(static_cast<unsigned char>(text[i + k])) == part[k]) ++k;
        if (k == part.size()) return true;
    }
    return false;
}

// Whether a Maya command text holds its closing ";" (one inside a string does not count).
bool commandComplete(std::string_view text) {
    bool quoted = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        // Inside quotes a backslash skips the character after it, so \" does not end the string.
        // In file -r "a;b.ma"; only the last semicolon counts.
        if (quoted) {
            if (c == '\\') ++i;
            else if (c == '"') quoted = false;
        } else if (c == '"') {
            quoted = true;
        } else if (c == ';') {
            return true;
        }
    }
    return false;
}

}  // namespace

// Expects the family name in exactly this case; a full name such as "Maya 2020" gives none.
SceneReferenceKind sceneReferenceKind(const std::string &appName) {
    if (appName == "Maya") return SceneReferenceKind::maya_ascii;
    if (appName == "Lightwave") return SceneReferenceKind::lightwave;
    if (appName == "Terragen") return SceneReferenceKind::terragen;
    return SceneReferenceKind::none;
}

void SceneReferenceCollector::add(std::string path) {
    while (!path.empty() && (path.back() == ' ' || path.back() == '\t' || path.back() == '\r')) path.pop_back();
    // The limit counts distinct paths; once it is reached, further ones are dropped without
    // notice.
    if (path.empty() || references_.size() >= MaxReferences) return;
    // insert copies the path, so it can still be moved into the list afterwards. The set finds
    // duplicates, while the vector keeps the order of first appearance.
    if (seen_.insert(path).second) references_.push_back(std::move(path));
}

void SceneReferenceCollector::readLine(std::string_view text) {
    switch (kind_) {
    case SceneReferenceKind::maya_ascii: mayaLine(text); break;
    case SceneReferenceKind::lightwave: lightwaveLine(text); break;
    case SceneReferenceKind::terragen: terragenLine(text); break;
    case SceneReferenceKind::none: break;
    }
}

void SceneReferenceCollector::mayaLine(std::string_view text) {
    // Every line of a large scene passes here: decide on its first bytes.
    std::size_t i = 0;
    while (i < text.size() && (text[i] == '\t' || text[i] == ' ')) ++i;
    if (i == text.size()) return;
    // This must come before the test of the first character, since a continuation line may begin
    // with anything, such as a flag or a quote. line() leaves out its quick filter for the same
    // reason while a command is pending.
    if (!pendingCommand_.empty()) {
        // The blank keeps the last word of one line from running into the first word of the next.
        pendingCommand_ += ' ';
        pendingCommand_.append(text.substr(i));
        // The whole text is scanned again each time because the quote state is not kept between
        // lines. The size limit stops a command that never closes from swallowing the rest of the
        // scene; what has been gathered is then read as it is.
        if (commandComplete(pendingCommand_) || pendingCommand_.size() > 65536) {
            mayaFileCommand(pendingCommand_);
            pendingCommand_.clear();
        }
        return;
    }
    const char first = text[i];
    if (first == 's') {
        // setAttr [flags] ".name" -type "string" "value";
        if (!startsWith(text.substr(i), "setAttr ")) return;
        // Most lines name the attribute at once ("setAttr \".pt[3]\""): no search then.
        std::size_t at = i + 8;
        // Flags may stand before the name, as in setAttr -k off ".ftn"; then the first quote
        // followed by a dot is searched for. Either way `at` ends on the quote, and the name
        // starts two characters later.
        if (!(at + 1 < text.size() && text[at] == '"' && text[at + 1] == '.')) at = text.find("\".", at);
        if (at == std::string_view::npos) return;
        const std::size_t nameStart = at + 2;
        // File attributes are plain names; an element ("pt[3]") or a longer name is not one.
        std::size_t nameEnd = nameStart;
        // 15 is the length of fileTextureName, the longest name in MayaFileAttributes, so the scan
        // gives up early on longer names. A longer name added to that list needs a higher limit
        // here.
        while (nameEnd < text.size() && nameEnd - nameStart <= 15 && text[nameEnd] != '"' && text[nameEnd] != '[')
            ++nameEnd;
        if (nameEnd >= text.size() || text[nameEnd] != '"' ||
            !isMayaFileAttribute(text.substr(nameStart, nameEnd - nameStart)))
            return;
        // The pattern ends with the opening quote of the value, so the position found plus its
        // length is the first character of the path.
        constexpr std::string_view typed = " -type \"string\" \"";
        const std::size_t typedAt = text.find(typed, nameEnd);
        if (typedAt == std::string_view::npos) return;
        std::size_t end = 0;
        std::string value = mayaString(text, typedAt + typed.size(), end);
        // A value whose closing quote is not on this line is dropped rather than added as half a
        // path.
        if (end != std::string_view::npos) add(std::move(value));
    } else if (first == 'f') {
        // file -rdi 1 -ns "x" -rfn "xRN" -typ "mayaAscii" "path"; (may run over several lines)
        const std::string_view rest = text.substr(i);
        if (!startsWith(rest, "file ")) return;
        if (!commandComplete(rest)) {
            pendingCommand_.assign(rest);
            return;
        }
        mayaFileCommand(rest);
    }
}

// Keeps the latest quoted string and accepts it only if nothing but blanks follows it before the
// semicolon. In file -rdi 1 -ns "x" -typ "mayaAscii" "a.ma"; the strings "x" and "mayaAscii" are
// replaced in turn, and "a.ma" is what remains. Without one of the reference flags nothing is
// added.
void SceneReferenceCollector::mayaFileCommand(std::string_view command) {
    bool reference = false;
    std::string last;
    bool haveLast = false;
    for (std::size_t i = 0; i < command.size(); ++i) {
        const char c = command[i];
        if (c == ';') break;
        if (c == '"') {
            std::size_t end = 0;
            last = mayaString(command, i + 1, end);
            haveLast = end != std::string_view::npos;
            if (!haveLast) break;
            // Continues after the closing quote, so dashes and semicolons inside the string are
            // not read as flags or as the end.
            i = end;
        } else if (c == '-' && (i == 0 || command[i - 1] == ' ' || command[i - 1] == '\t')) {
            std::size_t at = i + 1;
            const std::string_view flag = tokenAt(command, at);
            if (flag == "r" || flag == "rdi" || flag == "reference" || flag == "referenceDepthInfo") reference = true;
            haveLast = false;  // the path is the last argument, after every flag
            // tokenAt leaves `at` just behind the flag; one is taken off because the loop adds it
            // again.
            i = at - 1;
        } else if (c != ' ' && c != '\t') {
            // An unquoted argument, such as the 1 after -rdi, shows that the string before it was
            // not the last argument.
            haveLast = false;
        }
    }
    if (reference && haveLast) add(std::move(last));
}

void SceneReferenceCollector::lightwaveLine(std::string_view text) {
    text = trimmed(text);
    if (text.empty() || text.front() != 'L' || !startsWith(text, "Load")) return;
    std::size_t at = 0;
    const std::string_view keyword = tokenAt(text, at);
    int numbers = 0;
    if (keyword == "LoadObjectLayer") numbers = 2;  // layer number, then an optional item id
    else if (keyword != "LoadObject" && keyword != "LoadImage")
        return;
    // For LoadObjectLayer 1 10000000 Objects/my car.lwo both numbers are skipped and the path
    // starts at "Objects". The position moves on only after a token of digits, so without an item
    // id the first word of the path is not lost.
    for (int n = 0; n < numbers; ++n) {
        std::size_t next = at;
        if (!isDigits(tokenAt(text, next))) break;
        at = next;
    }
    // The path is the whole rest of the line and not one token, because it may contain blanks.
    std::string_view path = trimmed(text.substr(at));
    // Needs two characters at least, so that a lone quote is not taken for both the opening and
    // the closing one.
    if (path.size() >= 2 && path.front() == '"' && path.back() == '"') path = path.substr(1, path.size() - 2);
    add(std::string(path));
}

void SceneReferenceCollector::terragenLine(std::string_view text) {
    if (text.find("filename") == std::string_view::npos) return;
    // name = "value" pairs, one or several on a line.
    for (std::size_t eq = text.find('='); eq != std::string_view::npos; eq = text.find('=', eq + 1)) {
        // The name is read backwards from the equals sign: first over blanks, then over letters,
        // digits and underscores. In gamma = "2" image_filename = "a.tif" the second round yields
        // image_filename.
        std::size_t nameEnd = eq;
        while (nameEnd > 0 && (text[nameEnd - 1] == ' ' || text[nameEnd - 1] == '\t')) --nameEnd;
        std::size_t nameStart = nameEnd;
        while (nameStart > 0 && (std::isalnum(static_cast<unsigned char>(text[nameStart - 1])) ||
                                 text[nameStart - 1] == '_'))
            --nameStart;
        const std::string_view name = text.substr(nameStart, nameEnd - nameStart);
        std::size_t open = eq + 1;
        while (open < text.size() && (text[open] == ' ' || text[open] == '\t')) ++open;
        // An unquoted value is not a path; the search goes on from the next equals sign.
        if (open >= text.size() || text[open] != '"') continue;
        const std::size_t close = text.find('"', open + 1);
        if (close == std::string_view::npos) return;
        // What the render writes is not something it needs.
        if (iendsWith(name, "filename") && !icontains(name, "output"))
            add(std::string(text.substr(open + 1, close - open - 1)));
        // Jumps to the closing quote, so an equals sign inside a value, as in "a=b.tif", does not
        // start a new pair.
        eq = close;
    }
}

std::vector<std::string> scene_references(SceneReferenceKind kind, std::string_view text) {
    SceneReferenceCollector collector(kind);
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        // For a last line without a line break `end` is npos, and substr then takes all that is
        // left.
        collector.line(text.substr(0, end));
        if (end == std::string_view::npos) break;
        text.remove_prefix(end + 1);
    }
    return collector.references();
}

namespace {

// The reference's file name with frame and tile tokens made wildcards; empty
// when it has none.
QString tokenPattern(const QString &name) {
    // Examples: sky.####.exr becomes sky.*.exr, wall_<UDIM>.tif becomes wall_*.tif, and both
    // a.%04d.png and a.$F4.png become a.*.png.
    QString out;
    bool token = false;
    for (int i = 0; i < name.size();) {
        const QChar c = name[i];
        if (c == '#') {
            while (i < name.size() && name[i] == '#') ++i;
            out += '*';
            token = true;
        } else if (c == '<') {
            const int close = name.indexOf('>', i);
            // A "<" that is never closed is an ordinary character of the name.
            if (close < 0) {
                out += c;
                ++i;
                continue;
            }
            out += '*';
            token = true;
            i = close + 1;
        } else if (c == '%' && i + 1 < name.size()) {
            int k = i + 1;
            while (k < name.size() && name[k].isDigit()) ++k;
            if (k < name.size() && name[k] == 'd') {
                out += '*';
                token = true;
                i = k + 1;
            } else {
                // A percent sign without digits and a "d" after it is kept as written, and the
                // scan resumes right behind it.
                out += c;
                ++i;
            }
        } else if (c == '$' && i + 1 < name.size() && name[i + 1] == 'F') {
            int k = i + 2;
            while (k < name.size() && name[k].isDigit()) ++k;
            out += '*';
            token = true;
            i = k;
        } else {
            out += c;
            ++i;
        }
    }
    return token ? out : QString();
}

bool fileExists(const QString &path) {
    const QFileInfo info(path);
    // The literal name is tried first, so a file really called a#.png is found without a folder
    // listing. A folder of that name does not count as a file.
    if (info.exists()) return !info.isDir();
    const QString pattern = tokenPattern(info.fileName());
    if (pattern.isEmpty()) return false;
    // Only the file name becomes a pattern; a token in a folder name is taken literally.
    const QDir folder(info.path());
    return !folder.entryList({pattern}, QDir::Files | QDir::Hidden).isEmpty();
}

bool namesVariable(const std::string &reference) {
    if (!reference.empty() && reference.front() == '$') return true;
    if (reference.find("${") != std::string::npos) return true;
    // %TEX%/a.png names a variable, a.%04d.png does not: it has one percent sign, followed by a
    // digit. The character after the first sign exists whenever a second sign was found.
    const std::size_t percent = reference.find('%');
    return percent != std::string::npos && reference.find('%', percent + 1) != std::string::npos &&
           std::isalpha(static_cast<unsigned char>(reference[percent + 1]));
}

}  // namespace

bool reference_resolves(const std::string &reference, const std::string &job_root, const std::string &scene_folder) {
    if (reference.empty() || namesVariable(reference) || reference.find("://") != std::string::npos) return true;
    QString path = QString::fromStdString(reference);
    // Scenes made on Windows write backslashes; this machine may not read them.
    if (QDir::separator() != '\\') path.replace('\\', '/');
    if (QDir::isAbsolutePath(path)) return fileExists(path);
    // The job root is tried before the scene's folder. An empty base is skipped because QDir would
    // take it for the current directory of the process.
    for (const std::string &base : {job_root, scene_folder})
        if (!base.empty() && fileExists(QDir(QString::fromStdString(base)).filePath(path))) return true;
    return false;
}

std::vector<std::string> unresolved_references(const std::vector<std::string> &references,
                                               const std::string &job_root, const std::string &scene_path,
                                               const std::set<std::string> *known_files) {
    const std::string sceneFolder = QFileInfo(QString::fromStdString(scene_path)).path().toStdString();
    std::vector<std::string> missing;
    for (const std::string &reference : references) {
        // Compares the reference exactly as the scene writes it; a different spelling of a known
        // file merely costs a lookup on the disk.
        if (known_files && known_files->count(reference)) continue;
        if (!reference_resolves(reference, job_root, sceneFolder)) missing.push_back(reference);
    }
    std::sort(missing.begin(), missing.end());
    return missing;
}

}  // namespace vantorell

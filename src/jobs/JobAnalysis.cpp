#include "jobs/JobAnalysis.h"
#include "common/Text.h"

#include "common/Error.h"
#include "common/Vantorell.h"
#include "core/Folders.h"
#include "core/platform/Platform.h"

#include <QFile>
#include <QString>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <optional>

#ifndef _WIN32
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#else
#include <chrono>
#include <filesystem>
#endif

namespace vantorell {

namespace {

class JobAnalysisError : public VantorellError {
public:
    using VantorellError::VantorellError;
    const char *typeName() const override { return "JobAnalysisError"; }
};

// ------------------------------------------------------------------ names

using CharTable = std::array<bool, 256>;

// The characters the farm cannot take in a path: single bytes in a table,
// characters of several UTF-8 bytes as whole sequences (UTF-8 never finds a
// character inside another one).
struct InvalidCharacters {
    CharTable bytes{};
    std::vector<std::string> sequences;

    explicit InvalidCharacters(const std::string &chars) {
        for (std::size_t i = 0; i < chars.size();) {
            const auto c = static_cast<unsigned char>(chars[i]);
            std::size_t len = c < 0x80 ? 1 : c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
            len = std::min(len, chars.size() - i);
            if (len == 1)
                bytes[c] = true;
            else
                sequences.push_back(chars.substr(i, len));
            i += len;
        }
    }

    bool foundIn(const std::string &text) const {
        for (unsigned char c : text)
            if (bytes[c]) return true;
        for (const std::string &seq : sequences)
            if (text.find(seq) != std::string::npos) return true;
        return false;
    }
};

// Lower case for comparing names: ASCII fast, anything else as Unicode.
std::string foldedLower(const std::string &text) {
    bool ascii = true;
    std::string out = text;
    for (char &c : out) {
        if (static_cast<unsigned char>(c) >= 0x80)
            ascii = false;
        else if (c >= 'A' && c <= 'Z')
            c = char(c - 'A' + 'a');
    }
    if (ascii) return out;
    return QString::fromStdString(text).toLower().toStdString();
}

bool isSep(char c, bool windows) { return c == '/' || (windows && c == '\\'); }

// Windows: "C:", "\\server\share" or "" (ntpath's drive split, after '/' became '\').
std::size_t windowsDriveLength(const std::string &p) {
    if (p.size() >= 2 && p[0] == '\\' && p[1] == '\\' && (p.size() < 3 || p[2] != '\\')) {
        std::size_t server = p.find('\\', 2);
        if (server == std::string::npos || server == 2) return 0;
        std::size_t share = p.find('\\', server + 1);
        if (share == server + 1) return 0;
        return share == std::string::npos ? p.size() : share;
    }
    if (p.size() >= 2 && p[1] == ':') return 2;
    return 0;
}

bool isAbsolutePath(const std::string &path, bool windows) {
    if (!windows) return !path.empty() && path[0] == '/';
    std::string p = path;
    std::replace(p.begin(), p.end(), '/', '\\');
    std::size_t drive = windowsDriveLength(p);
    return drive < p.size() && p[drive] == '\\';
}

// ntpath.normpath: one separator, no "." parts, ".." folded where it can be.
std::string windowsNormPath(std::string p) {
    std::replace(p.begin(), p.end(), '/', '\\');
    const std::size_t driveLen = windowsDriveLength(p);
    std::string drive = p.substr(0, driveLen), rest = p.substr(driveLen);
    std::string root;
    if (!rest.empty() && rest[0] == '\\') {
        root = "\\";
        rest.erase(0, rest.find_first_not_of('\\'));
        if (rest.find_first_not_of('\\') == std::string::npos) rest.clear();
    }
    std::vector<std::string> parts;
    std::size_t i = 0;
    while (i <= rest.size()) {
        std::size_t j = rest.find('\\', i);
        if (j == std::string::npos) j = rest.size();
        std::string part = rest.substr(i, j - i);
        if (part.empty() || part == ".") {
        } else if (part == "..") {
            if (!parts.empty() && parts.back() != "..")
                parts.pop_back();
            else if (root.empty())
                parts.push_back(part);
        } else {
            parts.push_back(part);
        }
        i = j + 1;
    }
    std::string out = drive + root;
    for (std::size_t k = 0; k < parts.size(); ++k) {
        if (k) out += '\\';
        out += parts[k];
    }
    return out.empty() ? "." : out;
}

std::string longPathForm(const std::string &path, bool windows) {
    if (!windows) return path;
    if (path.rfind("\\\\?\\", 0) == 0 || !isAbsolutePath(path, true)) return path;
    const std::string normal = windowsNormPath(path);
    // Either separator may spell a network path.
    if (isSep(path[0], true) && path.size() > 1 && isSep(path[1], true)) return "\\\\?\\UNC\\" + normal.substr(2);
    return "\\\\?\\" + normal;
}

// Path parts for comparing folders: separators unified, empty and "." parts
// dropped; Windows compares without regard to letter case.
std::vector<std::string> pathParts(const std::string &path, bool windows) {
    std::string p = windows ? QString::fromStdString(path).toLower().toStdString() : path;
    if (windows) std::replace(p.begin(), p.end(), '/', '\\');
    const char sep = windows ? '\\' : '/';
    std::vector<std::string> parts;
    if (!p.empty() && p[0] == sep) parts.emplace_back(1, sep);
    std::size_t i = 0;
    while (i <= p.size()) {
        std::size_t j = p.find(sep, i);
        if (j == std::string::npos) j = p.size();
        if (j > i && p.compare(i, j - i, ".") != 0) parts.push_back(p.substr(i, j - i));
        i = j + 1;
    }
    return parts;
}

bool isStrictAncestor(const std::string &folder, const std::string &path, bool windows) {
    const auto f = pathParts(folder, windows), p = pathParts(path, windows);
    return !f.empty() && f.size() < p.size() && std::equal(f.begin(), f.end(), p.begin());
}

// ------------------------------------------------------------ path search

enum class Found { None, Match, Incomplete };

struct PathRules {
    CharTable segment{};  // characters of a path segment (separators not included)
    bool windows = false;
};

PathRules makeRules(bool windows, bool text) {
    PathRules r;
    r.windows = windows;
    for (int c = 0x20; c < 0x100; ++c) r.segment[c] = true;
    for (unsigned char c : std::string("<>:\"/\\|?*")) r.segment[c] = false;
    if (!windows) {
        // The byte form stops at every byte above 0x7F. The text form stops
        // at the characters U+0080..U+00FF, whose UTF-8 lead bytes are C2
        // and C3; later characters and continuation bytes go on.
        for (int c = 0x80; c < 0x100; ++c) r.segment[c] = text && (c <= 0xBF || c >= 0xC4);
    }
    return r;
}

const PathRules &rules(bool windows, bool text) {
    static const PathRules table[4] = {makeRules(false, false), makeRules(false, true), makeRules(true, false),
                                       makeRules(true, true)};
    return table[(windows ? 2 : 0) + (text ? 1 : 0)];
}

// Tries the pattern at the double quote `q`. On a match the path is
// [begin, end) and the search goes on at `next`. Incomplete: the bytes ran
// out before the pattern could decide (no later double quote exists then).
Found matchAt(const unsigned char *d, std::size_t n, std::size_t q, const PathRules &r, std::size_t &begin,
              std::size_t &end, std::size_t &next) {
    std::size_t i = q + 1;
    if (i >= n) return Found::Incomplete;
    const bool win = r.windows;
    std::size_t p;  // where the segments start
    if (win) {
        const unsigned char c = d[i];
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z')) {
            if (i + 1 >= n) return Found::Incomplete;
            if (d[i + 1] != ':') return Found::None;
            p = i + 2;
        } else if (c == '/') {
            p = i + 1;
        } else {
            return Found::None;
        }
    } else {
        if (d[i] != '/') return Found::None;
        p = i;
    }
    std::size_t j = p;
    while (j < n && (r.segment[d[j]] || isSep(char(d[j]), win))) ++j;
    if (j >= n) return Found::Incomplete;
    if (j == p || !isSep(char(d[p]), win)) return Found::None;
    const unsigned char last = d[j - 1];
    if (d[j] == '"') {
        if (r.segment[last]) {
            begin = i, end = j, next = j + 1;
            return Found::Match;
        }
        // One trailing backslash may stand between the path and the quote.
        if (win && last == '\\' && j - 1 > p && r.segment[d[j - 2]]) {
            begin = i, end = j - 1, next = j + 1;
            return Found::Match;
        }
        return Found::None;
    }
    if (!win && d[j] == '\\' && r.segment[last]) {
        if (j + 1 >= n) return Found::Incomplete;
        if (d[j + 1] == '"') {
            begin = i, end = j, next = j + 2;
            return Found::Match;
        }
    }
    return Found::None;
}

bool isLetter(unsigned char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// Where the next match could begin: a double quote followed by a slash, or
// on Windows by a drive letter and colon. Scenes are full of quotes but the
// second byte is rare, so that is what memchr looks for.
class Candidates {
public:
    Candidates(const unsigned char *d, std::size_t n, bool windows) : d_(d), n_(n), windows_(windows) {}

    // The first candidate quote at or after `pos`; n when there is none.
    std::size_t next(std::size_t pos) {
        if (slash_ == Unknown || slash_ < pos) slash_ = find('/', pos, 1, [](const unsigned char *) { return true; });
        if (!windows_) return slash_;
        if (colon_ == Unknown || colon_ < pos)
            colon_ = find(':', pos, 2, [](const unsigned char *at) { return isLetter(at[-1]); });
        return std::min(slash_, colon_);
    }

    // A candidate cut off by the end: its quote, or n.
    std::size_t cutOff(std::size_t pos) const {
        if (windows_ && n_ >= 2 && n_ - 2 >= pos && d_[n_ - 2] == '"' && isLetter(d_[n_ - 1])) return n_ - 2;
        if (n_ >= 1 && n_ - 1 >= pos && d_[n_ - 1] == '"') return n_ - 1;
        return n_;
    }

private:
    static constexpr std::size_t Unknown = std::size_t(-1);

    // The quote `back` bytes before the next `byte` at or after pos + back
    // that has a quote there and passes `check`.
    template <typename Check>
    std::size_t find(unsigned char byte, std::size_t pos, std::size_t back, Check check) const {
        std::size_t from = pos + back;
        while (from < n_) {
            const void *hit = std::memchr(d_ + from, byte, n_ - from);
            if (!hit) break;
            const auto *at = static_cast<const unsigned char *>(hit);
            if (at[-std::ptrdiff_t(back)] == '"' && check(at)) return std::size_t(at - d_) - back;
            from = std::size_t(at - d_) + 1;
        }
        return n_;
    }

    const unsigned char *d_;
    std::size_t n_;
    bool windows_;
    std::size_t slash_ = Unknown, colon_ = Unknown;
};

// Scans [0, n) for quoted paths, leftmost first as a regular expression
// search would; returns where an undecided match starts (n when none is
// left pending), so a chunked reader can carry it into the next chunk.
template <typename OnMatch>
std::size_t scan(const unsigned char *d, std::size_t n, const PathRules &r, OnMatch &&onMatch) {
    Candidates candidates(d, n, r.windows);
    std::size_t pos = 0;
    while (pos < n) {
        const std::size_t q = candidates.next(pos);
        if (q >= n) return candidates.cutOff(pos);
        std::size_t begin, end, next;
        switch (matchAt(d, n, q, r, begin, end, next)) {
        case Found::Match:
            onMatch(reinterpret_cast<const char *>(d) + begin, end - begin);
            pos = next;
            break;
        case Found::None: pos = q + 1; break;
        case Found::Incomplete: return q;
        }
    }
    return n;
}

bool isAscii(const char *p, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i)
        if (static_cast<unsigned char>(p[i]) >= 0x80) return false;
    return true;
}

// ------------------------------------------------------------------ walk

struct Entry {
    std::string name;
    bool isDir = false;
    bool special = false;  // a pipe, socket or device, links followed
    bool statOk = false;
    long long size = 0;
    double mtime = 0.0;
};

// Lists a folder with the status of its files in one pass, in the order the
// file system gives. Links to folders are reported as neither (never walked);
// links to files carry their target's status. False when it cannot be listed.
#ifndef _WIN32
template <typename OnEntry>
bool listFolder(const std::string &path, OnEntry &&onEntry) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return false;
    DIR *dir = ::fdopendir(fd);
    if (!dir) {
        ::close(fd);
        return false;
    }
    Entry e;
    while (const dirent *d = ::readdir(dir)) {
        const char *name = d->d_name;
        if (name[0] == '.' && (name[1] == 0 || (name[1] == '.' && name[2] == 0))) continue;
        e.name.assign(name);
        e.isDir = false;
        e.special = false;
        e.statOk = false;
        e.size = 0;
        e.mtime = 0.0;
        unsigned char type = d->d_type;
        if (type == DT_UNKNOWN) {
            struct stat ls;
            if (::fstatat(fd, name, &ls, AT_SYMLINK_NOFOLLOW) == 0)
                type = S_ISDIR(ls.st_mode) ? DT_DIR : S_ISLNK(ls.st_mode) ? DT_LNK : DT_REG;
        }
        if (type == DT_DIR) {
            e.isDir = true;
        } else {
            // Names starting with "." are never used: spare them the status.
            if (name[0] != '.') {
                struct stat st;
                if (::fstatat(fd, name, &st, 0) == 0) {
                    if (S_ISDIR(st.st_mode)) continue;  // a link to a folder
                    // Reading a named pipe waits for a writer forever and a
                    // device may never end: only regular files travel.
                    e.special = !S_ISREG(st.st_mode);
                    e.statOk = true;
                    e.size = static_cast<long long>(st.st_size);
                    e.mtime = double(st.st_mtim.tv_sec) + double(st.st_mtim.tv_nsec) / 1e9;
                }
            }
        }
        onEntry(e);
    }
    ::closedir(dir);
    return true;
}
#else
template <typename OnEntry>
bool listFolder(const std::string &path, OnEntry &&onEntry) {
    namespace fs = std::filesystem;
    std::error_code ec;
    fs::directory_iterator it(fs::u8path(path), ec), end;
    if (ec) return false;
    Entry e;
    for (; it != end; it.increment(ec)) {
        if (ec) break;
        e = Entry{};
        e.name = it->path().filename().u8string();
        std::error_code ec2;
        if (it->is_symlink(ec2) && it->is_directory(ec2)) continue;
        if (it->is_directory(ec2)) {
            e.isDir = true;
        } else if (e.name[0] != '.' && it->exists(ec2) && !it->is_regular_file(ec2)) {
            e.special = true;
        } else if (e.name[0] != '.') {
            std::error_code ec3, ec4;
            const auto size = it->file_size(ec3);
            const auto time = it->last_write_time(ec4);
            if (!ec3 && !ec4) {
                e.statOk = true;
                e.size = static_cast<long long>(size);
                // C++17 has no clock conversion: go through both clocks' now.
                const auto sys =
                    std::chrono::system_clock::now() + std::chrono::duration_cast<std::chrono::system_clock::duration>(
                                                           time - fs::file_time_type::clock::now());
                e.mtime = std::chrono::duration<double>(sys.time_since_epoch()).count();
            }
        }
        onEntry(e);
    }
    return true;
}
#endif

std::string quotedList(const std::vector<std::string> &items) {
    std::string out;
    for (const std::string &i : items) out += (out.empty() ? "\"" : ", \"") + i + "\"";
    return out;
}

std::string normalFolder(const std::string &path, bool windows) {
    std::string p = windows ? QString::fromStdString(path).toLower().toStdString() : path;
    if (windows) std::replace(p.begin(), p.end(), '/', '\\');
    const char sep = windows ? '\\' : '/';
    while (p.size() > 1 && p.back() == sep) p.pop_back();
    return p;
}

// The leading part of a relative path up to its last " /" (folder names
// ending in a blank); "" when there is none. A line feed ends the search.
std::string badFolderPart(const std::string &rel) {
    const std::size_t limit = std::min(rel.find('\n'), rel.size());
    if (limit < 3) return {};
    const std::size_t k = rel.rfind(" /", limit - 2);
    if (k == std::string::npos || k == 0) return {};
    return rel.substr(0, k + 2);
}

}  // namespace

// ------------------------------------------------------------- public helpers

bool valid_filename(const std::string &text, const std::string &invalidCharacters) {
    return !InvalidCharacters(invalidCharacters).foundIn(text);
}

std::string correct_too_long_file_path(const std::string &path) {
    return longPathForm(path, platform::current().isPc());
}

ByteLines::ByteLines(Reader read) : read_(std::move(read)), buffer_(InitialBuffer) {}

bool ByteLines::next(std::string_view &line, long long *consumed) {
    for (;;) {
        if (const void *nl = std::memchr(buffer_.data() + scanned_, '\n', held_ - scanned_)) {
            const std::size_t at = static_cast<const char *>(nl) - buffer_.data();
            line = std::string_view(buffer_.data() + start_, at - start_);
            consumed_ += static_cast<long long>(at + 1 - start_);
            start_ = scanned_ = at + 1;
            if (consumed) *consumed = consumed_;
            return true;
        }
        scanned_ = held_;
        if (ended_) {
            if (held_ == start_) return false;
            line = std::string_view(buffer_.data() + start_, held_ - start_);
            consumed_ += static_cast<long long>(held_ - start_);
            start_ = scanned_ = held_;
            if (consumed) *consumed = consumed_;
            return true;
        }
        // Keep the unfinished rest at the front, then make room behind it.
        if (start_ > 0) {
            std::memmove(buffer_.data(), buffer_.data() + start_, held_ - start_);
            held_ -= start_;
            scanned_ = held_;
            start_ = 0;
        }
        if (held_ == buffer_.size()) buffer_.resize(buffer_.size() + std::max(GrowthStep, buffer_.size()));
        const std::size_t got = read_(buffer_.data() + held_, buffer_.size() - held_);
        if (got == 0) ended_ = true;
        held_ += got;
    }
}

std::vector<std::string> generate_byte_lines(const ByteLines::Reader &read) {
    ByteLines lines(read);
    std::vector<std::string> out;
    std::string_view line;
    while (lines.next(line)) out.emplace_back(line);
    return out;
}

std::vector<std::string> find_quoted_abs_paths(std::string_view bytes, bool windows, bool text) {
    std::vector<std::string> out;
    scan(reinterpret_cast<const unsigned char *>(bytes.data()), bytes.size(), rules(windows, text),
         [&](const char *p, std::size_t n) { out.emplace_back(p, n); });
    return out;
}

// ---------------------------------------------------------------- analysis

namespace {
// The scene file for ByteLines; a read error is the analysis's own.
ByteLines::Reader sceneReader(QFile &file) {
    return [&file](char *buffer, std::size_t capacity) -> std::size_t {
        const qint64 got = file.read(buffer, qint64(capacity));
        if (got < 0) throw JobAnalysisError("The scene file cannot be read: " + file.errorString().toStdString());
        return std::size_t(got);
    };
}
}  // namespace

JobAnalysis::JobAnalysis(std::string job_root, std::string scene_path, std::string invalid_characters,
                         bool process_scene_by_lines, const DeliveredOutput *tracker, SceneReferenceKind references)
    : job_root_(std::move(job_root)),
      scene_path_(std::move(scene_path)),
      invalid_characters_(std::move(invalid_characters)),
      by_lines_(process_scene_by_lines),
      references_(references),
      tracker_(tracker) {
    excluded_.push_back(folders().ini);
    if (!folders().program.empty()) excluded_.push_back(folders().program);
    walker_ = std::thread([this] { findFiles(); });
    searcher_ = std::thread([this] { findAbsPaths(); });
}

JobAnalysis::~JobAnalysis() {
    skip_.store(true);
    stop_walk_.store(true);
    join();
}

void JobAnalysis::join() {
    if (walker_.joinable()) walker_.join();
    if (searcher_.joinable()) searcher_.join();
}

void JobAnalysis::findFiles() {
    std::vector<FileInfo> files, skipped;
    std::vector<std::string> badRel, badNames, leftOut;
    std::set<std::string> badFolders;
    try {
        const platform::Platform &plat = platform::current();
        const bool windows = plat.isPc();
        const char sep = plat.pathSeparator();
        const InvalidCharacters invalid(invalid_characters_);
        std::vector<std::string> excluded;
        for (const std::string &f : excluded_)
            if (!f.empty()) excluded.push_back(normalFolder(f, windows));

        struct Pending {
            std::string full, rel;
        };
        std::vector<Pending> stack{{job_root_, ""}};
        std::vector<std::string> subfolders;
        long long jobSize = 0, skippedSize = 0;
        while (!stack.empty() && !stop_walk_.load(std::memory_order_relaxed)) {
            Pending folder = std::move(stack.back());
            stack.pop_back();
            subfolders.clear();
            const std::string prefix =
                folder.full.empty() || isSep(folder.full.back(), windows) ? folder.full : folder.full + sep;
            listFolder(folder.full, [&](const Entry &e) {
                if (e.isDir) {
                    if (e.name[0] == '.') return;
                    const std::string full = prefix + e.name;
                    const std::string normal = normalFolder(full, windows);
                    if (std::find(excluded.begin(), excluded.end(), normal) != excluded.end()) return;
                    subfolders.push_back(e.name);
                    return;
                }
                // Dots at the start never begin an extension, so every name
                // starting with "." (.DS_Store, ._render.png) is left out.
                if (e.name[0] == '.') return;
                FileInfo info;
                const std::size_t dot = e.name.rfind('.');
                info.full_name = e.name;
                info.name = dot == std::string::npos ? e.name : e.name.substr(0, dot);
                info.lower_ext = dot == std::string::npos ? std::string() : foldedLower(e.name.substr(dot));
                if (info.lower_ext == ".flm") return;
                const std::string full = prefix + e.name;
                info.rel_pathname = folder.rel.empty() ? e.name : folder.rel + sep + e.name;
                info.full_pathname = longPathForm(full, windows);
                info.size = e.statOk ? e.size : 0;
                info.last_modified_time = e.statOk ? e.mtime : 0.0;

                if (e.special) {
                    leftOut.push_back(info.rel_pathname);
                    return;
                }
                if (isAbsolutePath(info.rel_pathname, windows)) {
                    badRel.push_back(info.rel_pathname);
                    return;
                }
                if (invalid.foundIn(info.rel_pathname)) badNames.push_back(info.full_name);
                std::string badFolder = badFolderPart(info.rel_pathname);
                if (!badFolder.empty()) badFolders.insert(std::move(badFolder));
                if (tracker_ && tracker_->in(full)) {
                    skippedSize += info.size;
                    skipped_job_size_.store(skippedSize, std::memory_order_relaxed);
                    skipped.push_back(std::move(info));
                    skipped_file_count_.store(skipped.size(), std::memory_order_relaxed);
                } else {
                    jobSize += info.size;
                    job_size_.store(jobSize, std::memory_order_relaxed);
                    files.push_back(std::move(info));
                    file_count_.store(files.size(), std::memory_order_relaxed);
                }
            });
            // Top-down: this folder's subfolders next, in listing order.
            for (auto it = subfolders.rbegin(); it != subfolders.rend(); ++it)
                stack.push_back({prefix + *it, folder.rel.empty() ? *it : folder.rel + sep + *it});
        }
    } catch (...) {
        log("Error while finding the files of job folder \"" + job_root_ + "\"");
        logException(std::current_exception());
    }
    file_info_list_ = std::move(files);
    skipped_file_info_list_ = std::move(skipped);
    bad_rel_path_list_ = std::move(badRel);
    bad_file_name_list_ = std::move(badNames);
    bad_folder_name_set_ = std::move(badFolders);
    if (!leftOut.empty()) logf("Left out of job folder \"{}\", not regular files: {}", job_root_, quotedList(leftOut));
    not_regular_list_ = std::move(leftOut);
    find_files_done_.store(true, std::memory_order_release);
}

void JobAnalysis::consider(const std::string &path, std::vector<std::string> &found, std::set<std::string> &seen) {
    try {
        const platform::Platform &plat = platform::current();
        if (!plat.exists(path) || plat.isDir(path)) return;
        if (!seen.insert(path).second) return;
        // Line mode lets paths inside the job folder pass: they travel with the job.
        if (by_lines_ && isStrictAncestor(job_root_, path, plat.isPc())) return;
        found.push_back(path);
        abs_path_count_.store(found.size(), std::memory_order_relaxed);
    } catch (...) {
        // One odd match is passed over.
    }
}

void JobAnalysis::findAbsPaths() {
    std::vector<std::string> found;
    std::set<std::string> seen;
    // The line search hands its lines to the reference collector as it goes,
    // so the scene is read and split once. A chunk search has no lines: the
    // references are then read on a thread of their own, joined on every way
    // out, as the results are published with the done flag.
    std::optional<SceneReferenceCollector> inLine;
    if (references_ != SceneReferenceKind::none && by_lines_) inLine.emplace(references_);
    struct Referencer {
        std::thread thread;
        ~Referencer() {
            if (thread.joinable()) thread.join();
        }
    } referencer;
    if (references_ != SceneReferenceKind::none && !by_lines_)
        referencer.thread = std::thread([this] { findReferences(); });
    bool searched = false;
    try {
        QFile probe(QString::fromStdString(scene_path_));
        if (!probe.exists()) throw JobAnalysisError("The scene file does not exist");
        const long long total = probe.size();
        if (total > 0) {
            if (by_lines_)
                searchLines(found, seen, total, inLine ? &*inLine : nullptr);
            else
                searchChunks(found, seen, total);
        }
        searched = true;
    } catch (...) {
        logf("Error while parsing scene file \"{}\" for absolute paths", scene_path_);
        logException(std::current_exception());
    }
    // A scene that could not be read whole has no reliable list of references.
    if (inLine && searched && !skip_.load(std::memory_order_relaxed)) checkReferences(*inLine, seen);
    if (referencer.thread.joinable()) referencer.thread.join();
    abs_path_list_ = std::move(found);
    abs_path_progress_.store(1.0, std::memory_order_relaxed);
    abs_path_done_.store(true, std::memory_order_release);
}

void JobAnalysis::searchChunks(std::vector<std::string> &found, std::set<std::string> &seen, long long total) {
    // A match cut by a chunk's end is carried into the next chunk; no real
    // path is longer than Windows' 32,767 characters.
    constexpr std::size_t Chunk = 65536, MaxCarry = 32768;
    QFile file(QString::fromStdString(scene_path_));
    if (!file.open(QIODevice::ReadOnly | QIODevice::Unbuffered))
        throw JobAnalysisError("The scene file cannot be opened: " + file.errorString().toStdString());
    const PathRules &r = rules(platform::current().isPc(), false);
    std::vector<unsigned char> buffer(MaxCarry + Chunk);
    std::size_t carry = 0;
    long long position = 0;
    std::vector<std::string> paths;
    for (;;) {
        if (skip_.load(std::memory_order_relaxed)) break;
        const qint64 got = file.read(reinterpret_cast<char *>(buffer.data() + carry), Chunk);
        if (got < 0) throw JobAnalysisError("The scene file cannot be read: " + file.errorString().toStdString());
        position += got;
        abs_path_progress_.store(std::min(1.0, double(position) / double(total)), std::memory_order_relaxed);
        if (got == 0) break;
        const std::size_t n = carry + std::size_t(got);
        paths.clear();
        const std::size_t pending = scan(buffer.data(), n, r, [&](const char *p, std::size_t len) {
            if (isAscii(p, len)) paths.emplace_back(p, len);
        });
        for (const std::string &p : paths) consider(p, found, seen);
        carry = n - pending;
        if (carry > MaxCarry)
            carry = 0;
        else if (carry > 0)
            std::memmove(buffer.data(), buffer.data() + pending, carry);
    }
}

void JobAnalysis::searchLines(std::vector<std::string> &found, std::set<std::string> &seen, long long total,
                              SceneReferenceCollector *collector) {
    QFile file(QString::fromStdString(scene_path_));
    if (!file.open(QIODevice::ReadOnly | QIODevice::Unbuffered))
        throw JobAnalysisError("The scene file cannot be opened: " + file.errorString().toStdString());
    ByteLines lines(sceneReader(file));
    const PathRules &r = rules(platform::current().isPc(), true);
    std::string_view line;
    long long consumed = 0;
    long long lineNumber = 0;
    std::vector<std::string> paths;
    std::string decoded;
    bool toldLenient = false;
    while (lines.next(line, &consumed)) {
        ++lineNumber;
        abs_path_progress_.store(std::min(1.0, double(consumed) / double(total)), std::memory_order_relaxed);
        if (skip_.load(std::memory_order_relaxed)) break;
        if (collector) collector->line(line);
        if (!std::memchr(line.data(), '"', line.size())) continue;
        if (!isValidUtf8(line)) {
            // One string in another encoding ("caf\xe9") must not end the search:
            // bytes that do not decode become U+FFFD and the rest is searched.
            if (!toldLenient)
                logf("Line {} of the scene file \"{}\" is not valid UTF-8; reading it leniently",
                     withCommas(lineNumber), scene_path_);
            toldLenient = true;
            const QByteArray utf8 = QString::fromUtf8(line.data(), int(line.size())).toUtf8();
            decoded.assign(utf8.constData(), std::size_t(utf8.size()));
            line = decoded;
        }
        paths.clear();
        scan(reinterpret_cast<const unsigned char *>(line.data()), line.size(), r,
             [&](const char *p, std::size_t len) { paths.emplace_back(p, len); });
        for (const std::string &p : paths) consider(p, found, seen);
    }
}

void JobAnalysis::findReferences() {
    SceneReferenceCollector collector(references_);
    try {
        QFile file(QString::fromStdString(scene_path_));
        // The search says why a scene cannot be read.
        if (!file.open(QIODevice::ReadOnly | QIODevice::Unbuffered)) return;
        ByteLines lines(sceneReader(file));
        std::string_view line;
        while (lines.next(line)) {
            if (skip_.load(std::memory_order_relaxed)) break;
            collector.line(line);
        }
        checkReferences(collector, {});
    } catch (...) {
        logf("Error while looking for the files scene file \"{}\" refers to", scene_path_);
        logException(std::current_exception());
    }
}

// `knownFiles` are files the search already found on the disk.
void JobAnalysis::checkReferences(const SceneReferenceCollector &collector, const std::set<std::string> &knownFiles) {
    try {
        reference_count_ = collector.references().size();
        missing_reference_list_ = unresolved_references(collector.references(), job_root_, scene_path_, &knownFiles);
    } catch (...) {
        logf("Error while looking for the files scene file \"{}\" refers to", scene_path_);
        logException(std::current_exception());
    }
}

}  // namespace vantorell

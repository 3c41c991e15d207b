/*
 * Unpacks, writes and lists ZIP archives through libzip. Unpacking walks the entries by index,
 * reduces each name to a path beneath the target folder and streams the data through one buffer
 * shared by all entries, into a temporary file that is then renamed. Writing only registers the
 * source files at first; their data is read when the archive is closed. Failures reported by
 * libzip or the file system are turned into ZipError.
 */
#include "common/CkZip.h"

#include <fmt/format.h>
#include <zip.h>

#include <QFile>
#include <QString>
#include <QCoreApplication>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <memory>

namespace fs = std::filesystem;

namespace vantorell::ckzip {

namespace {

// Upper limit of the copy buffer, also used when an entry's size is unknown.
constexpr std::size_t CopyBufferSize = 256 * 1024;
constexpr std::size_t MinCopyBufferSize = 4 * 1024;

// A failed zip_open leaves no archive handle to ask, only a code. The text is copied before
// zip_error_fini releases the error object that may own it.
std::string zipErrorText(int code) {
    zip_error_t error;
    zip_error_init_with_code(&error, code);
    std::string text = zip_error_strerror(&error);
    zip_error_fini(&error);
    return text;
}

// zip_discard frees the handle without writing pending changes, so an exception while files are
// being added commits no partial archive.
struct ArchiveCloser {
    void operator()(zip_t *za) const { zip_discard(za); }
};
using ArchivePtr = std::unique_ptr<zip_t, ArchiveCloser>;

ArchivePtr openForReading(const std::string &archive) {
    int code = 0;
    zip_t *za = zip_open(archive.c_str(), ZIP_RDONLY, &code);
    if (!za) throw ZipError(fmt::format("Cannot open archive \"{}\": {}", archive, zipErrorText(code)));
    return ArchivePtr(za);
}

// ZIP marks a folder only by the trailing slash: "logs/" is a folder, "logs" a file, even with no
// data.
bool isFolderEntry(const std::string &name) { return !name.empty() && name.back() == '/'; }

struct EntryStat {
    std::string name;
    std::optional<std::uint64_t> size;
};

// Throws if the entry has no readable name. A missing size is tolerated: extractEntry then skips
// its length check and list reports 0.
EntryStat statEntry(zip_t *za, zip_uint64_t index, const std::string &archive) {
    zip_stat_t st;
    zip_stat_init(&st);
    // Flags 0: names flagged UTF-8 or valid as UTF-8 come as they are, older
    // CP437 names are converted, so every name reaches us as UTF-8.
    if (zip_stat_index(za, index, 0, &st) != 0 || !(st.valid & ZIP_STAT_NAME) || !st.name)
        throw ZipError(fmt::format("Cannot read entry {} of archive \"{}\": {}", index, archive, zip_strerror(za)));
    EntryStat e{st.name, std::nullopt};
    if (st.valid & ZIP_STAT_SIZE) e.size = st.size;
    return e;
}

std::string uniqueSuffix() {
    // The process id separates processes and the atomic counter separates calls and threads within
    // one: process 4321 gets "4321-0", then "4321-1".
    static std::atomic<unsigned long> counter{0};
    return fmt::format("{}-{}", QCoreApplication::applicationPid(), counter.fetch_add(1));
}

// Streams one entry into `target`. The data goes to a hidden file beside the
// target first and is renamed over it at the end: a failed entry never leaves
// a half-written file under its real name, and an existing symbolic link of
// that name is replaced rather than written through.
std::uint64_t extractEntry(zip_t *za, zip_uint64_t index, const EntryStat &entry, const fs::path &target,
                           const std::string &archive, std::vector<char> &buffer) {
    zip_file_t *zf = zip_fopen_index(za, index, 0);
    if (!zf)
        throw ZipError(fmt::format("Cannot read entry \"{}\" of archive \"{}\": {}", entry.name, archive,
                                   zip_strerror(za)));
    // Closes the entry on every way out. It has to happen while the archive is still open, which
    // holds because the caller owns the archive.
    std::unique_ptr<zip_file_t, int (*)(zip_file_t *)> file(zf, zip_fclose);

    // In the target's own folder, so that the rename stays within one file system.
    const fs::path temp = target.parent_path() / (".ckzip-" + uniqueSuffix() + ".part");
    QFile out(QString::fromStdString(temp.string()));
    // NewOnly refuses a name that already exists. The open stands outside the try block, so on
    // failure the cleanup cannot delete a file that this call did not create.
    if (!out.open(QIODevice::WriteOnly | QIODevice::NewOnly | QIODevice::Unbuffered))
        throw ZipError(fmt::format("Cannot write \"{}\": {}", temp.string(), out.errorString().toStdString()));

    // Small entries, the common case in output archives, need no large buffer.
    const std::size_t wanted = std::size_t(std::clamp<std::uint64_t>(entry.size.value_or(CopyBufferSize),
                                                                    MinCopyBufferSize, CopyBufferSize));
    // Grows but never shrinks, as later entries reuse it. Starting empty, a 1000-byte entry makes
    // it 4096 bytes, and a 10 MiB entry or one of unknown size makes it 262144.
    if (buffer.size() < wanted) buffer.resize(wanted);

    std::uint64_t total = 0;
    try {
        for (;;) {
            zip_int64_t n = zip_fread(zf, buffer.data(), buffer.size());
            if (n < 0)
                throw ZipError(fmt::format("Cannot read entry \"{}\" of archive \"{}\": {}", entry.name, archive,
                                           zip_file_strerror(zf)));
            if (n == 0) break;
            if (out.write(buffer.data(), n) != n)
                throw ZipError(fmt::format("Cannot write \"{}\": {}", target.string(), out.errorString().toStdString()));
            total += std::uint64_t(n);
        }
        // Compared before the rename, so an entry of the wrong length is thrown away and any
        // existing target stays as it was.
        if (entry.size && total != *entry.size)
            throw ZipError(fmt::format("Entry \"{}\" of archive \"{}\" holds {} bytes instead of {}", entry.name,
                                       archive, total, *entry.size));
        // Closing reports trouble only through error(), so the check has to follow it and come
        // before the rename.
        out.close();
        if (out.error() != QFileDevice::NoError)
            throw ZipError(fmt::format("Cannot write \"{}\": {}", target.string(), out.errorString().toStdString()));
        std::error_code ec;
        fs::rename(temp, target, ec);
        if (ec)
            throw ZipError(fmt::format("Cannot replace \"{}\": {}", target.string(), ec.message()));
    } catch (...) {
        // Also reached when the rename fails, with the file already closed; a second close does
        // nothing. A failed removal is ignored so that the original exception is the one rethrown.
        out.close();
        std::error_code ignored;
        fs::remove(temp, ignored);
        throw;
    }
    return total;
}

// The four signature bytes are given and the other 18 are zero-filled, which reads as no entries,
// zero sizes and no comment.
void writeEmptyArchive(const std::string &archive) {
    // libzip writes nothing for an archive without entries; a lone end of
    // central directory record is a valid empty archive.
    static const char record[22] = {'P', 'K', 5, 6};
    QFile out(QString::fromStdString(archive));
    if (!out.open(QIODevice::WriteOnly | QIODevice::Truncate) || out.write(record, sizeof record) != sizeof record)
        throw ZipError(fmt::format("Cannot write archive \"{}\": {}", archive, out.errorString().toStdString()));
}

}  // namespace

// For example, "C:\out/../a//b" loses its drive, then splits into "", "out", "..", "a", "" and
// "b", giving "out/a/b". A name such as "../" gives nothing.
std::optional<std::string> safe_entry_name(const std::string &name) {
    std::string_view rest(name);
    if (rest.size() >= 2 && rest[1] == ':' &&
        ((rest[0] >= 'A' && rest[0] <= 'Z') || (rest[0] >= 'a' && rest[0] <= 'z')))
        rest.remove_prefix(2);
    std::string safe;
    while (!rest.empty()) {
        std::size_t end = rest.find_first_of("/\\");
        std::string_view part = rest.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
        // A ".." is dropped, not resolved, so the component before it stays.
        if (part.empty() || part == "." || part == "..") continue;
        if (!safe.empty()) safe += '/';
        safe += part;
    }
    if (safe.empty()) return std::nullopt;
    return safe;
}

std::vector<ZipEntry> unzip(const std::string &archive, const std::string &folder) {
    std::vector<ZipEntry> written;
    unzip(archive, folder, written);
    return written;
}

void unzip(const std::string &archive, const std::string &folder, std::vector<ZipEntry> &written) {
    ArchivePtr za = openForReading(archive);
    const fs::path root(folder);
    std::error_code ec;
    fs::create_directories(root, ec);
    // Checked apart from ec, which may be clear although the path is not a folder; the message
    // then needs its own text.
    if (ec || !fs::is_directory(root))
        throw ZipError(fmt::format("Cannot unzip into \"{}\": {}", folder,
                                   ec ? ec.message() : std::string("not a folder")));

    std::vector<char> buffer;
    const zip_int64_t count = zip_get_num_entries(za.get(), 0);
    for (zip_int64_t i = 0; i < count; ++i) {
        const EntryStat entry = statEntry(za.get(), zip_uint64_t(i), archive);
        const std::optional<std::string> safe = safe_entry_name(entry.name);
        if (!safe) continue;
        const fs::path target = root / fs::path(*safe);
        // Looks at the original name, because the safe one has lost its trailing slash: "logs/"
        // has become "logs".
        if (isFolderEntry(entry.name)) {
            fs::create_directories(target, ec);
            if (ec || !fs::is_directory(target))
                throw ZipError(fmt::format("Cannot create folder \"{}\": {}", target.string(),
                                           ec ? ec.message() : std::string("a file of that name exists")));
            continue;
        }
        // An archive may list a file without, or before, an entry for its folder.
        fs::create_directories(target.parent_path(), ec);
        if (ec)
            throw ZipError(fmt::format("Cannot create folder \"{}\": {}", target.parent_path().string(), ec.message()));
        const std::uint64_t size = extractEntry(za.get(), zip_uint64_t(i), entry, target, archive, buffer);
        // Added only after the rename, so a later failure leaves a list of complete files. Two
        // entries that reduce to the same safe name are both listed, though the second file
        // replaces the first.
        written.push_back({*safe, size});
    }
}

void zip(const std::string &archive, const std::string &sourceFolder, const std::vector<std::string> &relativePaths) {
    if (relativePaths.empty()) {
        writeEmptyArchive(archive);
        return;
    }
    int code = 0;
    zip_t *raw = zip_open(archive.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &code);
    if (!raw) throw ZipError(fmt::format("Cannot create archive \"{}\": {}", archive, zipErrorText(code)));
    ArchivePtr za(raw);

    const fs::path root(sourceFolder);
    for (const std::string &relative : relativePaths) {
        const fs::path rel(relative);
        bool climbs = false;
        // Refuses any ".." component, even in "a/../b", which would stay inside the folder.
        for (const auto &part : rel)
            if (part == "..") climbs = true;
        if (relative.empty() || rel.has_root_path() || climbs)
            throw ZipError(fmt::format("Cannot add \"{}\" to archive \"{}\": not a path inside \"{}\"", relative,
                                       archive, sourceFolder));
        const std::string source = (root / rel).string();
        // The file is opened and streamed when the archive is written out.
        zip_source_t *src = zip_source_file(za.get(), source.c_str(), 0, -1);
        if (!src)
            throw ZipError(fmt::format("Cannot add \"{}\" to archive \"{}\": {}", source, archive, zip_strerror(za.get())));
        // Normalised, so "./a//b.txt" is stored as "a/b.txt".
        const std::string name = rel.lexically_normal().generic_string();
        // With the overwrite flag, a name listed twice replaces its earlier entry instead of
        // failing.
        zip_int64_t index = zip_file_add(za.get(), name.c_str(), src, ZIP_FL_ENC_UTF_8 | ZIP_FL_OVERWRITE);
        if (index < 0) {
            // The archive takes over the source only when the add succeeds; after a failure it is
            // still ours to free.
            zip_source_free(src);
            throw ZipError(fmt::format("Cannot add \"{}\" to archive \"{}\": {}", source, archive, zip_strerror(za.get())));
        }
        if (zip_set_file_compression(za.get(), zip_uint64_t(index), ZIP_CM_STORE, 0) != 0)
            throw ZipError(fmt::format("Cannot store \"{}\" in archive \"{}\": {}", source, archive, zip_strerror(za.get())));
    }
    // The source files are read here, so one that is missing or unreadable shows up only now. A
    // failed close leaves the handle valid, so its error text can be read and the ArchivePtr still
    // discards it.
    if (zip_close(za.get()) != 0)
        throw ZipError(fmt::format("Cannot write archive \"{}\": {}", archive, zip_strerror(za.get())));
    za.release();  // zip_close freed it
}

std::vector<ZipEntry> list(const std::string &archive) {
    ArchivePtr za = openForReading(archive);
    std::vector<ZipEntry> entries;
    const zip_int64_t count = zip_get_num_entries(za.get(), 0);
    for (zip_int64_t i = 0; i < count; ++i) {
        EntryStat entry = statEntry(za.get(), zip_uint64_t(i), archive);
        // Names are given as the archive holds them, without safe_entry_name, so they can differ
        // from those unzip reports.
        if (isFolderEntry(entry.name)) continue;
        entries.push_back({std::move(entry.name), entry.size.value_or(0)});
    }
    return entries;
}

}  // namespace vantorell::ckzip

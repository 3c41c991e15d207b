// libFuzzer target over the unpacking of received archives: output ZIPs from
// the farm are unpacked into a job's output folder. The first byte picks the
// form of the rest:
//   even  the archive's bytes as they arrived
//   odd   entries to pack with libzip: name, 0x00, data, 0x00, ... so that
//         the fuzzer steers entry names directly ("../x", "/abs", "C:\y");
//         when the next two bits are set too, the entries are deflated
//         rather than stored (setting up a compressor is most of the cost of
//         a run, so it is not the rule)
// The destination lies three folders deep in a sandbox beside a file that
// must not change. After every unpack, successful or refused, nothing in the
// sandbox outside the destination has changed, no path an entry named
// outside the destination has appeared, nothing in the destination is a
// symbolic link, no half-written file is left behind, and every entry the
// unpacker reports is a file inside the destination.
#include "UnzipFuzz.h"

#include "FuzzSupport.h"
#include "common/CkZip.h"

#include <zip.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <set>
#include <string>

using namespace vantorell;
namespace fs = std::filesystem;

namespace {

const std::string Sentinel = "left alone";

std::string readAll(const fs::path &p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// The input as entries, written with libzip (names stored exactly as given).
bool packEntries(const std::string &input, bool deflate, const fs::path &archive) {
    int code = 0;
    zip_t *za = zip_open(archive.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &code);
    if (!za) return false;
    size_t pos = 0;
    int added = 0;
    while (pos < input.size() && added < 16) {
        const size_t nameEnd = input.find('\0', pos);
        if (nameEnd == std::string::npos) break;
        const std::string name = input.substr(pos, nameEnd - pos);
        size_t dataEnd = input.find('\0', nameEnd + 1);
        if (dataEnd == std::string::npos) dataEnd = input.size();
        const std::string content = input.substr(nameEnd + 1, dataEnd - nameEnd - 1);
        pos = dataEnd + 1;
        if (name.empty()) continue;
        if (name.back() == '/' && content.empty()) {
            if (zip_dir_add(za, name.c_str(), ZIP_FL_ENC_RAW) >= 0) ++added;
            continue;
        }
        // libzip takes the copy over, except an empty one, which is never allocated.
        void *copy = content.empty() ? nullptr : std::malloc(content.size());
        if (copy) std::memcpy(copy, content.data(), content.size());
        zip_source_t *src = zip_source_buffer(za, copy, content.size(), copy ? 1 : 0);
        if (!src) {
            std::free(copy);
            continue;
        }
        const zip_int64_t index = zip_file_add(za, name.c_str(), src, ZIP_FL_ENC_RAW | ZIP_FL_OVERWRITE);
        if (index < 0) {
            zip_source_free(src);
            continue;
        }
        zip_set_file_compression(za, zip_uint64_t(index), deflate ? ZIP_CM_DEFLATE : ZIP_CM_STORE, 0);
        ++added;
    }
    if (added == 0) {
        zip_discard(za);
        return false;
    }
    return zip_close(za) == 0 || (zip_discard(za), false);
}

// Whether anything is at `p`; a path the system cannot even look up (a name
// too long, say) holds nothing.
bool present(const fs::path &p) {
    std::error_code ec;
    return fs::exists(fs::symlink_status(p, ec));
}

// Every path an entry name would reach if taken as it stands.
std::set<fs::path> namedPaths(const fs::path &archive, const fs::path &dest) {
    std::set<fs::path> out;
    try {
        for (const auto &e : ckzip::list(archive.string())) {
            std::string name = e.name;
            for (char &c : name)
                if (c == '\\') c = '/';
            const fs::path p(name);
            out.insert((dest / p).lexically_normal());
            if (p.is_absolute()) out.insert(p.lexically_normal());
        }
    } catch (const ckzip::ZipError &) {
    }
    return out;
}

}  // namespace

int unzipfuzz::fuzzOne(const uint8_t *data, size_t size) {
    if (size < 1) return 0;
    const fs::path sandbox = fuzzsupport::scratch() / "sandbox";
    const fs::path dest = sandbox / "a" / "b" / "dest";
    const fs::path sentinel = sandbox / "a" / "outside.txt";
    const fs::path archive = fuzzsupport::scratch() / "received.zip";
    fs::remove_all(sandbox);
    fs::create_directories(dest);
    fuzzsupport::writeFile(sentinel, Sentinel);

    const std::string input(reinterpret_cast<const char *>(data) + 1, size - 1);
    if (data[0] % 2 == 0) {
        fuzzsupport::writeFile(archive, input);
    } else if (!packEntries(input, (data[0] & 6) == 6, archive)) {
        return 0;
    }
    const std::string archiveBytes = readAll(archive);

    std::set<fs::path> escapes;
    for (const fs::path &p : namedPaths(archive, dest)) {
        const auto [inside, end] = std::mismatch(dest.begin(), dest.end(), p.begin(), p.end());
        if (inside != dest.end() && !present(p)) escapes.insert(p);
    }

    // What landed, also when the unpacking fails half-way.
    std::vector<ckzip::ZipEntry> written;
    try {
        ckzip::unzip(archive.string(), dest.string(), written);
    } catch (const ckzip::ZipError &) {
    }

    // What the unpacker says it wrote; an archive may itself name a file or a
    // folder like the unpacker's scratch files (".ckzip-<unique>.part").
    std::set<fs::path> reported;
    for (const auto &e : written) reported.insert((dest / fs::path(e.name)).lexically_normal());

    // Nothing outside the destination.
    for (const auto &entry : fs::recursive_directory_iterator(sandbox)) {
        const fs::path p = entry.path();
        if (p == sandbox / "a" || p == sandbox / "a" / "b" || p == sentinel) continue;
        const auto [inside, end] = std::mismatch(dest.begin(), dest.end(), p.begin(), p.end());
        if (inside != dest.end()) fuzzsupport::finding("written outside the destination: " + p.string());
        if (fs::is_symlink(entry.symlink_status())) fuzzsupport::finding("symbolic link made: " + p.string());
        const std::string name = p.filename().string();
        if (name.rfind(".ckzip-", 0) == 0 && name.size() > 12 && name.compare(name.size() - 5, 5, ".part") == 0 &&
            fs::is_regular_file(entry.symlink_status()) && !reported.count(p.lexically_normal()))
            fuzzsupport::finding("half-written file left: " + p.string());
    }
    if (readAll(sentinel) != Sentinel) fuzzsupport::finding("the file beside the destination changed");
    if (readAll(archive) != archiveBytes) fuzzsupport::finding("the archive itself changed");
    for (const fs::path &p : escapes)
        if (present(p)) fuzzsupport::finding("an entry's own path appeared: " + p.string());
    for (const auto &e : written) {
        const fs::path rel(e.name);
        if (rel.is_absolute()) fuzzsupport::finding("absolute entry reported: " + e.name);
        for (const auto &part : rel)
            if (part == ".." || part == ".") fuzzsupport::finding("climbing entry reported: " + e.name);
        if (!fs::is_regular_file(fs::symlink_status(dest / rel))) fuzzsupport::finding("reported entry missing: " + e.name);
    }
    return 0;
}

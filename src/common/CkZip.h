#pragma once
// The agent's small ZIP module: unpacking delivered output and received
// builds, packing the tech-support archive. Entry data is streamed through a
// fixed buffer, never held whole in memory.
#include "common/Error.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vantorell::ckzip {

// Any failure to read, unpack or write an archive.
class ZipError : public VantorellError {
public:
    using VantorellError::VantorellError;
    const char *typeName() const override { return "ZipError"; }
};

// One file entry: its name and uncompressed size in bytes.
struct ZipEntry {
    std::string name;
    std::uint64_t size = 0;
    bool operator==(const ZipEntry &o) const { return name == o.name && size == o.size; }
};

// Extracts every entry beneath `folder`, creating subfolders as needed and
// replacing files of the same name. Names are made safe first (see
// `safe_entry_name`); entries whose name has nothing left are skipped.
// Returns the file entries as written: safe name (with "/" between
// components) and size, in archive order.
std::vector<ZipEntry> unzip(const std::string &archive, const std::string &folder);
// The same, adding each entry to `written` as soon as it is complete, so a
// caller whose unpacking failed half-way knows what landed.
void unzip(const std::string &archive, const std::string &folder, std::vector<ZipEntry> &written);

// Writes a new archive holding each listed file under its path relative to
// `sourceFolder`, stored without compression. A relative path that is
// absolute or climbs out with ".." is refused.
void zip(const std::string &archive, const std::string &sourceFolder,
         const std::vector<std::string> &relativePaths);

// Every entry that is not a folder, in archive order, names as UTF-8.
std::vector<ZipEntry> list(const std::string &archive);

// The entry name reduced to a path that stays beneath the unpack folder:
// "/" and "\" both separate components, a drive ("C:") and leading
// separators are dropped, and so is every empty, "." or ".." component.
// Components are joined with "/". Absent when nothing is left.
std::optional<std::string> safe_entry_name(const std::string &name);

}  // namespace vantorell::ckzip

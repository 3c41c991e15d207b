#pragma once
// Archives with any entry names (hostile ones included), written straight
// through libzip because the agent's own writer refuses such names.
#include <zip.h>

#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace ziptest {

// An entry whose name ends in "/" is a folder entry (its bytes are ignored).
using Entries = std::vector<std::pair<std::string, std::string>>;

inline void writeZip(const std::string &archive, const Entries &entries) {
    int code = 0;
    zip_t *za = zip_open(archive.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &code);
    if (!za) throw std::runtime_error("cannot create " + archive);
    for (const auto &[name, bytes] : entries) {
        if (!name.empty() && name.back() == '/') {
            if (zip_dir_add(za, name.c_str(), ZIP_FL_ENC_UTF_8) < 0) throw std::runtime_error(zip_strerror(za));
            continue;
        }
        // The data must outlive zip_close; libzip frees this copy itself.
        void *copy = std::malloc(bytes.size() ? bytes.size() : 1);
        std::memcpy(copy, bytes.data(), bytes.size());
        zip_source_t *src = zip_source_buffer(za, copy, bytes.size(), 1);
        if (!src || zip_file_add(za, name.c_str(), src, ZIP_FL_ENC_UTF_8) < 0) throw std::runtime_error(zip_strerror(za));
    }
    if (zip_close(za) != 0) throw std::runtime_error("cannot write " + archive);
}

}  // namespace ziptest

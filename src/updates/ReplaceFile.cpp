/*
 * Writes the bytes to a ".new" sibling and renames it over the target; if either step fails, the
 * sibling is removed and false returned.
 */
#include "updates/ReplaceFile.h"

#include <filesystem>

namespace vantorell {

bool replace_file(const std::string &path, const std::string &bytes, platform::Platform &p) {
    const std::string temp = path + ".new";
    if (!p.writeFile(temp, bytes)) {
        p.removeFile(temp);
        return false;
    }
    std::error_code ec;
    std::filesystem::rename(temp, path, ec);
    if (ec) {
        p.removeFile(temp);
        return false;
    }
    return true;
}

}  // namespace vantorell

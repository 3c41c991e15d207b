// Paths of the running system.
#include "common/Paths.h"

namespace vantorell {

std::string joinPath(const std::string &folder, const std::string &name) {
    if (folder.empty()) return name;
    // The empty folder has already returned, as back() on an empty string is undefined.
    const char last = folder.back();
#ifdef _WIN32
    // Either separator counts, so "C:/" and "a" give "C:/a".
    if (last == '/' || last == '\\') return folder + name;
    return folder + "\\" + name;
#else
    if (last == '/') return folder + name;
    return folder + "/" + name;
#endif
}

}  // namespace vantorell

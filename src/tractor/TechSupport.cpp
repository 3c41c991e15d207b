/*
 * Packs the log, ini and db files found under the settings folder into techsupport.zip in the
 * outgoing folder. The archive is built under a temporary name and renamed once complete; a
 * failure is logged and reported as false.
 */
#include "tractor/TechSupport.h"

#include "common/Error.h"
#include "common/Vantorell.h"
#include "common/CkZip.h"

#include <algorithm>
#include <filesystem>
#include <vector>

namespace fs = std::filesystem;

namespace vantorell {

namespace {

// The length test comes first because the unsigned subtraction would wrap for a shorter text.
bool endsWith(const std::string &text, const std::string &tail) {
    return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

std::vector<std::string> supportFiles(const fs::path &root) {
    std::vector<std::string> found;
    // Symbolic links are not followed: only the agent's own files go out.
    for (auto it = fs::recursive_directory_iterator(root, fs::directory_options::skip_permission_denied);
         it != fs::recursive_directory_iterator(); ++it) {
        // is_regular_file follows links, so the separate link test is needed.
        if (!it->is_regular_file() || it->is_symlink()) continue;
        const std::string name = it->path().filename().string();
        if (endsWith(name, ".log") || endsWith(name, ".ini") || endsWith(name, ".db"))
            found.push_back(it->path().lexically_relative(root).generic_string());
    }
    // Directory order is unspecified; sorting keeps the archive's order stable.
    std::sort(found.begin(), found.end());
    return found;
}

}  // namespace

bool make_tech_support_zip(const std::string &settingsFolder, const std::string &outgoingFolder) {
    const fs::path temp = fs::path(outgoingFolder) / ".techsupport.zip";
    const fs::path final = fs::path(outgoingFolder) / "techsupport.zip";
    try {
        ckzip::zip(temp.string(), settingsFolder, supportFiles(fs::path(settingsFolder)));
        // Replaces an earlier archive only after the new one is finished.
        fs::rename(temp, final);
        return true;
    } catch (const VantorellError &e) {
        logf("Unable to create techsupport.zip: {}: {}", e.typeName(), e.what());
    } catch (const std::exception &e) {
        logf("Unable to create techsupport.zip: {}", e.what());
    }
    // The error_code form does not throw when the temporary file was never created.
    std::error_code ignored;
    fs::remove(temp, ignored);
    return false;
}

}  // namespace vantorell

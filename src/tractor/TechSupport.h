#pragma once
// The tech-support archive the farm asks for: the agent's logs, settings file
// and job database, packed for the outgoing-folder sender to deliver.
#include <string>

namespace vantorell {

// Packs every file under `settingsFolder` (subfolders included) whose name
// ends in ".log", ".ini" or ".db" into "techsupport.zip" in `outgoingFolder`.
// The archive is written as ".techsupport.zip" and renamed when complete, so
// the sender (which skips names beginning with ".") never sends half of it.
// Failures are logged, never raised; answers whether the archive was made.
bool make_tech_support_zip(const std::string &settingsFolder, const std::string &outgoingFolder);

}  // namespace vantorell

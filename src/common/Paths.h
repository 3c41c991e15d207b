#pragma once
// File paths of the system the agent runs on (the platform layer speaks for
// the others).
#include <string>

namespace vantorell {

// `name` inside `folder`: one separator between them, none added after a
// folder that ends in one (on Windows '\' counts as well); an empty folder
// gives `name` alone.
std::string joinPath(const std::string &folder, const std::string &name);

}  // namespace vantorell

#pragma once
// Reads a Lightwave scene (".lws") for its frame range and resolution.
#include "jobs/ScenefileParser.h"

#include <string>

namespace vantorell {

// Findings "framelist" (first:last), "hres" and "vres" when the scene gives
// them. Throws SceneFileError when the file cannot be read.
SceneFindings lightwave_parser(const std::string &path);

}  // namespace vantorell

#pragma once
// Reads a Maya ASCII scene (".ma") for the render engine, the resolution,
// the end frame and the cameras. Such scenes can be very large: the file is
// streamed and only the few lines of interest are kept.
#include "jobs/ScenefileParser.h"

#include <optional>
#include <string>
#include <vector>

namespace vantorell {

// Findings "rendereng", "camera" always; "hres", "vres", "framelist" when the
// scene gives them. Throws SceneFileError when the file cannot be read.
SceneFindings maya_parser(const std::string &path);

// The value the attribute text gives the attribute `name` ("w", "ren", ...):
// the last string-typed setting if any, else the last plain setting.
std::optional<std::string> maya_attr(const std::string &attributeText, const std::string &name);

// Appends the node name when `line` creates a camera.
void maya_camera_check(std::vector<std::string> &cameras, const std::string &line);

}  // namespace vantorell

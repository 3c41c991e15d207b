#pragma once
// Replacing a small file whole: written beside it and renamed over it, so a
// failed or interrupted write leaves the previous content.
#include "core/platform/Platform.h"

#include <string>

namespace vantorell {

bool replace_file(const std::string &path, const std::string &bytes, platform::Platform &p = platform::current());

}  // namespace vantorell

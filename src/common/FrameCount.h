#pragma once
// Counting the frames a frame list names without holding them, for the farm's
// job list, whose delivered frames may be written as very long ranges.
#include "common/FrameList.h"

#include <string>

namespace vantorell {

// How many distinct frames the text names: plain ranges of any length are
// counted as intervals; stepped ranges may name at most MaxFramesPerJob frames
// together, and no more than MaxFramesHeld are counted in all. Throws
// FrameListError as losar_to_set does.
long long frame_count(const std::string &text);

}  // namespace vantorell

#pragma once
// Counting the frames a frame list names without holding them, for the farm's
// job list, whose delivered frames may be written as very long ranges.
#include "common/FrameList.h"

#include <optional>
#include <string>

namespace vantorell {

// What a count gives: the frames read, and the error text that stopped it.
struct FrameCountResult {
    long long count = 0;
    std::optional<std::string> error;
};

// How many distinct frames the text names, never failing: the size of the set
// losar_to_set_checked(text) would hold, the frames read before an error
// included. Plain ranges of any length are counted as merged intervals; the
// frames of stepped ranges are spelled out, at most MaxFramesPerJob of them in
// all, and a text that names more stops there with "Range is too big".
FrameCountResult frame_count_checked(const std::string &text);

// The same; bad text throws FrameListError (without the frames read).
long long frame_count(const std::string &text);

}  // namespace vantorell

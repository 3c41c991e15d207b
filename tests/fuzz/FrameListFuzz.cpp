// libFuzzer target over the frame-list notation: what the user types in the
// submit form, what a plug-in writes and what the farm sends in its job list.
// The first byte picks a limit and the separator of the compact form; the
// rest is the text. Beyond not crashing:
// the frames held stay within the limit, an error keeps only frames read
// before it, a set read without error reads back the same from its compact
// form, and frame_count_checked (the job list's delivered frames) counts it
// exactly.
#include "FrameListFuzz.h"

#include "FuzzSupport.h"
#include "common/FrameCount.h"
#include "common/FrameList.h"

#include <cstdint>
#include <optional>
#include <string>

using namespace vantorell;

int framelistfuzz::fuzzOne(const uint8_t *data, size_t size) {
    if (size < 1) return 0;
    static const long long limits[] = {0, MaxFramesPerJob, 1, 10, 1000};
    const long long limit = limits[data[0] % 5];
    const std::string text(reinterpret_cast<const char *>(data) + 1, size - 1);

    // The count the job list shows is the size of the set the reading holds,
    // errors included, and never spells out what it counts: the set is built
    // to compare only when small. A count stopped by the stepped frames it may
    // spell out ("Range is too big") can stop before the set would.
    const FrameCountResult counted = frame_count_checked(text);
    if (counted.count < 0 || counted.count > MaxFramesHeld) fuzzsupport::finding("count out of range");
    try {
        if (frame_count(text) != counted.count || counted.error) fuzzsupport::finding("the two counts differ");
    } catch (const FrameListError &e) {
        // what() ends at the first NUL an item's text may hold.
        if (!counted.error || std::string(e.what()) != counted.error->c_str())
            fuzzsupport::finding("the two counts fail differently");
    }
    const bool comparable = counted.count <= MaxFramesPerJob && counted.error != std::string("Range is too big");
    std::optional<LosarResult> all;
    if (comparable) {
        all = losar_to_set_checked(text, 0);
        if (static_cast<long long>(all->frames.size()) != counted.count || all->error != counted.error)
            fuzzsupport::finding("count differs from the set: " + std::to_string(counted.count) + " against " +
                                 std::to_string(all->frames.size()));
    }
    if (limit == 0 && !comparable) return 0;

    // Sets run to 100,000 frames: each is built no more often than it must be.
    const LosarResult r = limit == 0 ? std::move(*all) : losar_to_set_checked(text, limit);
    if (r.frames.size() > static_cast<size_t>(MaxFramesHeld)) fuzzsupport::finding("more frames than can be held");
    for (long long f : r.frames)
        if (f < 0) fuzzsupport::finding("negative frame");
    if (r.error) {
        if (r.error->rfind("Invalid range: ", 0) != 0 && *r.error != "Range is too big" &&
            r.error->rfind("Range exceeds limit of ", 0) != 0)
            fuzzsupport::finding("unknown error text: " + *r.error);
        try {
            (void)losar_to_set(text, limit);
            fuzzsupport::finding("losar_to_set accepted what the checked form refused");
        } catch (const FrameListError &e) {
            if (e.frames() != r.frames) fuzzsupport::finding("the error carries other frames");
        }
        return 0;
    }
    if (limit > 0 && r.frames.size() > static_cast<size_t>(limit)) fuzzsupport::finding("limit passed without error");
    static const char *const separators[] = {"-", ":", " to "};
    const std::string compact = list_to_losar(r.frames, separators[data[0] / 5 % 3]);
    const LosarResult back = losar_to_set_checked(compact, 0);
    if (back.error || back.frames != r.frames) fuzzsupport::finding("round trip through \"" + compact + "\"");
    return 0;
}

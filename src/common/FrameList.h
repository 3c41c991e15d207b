#pragma once
// Frame lists as artists write them: "1-100, 150, 200-300 by 10".
#include "common/Error.h"

#include <optional>
#include <set>
#include <string>

namespace vantorell {

// The most frames one job may have.
constexpr long long MaxFramesPerJob = 100000;

// The most distinct frames one reading will ever hold, limit or no limit.
// Keeps a careless "0-999999999999" from exhausting memory.
constexpr long long MaxFramesHeld = 10 * MaxFramesPerJob;

// Bad frame-list text. The message is the user-facing error text; the frames
// read before the bad item travel with it.
class FrameListError : public VantorellError {
public:
    FrameListError(const std::string &message, std::set<long long> framesRead);
    const char *typeName() const override { return "FrameListError"; }
    const std::set<long long> &frames() const { return frames_; }

private:
    std::set<long long> frames_;
};

// What a reading gives: every frame read, and the error text that stopped it.
struct LosarResult {
    std::set<long long> frames;
    std::optional<std::string> error;
};

// Reads frame-list text; never fails. A limit of 0 means no limit.
LosarResult losar_to_set_checked(const std::string &text, long long limit = 0);

// Reads frame-list text; bad text throws FrameListError.
std::set<long long> losar_to_set(const std::string &text);
std::set<long long> losar_to_set(const std::string &text, long long limit);

// Writes frames compactly: runs of two or more as "first-last", joined by commas.
std::string list_to_losar(const std::set<long long> &frames);
std::string list_to_losar(const std::set<long long> &frames, const std::string &rangeSeparator);

}  // namespace vantorell

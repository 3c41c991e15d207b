/*
 * Turns a job's state into colours for its row, as plain functions that share nothing but
 * constants. A job is first sorted into a family; the family's resting colour is then blended
 * towards blue, black or both, depending on how the cell is pointed at or selected. The progress
 * band is blended from that finished background, so it follows hover and selection. How far the
 * band reaches is worked out separately, from the job's progress text or its frame counts.
 */
#include "jobs/JobRowLook.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

namespace vantorell {

// The order of the tests decides. Another account's job takes that family whatever its state, a
// cancelled job with a hold still counts as Failed, and a held job that is uploading counts as
// Held. A state that no test names ends up as Running.
JobRowFamily jobRowFamily(const Job &job, bool primary) {
    if (!primary) return JobRowFamily::OtherAccount;
    const std::string state = job.clientstate().value_or("");
    if (state == "cancelled" || state == "auto-cancelled" || state == "unsubmittable" || state == "failed")
        return JobRowFamily::Failed;
    if (isHeld(job)) return JobRowFamily::Held;
    if (state == "downloaded") return JobRowFamily::Delivered;
    if (state == "registering" || groupedState(state) == "uploading" || state == "uploaded" || state == "analyzing" ||
        state == "suspended" || state.empty())
        return JobRowFamily::Waiting;
    return JobRowFamily::Running;
}

const char *jobRowFamilyName(JobRowFamily family) {
    switch (family) {
    case JobRowFamily::Running: return "Running";
    case JobRowFamily::Waiting: return "Waiting";
    case JobRowFamily::Held: return "Held";
    case JobRowFamily::Delivered: return "Delivered";
    case JobRowFamily::Failed: return "Cancelled or failed";
    case JobRowFamily::OtherAccount: return "Another account";
    }
    return "";
}

namespace {

Rgb resting(JobRowFamily family) {
    switch (family) {
    case JobRowFamily::Running: return {0, 102, 153};  // the kit's blue
    case JobRowFamily::Waiting: return {62, 70, 96};
    case JobRowFamily::Held: return {128, 82, 0};
    case JobRowFamily::Delivered: return {24, 104, 56};
    case JobRowFamily::Failed: return {140, 32, 32};
    case JobRowFamily::OtherAccount: return {48, 48, 48};
    }
    return {};
}

const Rgb Selection{0, 174, 255};
const Rgb White{255, 255, 255};
const Rgb Black{0, 0, 0};

}  // namespace

// Each channel is rounded to the nearest whole number. Running's blue moved a quarter of the way
// to Selection gives green 102 + 72 * 0.25 = 120 and blue 153 + 102 * 0.25 = 178.5, so 179.
Rgb mix(const Rgb &a, const Rgb &b, double t) {
    const auto one = [t](int x, int y) { return int(std::lround(x + (y - x) * t)); };
    return {one(a.r, b.r), one(a.g, b.g), one(a.b, b.b)};
}

// The relative luminance formula of WCAG. The lighter colour is put on top, so the order of the
// arguments does not matter; the 0.05 keeps black from dividing by zero and makes white on black
// 1.05 / 0.05 = 21.
double contrastRatio(const Rgb &a, const Rgb &b) {
    const auto luminance = [](const Rgb &c) {
        const auto channel = [](int v) {
            const double s = v / 255.0;
            return s <= 0.04045 ? s / 12.92 : std::pow((s + 0.055) / 1.055, 2.4);
        };
        return 0.2126 * channel(c.r) + 0.7152 * channel(c.g) + 0.0722 * channel(c.b);
    };
    const double x = luminance(a), y = luminance(b);
    return (std::max(x, y) + 0.05) / (std::min(x, y) + 0.05);
}

JobRowColors jobRowColors(JobRowFamily family, JobCellState state) {
    const Rgb base = resting(family);
    // Selection and hover lean towards the kit's bright blue and darken a
    // little, so white text keeps its contrast on every family.
    Rgb background = base;
    if (state == JobCellState::Hover) background = mix(base, Selection, 0.25);
    // Blue first, then black: a running row goes from (0, 102, 153) to (0, 134, 199) and ends at
    // (0, 101, 149).
    if (state == JobCellState::Selected) background = mix(mix(base, Selection, 0.45), Black, 0.25);
    const Rgb text = family == JobRowFamily::OtherAccount ? Rgb{200, 200, 200} : White;
    return {background, text};
}

Rgb progressFill(JobRowFamily family, JobCellState state) {
    // Darker than the row: the part done reads as a band under the number.
    return mix(jobRowColors(family, state).background, Black, 0.45);
}

std::optional<double> progressFraction(const Job &job) {
    const std::string text = job.progress().value_or("");
    const auto percent = text.find('%');
    if (percent != std::string::npos) {
        // Walks back from the first percent sign over digits and dots, so "pass 2, 42.5%" gives
        // 0.425 and "150%" is clamped to 1. A sign with no number before it falls through to the
        // frame counts.
        size_t start = percent;
        while (start > 0 && (std::isdigit(static_cast<unsigned char>(text[start - 1])) || text[start - 1] == '.'))
            --start;
        if (start < percent) {
            const double value = std::atof(text.substr(start, percent - start).c_str());
            return std::clamp(value / 100.0, 0.0, 1.0);
        }
    }
    const long long frames = job.framecount().value_or(0);
    // The check for positive frames avoids a division by zero; 30 delivered of 120 gives 0.25.
    if (frames > 0 && job.output()) return std::clamp(double(*job.output()) / double(frames), 0.0, 1.0);
    return std::nullopt;
}

}  // namespace vantorell

#pragma once
// How a job's row reads at a glance: its family of states, the colours a
// family is drawn in on the dark table, and the contrast those colours keep
// with their text. No widgets: colours are plain RGB.
#include "jobs/JobRowData.h"

#include <optional>

namespace vantorell {

JobRowFamily jobRowFamily(const Job &job, bool primary);
// "Held", "Running", ... (the legend's words).
const char *jobRowFamilyName(JobRowFamily family);

struct Rgb {
    int r = 0, g = 0, b = 0;
    bool operator==(const Rgb &o) const { return r == o.r && g == o.g && b == o.b; }
};

struct JobRowColors {
    Rgb background;  // at rest
    Rgb text;
};
// The row's colours at rest, under the pointer, selected.
enum class JobCellState { Resting, Hover, Selected };
JobRowColors jobRowColors(JobRowFamily family, JobCellState state);
// The filled part of a progress bar drawn over the family's background.
Rgb progressFill(JobRowFamily family, JobCellState state);

// `a` moved towards `b` by `t` (0 to 1).
Rgb mix(const Rgb &a, const Rgb &b, double t);
// The contrast ratio of two colours, from 1 to 21.
double contrastRatio(const Rgb &a, const Rgb &b);

// How far along the job is, 0 to 1: its progress text ("42%"), else frames
// delivered of frames; absent when neither says.
std::optional<double> progressFraction(const Job &job);

}  // namespace vantorell

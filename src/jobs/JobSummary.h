#pragma once
// The one-row summary under the job status table: counts, sums and ranges
// over the selected jobs (or all jobs).
#include "jobs/JobRowData.h"

#include <vector>

namespace vantorell {

// Summarises the selected rows when more than one is selected, else all rows
// when there are more than one, else nothing (every text empty).
std::array<QString, JobColumnCount> summarizeJobs(const std::vector<const JobRow *> &all,
                                                  const std::vector<const JobRow *> &selected,
                                                  const JobDisplayContext &context);
// The summary texts of exactly these rows.
std::array<QString, JobColumnCount> summaryOf(const std::vector<const JobRow *> &rows,
                                              const JobDisplayContext &context);
// Cuts a text to the line limit (0 none; 1 and 2 count as 3) with a last line "...".
QString limitLines(const QString &text, long long limit);

}  // namespace vantorell

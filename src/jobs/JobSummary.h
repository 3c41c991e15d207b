#pragma once
// The one-row summary under the job status table: counts, sums and ranges
// over the selected jobs (or all jobs). Each cell is one line, however many
// jobs there are; its tooltip has the whole breakdown.
#include "jobs/JobRowData.h"

#include <vector>

namespace vantorell {

struct JobSummaryCell {
    QString text;     // one line
    QString tooltip;  // the breakdown, a line per value (empty: the text says it all)
    bool operator==(const JobSummaryCell &o) const { return text == o.text && tooltip == o.tooltip; }
};
using JobSummaryTexts = std::array<JobSummaryCell, JobColumnCount>;

// Summarises the selected rows when more than one is selected, else all rows
// when there are more than one, else nothing (every text empty).
JobSummaryTexts summarizeJobs(const std::vector<const JobRow *> &all, const std::vector<const JobRow *> &selected,
                              const JobDisplayContext &context);
// The summary of exactly these rows.
JobSummaryTexts summaryOf(const std::vector<const JobRow *> &rows, const JobDisplayContext &context);
// Cuts a text to the line limit (0 none; 1 and 2 count as 3) with a last line "...".
QString limitLines(const QString &text, long long limit);

}  // namespace vantorell

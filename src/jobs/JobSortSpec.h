#pragma once
// How the job status table is sorted: the columns in priority order, their
// directions, the header clicks that change them, and the order of rows.
#include "jobs/JobRowData.h"

#include <QString>

#include <vector>

namespace vantorell {

class JobSortSpec {
public:
    std::vector<int> columns;     // priority order
    std::vector<bool> ascending;  // parallel to columns

    // A click on a column header; `shift` adds to the sort.
    void click(int column, bool shift);
    bool empty() const { return columns.empty(); }
    // The header with its arrow when the column is sorted.
    QString headerText(int column) const;
    // "Your Job Queue, sorted by Farm Status, Submitted On desc:".
    QString label() const;

    // The display order of the rows: by submission time, then by the sort
    // columns, and the agent's own jobs before those of other accounts.
    std::vector<int> order(const std::vector<JobRow> &rows, const JobDisplayContext &context) const;
};

// The key a column sorts by: a number or a text.
struct JobSortKey {
    double number = 0;
    QString text;
    bool isText = false;
    int compare(const JobSortKey &o) const;
};
JobSortKey jobSortKey(const JobRow &row, int column, const JobDisplayContext &context);

}  // namespace vantorell

#pragma once
// Which jobs the table shows: words typed in the filter field (each must be
// found in the job name, scene, application or destination machine, in any
// case), this account only, and one family of states. No widgets.
#include "jobs/JobRowData.h"

#include <QString>
#include <QStringList>

#include <optional>

namespace vantorell {

class JobFilter {
public:
    void setText(const QString &text);
    QString text() const { return text_; }
    bool thisAccountOnly = false;
    std::optional<JobRowFamily> family;

    bool empty() const { return words_.isEmpty() && !thisAccountOnly && !family; }
    bool matches(const JobRow &row) const;

private:
    QString text_;
    QStringList words_;
};

}  // namespace vantorell

#pragma once
// The job status table's model: rows of display texts in display order, and
// the one-row summary under it. Texts are made before they get here.
#include "jobs/JobRowData.h"
#include "jobs/JobSortSpec.h"
#include "jobs/JobSummary.h"

#include "jobs/JobFilter.h"

#include <QAbstractTableModel>
#include <QSortFilterProxyModel>

#include <vector>

namespace vantorell {

class JobTableModel : public QAbstractTableModel {
    Q_OBJECT
public:
    enum Role { PrimaryRole = Qt::UserRole + 1, FamilyRole, ProgressRole };
    using QAbstractTableModel::QAbstractTableModel;

    // Shows these rows, in this order, as changes to the rows shown: rows
    // gone are removed, new ones inserted, moved ones moved and changed
    // cells announced, all keyed by job name. Selection and scroll position
    // follow the jobs. Names that repeat make it a reset.
    void setRows(std::vector<JobRow> rows);
    // Puts the rows shown in this order (row numbers of the current order).
    void reorder(const std::vector<int> &order);
    // The progress cell of a job the agent uploads: its own figures and
    // their fraction, and the words for the tooltip. False when not shown.
    bool setUploadProgress(const std::string &name, const QString &text, const QString &tooltip, float fraction);
    const std::vector<JobRow> &rows() const { return rows_; }
    std::vector<JobRow> &mutableRows() { return rows_; }
    void setSort(const JobSortSpec &sort);

    int rowCount(const QModelIndex &parent = {}) const override;
    int columnCount(const QModelIndex &parent = {}) const override;
    QVariant data(const QModelIndex &index, int role) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role) const override;
    Qt::ItemFlags flags(const QModelIndex &index) const override;

    // How the last setRows went (tests, benchmarks).
    struct Applied {
        int removed = 0, inserted = 0, changed = 0;
        bool moved = false, reset = false;
    };
    const Applied &lastApplied() const { return applied_; }

private:
    // `newRowOf`: for each row shown now, its row in `ordered`.
    void moveTo(std::vector<JobRow> ordered, const std::vector<int> &newRowOf);

    std::vector<JobRow> rows_;
    bool namesDiffer_ = false;  // the rows shown have names that differ (known by the last setRows)
    JobSortSpec sort_;
    Applied applied_;
};

// The rows the filter lets through, in the table model's order.
class JobFilterModel : public QSortFilterProxyModel {
    Q_OBJECT
public:
    explicit JobFilterModel(JobTableModel *source, QObject *parent = nullptr);
    void setFilter(const JobFilter &filter);
    const JobFilter &filter() const { return filter_; }
    JobTableModel *jobs() const { return source_; }

protected:
    bool filterAcceptsRow(int sourceRow, const QModelIndex &sourceParent) const override;

private:
    JobTableModel *source_;
    JobFilter filter_;
};

class JobSummaryModel : public QAbstractTableModel {
    Q_OBJECT
public:
    using QAbstractTableModel::QAbstractTableModel;
    void setTexts(const JobSummaryTexts &texts);
    const JobSummaryTexts &texts() const { return texts_; }

    int rowCount(const QModelIndex &parent = {}) const override;
    int columnCount(const QModelIndex &parent = {}) const override;
    QVariant data(const QModelIndex &index, int role) const override;
    Qt::ItemFlags flags(const QModelIndex &index) const override;

private:
    JobSummaryTexts texts_;
};

}  // namespace vantorell

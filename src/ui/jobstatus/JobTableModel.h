#pragma once
// The job status table's model: rows of display texts in display order, and
// the one-row summary under it. Texts are made before they get here.
#include "jobs/JobRowData.h"
#include "jobs/JobSortSpec.h"

#include <QAbstractTableModel>

#include <vector>

namespace vantorell {

class JobTableModel : public QAbstractTableModel {
    Q_OBJECT
public:
    enum Role { PrimaryRole = Qt::UserRole + 1 };
    using QAbstractTableModel::QAbstractTableModel;

    void setRows(std::vector<JobRow> rows);
    const std::vector<JobRow> &rows() const { return rows_; }
    std::vector<JobRow> &mutableRows() { return rows_; }
    void setSort(const JobSortSpec &sort);

    int rowCount(const QModelIndex &parent = {}) const override;
    int columnCount(const QModelIndex &parent = {}) const override;
    QVariant data(const QModelIndex &index, int role) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role) const override;
    Qt::ItemFlags flags(const QModelIndex &index) const override;

private:
    std::vector<JobRow> rows_;
    JobSortSpec sort_;
};

class JobSummaryModel : public QAbstractTableModel {
    Q_OBJECT
public:
    using QAbstractTableModel::QAbstractTableModel;
    void setTexts(const std::array<QString, JobColumnCount> &texts);
    const std::array<QString, JobColumnCount> &texts() const { return texts_; }
    // The most lines any summary text has (at least 1).
    int lineCount() const;

    int rowCount(const QModelIndex &parent = {}) const override;
    int columnCount(const QModelIndex &parent = {}) const override;
    QVariant data(const QModelIndex &index, int role) const override;
    Qt::ItemFlags flags(const QModelIndex &index) const override;

private:
    std::array<QString, JobColumnCount> texts_;
};

}  // namespace vantorell

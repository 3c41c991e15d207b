#include "ui/jobstatus/JobTableModel.h"

#include "core/WorkQueue.h"

#include <memory>
#include <utility>

namespace vantorell {

void JobTableModel::setRows(std::vector<JobRow> rows) {
    beginResetModel();
    auto old = std::make_shared<std::vector<JobRow>>(std::exchange(rows_, std::move(rows)));
    endResetModel();
    // Freeing two thousand jobs and their texts holds the GUI thread for milliseconds.
    if (old->size() > 100) WorkQueue::shared().run([old = std::move(old)]() mutable { old.reset(); });
}

void JobTableModel::setSort(const JobSortSpec &sort) {
    sort_ = sort;
    emit headerDataChanged(Qt::Horizontal, 0, JobColumnCount - 1);
}

int JobTableModel::rowCount(const QModelIndex &parent) const { return parent.isValid() ? 0 : int(rows_.size()); }
int JobTableModel::columnCount(const QModelIndex &parent) const { return parent.isValid() ? 0 : JobColumnCount; }

QVariant JobTableModel::data(const QModelIndex &index, int role) const {
    if (!index.isValid() || size_t(index.row()) >= rows_.size()) return {};
    const JobRow &row = rows_[size_t(index.row())];
    switch (role) {
    case Qt::DisplayRole: return row.data.text[size_t(index.column())];
    case Qt::ToolTipRole:
        if (jobColumn(index.column()).tooltip && !row.data.text[size_t(index.column())].isEmpty())
            return row.data.text[size_t(index.column())];
        return {};
    case Qt::TextAlignmentRole:
        return int((jobColumn(index.column()).leftAligned ? Qt::AlignLeft : Qt::AlignHCenter) | Qt::AlignVCenter);
    case PrimaryRole: return row.primary;
    default: return {};
    }
}

QVariant JobTableModel::headerData(int section, Qt::Orientation orientation, int role) const {
    if (orientation != Qt::Horizontal || section < 0 || section >= JobColumnCount) return {};
    if (role == Qt::DisplayRole) return sort_.headerText(section);
    if (role == Qt::ToolTipRole) return QStringLiteral("Click to sort column, shift-click to sort by additional columns");
    return {};
}

Qt::ItemFlags JobTableModel::flags(const QModelIndex &index) const {
    return index.isValid() ? Qt::ItemIsEnabled | Qt::ItemIsSelectable : Qt::NoItemFlags;
}

void JobSummaryModel::setTexts(const std::array<QString, JobColumnCount> &texts) {
    if (texts == texts_) return;
    texts_ = texts;
    emit dataChanged(index(0, 0), index(0, JobColumnCount - 1));
}

int JobSummaryModel::lineCount() const {
    int lines = 1;
    for (const QString &t : texts_) lines = std::max(lines, int(t.count('\n')) + 1);
    return lines;
}

int JobSummaryModel::rowCount(const QModelIndex &parent) const { return parent.isValid() ? 0 : 1; }
int JobSummaryModel::columnCount(const QModelIndex &parent) const { return parent.isValid() ? 0 : JobColumnCount; }

QVariant JobSummaryModel::data(const QModelIndex &index, int role) const {
    if (!index.isValid()) return {};
    if (role == Qt::DisplayRole) return texts_[size_t(index.column())];
    if (role == Qt::TextAlignmentRole)
        return int((jobColumn(index.column()).leftAligned ? Qt::AlignLeft : Qt::AlignHCenter) | Qt::AlignTop);
    return {};
}

Qt::ItemFlags JobSummaryModel::flags(const QModelIndex &index) const { return index.isValid() ? Qt::ItemIsEnabled : Qt::NoItemFlags; }

}  // namespace vantorell

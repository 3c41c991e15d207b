/*
 * Turns a freshly made list of job rows into the smallest set of model signals, so that views keep
 * selection and scroll position across refreshes. setRows diffs by job name: it removes, appends,
 * permutes through moveTo and then announces changed cells, falling back to a reset where names
 * can't serve as keys. Upload progress patches one row in place between lists. The filter model
 * reads the table model's rows directly, and the summary model serves a single row. Replaced rows
 * are handed to a work queue to be freed.
 */
#include "ui/jobstatus/JobTableModel.h"

#include "core/WorkQueue.h"

#include <algorithm>
#include <memory>
#include <unordered_map>
#include <utility>

namespace vantorell {

namespace {

// Frees rows away from the GUI thread: two thousand jobs and their texts
// hold it for milliseconds.
void freeLater(std::vector<JobRow> rows) {
    // Up to 100 rows are freed right here as the parameter goes out of scope; 101 or more go to
    // the queue.
    if (rows.size() <= 100) return;
    auto old = std::make_shared<std::vector<JobRow>>(std::move(rows));
    // Moving the pointer into the lambda leaves this function without a share, so returning
    // doesn't release the rows on the calling thread.
    WorkQueue::shared().run([old = std::move(old)]() mutable { old.reset(); });
}

// Revision 0 means the row can't vouch for its texts, so the primary flag and the texts are
// compared instead.
bool sameCells(const JobRow &a, const JobRow &b) {
    // The same revision was made from the same record with the same texts.
    if (a.revision != 0 && a.revision == b.revision) return true;
    return a.primary == b.primary && a.data.text == b.data.text;
}

// Emits dataChanged for these rows (ascending), in runs.
template <typename Emit>
void inRuns(const std::vector<int> &rows, Emit emitRun) {
    // Rows 2, 3, 4, 7 come out as two calls, (2, 4) and (7, 7). Unsorted input would only split
    // into more runs.
    for (size_t i = 0; i < rows.size();) {
        size_t j = i;
        while (j + 1 < rows.size() && rows[j + 1] == rows[j] + 1) ++j;
        emitRun(rows[i], rows[j]);
        i = j + 1;
    }
}

}  // namespace

// The order of the steps matters: removing and appending first leaves a pure permutation for
// moveTo, and changed cells are announced last, in the row numbers of the new list.
void JobTableModel::setRows(std::vector<JobRow> rows) {
    applied_ = {};
    // Most refreshes bring the same jobs in the same order: only cells change.
    bool sameJobs = namesDiffer_ && !rows_.empty() && rows.size() == rows_.size();
    for (size_t i = 0; i < rows.size() && sameJobs; ++i) sameJobs = rows[i].name == rows_[i].name;
    if (sameJobs) {
        std::vector<int> changed;
        for (size_t i = 0; i < rows.size(); ++i)
            if (!sameCells(rows_[i], rows[i])) changed.push_back(int(i));
        // The new rows go in before dataChanged is emitted, because views read data() while
        // handling the signal.
        std::swap(rows_, rows);
        freeLater(std::move(rows));
        applied_.changed = int(changed.size());
        inRuns(changed,
               [this](int first, int last) { emit dataChanged(index(first, 0), index(last, JobColumnCount - 1)); });
        return;
    }
    // Job name to row in the new list; it drives the removals, the search for new jobs and the
    // move.
    std::unordered_map<std::string, int> next;
    next.reserve(rows.size());
    namesDiffer_ = true;
    for (size_t i = 0; i < rows.size(); ++i)
        if (!next.emplace(rows[i].name, int(i)).second) {
            applied_.reset = true;
            namesDiffer_ = false;
            break;
        }
    // With either side empty there is no selection to carry over, so a reset loses nothing.
    if (applied_.reset || rows_.empty() || rows.empty()) {
        applied_.reset = true;
        beginResetModel();
        std::vector<JobRow> old = std::exchange(rows_, std::move(rows));
        endResetModel();
        freeLater(std::move(old));
        return;
    }

    // Rows whose jobs are gone, bottom up in runs.
    std::vector<JobRow> gone;
    // Going bottom up keeps the row numbers still to be checked valid. With A B C D shown and B, C
    // gone, D is kept, rows 1 to 2 are removed in one run and the scan goes on at row 0.
    for (int last = int(rows_.size()) - 1; last >= 0;) {
        if (next.count(rows_[size_t(last)].name)) {
            --last;
            continue;
        }
        int first = last;
        while (first > 0 && !next.count(rows_[size_t(first - 1)].name)) --first;
        beginRemoveRows({}, first, last);
        for (int i = first; i <= last; ++i) gone.push_back(std::move(rows_[size_t(i)]));
        rows_.erase(rows_.begin() + first, rows_.begin() + last + 1);
        endRemoveRows();
        applied_.removed += last - first + 1;
        last = first - 1;
    }

    // Each remaining row's place in the new list, and whether its cells changed.
    std::vector<char> known(rows.size(), 0);
    std::vector<int> changed;
    for (const JobRow &old : rows_) {
        // Can't throw: rows whose name is missing from the map were removed above.
        const int at = next.at(old.name);
        known[size_t(at)] = 1;
        if (!sameCells(old, rows[size_t(at)])) changed.push_back(at);
    }

    // New jobs go in at the end first; the move below puts them in place.
    std::vector<JobRow> fresh;
    // Copied, not moved: the new list must stay whole, as it replaces the shown rows further down.
    for (size_t i = 0; i < rows.size(); ++i)
        if (!known[i]) fresh.push_back(rows[i]);
    if (!fresh.empty()) {
        const int from = int(rows_.size());
        // The last row is inclusive: two new jobs after five remaining ones are announced as rows
        // 5 to 6.
        beginInsertRows({}, from, from + int(fresh.size()) - 1);
        for (JobRow &r : fresh) rows_.push_back(std::move(r));
        endInsertRows();
        applied_.inserted = int(fresh.size());
    }

    // Now the same jobs in another order, maybe: move them where they belong.
    bool inOrder = true;
    for (size_t i = 0; i < rows_.size() && inOrder; ++i) inOrder = rows_[i].name == rows[i].name;
    if (inOrder) {
        std::swap(rows_, rows);
        freeLater(std::move(rows));
    } else {
        applied_.moved = true;
        // For A B C shown and C A B wanted this holds 1, 2, 0.
        std::vector<int> newRowOf(rows_.size());
        for (size_t i = 0; i < rows_.size(); ++i) newRowOf[i] = next.at(rows_[i].name);
        moveTo(std::move(rows), newRowOf);
    }
    freeLater(std::move(gone));

    // The rows were collected in the old display order, and inRuns needs them ascending. Inserted
    // rows aren't among them, since they went in with their new texts.
    std::sort(changed.begin(), changed.end());
    applied_.changed = int(changed.size());
    inRuns(changed,
           [this](int first, int last) { emit dataChanged(index(first, 0), index(last, JobColumnCount - 1)); });
}

// A layout change instead of a reset: persistent indexes, which selections rest on, are redirected
// to the new rows. The row count must be the same before and after.
void JobTableModel::moveTo(std::vector<JobRow> ordered, const std::vector<int> &newRowOf) {
    emit layoutAboutToBeChanged({}, QAbstractItemModel::VerticalSortHint);
    // Taken only after layoutAboutToBeChanged, because proxies and selection models may create
    // their persistent indexes in answer to that signal.
    const QModelIndexList before = persistentIndexList();
    QModelIndexList after;
    after.reserve(before.size());
    // Both lists must match entry by entry; an index outside the mapping becomes invalid.
    for (const QModelIndex &i : before)
        after << (size_t(i.row()) < newRowOf.size() ? index(newRowOf[size_t(i.row())], i.column()) : QModelIndex());
    std::vector<JobRow> old = std::exchange(rows_, std::move(ordered));
    changePersistentIndexList(before, after);
    emit layoutChanged({}, QAbstractItemModel::VerticalSortHint);
    freeLater(std::move(old));
}

// `order` must name each current row once. A list of another length is ignored, and the identity
// order emits nothing.
void JobTableModel::reorder(const std::vector<int> &order) {
    if (order.size() != rows_.size()) return;
    bool same = true;
    for (size_t i = 0; i < order.size() && same; ++i) same = order[i] == int(i);
    if (same) return;
    std::vector<int> newRowOf(order.size());
    std::vector<JobRow> ordered;
    ordered.reserve(order.size());
    for (size_t i = 0; i < order.size(); ++i) {
        // Inverts the order for moveTo: 2, 0, 1 puts old row 2 first and gives newRowOf 1, 2, 0.
        newRowOf[size_t(order[i])] = int(i);
        ordered.push_back(std::move(rows_[size_t(order[i])]));
    }
    moveTo(std::move(ordered), newRowOf);
}

bool JobTableModel::setUploadProgress(const std::string &name, const QString &text, const QString &tooltip,
                                      float fraction) {
    for (size_t i = 0; i < rows_.size(); ++i) {
        JobRow &row = rows_[i];
        if (row.name != name) continue;
        // The job is shown but its figures stand, so the answer is true without a repaint.
        if (std::as_const(row.data.text)[ColProgress] == text && row.progress == fraction) return true;
        row.data.text[ColProgress] = text;
        row.uploadTooltip = tooltip;
        row.progress = fraction;
        // With revision 0, sameCells compares texts at the next setRows, so a list text that
        // differs from the upload's is announced.
        row.revision = 0;  // no longer the row the list was made with
        emit dataChanged(index(int(i), ColProgress), index(int(i), ColProgress));
        return true;
    }
    return false;
}

// Changes the header texts only; the rows get their order from setRows or reorder.
void JobTableModel::setSort(const JobSortSpec &sort) {
    sort_ = sort;
    emit headerDataChanged(Qt::Horizontal, 0, JobColumnCount - 1);
}

// Valid parents have no children: this is a flat table, and views may ask.
int JobTableModel::rowCount(const QModelIndex &parent) const { return parent.isValid() ? 0 : int(rows_.size()); }
int JobTableModel::columnCount(const QModelIndex &parent) const { return parent.isValid() ? 0 : JobColumnCount; }

QVariant JobTableModel::data(const QModelIndex &index, int role) const {
    if (!index.isValid() || size_t(index.row()) >= rows_.size()) return {};
    const JobRow &row = rows_[size_t(index.row())];
    switch (role) {
    case Qt::DisplayRole: return row.data.text[index.column()];
    case Qt::ToolTipRole:
        // The upload's own words win over the cell text; other tooltips appear only in columns
        // marked for them, and not for empty cells.
        if (index.column() == ColProgress && !row.uploadTooltip.isEmpty()) return row.uploadTooltip;
        if (jobColumn(index.column()).tooltip && !row.data.text[index.column()].isEmpty())
            return row.data.text[index.column()];
        return {};
    case Qt::TextAlignmentRole:
        return int((jobColumn(index.column()).leftAligned ? Qt::AlignLeft : Qt::AlignHCenter) | Qt::AlignVCenter);
    case PrimaryRole: return row.primary;
    case FamilyRole: return int(row.family);
    case ProgressRole: return double(row.progress);
    default: return {};
    }
}

QVariant JobTableModel::headerData(int section, Qt::Orientation orientation, int role) const {
    if (orientation != Qt::Horizontal || section < 0 || section >= JobColumnCount) return {};
    if (role == Qt::DisplayRole) return sort_.headerText(section);
    if (role == Qt::ToolTipRole)
        return QStringLiteral("Click to sort column, shift-click to sort by additional columns");
    return {};
}

Qt::ItemFlags JobTableModel::flags(const QModelIndex &index) const {
    return index.isValid() ? Qt::ItemIsEnabled | Qt::ItemIsSelectable : Qt::NoItemFlags;
}

JobFilterModel::JobFilterModel(JobTableModel *source, QObject *parent)
    : QSortFilterProxyModel(parent), source_(source) {
    setSourceModel(source);
    // Rows are filtered again when the table model reports changed data, so a job can appear or
    // vanish as its cells change. No sort column is set here, which leaves the source order.
    setDynamicSortFilter(true);
}

void JobFilterModel::setFilter(const JobFilter &filter) {
    filter_ = filter;
    invalidateFilter();
}

bool JobFilterModel::filterAcceptsRow(int sourceRow, const QModelIndex &) const {
    // An empty filter skips the row lookup altogether.
    if (filter_.empty()) return true;
    const auto &rows = source_->rows();
    return size_t(sourceRow) < rows.size() && filter_.matches(rows[size_t(sourceRow)]);
}

void JobSummaryModel::setTexts(const JobSummaryTexts &texts) {
    // Equal texts emit nothing, sparing the view a repaint.
    if (texts == texts_) return;
    texts_ = texts;
    emit dataChanged(index(0, 0), index(0, JobColumnCount - 1));
}

int JobSummaryModel::rowCount(const QModelIndex &parent) const { return parent.isValid() ? 0 : 1; }
int JobSummaryModel::columnCount(const QModelIndex &parent) const { return parent.isValid() ? 0 : JobColumnCount; }

QVariant JobSummaryModel::data(const QModelIndex &index, int role) const {
    if (!index.isValid()) return {};
    const JobSummaryCell &cell = texts_[size_t(index.column())];
    if (role == Qt::DisplayRole) return cell.text;
    // The breakdown, or the text itself when a narrow column cuts it.
    if (role == Qt::ToolTipRole)
        return cell.tooltip.isEmpty() ? (cell.text.isEmpty() ? QVariant() : QVariant(cell.text))
                                      : QVariant(cell.tooltip);
    if (role == Qt::TextAlignmentRole)
        return int((jobColumn(index.column()).leftAligned ? Qt::AlignLeft : Qt::AlignHCenter) | Qt::AlignVCenter);
    return {};
}

Qt::ItemFlags JobSummaryModel::flags(const QModelIndex &index) const {
    // Enabled but not selectable, unlike the job rows.
    return index.isValid() ? Qt::ItemIsEnabled : Qt::NoItemFlags;
}

}  // namespace vantorell

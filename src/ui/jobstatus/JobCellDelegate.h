#pragma once
// Paints the job table's cells in their row's family colour (running, held,
// delivered, ...), gliding as the pointer and the selection move; progress
// as a band under its number and an exception as a warning sign. Only cells
// that are gliding keep any state.
#include <QColor>
#include <QElapsedTimer>
#include <QHash>
#include <QStyledItemDelegate>
#include <QTimer>

class QAbstractItemView;

namespace vantorell {

class JobCellDelegate : public QStyledItemDelegate {
    Q_OBJECT
public:
    // `summary`: the summary row's look (white on the resting colour, no glide).
    JobCellDelegate(QAbstractItemView *view, bool summary);

    void paint(QPainter *painter, const QStyleOptionViewItem &option, const QModelIndex &index) const override;
    QSize sizeHint(const QStyleOptionViewItem &option, const QModelIndex &index) const override;
    // Forget every glide (the rows were replaced).
    void reset();
    // Cells gliding now (for tests of the look).
    int gliding() const { return glides_.size(); }

    static constexpr int Margin = 2;

private:
    struct Glide {
        QColor from, to;
        qint64 start = 0;
    };
    // The cell's colour gliding from `resting` towards `target`.
    QColor tintFor(const QModelIndex &index, const QColor &target, const QColor &resting) const;
    void tick();

    QAbstractItemView *view_;
    bool summary_;
    mutable QHash<quint64, Glide> glides_;
    mutable QTimer timer_;
    QElapsedTimer clock_;
};

}  // namespace vantorell

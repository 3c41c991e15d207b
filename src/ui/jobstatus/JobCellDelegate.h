#pragma once
// Paints the job table's cells: white text for the account's own jobs, grey
// for others, tinted like the kit's colour effect, the tint gliding between
// the palette's colours as the pointer and the selection move. Only cells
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
    QColor tintFor(const QModelIndex &index, const QColor &target) const;
    void tick();

    QAbstractItemView *view_;
    bool summary_;
    mutable QHash<quint64, Glide> glides_;
    mutable QTimer timer_;
    QElapsedTimer clock_;
};

// The kit's colour effect over a grey level: black becomes the tint, white
// stays white.
QColor screenTint(int grey, const QColor &tint);

}  // namespace vantorell

#pragma once
// Paints the job table's cells in their row's family colour (running, held,
// delivered, ...), gliding as the pointer and the selection move; progress
// as a band under its number and an exception as a warning sign. Only cells
// that are gliding keep any state.
#include <QColor>
#include <QElapsedTimer>
#include <QFont>
#include <QHash>
#include <QStaticText>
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
    // The text cut to the width and laid out once: a refresh draws the same
    // few hundred cells again, and laying a text out costs more than drawing it.
    struct LaidKey {
        QString text;
        int width = 0;
        int elide = 0;
        bool operator==(const LaidKey &o) const { return width == o.width && elide == o.elide && text == o.text; }
    };
    friend uint qHash(const LaidKey &key, uint seed) {
        return qHash(key.text, seed) ^ uint(key.width * 31 + key.elide);
    }
    const QStaticText &laidOut(const QString &text, Qt::TextElideMode elide, int width,
                               const QStyleOptionViewItem &option) const;

    QAbstractItemView *view_;
    bool summary_;
    mutable QHash<quint64, Glide> glides_;
    mutable QTimer timer_;
    QElapsedTimer clock_;
    mutable QHash<LaidKey, QStaticText> laid_;
    mutable QFont laidFont_;
};

}  // namespace vantorell

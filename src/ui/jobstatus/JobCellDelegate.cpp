/*
 * Draws one cell at a time for the job table and for its summary row. paint() reads the row's
 * family from the model, picks the colours for the cell's state and passes the background through
 * tintFor(), which records a glide for the cell and starts a timer. tick() then asks the view to
 * repaint the cells still gliding, and each repaint comes back through tintFor() for the next
 * shade. Painting is const, so the glides, the timer and the cache of laid-out texts that it
 * changes are mutable.
 */
#include "ui/jobstatus/JobCellDelegate.h"

#include "jobs/JobRowLook.h"
#include "ui/jobstatus/JobTableModel.h"
#include "ui/kit/Kit.h"

#include <QAbstractItemView>
#include <QPainter>
#include <QPainterPath>

namespace vantorell {

JobCellDelegate::JobCellDelegate(QAbstractItemView *view, bool summary)
    : QStyledItemDelegate(view), view_(view), summary_(summary) {
    // Started once and not restarted, since the start of each glide is a reading of this clock.
    clock_.start();
    timer_.setInterval(15);
    connect(&timer_, &QTimer::timeout, this, [this] { underGuard([&] { tick(); }); });
}

void JobCellDelegate::reset() {
    // Glides are keyed by row and column, so after rows have moved a kept entry would tint another
    // job's cell.
    glides_.clear();
    timer_.stop();
}

QColor JobCellDelegate::tintFor(const QModelIndex &index, const QColor &target, const QColor &resting) const {
    // Row in the upper 32 bits, column in the lower: row 3, column 5 gives 12884901893. tick()
    // splits the key the same way.
    const quint64 key = (quint64(quint32(index.row())) << 32) | quint32(index.column());
    const qint64 now = clock_.elapsed();
    const qint64 length = qint64(Durations::Fast * 1000);
    auto it = glides_.find(key);
    if (it == glides_.end()) {
        // A cell at rest gets no entry, which keeps the hash down to cells that have left their
        // resting colour.
        if (target == resting) return resting;
        it = glides_.insert(key, {resting, target, now});
    }
    auto at = [&](const Glide &g) {
        const double t = std::min(1.0, double(now - g.start) / double(length));
        // Halfway from a red of 40 to one of 100 this gives 70; t stops at 1, so a late repaint
        // can't overshoot.
        return QColor(int(g.from.red() + (g.to.red() - g.from.red()) * t),
                      int(g.from.green() + (g.to.green() - g.from.green()) * t),
                      int(g.from.blue() + (g.to.blue() - g.from.blue()) * t));
    };
    // A change of direction midway starts from the shade now on screen, so the colour doesn't
    // jump.
    if (it->to != target) *it = {at(*it), target, now};
    const QColor color = at(*it);
    if (now - it->start < length) {
        if (!timer_.isActive()) timer_.start();
    } else if (target == resting) {
        // Back at rest the entry is done with. One that ended on a hover or selected colour has to
        // stay: without it the next paint would glide there from the resting colour again.
        glides_.erase(it);
    }
    return color;
}

void JobCellDelegate::tick() {
    const qint64 now = clock_.elapsed();
    const qint64 length = qint64(Durations::Fast * 1000);
    bool moving = false;
    QAbstractItemModel *model = view_->model();
    for (auto it = glides_.begin(); it != glides_.end(); ++it) {
        // The extra 30 ms leave room for a last repaint at the full target colour. Finished glides
        // still in the hash don't keep the timer running.
        if (now - it->start > length + 30) continue;
        moving = true;
        view_->viewport()->update(view_->visualRect(model->index(int(it.key() >> 32), int(it.key() & 0xffffffff))));
    }
    if (!moving) timer_.stop();
}

namespace {

QColor qcolor(const Rgb &c) { return QColor(c.r, c.g, c.b); }

// A warning sign of our own: an amber triangle with a dark mark.
void paintWarning(QPainter *painter, const QRect &area) {
    const int side = std::min(area.height(), 14);
    const QRectF box(area.center().x() - side / 2.0, area.center().y() - side / 2.0, side, side);
    QPainterPath triangle;
    triangle.moveTo(box.center().x(), box.top());
    triangle.lineTo(box.right(), box.bottom());
    triangle.lineTo(box.left(), box.bottom());
    triangle.closeSubpath();
    painter->save();
    painter->setRenderHint(QPainter::Antialiasing);
    painter->fillPath(triangle, QColor(255, 193, 7));
    painter->setPen(QPen(QColor(40, 30, 0), 1.6));
    painter->drawLine(QPointF(box.center().x(), box.top() + side * 0.35),
                      QPointF(box.center().x(), box.top() + side * 0.68));
    painter->drawPoint(QPointF(box.center().x(), box.top() + side * 0.84));
    painter->restore();
}

}  // namespace

void JobCellDelegate::paint(QPainter *painter, const QStyleOptionViewItem &option, const QModelIndex &index) const {
    const QRect cell = option.rect.adjusted(0, 0, -1, -1);  // a black line between cells
    QColor background;
    QColor text;
    JobRowFamily family = JobRowFamily::Running;
    JobCellState state = JobCellState::Resting;
    if (summary_) {
        background = Colors::Default[ColorState::Default];
        text = Qt::white;
    } else {
        const bool selected = option.state & QStyle::State_Selected;
        const bool hover = option.state & QStyle::State_MouseOver;
        state = selected ? JobCellState::Selected : hover ? JobCellState::Hover : JobCellState::Resting;
        family = JobRowFamily(index.data(JobTableModel::FamilyRole).toInt());
        const JobRowColors colors = jobRowColors(family, state);
        background =
            tintFor(index, qcolor(colors.background), qcolor(jobRowColors(family, JobCellState::Resting).background));
        text = qcolor(colors.text);
    }
    painter->fillRect(option.rect, Qt::black);
    painter->fillRect(cell, background);
    const QString s = index.data(Qt::DisplayRole).toString();
    const QRect area = cell.adjusted(Margin, Margin, -Margin, -Margin);
    if (!summary_ && index.column() == ColExceptions) {
        if (!s.isEmpty()) paintWarning(painter, area);
        return;
    }
    if (!summary_ && index.column() == ColProgress) {
        // A bar 96 pixels wide at 0.5 is filled for int(48.5) = 48 pixels; progress above 1 fills
        // it whole, and a negative value means no band.
        const double done = index.data(JobTableModel::ProgressRole).toDouble();
        if (done >= 0) {
            const QRect bar = area.adjusted(1, 1, -1, -1);
            painter->fillRect(QRect(bar.left(), bar.top(), int(bar.width() * std::min(1.0, done) + 0.5), bar.height()),
                              qcolor(progressFill(family, state)));
        }
    }
    if (s.isEmpty()) return;
    painter->setPen(text);
    painter->setFont(option.font);
    const int align = index.data(Qt::TextAlignmentRole).toInt();
    // A scene's path says most at its two ends.
    const Qt::TextElideMode elide = !summary_ && index.column() == ColSceneFile ? Qt::ElideMiddle : Qt::ElideRight;
    // The reference points into the cache, so it holds only until the next laidOut() call, which
    // may clear or grow the hash.
    const QStaticText &laid = laidOut(s, elide, area.width(), option);
    const QSizeF size = laid.size();
    // QRect::right() is the last pixel inside, hence the +1: in an area from 10 to 59, a
    // right-aligned text 20 wide starts at 40.
    const double x = (align & Qt::AlignHCenter) ? area.left() + (area.width() - size.width()) / 2
                     : (align & Qt::AlignRight) ? area.right() + 1 - size.width()
                                                : area.left();
    painter->drawStaticText(QPointF(x, area.top() + (area.height() - size.height()) / 2), laid);
}

const QStaticText &JobCellDelegate::laidOut(const QString &text, Qt::TextElideMode elide, int width,
                                            const QStyleOptionViewItem &option) const {
    // The key holds no font, so a new font has to empty the cache. The limit keeps it from growing
    // with each new text and column width.
    if (option.font != laidFont_ || laid_.size() > 4000) {
        laid_.clear();
        laidFont_ = option.font;
    }
    const LaidKey key{text, width, int(elide)};
    auto it = laid_.find(key);
    if (it == laid_.end()) {
        QStaticText laid(option.fontMetrics.elidedText(text, elide, width));
        // Without this, a job name that looks like markup could be drawn as rich text.
        laid.setTextFormat(Qt::PlainText);
        laid.setPerformanceHint(QStaticText::AggressiveCaching);
        laid.prepare(QTransform(), option.font);
        it = laid_.insert(key, laid);
    }
    return *it;
}

QSize JobCellDelegate::sizeHint(const QStyleOptionViewItem &option, const QModelIndex &index) const {
    const QString s = index.data(Qt::DisplayRole).toString();
    // Measures the whole text, not the cut one, so a column can be fitted to it: a text of 80 by
    // 14 asks for 90 by 18.
    const QSize text = option.fontMetrics.size(0, s);
    return {text.width() + 2 * Margin + 6, text.height() + 2 * Margin};
}

}  // namespace vantorell

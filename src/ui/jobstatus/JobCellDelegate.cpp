#include "ui/jobstatus/JobCellDelegate.h"

#include "ui/jobstatus/JobTableModel.h"
#include "ui/kit/Kit.h"

#include <QAbstractItemView>
#include <QPainter>

namespace vantorell {

QColor screenTint(int grey, const QColor &tint) {
    auto screen = [grey](int c) { return 255 - (255 - grey) * (255 - c) / 255; };
    return QColor(screen(tint.red()), screen(tint.green()), screen(tint.blue()));
}

JobCellDelegate::JobCellDelegate(QAbstractItemView *view, bool summary)
    : QStyledItemDelegate(view), view_(view), summary_(summary) {
    clock_.start();
    timer_.setInterval(15);
    connect(&timer_, &QTimer::timeout, this, [this] { underGuard([&] { tick(); }); });
}

void JobCellDelegate::reset() {
    glides_.clear();
    timer_.stop();
}

QColor JobCellDelegate::tintFor(const QModelIndex &index, const QColor &target) const {
    const quint64 key = (quint64(quint32(index.row())) << 32) | quint32(index.column());
    const QColor resting = Colors::Default[ColorState::Default];
    const qint64 now = clock_.elapsed();
    const qint64 length = qint64(Durations::Fast * 1000);
    auto it = glides_.find(key);
    if (it == glides_.end()) {
        if (target == resting) return resting;
        it = glides_.insert(key, {resting, target, now});
    }
    auto at = [&](const Glide &g) {
        const double t = std::min(1.0, double(now - g.start) / double(length));
        return QColor(int(g.from.red() + (g.to.red() - g.from.red()) * t),
                      int(g.from.green() + (g.to.green() - g.from.green()) * t),
                      int(g.from.blue() + (g.to.blue() - g.from.blue()) * t));
    };
    if (it->to != target) *it = {at(*it), target, now};
    const QColor color = at(*it);
    if (now - it->start < length) {
        if (!timer_.isActive()) timer_.start();
    } else if (target == resting) {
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
        if (now - it->start > length + 30) continue;
        moving = true;
        view_->viewport()->update(view_->visualRect(model->index(int(it.key() >> 32), int(it.key() & 0xffffffff))));
    }
    if (!moving) timer_.stop();
}

void JobCellDelegate::paint(QPainter *painter, const QStyleOptionViewItem &option, const QModelIndex &index) const {
    const QRect cell = option.rect.adjusted(0, 0, -1, -1);  // a black line between cells
    QColor background;
    QColor text;
    if (summary_) {
        background = Colors::Default[ColorState::Default];
        text = Qt::white;
    } else {
        const bool selected = option.state & QStyle::State_Selected;
        const bool hover = option.state & QStyle::State_MouseOver;
        const ColorState state = selected && hover ? ColorState::Selected
                                 : selected        ? ColorState::Pressed
                                 : hover           ? ColorState::Hover
                                                   : ColorState::Default;
        background = tintFor(index, Colors::Default[state]);
        text = index.data(JobTableModel::PrimaryRole).toBool() ? QColor(Qt::white) : screenTint(180, background);
    }
    painter->fillRect(option.rect, Qt::black);
    painter->fillRect(cell, background);
    const QString s = index.data(Qt::DisplayRole).toString();
    if (s.isEmpty()) return;
    painter->setPen(text);
    painter->setFont(option.font);
    const int align = index.data(Qt::TextAlignmentRole).toInt();
    const QRect area = cell.adjusted(Margin, Margin, -Margin, -Margin);
    if (summary_) {
        painter->drawText(area, align, s);
    } else {
        painter->drawText(area, align, option.fontMetrics.elidedText(s, Qt::ElideRight, area.width()));
    }
}

QSize JobCellDelegate::sizeHint(const QStyleOptionViewItem &option, const QModelIndex &index) const {
    const QString s = index.data(Qt::DisplayRole).toString();
    const QSize text = option.fontMetrics.size(0, s);
    return {text.width() + 2 * Margin + 6, text.height() + 2 * Margin};
}

}  // namespace vantorell

/*
 * Turns mouse and paint events into calls of the game's virtual handlers and schedules the
 * repaints they ask for. A handler or paint sets needs_refresh; queue_update then arms a
 * single-shot timer whose timeout calls update. A paint that sets the flag again requests the next
 * frame, which is how an animation keeps running.
 */
#include "games/relax/Scene.h"

#include "ui/kit/Kit.h"

#include <QGridLayout>
#include <QMouseEvent>
#include <QPainter>

#include <cmath>

namespace vantorell::games {

Scene::Scene(QWidget *parent) : QWidget(parent) {
    // Without tracking, Qt sends moves only while a button is held, and hovering would go
    // unnoticed.
    setMouseTracking(true);
    updateTimer_.setSingleShot(true);
    updateTimer_.setTimerType(Qt::PreciseTimer);
    connect(&updateTimer_, &QTimer::timeout, this, [this] {
        underGuard([&] {
            sinceRequest_.start();
            requestedOnce_ = true;
            ++framesRequested_;
            update();
        });
    });
    // The first picture.
    updateTimer_.start(0);
}

qint64 Scene::now_ms() {
    static QElapsedTimer clock = [] {
        QElapsedTimer t;
        t.start();
        return t;
    }();
    return clock.elapsed();
}

void Scene::handleMouse(QMouseEvent *event, bool (Scene::*handler)(QMouseEvent *)) {
    underGuard([&] {
        // Cleared first so that the flag reflects this event's handler alone when queue_update
        // reads it.
        needs_refresh = false;
        if ((this->*handler)(event)) event->accept();
        else event->ignore();
        queue_update();
    });
}

void Scene::mouseMoveEvent(QMouseEvent *event) { handleMouse(event, &Scene::mouse_move); }
void Scene::mousePressEvent(QMouseEvent *event) { handleMouse(event, &Scene::mouse_press); }
// Qt replaces the second press of a quick pair with a double click, so it is handled as a press to
// keep fast clicking responsive.
void Scene::mouseDoubleClickEvent(QMouseEvent *event) { handleMouse(event, &Scene::mouse_press); }
void Scene::mouseReleaseEvent(QMouseEvent *event) { handleMouse(event, &Scene::mouse_release); }

void Scene::paintEvent(QPaintEvent *) {
    underGuard([&] {
        // Cleared before painting, so a flag found set afterwards means paint wants another frame.
        needs_refresh = false;
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing, true);
        paint(painter);
        painter.end();
        queue_update();
    });
}

void Scene::queue_update() {
    if (!needs_refresh) return;
    needs_refresh = false;
    // Hidden: the frame waits until the board is shown again.
    if (!isVisible()) {
        pendingWhileHidden_ = true;
        return;
    }
    // A frame is already due, so further requests merge into it.
    if (updateTimer_.isActive()) return;
    const qint64 idealMs = qint64(FrameSeconds * 1000.0);  // 16 ms, truncated
    // The first request has no predecessor and goes out without delay. Later ones wait for the
    // rest of the interval: 10 ms after the last request, the timer gets 6 ms.
    const qint64 elapsed = requestedOnce_ ? sinceRequest_.elapsed() : idealMs;
    updateTimer_.start(int(elapsed >= idealMs ? 0 : idealMs - elapsed));
}

void Scene::hideEvent(QHideEvent *event) {
    QWidget::hideEvent(event);
    if (updateTimer_.isActive()) {
        // The cancelled frame is remembered, so showEvent can ask for it again.
        updateTimer_.stop();
        pendingWhileHidden_ = true;
    }
}

void Scene::showEvent(QShowEvent *event) {
    QWidget::showEvent(event);
    if (pendingWhileHidden_) {
        pendingWhileHidden_ = false;
        update();  // Qt paints a widget that is shown anyway; the paint re-arms what is still animating
    }
}

// The block sits in the middle cell of a three by three grid; the outer rows and columns take the
// spare space equally.
QVBoxLayout *centreBlock(QWidget *page, QWidget *block) {
    auto *outer = new QGridLayout(page);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->addWidget(block, 1, 1);
    outer->setRowStretch(0, 1);
    outer->setRowStretch(2, 1);
    outer->setColumnStretch(0, 1);
    outer->setColumnStretch(2, 1);
    auto *layout = new QVBoxLayout(block);
    layout->setContentsMargins(5, 5, 5, 5);
    layout->setSpacing(5);
    return layout;
}

}  // namespace vantorell::games

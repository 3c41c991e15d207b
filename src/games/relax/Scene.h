#pragma once
// The base of a game board widget: mouse input routed to the game, and
// repaints paced to at most one frame per 1/60 second, asked for only while
// something changed or an animation runs. A hidden board asks for nothing.
#include <QElapsedTimer>
#include <QTimer>
#include <QWidget>

class QMouseEvent;
class QVBoxLayout;
class QPainter;

namespace vantorell::games {

class Scene : public QWidget {
    Q_OBJECT
public:
    static constexpr double FrameSeconds = 1.0 / 60.0;

    explicit Scene(QWidget *parent = nullptr);

    // Set by the game's handlers when the picture must be redrawn.
    bool needs_refresh = false;
    // Repaints asked of Qt so far (benchmarks and tests).
    long long frames_requested() const { return framesRequested_; }

protected:
    // Each returns whether it used the event.
    virtual bool mouse_move(QMouseEvent *event) { return false; }
    virtual bool mouse_press(QMouseEvent *event) { return false; }
    virtual bool mouse_release(QMouseEvent *event) { return false; }
    // Painter with antialiasing on.
    virtual void paint(QPainter &painter) = 0;
    // Milliseconds of a monotonic clock, for the games' timing.
    static qint64 now_ms();
    static double now_seconds() { return now_ms() / 1000.0; }

    void mouseMoveEvent(QMouseEvent *event) override;
    void mousePressEvent(QMouseEvent *event) override;
    void mouseDoubleClickEvent(QMouseEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;
    void paintEvent(QPaintEvent *event) override;
    void hideEvent(QHideEvent *event) override;
    void showEvent(QShowEvent *event) override;

    // Asks for a frame when needs_refresh is set, no sooner than 1/60 s after the last.
    void queue_update();

private:
    void handleMouse(QMouseEvent *event, bool (Scene::*handler)(QMouseEvent *));
    QTimer updateTimer_;
    QElapsedTimer sinceRequest_;
    bool requestedOnce_ = false;
    bool pendingWhileHidden_ = false;
    long long framesRequested_ = 0;
};

// The page around a game: `block` centred on `page` whatever its size; the
// block's own layout, for the game and its buttons.
QVBoxLayout *centreBlock(QWidget *page, QWidget *block);

}  // namespace vantorell::games

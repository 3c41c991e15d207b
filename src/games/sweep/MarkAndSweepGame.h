#pragma once
// "Zediv ura Zori": the board widget and the page with its difficulty buttons and score.
#include "games/relax/Scene.h"
#include "games/sweep/SweepBoard.h"

#include <QTimer>

#include <memory>

class QVBoxLayout;

namespace vantorell {
class Animator;
class Label;
class PushButton;
}  // namespace vantorell

namespace vantorell::games {
class GameSettings;
}

namespace vantorell::games::sweep {

class MarkAndSweepGame : public Scene {
    Q_OBJECT
public:
    MarkAndSweepGame(int width, int height, int crap, QWidget *parent = nullptr);

    SweepBoard &board() { return *board_; }
    int score() const { return board_->score(); }
    bool score_timer_active() const { return scoreTimer_.isActive(); }
    // Drawn at a whole multiple of the board's own size, to fill a large window.
    static constexpr int MaxScale = 3;
    void setScale(int scale);
    int scale() const { return scale_; }

signals:
    void on_score_changed();

protected:
    bool mouse_move(QMouseEvent *event) override;
    bool mouse_press(QMouseEvent *event) override;
    bool mouse_release(QMouseEvent *event) override;
    void paint(QPainter &painter) override;
    void hideEvent(QHideEvent *event) override;
    void showEvent(QShowEvent *event) override;
    void leaveEvent(QEvent *event) override;

private:
    void init();
    void armClock();
    // The board's own pixel under the pointer.
    Int2 boardPixel(const QMouseEvent &event) const;
    std::unique_ptr<SweepBoard> board_;
    int scale_ = 1;
    QTimer scoreTimer_;
    QFont tileFont_;
};

class MarkAndSweepMetagame : public QWidget {
    Q_OBJECT
public:
    // Keeps its difficulty in `settings`; its buttons glide on `animator`. Both outlive it.
    MarkAndSweepMetagame(GameSettings &settings, Animator &animator, QWidget *parent = nullptr);
    ~MarkAndSweepMetagame() override;

    MarkAndSweepGame *game() const { return game_; }
    Label *score_label() const { return score_; }
    Label *rules_label() const { return rules_; }
    void choose_difficulty(int difficulty);
    static constexpr const char *Rules =
        "Mark the tiles you think hide crap (left button, or drag), then sweep them all at once (right button). "
        "A sweep scores the square of its marks; one wrong mark ends the game. The clock takes a point a second.";

    // The largest whole multiple of a board's size that fits the page.
    static int fittingScale(QSize board, QSize page);

protected:
    void paintEvent(QPaintEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;

private:
    void setGame(MarkAndSweepGame *game);
    void showScore();
    QWidget *block_ = nullptr;
    QVBoxLayout *blockLayout_ = nullptr;
    MarkAndSweepGame *game_ = nullptr;
    Label *score_ = nullptr;
    Label *rules_ = nullptr;
    GameSettings &settings_;
    Animator &animator_;
    int difficulty_ = 0;
    std::vector<PushButton *> buttons_;
};

// "Score: 1,024", "Score: -3".
QString score_text(int score);

}  // namespace vantorell::games::sweep

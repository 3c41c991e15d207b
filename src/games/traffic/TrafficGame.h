#pragma once
// "Ridedez Odu": the board widget and the page around it with its difficulty buttons.
#include "games/relax/Scene.h"
#include "games/traffic/TrafficBoard.h"

#include <QPainterPath>

class QLabel;

#include <map>
#include <memory>

class QVBoxLayout;

namespace vantorell {
class Animator;
class PushButton;
}  // namespace vantorell

namespace vantorell::games {
class GameSettings;
}

namespace vantorell::games::traffic {

class TrafficGame : public Scene {
    Q_OBJECT
public:
    explicit TrafficGame(const BoardDescription &description, QWidget *parent = nullptr);
    TrafficBoard &board() { return board_; }
    bool is_won() const { return board_.is_won(); }

signals:
    // The red block has left through the exit.
    void solved();

protected:
    bool mouse_move(QMouseEvent *event) override;
    bool mouse_press(QMouseEvent *event) override;
    bool mouse_release(QMouseEvent *event) override;
    void paint(QPainter &painter) override;

private:
    TrafficBoard board_;
    QPainterPath border_;
    std::map<std::pair<int, int>, QPainterPath> shapes_;  // one outline per piece size
};

class TrafficMetagame : public QWidget {
    Q_OBJECT
public:
    // Keeps its board in `settings`; its buttons glide on `animator`. Both outlive it.
    TrafficMetagame(GameSettings &settings, Animator &animator, QWidget *parent = nullptr);
    ~TrafficMetagame() override;

    TrafficGame *game() const { return game_; }
    int difficulty() const { return difficulty_; }
    // Lays out a fresh copy of that difficulty's board and remembers the choice.
    void choose_difficulty(int difficulty);
    // Writes the board in play to the game settings.
    void save() const;
    std::vector<PushButton *> difficulty_buttons() const { return buttons_; }
    // Under the board: the rules, or that the puzzle is solved.
    QLabel *rules_label() const { return rules_; }
    static constexpr const char *Rules =
        "Drag the blocks along their length to clear a path, then drag the red A out through the gap on the right.";
    static constexpr const char *SolvedText = "Solved! Choose a difficulty for a new puzzle.";

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    void setGame(TrafficGame *game);
    QWidget *block_ = nullptr;
    QVBoxLayout *blockLayout_ = nullptr;
    TrafficGame *game_ = nullptr;
    QLabel *rules_ = nullptr;
    GameSettings &settings_;
    Animator &animator_;
    int difficulty_ = 0;
    std::vector<PushButton *> buttons_;
};

}  // namespace vantorell::games::traffic

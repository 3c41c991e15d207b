#pragma once
// The rules of the deduction game "Zediv ura Zori": mark the tiles believed to
// hide crap (by clicks or by dragging), then sweep all marks at once. Good
// sweeps score the square of their marks, one wrong mark loses, and a clock
// takes a point off every second while the board is shown. No widgets.
#include "games/relax/GameGeometry.h"

#include <QtGlobal>
#include <nlohmann/json.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace vantorell::games::sweep {

struct Difficulty {
    const char *name;
    int width, height, crap;
};
const std::vector<Difficulty> &settings_per_difficulty();

constexpr int TileSize = 20;
constexpr int GRID_LINE_WIDTH = 1;
constexpr int TileStep = TileSize + GRID_LINE_WIDTH;

struct Piece : GridPiece {
    bool has_crap = false;
    bool is_covered = true;
    bool is_marked = false;
    bool is_misdiagnosed = false;
    int number = 0;
    void update_id();
};

// What a sweep did.
struct SweepResult {
    int good = 0, bad = 0;
    int score_change = 0;
    bool swept() const { return good + bad > 0; }
};

// The score clock: one point off per second of play, paused while the board
// is hidden. Time comes from the caller (milliseconds of a monotonic clock),
// so the rules can be run without waiting.
class ScoreClock {
public:
    bool running() const { return deadline_.has_value(); }
    bool paused() const { return remaining_.has_value(); }
    // Starts a second when not running (nor paused).
    void start(qint64 now);
    void stop();
    // Hidden: remembers what is left of the current second.
    void pause(qint64 now);
    // Shown again: goes on with what was left.
    void resume(qint64 now);
    // Whole seconds that ran out by `now`; each starts the next second.
    int take_ticks(qint64 now);
    // Milliseconds until the current second runs out; absent when not running.
    std::optional<qint64> ms_to_next(qint64 now) const;
    std::optional<qint64> remaining_ms() const { return remaining_; }
    void restore_paused(qint64 remaining) { deadline_.reset(); remaining_ = remaining; }

private:
    std::optional<qint64> deadline_;
    std::optional<qint64> remaining_;
};

class SweepBoard {
public:
    // Lays out crap everywhere but the safe middle and opens the middle.
    SweepBoard(int width, int height, int crap);
    // A stored board (see save); throws std::invalid_argument when it does not fit.
    static std::unique_ptr<SweepBoard> restore(const nlohmann::json &stored);
    // The board in play for the game settings; null once won or lost.
    nlohmann::json save(std::optional<qint64> clockRemaining) const;

    int width() const { return grid_.tile_rect().width; }
    int height() const { return grid_.tile_rect().height; }
    int crap_count() const { return crap_; }
    const Grid &grid() const { return grid_; }
    Piece &at(const Int2 &t) const { return *static_cast<Piece *>(grid_.get(t)); }
    RectI starting_tiles() const { return start_; }
    RectI no_crap_tiles() const { RectI r = start_; return r.expand(1); }

    bool is_won() const { return won_; }
    bool is_lost() const { return lost_; }
    bool is_over() const { return won_ || lost_; }
    int score() const { return score_; }
    std::optional<Int2> hovered() const { return hovered_; }
    bool left_held() const { return leftHeld_; }
    ScoreClock &clock() { return clock_; }

    // Pointer input in tile coordinates (absent outside the grid); each
    // returns whether the picture changed. `now` feeds the score clock.
    bool hover(std::optional<Int2> tile, qint64 now);
    bool left_press(std::optional<Int2> tile, qint64 now);
    void left_release() { leftHeld_ = false; }
    SweepResult sweep();
    // Seconds that ran out; true when the score changed.
    bool tick(qint64 now);

    // Flips the mark of a covered tile and starts the clock; false for an uncovered one.
    bool toggle_mark(const Int2 &t, qint64 now);
    void uncover_from(const Int2 &t);
    int count_neighbours(const Int2 &t) const;
    int covered_count() const;

    // The tile under a pixel of the board widget; absent outside the grid.
    std::optional<Int2> tile_at_pixel(const Int2 &pixel) const;
    QSize widget_size() const { return {TileStep * width() + 1, TileStep * height() + 1}; }

private:
    SweepBoard(int width, int height, int crap, bool layOut);
    void finishLayout();

    Grid grid_;
    std::vector<std::unique_ptr<Piece>> pieces_;
    int crap_ = 0;
    RectI start_;
    bool won_ = false, lost_ = false;
    int score_ = 0;
    std::optional<Int2> hovered_;
    bool leftHeld_ = false;
    ScoreClock clock_;
};

// The difficulty stored under "mark_and_sweep": anything but 0 to 2 is 0.
int read_difficulty(const nlohmann::json &stored);

}  // namespace vantorell::games::sweep

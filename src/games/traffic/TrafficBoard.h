#pragma once
// The rules of the sliding-block puzzle "Ridedez Odu": a 6 x 6 board plus two
// exit columns, blocks that slide along their long side, and the dark red "A"
// that must be dragged out through the exit slot. No widgets: the board
// widget feeds pixel positions in and paints what this says.
#include "games/relax/GameGeometry.h"

#include <QColor>
#include <nlohmann/json.hpp>

#include <map>
#include <memory>
#include <optional>
#include <vector>

namespace vantorell::games::traffic {

struct PiecePrototype {
    Int2 size;  // width x height in tiles before rotation
    QColor color;
};
const std::map<char, PiecePrototype> &PIECE_PROTOTYPES();

// One piece of a board description: prototype id, rotated, left, top.
struct PieceSpec {
    char id = 'A';
    bool rotated = false;
    int left = 0, top = 0;
    bool operator==(const PieceSpec &o) const { return id == o.id && rotated == o.rotated && left == o.left && top == o.top; }
};
using BoardDescription = std::vector<PieceSpec>;

const std::vector<BoardDescription> &boards_per_difficulty();
const std::vector<const char *> &difficulty_names();  // "Beginner", ...

constexpr int BoardTiles = 6;
constexpr int TileSize = 60;
constexpr int BORDER_THICKNESS = 10;
constexpr int PIECE_SIZE_INSET = 2;
constexpr int PIECE_ROUNDING_RADIUS = 10;
constexpr double StepSeconds = 0.1;

enum class Nudge { None, Plus, Minus };

struct Piece : GridPiece {
    Piece(char id, bool rotated, const Int2 &leftTop);
    char proto = 'A';
    QColor color;
    bool is_rotated = false;
    std::vector<Int2> path;             // left-top tiles of the animation; empty when still
    std::optional<double> path_start;   // when the first step of the path began (seconds)
    Nudge nudge_h = Nudge::None, nudge_v = Nudge::None;

    bool moves_horizontally() const { return tile_rect.width > 1; }
    bool moves_vertically() const { return tile_rect.height > 1; }
    bool can_grab() const { return tile_rect.area() > 1; }
    PieceSpec spec() const { return {proto, is_rotated, tile_rect.left, tile_rect.top}; }
};

class TrafficBoard {
public:
    // Throws std::invalid_argument for a description that cannot be laid out
    // (unknown id, no "A", a piece off the board, overlapping pieces).
    explicit TrafficBoard(const BoardDescription &description);

    const std::vector<std::unique_ptr<Piece>> &pieces() const { return pieces_; }
    Piece *main_piece() const { return main_; }
    const Grid &grid() const { return grid_; }
    const RectI &win_tile_rect() const { return win_; }
    bool is_won() const { return won_; }
    Piece *held() const { return held_; }
    Piece *hovered() const { return hovered_; }
    // The board as it stands, in description order.
    BoardDescription description() const;

    // Pointer input in widget pixels; each returns whether the picture changed.
    bool hover(const Int2 &pixel);
    bool press(const Int2 &pixel);
    bool drag(const Int2 &pixel);
    bool release();

    // Where to draw the piece at `now` (seconds on a monotonic clock), and
    // whether it is still on its way. Advances the piece's animation path.
    QPointF piece_pixel_position(Piece &piece, double now, bool *animating) const;

    // The pixel outline of the board with its exit slot, and the widget size it needs.
    std::vector<QPoint> border_outline() const;
    QSize widget_size() const;

    // Every tile a single-step slide of the piece could reach, in both
    // directions along each of its axes (for the solver and the tests).
    bool can_step(const Piece &piece, const Int2 &step) const;
    void step(Piece &piece, const Int2 &step);

private:
    bool isFree(const Piece &piece, const RectI &r) const;

    std::vector<std::unique_ptr<Piece>> pieces_;
    std::vector<std::unique_ptr<Piece>> walls_;
    Piece *main_ = nullptr;
    Grid grid_;
    RectI win_;
    bool won_ = false;
    Piece *held_ = nullptr;
    Piece *hovered_ = nullptr;
    Int2 grabOffset_;
};

// The fewest slides (one tile each) that take "A" into the exit slot; absent
// when no sequence does. Every reachable position is visited at most once.
struct SolveResult {
    std::optional<int> moves;
    // Over every reachable position: no piece but "A" ever covered an exit
    // column, and "A" reached the exit columns only in its own row.
    bool exit_rule_held = true;
    std::size_t positions = 0;
};
SolveResult solve(const BoardDescription &description);

// Stored state ("traffic" of the game settings).
struct StoredState {
    int difficulty = 0;
    std::optional<BoardDescription> board;
};
// Reads what was stored; anything unusable (a difficulty outside 0 to 3, a
// board that cannot be laid out, or one already won) gives the defaults.
StoredState read_state(const nlohmann::json &stored);
nlohmann::json write_state(int difficulty, const TrafficBoard *board);

}  // namespace vantorell::games::traffic

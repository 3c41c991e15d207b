/*
 * Holds a sliding-piece puzzle in which piece A must reach the exit on the right, along with its
 * solver and its stored form. A TrafficBoard is built from a list of piece specs, and the
 * constructor doubles as the validity check that read_state relies on. Pointer input runs through
 * hover, press, drag and release; drag moves the held piece tile by tile on the grid at once and
 * records a path, which piece_pixel_position later plays back as animation. The solver uses the
 * same can_step rule as dragging, so both agree on what a legal move is.
 */
#include "games/traffic/TrafficBoard.h"

#include <deque>
#include <stdexcept>
#include <string>
#include <unordered_set>

namespace vantorell::games::traffic {

// Sizes are given unrotated, width first; a rotated piece swaps them. '*' is the single-tile wall
// that the board puts beside the exit.
const std::map<char, PiecePrototype> &PIECE_PROTOTYPES() {
    static const std::map<char, PiecePrototype> prototypes = {
        {'A', {{2, 1}, QColor("#800000")}}, {'B', {{2, 1}, QColor("#3CB44B")}}, {'C', {{2, 1}, QColor("#FFE119")}},
        {'D', {{2, 1}, QColor("#4363D8")}}, {'E', {{2, 1}, QColor("#F58231")}}, {'F', {{2, 1}, QColor("#911EB4")}},
        {'G', {{2, 1}, QColor("#42D4F4")}}, {'H', {{2, 1}, QColor("#F032E6")}}, {'I', {{2, 1}, QColor("#BFEF45")}},
        {'J', {{2, 1}, QColor("#FABEBE")}}, {'K', {{2, 1}, QColor("#469990")}}, {'L', {{2, 1}, QColor("#E6BEFF")}},
        {'M', {{3, 1}, QColor("#9A6324")}}, {'N', {{3, 1}, QColor("#FFFAC8")}}, {'O', {{3, 1}, QColor("#E6194B")}},
        {'P', {{3, 1}, QColor("#AAFFC3")}}, {'Q', {{2, 2}, QColor("#FFD8B1")}}, {'R', {{2, 2}, QColor("#000075")}},
        {'*', {{1, 1}, QColor("#000000")}},
    };
    return prototypes;
}

// The index is the difficulty, in the order of difficulty_names. Each entry is id, rotated, left,
// top: {'M', true, 2, 0} is the 3 by 1 piece turned upright, filling column 2 from row 0 to row 2.
const std::vector<BoardDescription> &boards_per_difficulty() {
    static const std::vector<BoardDescription> boards = {
        {{'A', false, 0, 2}, {'M', true, 2, 0}, {'N', false, 0, 3}, {'O', true, 5, 3}},
        {{'A', false, 0, 2}, {'B', false, 0, 3}, {'M', true, 3, 2}, {'P', true, 4, 3}, {'C', true, 1, 4},
         {'D', false, 2, 5}},
        {{'A', false, 3, 2}, {'N', false, 0, 0}, {'O', true, 5, 0}, {'E', true, 2, 1}, {'P', true, 2, 3},
         {'F', true, 3, 3}, {'G', false, 3, 5}, {'H', false, 4, 3}},
        {{'A', false, 3, 2}, {'M', true, 0, 0}, {'I', false, 1, 0}, {'J', true, 4, 0}, {'K', true, 1, 1},
         {'L', true, 2, 1}, {'N', true, 5, 1}, {'O', false, 0, 3}, {'B', true, 3, 3}, {'C', true, 2, 4},
         {'D', false, 4, 4}, {'E', false, 0, 5}, {'F', false, 3, 5}},
    };
    return boards;
}

const std::vector<const char *> &difficulty_names() {
    static const std::vector<const char *> names = {"Beginner", "Intermediate", "Advanced", "Master"};
    return names;
}

namespace {

const PiecePrototype &prototype(char id) {
    const auto it = PIECE_PROTOTYPES().find(id);
    if (it == PIECE_PROTOTYPES().end()) throw std::invalid_argument(std::string("unknown piece id ") + id);
    return it->second;
}

int sign(int v) { return (v > 0) - (v < 0); }

// Works from the description because the grid's width depends on piece A and is needed in the
// initialiser list, before any Piece exists. The first A counts, as it does for main_.
Int2 mainSize(const BoardDescription &d) {
    for (const PieceSpec &s : d)
        if (s.id == 'A') {
            Int2 size = prototype('A').size;
            if (s.rotated) size.transpose();
            return size;
        }
    throw std::invalid_argument("the board has no piece A");
}

}  // namespace

Piece::Piece(char id_, bool rotated, const Int2 &leftTop) : proto(id_), is_rotated(rotated) {
    const PiecePrototype &p = prototype(id_);
    id = std::string(1, id_);
    color = p.color;
    Int2 size = p.size;
    if (rotated) size.transpose();
    tile_rect = RectI(leftTop, size);
}

// The grid is wider than the square playing area by the width of A, so that A can slide out
// completely. For an A two tiles wide that means BoardTiles + 2 columns.
TrafficBoard::TrafficBoard(const BoardDescription &description)
    : grid_(BoardTiles + mainSize(description).x, BoardTiles, Int2(BORDER_THICKNESS, BORDER_THICKNESS),
            Int2(TileSize, TileSize)) {
    for (const PieceSpec &s : description) {
        pieces_.push_back(std::make_unique<Piece>(s.id, s.rotated, Int2(s.left, s.top)));
        if (!main_ && s.id == 'A') main_ = pieces_.back().get();
    }
    // main_ can't be null here, since mainSize has already thrown for a description without A. The
    // winning place is A's own row, flush with the right edge of the grid.
    win_ = main_->tile_rect;
    win_.left = grid_.tile_rect().width - win_.width;
    try {
        for (auto &p : pieces_) grid_.add(p.get());
        for (int y = 0; y < BoardTiles; ++y) {
            // The rows of A stay open as the exit and the other rows of the extra columns are
            // filled with walls. Walls are kept out of pieces_, so they can't be grabbed and don't
            // appear in description().
            if (y >= main_->tile_rect.top && y < main_->tile_rect.bottom()) continue;
            for (int x = BoardTiles; x < grid_.tile_rect().width; ++x) {
                walls_.push_back(std::make_unique<Piece>('*', false, Int2(x, y)));
                grid_.add(walls_.back().get());
            }
        }
    } catch (const std::logic_error &e) {
        // Callers get std::invalid_argument for a bad layout, whichever kind of std::logic_error
        // the placing raised.
        throw std::invalid_argument(std::string("the board cannot be laid out: ") + e.what());
    }
    if (main_->tile_rect.height != 1 || !main_->moves_horizontally())
        throw std::invalid_argument("piece A must lie flat");
    for (const auto &p : pieces_)
        if (p.get() != main_ && p->tile_rect.right() > BoardTiles)
            throw std::invalid_argument("only piece A may stand in the exit");
}

// Keeps the order of the description the board was built from; solve() relies on this to use one
// index for both specs and pieces.
BoardDescription TrafficBoard::description() const {
    BoardDescription d;
    for (const auto &p : pieces_) d.push_back(p->spec());
    return d;
}

bool TrafficBoard::isFree(const Piece &piece, const RectI &r) const {
    if (!grid_.contains(r)) return false;
    for (const Int2 &t : r.range_iter()) {
        // The piece's own tiles count as free, because a piece longer than one tile overlaps its
        // old place when it moves by one.
        GridPiece *there = grid_.get(t);
        if (there && there != &piece) return false;
    }
    return true;
}

bool TrafficBoard::can_step(const Piece &piece, const Int2 &s) const {
    if ((s.x && !piece.moves_horizontally()) || (s.y && !piece.moves_vertically())) return false;
    RectI moved = piece.tile_rect;
    moved.move(s);
    return isFree(piece, moved);
}

// Does no checking, so can_step must have agreed first. The rectangle changes only while the piece
// is off the grid, which keeps the grid's tiles and tile_rect in step.
void TrafficBoard::step(Piece &piece, const Int2 &s) {
    grid_.remove(&piece);
    piece.tile_rect.move(s);
    grid_.add(&piece);
}

bool TrafficBoard::hover(const Int2 &pixel) {
    if (won_) return false;
    GridPiece *under = grid_.get(grid_.pixel_tile_index(pixel));
    Piece *piece = nullptr;
    // What lies under the pointer may be a wall or nothing; matching it against pieces_ finds a
    // Piece without a cast and leaves both of those as null.
    for (const auto &p : pieces_)
        if (p.get() == under && p->can_grab()) piece = p.get();
    if (piece == hovered_) return false;
    hovered_ = piece;
    return held_ == nullptr;  // the hover outline shows only while nothing is held
}

bool TrafficBoard::press(const Int2 &pixel) {
    if (won_) return false;
    // Brings hovered_ up to date first, so a press works even when no pointer move came before it.
    hover(pixel);
    held_ = hovered_;
    if (!held_) return false;
    // The distance from the pointer to the piece's corner: pressing 5 pixels right of and 7 below
    // the corner stores (-5, -7). Adding it back in drag keeps the piece from jumping to the
    // pointer.
    grabOffset_ = grid_.tile_index_pixel(held_->tile_rect.left_top()) - pixel;
    return true;
}

bool TrafficBoard::drag(const Int2 &pixel) {
    if (won_ || !held_) return false;
    Piece &p = *held_;
    // Half a tile is added so that the corner snaps to the nearest tile: 0.4 of a tile past column
    // 2 stays at 2, while 0.6 past it gives 3.
    const Int2 targetTile = grid_.pixel_tile_index(pixel + grabOffset_ + Int2(TileSize / 2, TileSize / 2));
    RectI target(targetTile, p.tile_rect.size());
    if (!p.moves_vertically()) target.top = p.tile_rect.top;
    else if (!p.moves_horizontally()) target.left = p.tile_rect.left;
    // The limit is the whole grid including the exit columns; walls and other pieces are what stop
    // the steps below.
    target.clamp(grid_.tile_rect());

    bool changed = false;
    // Moves one tile at a time so that a fast drag can't jump over a piece. Horizontal is tried
    // first and vertical when that is blocked, which lets a piece free on both axes slide round a
    // corner. Each step brings the target one tile nearer, so the loop ends there or when nothing
    // can move.
    while (p.tile_rect != target) {
        std::vector<Int2> steps;
        if (const int dx = sign(target.left - p.tile_rect.left)) steps.push_back({dx, 0});
        if (const int dy = sign(target.top - p.tile_rect.top)) steps.push_back({0, dy});
        bool moved = false;
        for (const Int2 &s : steps) {
            if (!can_step(p, s)) continue;
            // A new path begins with the corner being left, so it always holds at least two
            // points. If an animation is still running, the new steps are just appended to it.
            if (p.path.empty()) {
                p.path.push_back(p.tile_rect.left_top());
                p.path_start.reset();
            }
            step(p, s);
            p.path.push_back(p.tile_rect.left_top());
            moved = changed = true;
            break;
        }
        if (!moved) break;
    }

    // Compares with the unclamped target, so a piece pulled against the edge of the grid leans
    // towards the pointer just as one blocked by a neighbour does.
    auto nudgeOf = [](int wanted, int at) { return wanted > at ? Nudge::Plus : wanted < at ? Nudge::Minus : Nudge::None; };
    const Nudge h = p.moves_horizontally() ? nudgeOf(targetTile.x, p.tile_rect.left) : Nudge::None;
    const Nudge v = p.moves_vertically() ? nudgeOf(targetTile.y, p.tile_rect.top) : Nudge::None;
    if (h != p.nudge_h || v != p.nudge_v) changed = true;
    p.nudge_h = h;
    p.nudge_v = v;
    return changed;
}

bool TrafficBoard::release() {
    if (won_ || !held_) return false;
    // The win is decided on letting go, so A can be dragged into the exit and back out without
    // ending the game.
    if (held_->tile_rect == win_) {
        won_ = true;
        hovered_ = nullptr;
    }
    held_->nudge_h = held_->nudge_v = Nudge::None;
    held_ = nullptr;
    return true;
}

// Plays the path one segment per StepSeconds, dropping points as they are passed, and so changes
// the piece while drawing. The clock of a path starts at the first call that sees it, not at the
// drag. Once the path is used up, the position is the piece's tile plus its nudge.
QPointF TrafficBoard::piece_pixel_position(Piece &piece, double now, bool *animating) const {
    if (animating) *animating = false;
    if (!piece.path.empty()) {
        if (!piece.path_start) piece.path_start = now;
        double progress = (now - *piece.path_start) / StepSeconds;
        while (progress >= 1) {
            progress -= 1;
            if (piece.path.size() <= 2) {
                piece.path.clear();
                piece.path_start.reset();
                break;
            }
            // The start moves on by exactly one step, so time left over carries into the next
            // segment. With three points and 1.25 steps gone, the first is dropped and the piece
            // is drawn a quarter of the time into the second segment.
            piece.path.erase(piece.path.begin());
            *piece.path_start += StepSeconds;
        }
        if (!piece.path.empty()) {
            if (animating) *animating = true;
            return interpolate(grid_.tile_index_pixel(piece.path[0]), grid_.tile_index_pixel(piece.path[1]), progress,
                               Interpolator::IN_OUT_CUBE)
                .toQPointF();
        }
    }
    QPointF at = grid_.tile_index_pixel(piece.tile_rect.left_top()).to_QPoint();
    auto shift = [](Nudge n) { return n == Nudge::Plus ? PIECE_SIZE_INSET : n == Nudge::Minus ? -PIECE_SIZE_INSET : 0; };
    return at + QPointF(shift(piece.nudge_h), shift(piece.nudge_v));
}

// Traces the square area and the exit as one outline of eight corners: down the left side, along
// the bottom, out around the exit and back up the right side. Both rectangles grow by the same
// amount, so the line keeps an equal distance from the tiles.
std::vector<QPoint> TrafficBoard::border_outline() const {
    const int grow = int(0.5 * BORDER_THICKNESS + 0.5 * PIECE_SIZE_INSET);
    RectI v = grid_.tile_rect_pixels(RectI(0, 0, BoardTiles, BoardTiles));
    RectI s = grid_.tile_rect_pixels(win_);
    v.expand(grow);
    s.expand(grow);
    return {{v.left, v.top},   {v.left, v.bottom()},   {v.right(), v.bottom()}, {v.right(), s.bottom()},
            {s.right(), s.bottom()}, {s.right(), s.top}, {v.right(), s.top},      {v.right(), v.top}};
}

QSize TrafficBoard::widget_size() const {
    int right = 0, bottom = 0;
    for (const QPoint &p : border_outline()) right = std::max(right, p.x()), bottom = std::max(bottom, p.y());
    // The outline's pen reaches half its width beyond it on every side.
    return {right + BORDER_THICKNESS, bottom + BORDER_THICKNESS};
}

// Breadth-first search in which one move is one piece going one tile. Positions leave the queue in
// order of depth, so the first win found has the fewest moves and later ones don't replace it. The
// search goes on after a win to count every position it can reach, but doesn't continue from a won
// one.
SolveResult solve(const BoardDescription &description) {
    SolveResult result;
    const TrafficBoard start(description);
    const std::size_t n = start.pieces().size();
    std::size_t mainIndex = 0;
    for (std::size_t i = 0; i < n; ++i)
        if (start.pieces()[i].get() == start.main_piece()) mainIndex = i;

    // Left and top of each piece in list order identify a position, since ids and rotation never
    // change during the search.
    auto key = [](const BoardDescription &d) {
        std::string k;
        for (const PieceSpec &s : d) k += char(s.left), k += char(s.top);
        return k;
    };
    std::unordered_set<std::string> seen{key(description)};
    std::deque<std::pair<BoardDescription, int>> queue{{description, 0}};
    while (!queue.empty()) {
        // Copies the entry out, because pop_front destroys it.
        auto [d, depth] = queue.front();
        queue.pop_front();
        ++result.positions;
        TrafficBoard board(d);
        for (std::size_t i = 0; i < n; ++i) {
            const RectI &r = board.pieces()[i]->tile_rect;
            if (r.right() > BoardTiles && (i != mainIndex || r.top != board.win_tile_rect().top))
                result.exit_rule_held = false;
        }
        if (board.main_piece()->tile_rect == board.win_tile_rect()) {
            if (!result.moves) result.moves = depth;
            continue;
        }
        for (std::size_t i = 0; i < n; ++i) {
            Piece &p = *board.pieces()[i];
            for (const Int2 &s : {Int2(1, 0), Int2(-1, 0), Int2(0, 1), Int2(0, -1)}) {
                // The test doesn't move anything, so one board serves all the tries, and each
                // successor is made from the untouched d.
                if (!board.can_step(p, s)) continue;
                BoardDescription next = d;
                next[i].left += s.x;
                next[i].top += s.y;
                // Positions are noted as seen when queued rather than when taken out, so none
                // enters the queue twice.
                if (seen.insert(key(next)).second) queue.emplace_back(std::move(next), depth + 1);
            }
        }
    }
    return result;
}

// Falls back piece by piece: a valid difficulty is kept even when the board is rejected, and the
// board is set only after all checks pass. Bad input yields defaults, not an exception.
StoredState read_state(const nlohmann::json &stored) {
    StoredState state;
    if (!stored.is_object()) return state;
    const auto d = stored.find("difficulty");
    if (d != stored.end() && d->is_number_integer()) {
        const auto v = d->get<long long>();
        if (v >= 0 && v < (long long)boards_per_difficulty().size()) state.difficulty = int(v);
    }
    const auto b = stored.find("board");
    if (b == stored.end() || !b->is_array() || b->empty()) return state;
    BoardDescription board;
    for (const auto &item : *b) {
        // Each piece is stored in the form ["M", true, 2, 0]; one malformed entry discards the
        // whole board.
        if (!item.is_array() || item.size() != 4 || !item[0].is_string() || item[0].get<std::string>().size() != 1 ||
            !item[1].is_boolean() || !item[2].is_number_integer() || !item[3].is_number_integer())
            return state;
        board.push_back({item[0].get<std::string>()[0], item[1].get<bool>(), item[2].get<int>(), item[3].get<int>()});
    }
    try {
        // Building a board is the check: unknown ids, a missing A or a layout that can't be placed
        // all throw. A position that is already won is refused as well.
        const TrafficBoard check(board);
        if (check.main_piece()->tile_rect == check.win_tile_rect()) return state;
    } catch (const std::exception &) {
        return state;
    }
    state.board = board;
    return state;
}

// The board stays null when there is none or it has been won, which read_state takes as no stored
// board; the difficulty is written either way.
nlohmann::json write_state(int difficulty, const TrafficBoard *board) {
    nlohmann::json state = {{"difficulty", difficulty}, {"board", nullptr}};
    if (board && !board->is_won()) {
        nlohmann::json list = nlohmann::json::array();
        for (const PieceSpec &s : board->description())
            list.push_back({std::string(1, s.id), s.rotated, s.left, s.top});
        state["board"] = list;
    }
    return state;
}

}  // namespace vantorell::games::traffic

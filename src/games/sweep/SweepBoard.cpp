/*
 * Builds a tile board, then turns pointer input into marks and a sweep of those marks into opened
 * tiles and points. Every tile is a Piece owned by the board and looked up through the grid; the
 * numbers on tiles are counted from has_crap, so they must be brought up to date before a flood
 * opening relies on them. Toggling a mark starts the score clock, and a sweep that ends the game
 * stops it. A game still in play can be written to JSON and rebuilt, with numbers recounted and
 * the clock left paused.
 */
#include "games/sweep/SweepBoard.h"

#include <algorithm>
#include <cstdlib>
#include <deque>
#include <stdexcept>

namespace vantorell::games::sweep {

const std::vector<Difficulty> &settings_per_difficulty() {
    static const std::vector<Difficulty> settings = {
        {"Beginner", 8, 8, 10}, {"Intermediate", 16, 16, 40}, {"Advanced", 24, 24, 99}};
    return settings;
}

// The range is tested on the long long before narrowing, so 4294967297 gives 0 instead of wrapping
// round to index 1.
int read_difficulty(const nlohmann::json &stored) {
    if (!stored.is_number_integer()) return 0;
    const auto v = stored.get<long long>();
    return v >= 0 && v < (long long)settings_per_difficulty().size() ? int(v) : 0;
}

// Crap takes precedence over the count. The count becomes one character by adding it to '0', so it
// has to stay below 10.
void Piece::update_id() { id = has_crap ? "*" : number ? std::string(1, char('0' + number)) : " "; }

// At most one of deadline_ and remaining_ is set: the first means running, the second paused,
// neither stopped. A start while running or paused does nothing, so repeated marks never lengthen
// the current second.
void ScoreClock::start(qint64 now) {
    if (!running() && !paused()) deadline_ = now + 1000;
}
void ScoreClock::stop() {
    deadline_.reset();
    remaining_.reset();
}
void ScoreClock::pause(qint64 now) {
    if (!running()) return;
    // An overdue deadline is kept as 0 rather than a negative rest, so after resume the next tick
    // is due at once.
    remaining_ = std::max<qint64>(0, *deadline_ - now);
    deadline_.reset();
}
void ScoreClock::resume(qint64 now) {
    if (!paused()) return;
    deadline_ = now + *remaining_;
    remaining_.reset();
}
// The deadline moves on by whole seconds from its old value, not from now, so late calls cause no
// drift. With a deadline of 1000 and now at 3200 this returns 3 and leaves the deadline at 4000.
int ScoreClock::take_ticks(qint64 now) {
    if (!running()) return 0;
    int n = 0;
    while (now >= *deadline_) {
        ++n;
        *deadline_ += 1000;
    }
    return n;
}
std::optional<qint64> ScoreClock::ms_to_next(qint64 now) const {
    if (!running()) return std::nullopt;
    return std::max<qint64>(0, *deadline_ - now);
}

namespace {
// The middle of an axis: two tiles when even, one when odd.
std::pair<int, int> middle(int size) { return size % 2 == 0 ? std::pair(std::max(0, (size - 2) / 2), std::min(size, 2)) : std::pair((size - 1) / 2, 1); }
}  // namespace

SweepBoard::SweepBoard(int width, int height, int crap, bool layOut)
    : grid_(width, height, Int2(0, 0), Int2(TileStep, TileStep)), crap_(crap) {
    if (width < 1 || height < 1 || width > 200 || height > 200) throw std::invalid_argument("board size out of range");
    // An axis of 8 gives start 3 and length 2, tiles 3 and 4; an axis of 9 gives the single tile
    // 4.
    const auto [x0, w] = middle(width);
    const auto [y0, h] = middle(height);
    start_ = RectI(x0, y0, w, h);
    for (const Int2 &t : grid_.tile_rect().range_iter()) {
        auto p = std::make_unique<Piece>();
        p->tile_rect = RectI(t.x, t.y, 1, 1);
        // The grid gets a bare pointer that at() later casts back to Piece, so only Pieces may be
        // added; pieces_ owns them for the life of the board.
        grid_.add(p.get());
        pieces_.push_back(std::move(p));
    }
    // restore() takes this exit: all tiles are covered and without crap, and it fills them in and
    // calls finishLayout itself.
    if (!layOut) return;
    // Selection sampling: exactly `crap` tiles outside the safe zone, each equally likely.
    const RectI safe = no_crap_tiles();
    int left = 0;
    for (const Int2 &t : grid_.tile_rect().range_iter())
        if (!safe.contains(t)) ++left;
    if (crap < 0 || crap > left) throw std::invalid_argument("too much crap for the board");
    int toPlace = crap;
    for (const Int2 &t : grid_.tile_rect().range_iter()) {
        if (safe.contains(t)) continue;
        // A tile is taken with chance toPlace / left. With random_int(left) below left, every
        // remaining tile is taken once toPlace equals left, so the full count gets placed.
        if (toPlace > random_int(left)) {
            at(t).has_crap = true;
            --toPlace;
        }
        --left;
    }
    // Numbers come before the opening, because uncover_from decides by them where to stop.
    finishLayout();
    uncover_from(start_.left_top());
}

SweepBoard::SweepBoard(int width, int height, int crap) : SweepBoard(width, height, crap, true) {}

void SweepBoard::finishLayout() {
    for (const Int2 &t : grid_.tile_rect().range_iter()) {
        at(t).number = count_neighbours(t);
        at(t).update_id();
    }
}

int SweepBoard::count_neighbours(const Int2 &t) const {
    int n = 0;
    for (const auto &nb : grid_.neighbor_iter(t))
        if (nb && at(*nb).has_crap) ++n;
    return n;
}

int SweepBoard::covered_count() const {
    int n = 0;
    for (const auto &p : pieces_) n += p->is_covered;
    return n;
}

// Breadth-first flood: a tile numbered 0 also queues its neighbours, any other number ends the
// spread there. Tiles may be queued several times; the is_covered test drops the repeats and makes
// the loop end.
void SweepBoard::uncover_from(const Int2 &first) {
    std::deque<Int2> queue{first};
    while (!queue.empty()) {
        const Int2 t = queue.front();
        queue.pop_front();
        Piece &p = at(t);
        if (!p.is_covered) continue;
        p.is_covered = false;
        p.is_marked = false;  // an uncovered tile carries no mark
        if (p.number != 0) continue;
        for (const auto &nb : grid_.neighbor_iter(t))
            if (nb) queue.push_back(*nb);
    }
}

bool SweepBoard::toggle_mark(const Int2 &t, qint64 now) {
    if (!grid_.contains(t)) return false;
    Piece &p = at(t);
    if (!p.is_covered) return false;
    p.is_marked = !p.is_marked;
    clock_.start(now);
    return true;
}

bool SweepBoard::hover(std::optional<Int2> tile, qint64 now) {
    if (is_over()) return false;
    if (tile && !grid_.contains(*tile)) tile.reset();
    // Marks change only on entering another tile. left_press sets hovered_ too, so small movements
    // within the pressed tile don't flip its mark back.
    if (tile == hovered_) return false;
    hovered_ = tile;
    if (tile && leftHeld_) toggle_mark(*tile, now);
    return true;
}

bool SweepBoard::left_press(std::optional<Int2> tile, qint64 now) {
    if (is_over()) return false;
    // Set even when the press falls outside the grid, so a drag begun there marks the tiles it
    // enters.
    leftHeld_ = true;
    if (tile && grid_.contains(*tile)) {
        hovered_ = tile;
        return toggle_mark(*tile, now);
    }
    return false;
}

SweepResult SweepBoard::sweep() {
    SweepResult r;
    if (is_over()) return r;
    // Marks are listed before anything opens, since a flood clears the marks it passes. A wrongly
    // marked tile opened by an earlier flood therefore still counts as bad.
    std::vector<Int2> marked;
    for (const Int2 &t : grid_.tile_rect().range_iter())
        if (at(t).is_marked) marked.push_back(t);
    if (marked.empty()) return r;
    for (const Int2 &t : marked) {
        Piece &p = at(t);
        p.is_marked = false;
        if (p.has_crap) {
            ++r.good;
            p.has_crap = false;
            // The swept tile now holds no crap, so it needs its own count before the flood starts
            // from it.
            p.number = count_neighbours(t);
            p.update_id();
            uncover_from(t);
            for (const auto &nb : grid_.neighbor_iter(t)) {
                if (!nb) continue;
                Piece &n = at(*nb);
                n.number = count_neighbours(*nb);
                n.update_id();
                // Neighbours opened by the flood above still had the old count of at least 1, so
                // it stopped at them. One whose count now falls to 0 must spread further, and it
                // is covered again because uncover_from skips open tiles.
                if (n.number == 0 && !n.is_covered) {
                    n.is_covered = true;
                    uncover_from(*nb);
                }
            }
        } else {
            ++r.bad;
            p.is_misdiagnosed = true;
            uncover_from(t);
            clock_.stop();
            lost_ = true;
        }
    }
    // Three right marks give 9 points. Three right and two wrong give -4: the right ones earn
    // nothing once any is wrong.
    r.score_change = r.bad > 0 ? -r.bad * r.bad : r.good * r.good;
    score_ += r.score_change;
    if (!lost_ && covered_count() == 0) {
        won_ = true;
        clock_.stop();
    }
    // hover() ignores input after the end, so a hovered tile left here would stay hovered.
    if (is_over()) hovered_.reset();
    return r;
}

bool SweepBoard::tick(qint64 now) {
    const int n = clock_.take_ticks(now);
    score_ -= n;
    return n > 0;
}

std::optional<Int2> SweepBoard::tile_at_pixel(const Int2 &pixel) const {
    const Int2 t = grid_.pixel_tile_index(pixel);
    if (!grid_.contains(t)) return std::nullopt;
    return t;
}

nlohmann::json SweepBoard::save(std::optional<qint64> clockRemaining) const {
    if (is_over()) return nullptr;
    nlohmann::json rows = nlohmann::json::array();
    for (int y = 0; y < height(); ++y) {
        std::string row;
        for (int x = 0; x < width(); ++x) {
            const Piece &p = at({x, y});
            // Bits are 1 for crap, 2 for covered and 4 for marked, so a covered, marked crap tile
            // is written as '7'. Numbers are left out because restore() counts them again.
            const int flags = (p.has_crap ? 1 : 0) | (p.is_covered ? 2 : 0) | (p.is_marked ? 4 : 0);
            row += char(flags < 10 ? '0' + flags : 'a' + flags - 10);
        }
        rows.push_back(row);
    }
    nlohmann::json clock = nullptr;
    if (clockRemaining) clock = *clockRemaining;
    return {{"width", width()}, {"height", height()}, {"crap", crap_}, {"score", score_}, {"clock_ms", clock},
            {"tiles", rows}};
}

std::unique_ptr<SweepBoard> SweepBoard::restore(const nlohmann::json &s) {
    auto integer = [&](const char *name) {
        const auto it = s.find(name);
        if (it == s.end() || !it->is_number_integer()) throw std::invalid_argument(std::string("no ") + name);
        return it->get<long long>();
    };
    if (!s.is_object()) throw std::invalid_argument("not a board");
    const long long w = integer("width"), h = integer("height"), crap = integer("crap"), score = integer("score");
    if (w < 1 || h < 1 || w > 200 || h > 200 || crap < 0 || std::abs(score) > 1000000000)
        throw std::invalid_argument("numbers out of range");
    const auto tiles = s.find("tiles");
    if (tiles == s.end() || !tiles->is_array() || (long long)tiles->size() != h) throw std::invalid_argument("bad tiles");
    // The private constructor is out of reach of std::make_unique, hence the plain new. The size
    // limits were checked above, so the narrowing to int loses nothing.
    std::unique_ptr<SweepBoard> b(new SweepBoard(int(w), int(h), int(crap), false));
    for (int y = 0; y < h; ++y) {
        const auto &row = (*tiles)[y];
        if (!row.is_string() || (long long)row.get<std::string>().size() != w) throw std::invalid_argument("bad row");
        const std::string text = row.get<std::string>();
        for (int x = 0; x < w; ++x) {
            const char c = text[x];
            const int flags = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
            if (flags < 0 || flags > 7) throw std::invalid_argument("bad tile");
            Piece &p = b->at({x, y});
            p.has_crap = flags & 1;
            p.is_covered = flags & 2;
            // A mark on an open tile is dropped, so '4' and '5' load unmarked and keep the rule
            // that only covered tiles carry marks.
            p.is_marked = (flags & 4) && p.is_covered;
        }
    }
    b->finishLayout();
    if (b->covered_count() == 0) throw std::invalid_argument("the board is finished");
    b->score_ = int(score);
    const auto clock = s.find("clock_ms");
    // The clock comes back paused and counts only after resume(). Without a stored integer it
    // stays stopped until the first mark.
    if (clock != s.end() && clock->is_number_integer())
        b->clock_.restore_paused(std::clamp<qint64>(clock->get<qint64>(), 0, 1000));
    return b;
}

}  // namespace vantorell::games::sweep

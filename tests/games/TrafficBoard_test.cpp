// The sliding-block puzzle's rules, without widgets.
#include "games/traffic/TrafficBoard.h"

#include <gtest/gtest.h>

using namespace vantorell::games;
using namespace vantorell::games::traffic;

namespace {

// The board as rows of text, a dot for an empty tile (the 6 x 6 area only).
std::vector<std::string> picture(const TrafficBoard &b) {
    std::vector<std::string> rows(BoardTiles, std::string(BoardTiles, '.'));
    for (const auto &p : b.pieces())
        for (const Int2 &t : p->tile_rect.range_iter())
            if (t.x < BoardTiles) rows[t.y][t.x] = p->proto;
    return rows;
}

// The pixel at the middle of a tile.
Int2 middleOf(const TrafficBoard &b, int x, int y) { return b.grid().tile_index_pixel(Int2(x, y)) + Int2(30, 30); }

// Grabs the piece at one tile and drags the pointer by whole tiles.
void dragBy(TrafficBoard &b, Int2 from, Int2 by) {
    ASSERT_TRUE(b.press(middleOf(b, from.x, from.y)));
    b.drag(middleOf(b, from.x + by.x, from.y + by.y));
    b.release();
}

}  // namespace

TEST(TrafficRules, TheBuiltInBoardsLookAsDrawn) {
    const std::vector<std::vector<std::string>> drawn = {
        {"..M...", "..M...", "AAM...", "NNN..O", ".....O", ".....O"},
        {"......", "......", "AA.M..", "BB.MP.", ".C.MP.", ".CDDP."},
        {"NNN..O", "..E..O", "..EAAO", "..PFHH", "..PF..", "..PGG."},
        {"MII.J.", "MKL.JN", "MKLAAN", "OOOB.N", "..CBDD", "EECFF."},
    };
    for (std::size_t d = 0; d < drawn.size(); ++d) {
        SCOPED_TRACE(difficulty_names()[d]);
        const TrafficBoard b(boards_per_difficulty()[d]);
        EXPECT_EQ(picture(b), drawn[d]);
        EXPECT_EQ(b.grid().tile_rect(), RectI(0, 0, 8, 6));
        EXPECT_EQ(b.win_tile_rect(), RectI(6, 2, 2, 1));
    }
}

TEST(TrafficRules, EveryBoardIsSolvableAndOnlyAEverLeaves) {
    for (std::size_t d = 0; d < boards_per_difficulty().size(); ++d) {
        SCOPED_TRACE(difficulty_names()[d]);
        const SolveResult r = solve(boards_per_difficulty()[d]);
        ASSERT_TRUE(r.moves.has_value());
        EXPECT_GT(*r.moves, 0);
        EXPECT_TRUE(r.exit_rule_held);
        EXPECT_GT(r.positions, 1u);
    }
    // Harder boards take more slides.
    EXPECT_LT(*solve(boards_per_difficulty()[0]).moves, *solve(boards_per_difficulty()[3]).moves);
    // A board whose way out is walled in by a piece that cannot move is not solvable.
    EXPECT_FALSE(solve({{'A', false, 0, 2}, {'*', false, 4, 2}}).moves);
}

TEST(TrafficRules, ADragStopsAtTheFirstBlockAndAnimatesEachTile) {
    TrafficBoard b(boards_per_difficulty()[0]);  // N at row 3 from 0 to 2, O vertical at column 5 rows 3-5
    Piece &n = *b.pieces()[2];
    ASSERT_EQ(n.proto, 'N');
    ASSERT_TRUE(b.press(middleOf(b, 0, 3)));
    EXPECT_TRUE(b.drag(middleOf(b, 5, 3)));  // far right: O blocks at column 5
    EXPECT_EQ(n.tile_rect.left, 2);
    EXPECT_EQ(n.path, (std::vector<Int2>{{0, 3}, {1, 3}, {2, 3}}));
    EXPECT_EQ(n.nudge_h, Nudge::Plus);  // pushed against O
    b.release();
    EXPECT_EQ(n.nudge_h, Nudge::None);

    // Each tile passed takes a tenth of a second.
    bool animating = false;
    const QPointF start = b.piece_pixel_position(n, 100.0, &animating);
    EXPECT_TRUE(animating);
    EXPECT_EQ(start, QPointF(10, 190));
    b.piece_pixel_position(n, 100.15, &animating);
    EXPECT_TRUE(animating);
    EXPECT_EQ(n.path.size(), 2u);
    EXPECT_EQ(b.piece_pixel_position(n, 100.25, &animating), QPointF(130, 190));
    EXPECT_FALSE(animating);
    EXPECT_TRUE(n.path.empty());
}

TEST(TrafficRules, PiecesSlideOnlyAlongTheirLongSide) {
    TrafficBoard b(boards_per_difficulty()[0]);
    Piece &a = *b.main_piece();
    ASSERT_TRUE(b.press(middleOf(b, 0, 2)));
    EXPECT_FALSE(b.drag(middleOf(b, 0, 4)));  // straight down: only the nudge can change
    EXPECT_EQ(a.tile_rect, RectI(0, 2, 2, 1));
    EXPECT_EQ(a.nudge_v, Nudge::None);  // a horizontal piece has no vertical nudge
    EXPECT_EQ(a.nudge_h, Nudge::None);
    b.release();

    Piece &m = *b.pieces()[1];  // vertical at column 2, rows 0-2; N below it
    ASSERT_TRUE(b.press(middleOf(b, 2, 0)));
    b.drag(middleOf(b, 4, 1));  // right and down: only down counts, and N stops it at once
    EXPECT_EQ(m.tile_rect, RectI(2, 0, 1, 3));
    EXPECT_EQ(m.nudge_v, Nudge::Plus);
    b.release();
}

TEST(TrafficRules, TheExitSlotWinsOnlyWhenReached) {
    TrafficBoard open({{'A', false, 0, 2}});
    dragBy(open, {0, 2}, {5, 0});  // one tile short of the slot
    EXPECT_EQ(open.main_piece()->tile_rect, RectI(5, 2, 2, 1));
    EXPECT_FALSE(open.is_won());
    dragBy(open, {5, 2}, {1, 0});
    EXPECT_EQ(open.main_piece()->tile_rect, open.win_tile_rect());
    EXPECT_TRUE(open.is_won());
    EXPECT_EQ(open.hovered(), nullptr);
    // Won: the pointer no longer highlights or grabs anything.
    EXPECT_FALSE(open.hover(middleOf(open, 6, 2)));
    EXPECT_FALSE(open.press(middleOf(open, 6, 2)));
}

TEST(TrafficRules, WallsCannotBeGrabbedOrEntered) {
    TrafficBoard b({{'A', false, 0, 2}, {'B', true, 5, 0}});
    EXPECT_FALSE(b.press(middleOf(b, 6, 0)));  // a wall tile in the exit columns
    EXPECT_EQ(b.held(), nullptr);
    Piece &bp = *b.pieces()[1];
    EXPECT_FALSE(b.can_step(bp, Int2(1, 0)));  // vertical: no sideways move anyway
    TrafficBoard c({{'A', false, 0, 2}, {'B', false, 4, 0}});
    Piece &flat = *c.pieces()[1];
    ASSERT_TRUE(c.press(middleOf(c, 4, 0)));
    c.drag(middleOf(c, 7, 0));
    EXPECT_EQ(flat.tile_rect.left, 4);  // the exit columns of row 0 are walls
}

TEST(TrafficRules, StoredStateRoundTripsAndBadStateFallsBack) {
    TrafficBoard b(boards_per_difficulty()[3]);
    dragBy(b, {5, 1}, {0, -1});  // N (column 5, rows 1-3) up into the free corner
    ASSERT_EQ(b.pieces()[6]->tile_rect.top, 0);
    const nlohmann::json saved = write_state(3, &b);
    const StoredState back = read_state(saved);
    EXPECT_EQ(back.difficulty, 3);
    ASSERT_TRUE(back.board);
    EXPECT_EQ(*back.board, b.description());

    struct Case {
        const char *what;
        nlohmann::json stored;
        int difficulty;
    };
    const std::vector<Case> cases = {
        {"null", nullptr, 0},
        {"a difficulty out of range", {{"difficulty", 9}, {"board", nullptr}}, 0},
        {"a difficulty that is text", {{"difficulty", "2"}}, 0},
        {"overlapping pieces", {{"difficulty", 1}, {"board", {{"A", false, 0, 2}, {"B", false, 1, 2}}}}, 1},
        {"no A", {{"difficulty", 2}, {"board", {{"B", false, 0, 2}}}}, 2},
        {"off the board", {{"difficulty", 2}, {"board", {{"A", false, 0, 2}, {"C", true, 0, 5}}}}, 2},
        {"another piece in the exit", {{"difficulty", 2}, {"board", {{"A", false, 0, 2}, {"B", false, 6, 2}}}}, 2},
        {"an unknown id", {{"difficulty", 2}, {"board", {{"A", false, 0, 2}, {"Z", false, 0, 0}}}}, 2},
        {"already won", {{"difficulty", 1}, {"board", {{"A", false, 6, 2}}}}, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const StoredState s = read_state(c.stored);
        EXPECT_EQ(s.difficulty, c.difficulty);
        EXPECT_FALSE(s.board);
    }
    TrafficBoard won({{'A', false, 5, 2}});
    dragBy(won, {5, 2}, {1, 0});
    ASSERT_TRUE(won.is_won());
    EXPECT_EQ(write_state(0, &won)["board"], nullptr);
}

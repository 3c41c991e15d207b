// The mark-and-sweep game's rules, without widgets.
#include "games/sweep/SweepBoard.h"

#include <gtest/gtest.h>

using namespace vantorell::games;
using namespace vantorell::games::sweep;

namespace {

// Tiles come back in the grid's iteration order, so two boards with the same layout give the same
// list and an index into one fits the other.
std::vector<Int2> crapTiles(const SweepBoard &b) {
    std::vector<Int2> out;
    for (const Int2 &t : b.grid().tile_rect().range_iter())
        if (b.at(t).has_crap) out.push_back(t);
    return out;
}

// A covered tile without crap, or absent.
std::optional<Int2> coveredSafeTile(const SweepBoard &b) {
    // Gives the first match in iteration order, or nothing once no safe tile is covered; callers
    // must test the result before using it.
    for (const Int2 &t : b.grid().tile_rect().range_iter())
        if (b.at(t).is_covered && !b.at(t).has_crap) return t;
    return std::nullopt;
}

// A board built from rows: '*' crap, '.' safe; everything covered but what
// the start opens.
nlohmann::json stored(const std::vector<std::string> &rows, int score = 0) {
    // An 'o' stands for a tile already opened, so "oo.*" becomes "0023". The rows must not be
    // empty, since the width is read from the first one.
    nlohmann::json tiles = nlohmann::json::array();
    for (const std::string &r : rows) {
        std::string t;
        for (char c : r) t += c == '*' ? '3' : c == 'o' ? '0' : '2';  // crap+covered / uncovered / covered
        tiles.push_back(t);
    }
    // Only the first row sets the width, so uneven rows pass through unchanged; the restore test
    // uses that to hand over a 2 by 2 board whose second row is one tile short. "crap" stays 0
    // even when the rows hold a '*'.
    return {{"width", rows[0].size()}, {"height", rows.size()}, {"crap", 0}, {"score", score}, {"clock_ms", nullptr},
            {"tiles", tiles}};
}

}  // namespace

TEST(SweepRules, TheMiddleIsSafeAndOpenAndCountsAreRight) {
    for (std::uint64_t seed = 1; seed <= 30; ++seed) {
        // Seeding before the board is built makes a failing layout repeatable from the seed in the
        // trace.
        seed_random(seed);
        for (const Difficulty &d : settings_per_difficulty()) {
            SCOPED_TRACE(std::string(d.name) + " seed " + std::to_string(seed));
            SweepBoard b(d.width, d.height, d.crap);
            EXPECT_EQ(crapTiles(b).size(), std::size_t(d.crap));
            for (const Int2 &t : b.no_crap_tiles().range_iter()) {
                EXPECT_FALSE(b.at(t).has_crap);
                EXPECT_FALSE(b.at(t).is_covered);  // the first picture shows the open start
            }
            for (const Int2 &t : b.grid().tile_rect().range_iter()) {
                // Recounts the neighbours independently of the board's own number. The contains()
                // test must come first, so that at() is not asked for a tile beyond the edge.
                int n = 0;
                for (const Int2 &o : Grid::NEIGHBOR_OFFSETS) {
                    const Int2 u = t + o;
                    n += b.grid().contains(u) && b.at(u).has_crap;
                }
                ASSERT_EQ(b.at(t).number, n);
                // Nothing uncovered hides crap, and every open zero opened its neighbours.
                if (!b.at(t).is_covered) {
                    ASSERT_FALSE(b.at(t).has_crap);
                    if (n == 0) {
                        for (const Int2 &o : Grid::NEIGHBOR_OFFSETS) {
                            if (b.grid().contains(t + o)) {
                                ASSERT_FALSE(b.at(t + o).is_covered);
                            }
                        }
                    }
                }
            }
        }
    }
    // Safe zone and start depend on the size, not on the random layout, so no seed is needed here.
    // On 9 by 7 the start is the single middle tile: 9 / 2 = 4, 7 / 2 = 3.
    SweepBoard beginner(8, 8, 10);
    EXPECT_EQ(beginner.no_crap_tiles(), RectI(2, 2, 4, 4));
    EXPECT_EQ(SweepBoard(9, 7, 5).starting_tiles(), RectI(4, 3, 1, 1));
}

TEST(SweepRules, EveryCrapPlacementIsPossible) {
    // Selection sampling: each tile outside the safe zone gets crap about equally often.
    std::map<std::pair<int, int>, int> hits;
    // Seeded once, outside the loop: the 3000 boards differ from one another, yet a rerun gives
    // the same ones. Seeding inside would count one board 3000 times.
    seed_random(99);
    for (int i = 0; i < 3000; ++i) {
        SweepBoard b(8, 8, 10);
        for (const Int2 &t : crapTiles(b)) ++hits[{t.x, t.y}];
    }
    EXPECT_EQ(hits.size(), 48u);  // 64 tiles less the 16 of the safe zone
    // 30000 placements over 48 tiles make 625 a tile, so 475 to 775 passes. Chance alone spreads a
    // count by about 22, which leaves the margin wide.
    for (const auto &[tile, n] : hits) EXPECT_NEAR(n, 3000 * 10 / 48, 150);
}

TEST(SweepRules, MarkingByClickAndDrag) {
    seed_random(3);
    SweepBoard b(8, 8, 10);
    EXPECT_FALSE(b.clock().running());
    ASSERT_TRUE(b.at({0, 0}).is_covered);
    // Press on (0,0), drag along row 0 to (3,0): four marks.
    b.left_press(Int2(0, 0), 0);
    for (int x = 1; x <= 3; ++x) b.hover(Int2(x, 0), 0);
    b.hover(Int2(3, 0), 0);  // staying on a tile toggles nothing
    b.left_release();
    b.hover(Int2(4, 0), 0);  // released: hovering only
    // The start may have opened tiles in this row, and those take no mark, hence the is_covered
    // condition.
    for (int x = 0; x < 8; ++x) EXPECT_EQ(b.at({x, 0}).is_marked, x <= 3 && b.at({x, 0}).is_covered) << x;
    // Dragging back over them unmarks them again.
    b.left_press(Int2(3, 0), 0);
    // The press has already toggled (3,0), so the drag goes on from x = 2.
    for (int x = 2; x >= 0; --x) b.hover(Int2(x, 0), 0);
    b.left_release();
    for (int x = 0; x < 8; ++x) EXPECT_FALSE(b.at({x, 0}).is_marked) << x;
    // Uncovered tiles cannot be marked.
    EXPECT_FALSE(b.toggle_mark(b.starting_tiles().left_top(), 0));
    // Marking, even undone, started the clock.
    EXPECT_TRUE(b.clock().running());
}

TEST(SweepRules, ScoringIsTheSquareOfTheSweep) {
    seed_random(11);
    SweepBoard together(16, 16, 40);
    // Taken before the sweep, which removes crap from the board. The list also serves the second
    // board, because the same seed lays out the same tiles.
    const auto crap = crapTiles(together);
    for (int i = 0; i < 3; ++i) together.toggle_mark(crap[i], 0);
    EXPECT_EQ(together.sweep().score_change, 9);
    EXPECT_EQ(together.score(), 9);
    for (int i = 0; i < 3; ++i) EXPECT_FALSE(together.at(crap[i]).has_crap);

    seed_random(11);
    SweepBoard oneByOne(16, 16, 40);
    for (int i = 0; i < 3; ++i) {
        oneByOne.toggle_mark(crap[i], 0);
        oneByOne.sweep();
    }
    // Three sweeps of one mark give 1 + 1 + 1, against 3 * 3 for one sweep of three. No tick() is
    // called, so time takes nothing off either score.
    EXPECT_EQ(oneByOne.score(), 3);

    // Right-clicking without marks changes nothing.
    const int before = oneByOne.score();
    EXPECT_FALSE(oneByOne.sweep().swept());
    EXPECT_EQ(oneByOne.score(), before);
}

TEST(SweepRules, OneWrongMarkLosesAfterTheGoodOnesAreCleared) {
    seed_random(5);
    SweepBoard b(16, 16, 40);
    b.clock().start(0);
    const auto crap = crapTiles(b);
    b.toggle_mark(crap[0], 0);
    b.toggle_mark(crap[1], 0);
    const auto wrong = coveredSafeTile(b);
    ASSERT_TRUE(wrong);
    b.toggle_mark(*wrong, 0);
    const SweepResult r = b.sweep();
    EXPECT_EQ(r.good, 2);
    EXPECT_EQ(r.bad, 1);
    // The two good marks do not earn their 2 * 2 points when a bad one is swept with them.
    EXPECT_EQ(b.score(), -1);
    EXPECT_TRUE(b.is_lost());
    EXPECT_FALSE(b.at(crap[0]).has_crap);
    EXPECT_FALSE(b.at(crap[1]).has_crap);
    EXPECT_TRUE(b.at(*wrong).is_misdiagnosed);
    EXPECT_FALSE(b.at(*wrong).is_covered);
    EXPECT_FALSE(b.clock().running());
    // Over: the pointer does nothing any more.
    EXPECT_FALSE(b.left_press(crap[2], 0));
    EXPECT_FALSE(b.at(crap[2]).is_marked);
    // A finished board saves as null, which restore() refuses, so a lost game cannot be resumed.
    EXPECT_EQ(b.save(std::nullopt), nullptr);
}

TEST(SweepRules, ClearingTheLastCrapOpensTheRestAndWins) {
    // The only crap is at x = 3, y = 2, and eight tiles are still covered. Sweeping it drops the
    // neighbouring 1 at (2,2) to 0 and opens all eight.
    auto b = SweepBoard::restore(stored({"oo..", "oo..", "oo.*", "oo.."}));
    ASSERT_EQ(b->at({2, 2}).number, 1);
    b->clock().start(0);
    b->toggle_mark({3, 2}, 0);
    EXPECT_EQ(b->sweep().score_change, 1);
    EXPECT_TRUE(b->is_won());
    EXPECT_EQ(b->covered_count(), 0);
    EXPECT_EQ(b->at({2, 2}).number, 0);
    EXPECT_FALSE(b->clock().running());
}

TEST(SweepRules, TheClockTakesAPointASecondAndPausesWhileHidden) {
    seed_random(1);
    SweepBoard b(8, 8, 10);
    b.toggle_mark({0, 0}, 10'000);
    b.toggle_mark({0, 0}, 10'100);  // unmarked again: the clock runs all the same
    EXPECT_TRUE(b.clock().running());
    // The first mark started the clock at 10'000, so the first point is due at 11'000.
    EXPECT_EQ(b.clock().ms_to_next(10'400), 600);
    EXPECT_FALSE(b.tick(10'999));
    EXPECT_TRUE(b.tick(12'500));  // two whole seconds
    EXPECT_EQ(b.score(), -2);
    b.clock().pause(12'700);      // hidden with 300 ms left of the current second
    EXPECT_FALSE(b.tick(60'000));  // nothing while hidden
    EXPECT_EQ(b.score(), -2);
    EXPECT_EQ(b.clock().remaining_ms(), 300);
    // The 300 ms left at the pause count from the resume, making the next point due at 100'300;
    // the 87 seconds hidden cost nothing.
    b.clock().resume(100'000);
    EXPECT_EQ(b.clock().ms_to_next(100'000), 300);
    EXPECT_FALSE(b.tick(100'299));
    EXPECT_TRUE(b.tick(100'300));
    EXPECT_EQ(b.score(), -3);
}

TEST(SweepRules, AnUnfinishedBoardIsStoredAndRestored) {
    seed_random(21);
    SweepBoard b(16, 16, 40);
    const auto crap = crapTiles(b);
    b.toggle_mark(crap[0], 0);
    b.sweep();
    b.toggle_mark(crap[1], 0);  // a mark not yet swept
    // Four seconds after the first mark, the score is 1 - 4 = -3, so a negative score is stored
    // and read back too.
    b.tick(4'000);
    const nlohmann::json saved = b.save(640);
    auto back = SweepBoard::restore(saved);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->score(), b.score());
    EXPECT_TRUE(back->clock().paused());
    EXPECT_EQ(back->clock().remaining_ms(), 640);
    for (const Int2 &t : b.grid().tile_rect().range_iter()) {
        ASSERT_EQ(back->at(t).has_crap, b.at(t).has_crap);
        ASSERT_EQ(back->at(t).is_covered, b.at(t).is_covered);
        ASSERT_EQ(back->at(t).is_marked, b.at(t).is_marked);
        ASSERT_EQ(back->at(t).number, b.at(t).number);
    }
    nlohmann::json badTile = stored({"oo", "o."});
    // The row keeps its length, so only the unknown character sets it apart from a well-formed
    // row.
    badTile["tiles"][1] = "o?";
    nlohmann::json badSize = stored({"oo", "o."});
    badSize["width"] = 100000;
    // Refusal must be std::invalid_argument: a JSON library exception escaping from the null or
    // the object with only a width would fail the test.
    for (const nlohmann::json &bad : {nlohmann::json(nullptr), nlohmann::json({{"width", 3}}), stored({"oo", "o"}),
                                      stored({"oo", "oo"}) /* nothing left to play */, badTile, badSize})
        EXPECT_THROW(SweepBoard::restore(bad), std::invalid_argument) << bad.dump();
}

// Tile geometry and the game settings store shared by the relax games.
#include "games/relax/GameGeometry.h"
#include "games/relax/GameSettings.h"
#include "core/IniSettings.h"
#include "testutil.h"

#include <gtest/gtest.h>

using namespace vantorell;
using namespace vantorell::games;

// Tiles here are 21 x 21 pixels with the grid's origin at pixel (0, 0), so each expected pixel
// value is a multiple of 21.
TEST(GameGeometry, TilesPixelsAndRectangles) {
    const Grid grid(8, 8, Int2(0, 0), Int2(21, 21));
    // Pixels left of or above the origin must give tile -1. Rounding -1 / 21 toward zero would
    // give 0 and count a point outside as the corner tile.
    EXPECT_EQ(grid.pixel_tile_index(Int2(-1, -1)), Int2(-1, -1));
    EXPECT_FALSE(grid.contains(Int2(-1, -1)));
    // Pixel 20 is the last of column 0 and pixel 21 the first of row 1.
    EXPECT_EQ(grid.pixel_tile_index(Int2(20, 21)), Int2(0, 1));
    EXPECT_EQ(grid.tile_index_pixel(Int2(2, 3)), Int2(42, 63));
    EXPECT_EQ(grid.tile_rect_pixels(RectI(1, 2, 2, 1)), RectI(21, 42, 42, 21));

    // Tiles come row by row with x running fastest. The far edges are exclusive: left 1 with width
    // 3 ends at x = 3.
    EXPECT_EQ(RectI(1, 1, 3, 2).range_iter(), (std::vector<Int2>{{1, 1}, {2, 1}, {3, 1}, {1, 2}, {2, 2}, {3, 2}}));
    // A width of 2 from column 7 would reach past the 8 columns, so the left edge moves back to 8
    // - 2 = 6.
    EXPECT_EQ(RectI(7, 0, 2, 1).clamp(RectI(0, 0, 8, 6)).left, 6);
    EXPECT_EQ(RectI(-1, 0, 2, 1).clamp(RectI(0, 0, 8, 6)).left, 0);
    const RectI r(2, 2, 3, 3);
    EXPECT_TRUE(r.contains(r));
    EXPECT_TRUE(r.contains(Int2(4, 4)));
    EXPECT_FALSE(r.contains(Int2(5, 4)));
    EXPECT_FALSE(r.contains(Int2(4, 5)));
    // Int2 division rounds down: -7 / 2 is -4 here, where plain C++ int division gives -3.
    EXPECT_EQ(Int2(-7, 7) / 2, Int2(-4, 3));

    // Slots keep their place even at a border: the neighbor up and to the left of the corner is
    // empty rather than dropped, so index 4 is still the tile to the right and 7 the one
    // diagonally below.
    const auto n = grid.neighbor_iter(Int2(0, 0));
    EXPECT_FALSE(n[0]);
    EXPECT_EQ(n[4], Int2(1, 0));
    EXPECT_EQ(n[7], Int2(1, 1));
}

TEST(GameGeometry, InOutCube) {
    EXPECT_DOUBLE_EQ(Interpolator::IN_OUT_CUBE(0), 0);
    EXPECT_DOUBLE_EQ(Interpolator::IN_OUT_CUBE(0.5), 0.5);
    // Past the middle the curve mirrors its first half: 1 - 4 * 0.25 * 0.25 * 0.25 = 0.9375.
    EXPECT_DOUBLE_EQ(Interpolator::IN_OUT_CUBE(0.75), 0.9375);
    EXPECT_DOUBLE_EQ(Interpolator::IN_OUT_CUBE(1), 1);
}

TEST(GameGeometry, GridRefusesOverlapsAndForeignRemovals) {
    Grid grid(4, 4, Int2(), Int2(1, 1));
    GridPiece a, b;
    // a covers (0, 0) and (1, 0), b covers (1, 0) and (1, 1), so they collide on (1, 0) alone. The
    // tile b would have had to itself shows whether a refused add leaves anything behind.
    a.tile_rect = RectI(0, 0, 2, 1);
    b.tile_rect = RectI(1, 0, 1, 2);
    grid.add(&a);
    EXPECT_THROW(grid.add(&b), std::logic_error);
    EXPECT_EQ(grid.get(Int2(1, 0)), &a);
    EXPECT_EQ(grid.get(Int2(1, 1)), nullptr);  // nothing of b stayed behind
    EXPECT_THROW(grid.remove(&b), std::logic_error);
    grid.remove(&a);
    EXPECT_FALSE(grid.contains(&a));
}

TEST(GameGeometry, RandomIntStaysInItsRange) {
    seed_random(7);
    std::set<int> seen;
    // Start 3, stop 11 and step 4 allow 3 and 7; the stop value itself is never drawn. With 2000
    // draws a reachable value is practically certain to turn up.
    for (int i = 0; i < 2000; ++i) seen.insert(random_int(3, 11, 4));
    EXPECT_EQ(seen, (std::set<int>{3, 7}));
    // With one argument the range starts at 0 and excludes the argument. The set still holds 3 and
    // 7 from the first loop.
    for (int i = 0; i < 2000; ++i) seen.insert(random_int(2));
    EXPECT_EQ(seen, (std::set<int>{0, 1, 3, 7}));
}

TEST(GameSettingsStore, KeepsOtherGamesValuesAndSurvivesBadData) {
    testutil::TempDir tmp;
    iniSettings().open(tmp.str() + "/Vantorell Agent.ini");

    struct Case {
        const char *what;
        std::optional<std::string> stored;
        nlohmann::json traffic;  // what "traffic" reads as before the set
        std::string after;       // game_data after setting "selected_game"
    };
    const std::vector<Case> cases = {
        {"nothing stored", std::nullopt, nullptr, R"({"selected_game":"traffic"})"},
        {"an array", "[1, 2]", nullptr, R"({"selected_game":"traffic"})"},
        {"not JSON", "{oops", nullptr, R"({"selected_game":"traffic"})"},
        {"another game's value",
         R"({"traffic": {"difficulty": 2}})",
         {{"difficulty", 2}},
         R"({"selected_game":"traffic","traffic":{"difficulty":2}})"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        iniSettings().set_game_data(c.stored);
        // A new store for each case, so nothing an earlier case read can carry over.
        GameSettings store;
        EXPECT_EQ(store.get("traffic"), c.traffic);
        store.set("selected_game", "traffic");
        // This compares text, so it also fixes the form written: keys sorted and no spaces,
        // whatever the spacing was before.
        EXPECT_EQ(iniSettings().game_data(), c.after);
    }
    // A set before any get still keeps what another game stored.
    iniSettings().set_game_data(std::string(R"({"mark_and_sweep": 2})"));
    GameSettings store;
    store.set("selected_game", "mark_and_sweep");
    EXPECT_EQ(iniSettings().game_data(), R"({"mark_and_sweep":2,"selected_game":"mark_and_sweep"})");
}

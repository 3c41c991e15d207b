// The real game widgets driven with mouse events, offscreen.
#include "core/IniSettings.h"
#include "games/relax/GameSettings.h"
#include "games/relax/RelaxTab.h"
#include "games/sweep/MarkAndSweepGame.h"
#include "games/traffic/TrafficGame.h"
#include "testutil.h"
#include "ui/kit/Kit.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QMouseEvent>
#include <QTest>

using namespace vantorell;
using namespace vantorell::games;

namespace {

class GameWidgets : public ::testing::Test {
protected:
    testutil::TempDir tmp;
    void SetUp() override { iniSettings().open(tmp.str() + "/Vantorell Agent.ini"); }
    // The games' store, as the agent hands it to them.
    GameSettings settings;
    Animator animator;

    static void send(QWidget *w, QEvent::Type type, QPoint at, Qt::MouseButton button, Qt::MouseButtons held) {
        QMouseEvent e(type, at, w->mapToGlobal(at), button, held, Qt::NoModifier);
        QApplication::sendEvent(w, &e);
    }
    // Presses at one point, moves through the others and releases at the last.
    static void drag(QWidget *w, const std::vector<QPoint> &points, Qt::MouseButton button = Qt::LeftButton) {
        send(w, QEvent::MouseMove, points.front(), Qt::NoButton, Qt::NoButton);
        send(w, QEvent::MouseButtonPress, points.front(), button, button);
        for (std::size_t i = 1; i < points.size(); ++i) send(w, QEvent::MouseMove, points[i], Qt::NoButton, button);
        send(w, QEvent::MouseButtonRelease, points.back(), button, Qt::NoButton);
    }
    static void click(QWidget *w, QPoint at, Qt::MouseButton button) { drag(w, {at}, button); }
    static QPoint trafficTile(int x, int y) { return QPoint(10 + 60 * x + 30, 10 + 60 * y + 30); }
    static QPoint sweepTile(const Int2 &t, int scale = 1) {
        return QPoint((21 * t.x + 10) * scale, (21 * t.y + 10) * scale);
    }
    // Boards pace their frames by real time, which is what these tests count.
    static void spin(int ms) {
        QElapsedTimer t;
        t.start();
        while (t.elapsed() < ms) QTest::qWait(10);
    }
};

TEST_F(GameWidgets, TrafficDragsWinsAndStoresTheBoard) {
    using namespace vantorell::games::traffic;
    // A stored board with A one tile from the exit.
    settings.set("traffic", {{"difficulty", 1}, {"board", {{"A", false, 4, 2}, {"B", true, 0, 0}}}});
    {
        TrafficMetagame page(settings, animator);
        page.resize(900, 700);
        page.show();
        TrafficGame *game = page.game();
        EXPECT_EQ(page.difficulty(), 1);
        EXPECT_EQ(game->board().main_piece()->tile_rect, RectI(4, 2, 2, 1));
        EXPECT_EQ(game->size(), QSize(506, 386));
        drag(game, {trafficTile(4, 2), trafficTile(5, 2)});  // one short
        EXPECT_FALSE(game->is_won());
        EXPECT_EQ(page.rules_label()->text(), TrafficMetagame::Rules);
        drag(game, {trafficTile(5, 2), trafficTile(6, 2), trafficTile(7, 2)});
        EXPECT_TRUE(game->is_won());
        // Said under the board, never over its blocks.
        EXPECT_EQ(page.rules_label()->text(), TrafficMetagame::SolvedText);
    }
    // Won: the next start lays out the stored difficulty's own board.
    EXPECT_EQ(settings.get("traffic"), nlohmann::json({{"difficulty", 1}, {"board", nullptr}}));
    TrafficMetagame again(settings, animator);
    EXPECT_EQ(again.game()->board().description(), boards_per_difficulty()[1]);
}

TEST_F(GameWidgets, AnUnfinishedMasterBoardComesBack) {
    using namespace vantorell::games::traffic;
    BoardDescription played;
    {
        TrafficMetagame page(settings, animator);
        page.show();
        page.difficulty_buttons()[3]->click();
        TrafficGame *game = page.game();
        ASSERT_EQ(game->board().description(), boards_per_difficulty()[3]);
        drag(game, {trafficTile(5, 2), trafficTile(5, 1)});  // N up into the free corner
        played = game->board().description();
        ASSERT_NE(played, boards_per_difficulty()[3]);
    }
    TrafficMetagame back(settings, animator);
    EXPECT_EQ(back.difficulty(), 3);
    EXPECT_EQ(back.game()->board().description(), played);
}

TEST_F(GameWidgets, SweepMarksByDragScoresAndPausesWhileHidden) {
    using namespace vantorell::games::sweep;
    seed_random(17);
    QWidget window;
    window.resize(900, 700);
    auto *page = new MarkAndSweepMetagame(settings, animator, &window);
    page->resize(900, 700);
    window.show();
    MarkAndSweepGame *game = page->game();
    // Twice its own size fills a 900 x 700 page; clicks land on the same tiles.
    EXPECT_EQ(game->scale(), 2);
    EXPECT_EQ(game->size(), QSize(8 * 21 + 1, 8 * 21 + 1) * 2);
    const auto at = [&](const Int2 &t) { return sweepTile(t, game->scale()); };
    EXPECT_EQ(page->score_label()->text(), "Score: 0");

    // A right click without marks changes nothing.
    click(game, at({0, 0}), Qt::RightButton);
    EXPECT_EQ(page->score_label()->text(), "Score: 0");
    EXPECT_FALSE(game->score_timer_active());

    // Two crap tiles marked by a click each and swept: 4 points.
    std::vector<Int2> crap;
    for (const Int2 &t : game->board().grid().tile_rect().range_iter())
        if (game->board().at(t).has_crap) crap.push_back(t);
    click(game, at(crap[0]), Qt::LeftButton);
    click(game, at(crap[1]), Qt::LeftButton);
    EXPECT_TRUE(game->score_timer_active());
    click(game, at(crap[0]), Qt::RightButton);
    EXPECT_EQ(game->score(), 4);
    EXPECT_EQ(page->score_label()->text(), "Score: 4");

    // A drag along the top row marks every covered tile it passes.
    std::vector<QPoint> row;
    for (int x = 0; x < 8; ++x) row.push_back(at({x, 0}));
    drag(game, row);
    for (int x = 0; x < 8; ++x) EXPECT_EQ(game->board().at({x, 0}).is_marked, game->board().at({x, 0}).is_covered) << x;
    drag(game, row);  // and unmarks them again
    for (int x = 0; x < 8; ++x) EXPECT_FALSE(game->board().at({x, 0}).is_marked) << x;

    // Another tab: the clock stops with what was left of the second, and goes on when shown.
    page->hide();
    EXPECT_FALSE(game->score_timer_active());
    EXPECT_TRUE(game->board().clock().paused());
    const int score = game->score();
    page->show();
    EXPECT_TRUE(game->score_timer_active());
    EXPECT_EQ(game->score(), score);
    EXPECT_EQ(page->rules_label()->text(), MarkAndSweepMetagame::Rules) << "the rules stand under the board";

    // The page keeps nothing once closed: the next one deals a fresh board.
    delete page;
    MarkAndSweepMetagame again(settings, animator);
    EXPECT_EQ(again.game()->score(), 0);
    EXPECT_FALSE(again.game()->score_timer_active()) << "its clock has not started";
    for (const Int2 &t : again.game()->board().grid().tile_rect().range_iter())
        EXPECT_FALSE(again.game()->board().at(t).is_marked);
}

TEST_F(GameWidgets, AnIdleBoardAsksForNoFrames) {
    using namespace vantorell::games::traffic;
    TrafficMetagame page(settings, animator);
    page.show();
    TrafficGame *game = page.game();
    drag(game, {trafficTile(0, 3), trafficTile(2, 3)});  // an animation of two steps
    spin(600);
    const long long settled = game->frames_requested();
    EXPECT_GT(settled, 2);
    spin(300);
    EXPECT_EQ(game->frames_requested(), settled);
}

TEST_F(GameWidgets, TheRelaxTabSwitchesGamesAndRemembersTheChoice) {
    RelaxTab tab(settings, animator);
    tab.show();
    EXPECT_EQ(tab.selected_game(), "traffic");
    EXPECT_TRUE(tab.traffic_button()->isChecked());
    QWidget *traffic = tab.game_widget();
    tab.traffic_button()->click();  // already shown: the running puzzle stays
    EXPECT_EQ(tab.game_widget(), traffic);

    tab.sweep_button()->click();
    EXPECT_EQ(tab.selected_game(), "mark_and_sweep");
    EXPECT_NE(dynamic_cast<sweep::MarkAndSweepMetagame *>(tab.game_widget()), nullptr);
    EXPECT_EQ(settings.get("selected_game"), "mark_and_sweep");
    EXPECT_TRUE(settings.get("traffic").is_object());  // the puzzle saved its board on the way out

    RelaxTab next(settings, animator);
    EXPECT_EQ(next.selected_game(), "mark_and_sweep");
    EXPECT_TRUE(next.sweep_button()->isChecked());
}

}  // namespace

TEST(SweepPage, TheBoardGrowsByWholeStepsToFillThePage) {
    using vantorell::games::sweep::MarkAndSweepMetagame;
    const struct {
        QSize board, page;
        int scale;
    } cases[] = {
        {{169, 169}, {900, 700}, 2},    // beginner in a middling page
        {{337, 337}, {750, 700}, 1},    // intermediate at the smallest window
        {{337, 337}, {1400, 1100}, 2},  // intermediate at full screen
        {{169, 169}, {1900, 1200}, 3},  // never past three times
        {{169, 169}, {200, 200}, 1},    // never below its own size
    };
    for (const auto &c : cases)
        EXPECT_EQ(MarkAndSweepMetagame::fittingScale(c.board, c.page), c.scale)
            << c.page.width() << "x" << c.page.height();
}

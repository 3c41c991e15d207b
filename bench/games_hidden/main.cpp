// The relax games' cost: frames per second while a piece slides on a shown
// board, and CPU seconds and wake-ups over a stretch with the board hidden
// (another tab in front), beside an idle Qt application with a hidden window
// measured in the same run. Usage: bench_games_hidden [seconds hidden, default 30]
#include "selfstats.h"
#include "core/IniSettings.h"
#include "games/relax/GameSettings.h"
#include "ui/kit/Animator.h"
#include "games/sweep/MarkAndSweepGame.h"
#include "games/traffic/TrafficGame.h"

#include <fmt/format.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QMouseEvent>
#include <QTemporaryDir>
#include <QTimer>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include <sys/resource.h>

using namespace vantorell;
using namespace vantorell::games;
namespace fs = std::filesystem;

using benchutil::cpuSeconds;
using benchutil::wakeUps;

namespace {

// Runs the event loop for that long; nothing else happens meanwhile.
void idleFor(double seconds) {
    QEventLoop loop;
    QTimer::singleShot(int(seconds * 1000), &loop, &QEventLoop::quit);
    loop.exec();
}

void measureHidden(const char *what, double seconds, const std::function<void()> &hide) {
    hide();
    // Let what was already under way settle (the kit's 0.2 s colour glides of the buttons).
    idleFor(0.5);
    const double cpu0 = cpuSeconds();
    const long long wake0 = wakeUps();
    QElapsedTimer wall;
    wall.start();
    idleFor(seconds);
    const double w = wall.elapsed() / 1000.0;
    const double cpu = cpuSeconds() - cpu0;
    // The single-shot timer that ends the stretch costs one wake-up.
    const long long wakes = wakeUps() - wake0;
    fmt::print("{:<44} over {:.1f} s: CPU {:.4f} s ({:.4f}% of one core), {} wake-ups ({:.2f}/s)\n", what, w, cpu,
               100 * cpu / w, wakes, wakes / w);
}

void send(QWidget *w, QEvent::Type type, QPoint at, Qt::MouseButton button) {
    QMouseEvent e(type, at, w->mapToGlobal(at), button,
                  type == QEvent::MouseButtonRelease ? Qt::NoButton : Qt::MouseButtons(button), Qt::NoModifier);
    QApplication::sendEvent(w, &e);
}

QPoint tile(int x, int y) { return QPoint(10 + 60 * x + 30, 10 + 60 * y + 30); }

}  // namespace

int main(int argc, char **argv) {
    if (!std::getenv("QT_QPA_PLATFORM") && !std::getenv("DISPLAY")) setenv("QT_QPA_PLATFORM", "offscreen", 1);
    QApplication app(argc, argv);
    const double seconds = argc > 1 ? std::stod(argv[1]) : 30.0;
    QTemporaryDir tmp;
    iniSettings().open(tmp.filePath("Vantorell Agent.ini").toStdString());
    GameSettings settings;
    Animator animator;

    // Yardstick: an idle application whose one window is hidden.
    {
        QWidget plain;
        plain.resize(800, 600);
        plain.show();
        QCoreApplication::processEvents();
        measureHidden("yardstick: idle QApplication, window hidden", seconds, [&] { plain.hide(); });
    }

    // The puzzle: a block sliding to and fro on a shown board, then the board hidden mid-slide.
    {
        QWidget window;
        window.resize(900, 700);
        auto *page = new traffic::TrafficMetagame(settings, animator, &window);
        page->resize(900, 700);
        window.show();
        traffic::TrafficGame *game = page->game();
        QCoreApplication::processEvents();
        // Beginner: N slides along row 3 between columns 0 and 2.
        QElapsedTimer wall;
        wall.start();
        const long long frames0 = game->frames_requested();
        bool right = true;
        while (wall.elapsed() < 3000) {
            const QPoint from = right ? tile(0, 3) : tile(2, 3), to = right ? tile(2, 3) : tile(0, 3);
            send(game, QEvent::MouseMove, from, Qt::NoButton);
            send(game, QEvent::MouseButtonPress, from, Qt::LeftButton);
            send(game, QEvent::MouseMove, to, Qt::LeftButton);
            send(game, QEvent::MouseButtonRelease, to, Qt::LeftButton);
            right = !right;
            idleFor(0.2);  // two tiles of 0.1 s each
        }
        const double w = wall.elapsed() / 1000.0;
        fmt::print("{:<44} over {:.1f} s: {:.1f} frames/s\n", "puzzle shown, a block always sliding", w,
                   (game->frames_requested() - frames0) / w);
        send(game, QEvent::MouseMove, tile(0, 3), Qt::NoButton);
        send(game, QEvent::MouseButtonPress, tile(0, 3), Qt::LeftButton);
        send(game, QEvent::MouseMove, tile(2, 3), Qt::LeftButton);
        send(game, QEvent::MouseButtonRelease, tile(2, 3), Qt::LeftButton);
        const long long before = game->frames_requested();
        measureHidden("puzzle hidden mid-slide", seconds, [&] { page->hide(); });
        fmt::print("{:<44} frames while hidden: {}\n", "", game->frames_requested() - before);
    }

    // The sweep game with its score clock running, then hidden.
    {
        QWidget window;
        window.resize(900, 700);
        auto *page = new sweep::MarkAndSweepMetagame(settings, animator, &window);
        page->resize(900, 700);
        window.show();
        sweep::MarkAndSweepGame *game = page->game();
        QCoreApplication::processEvents();
        QPoint covered;
        for (const Int2 &t : game->board().grid().tile_rect().range_iter())
            if (game->board().at(t).is_covered) covered = QPoint(21 * t.x + 10, 21 * t.y + 10);
        send(game, QEvent::MouseMove, covered, Qt::NoButton);
        send(game, QEvent::MouseButtonPress, covered, Qt::LeftButton);
        send(game, QEvent::MouseButtonRelease, covered, Qt::LeftButton);
        if (!game->score_timer_active()) fmt::print("(the score clock did not start)\n");
        const int score = game->score();
        measureHidden("sweep game hidden, its clock running", seconds, [&] { page->hide(); });
        fmt::print("{:<44} score change while hidden: {}\n", "", game->score() - score);
    }
    return 0;
}

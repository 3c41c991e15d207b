/*
 * Shows a mark-and-sweep tile board as a widget and places it on a page with difficulty buttons
 * and a score. SweepBoard holds the rules, the score and the clock; the widget turns pointer
 * events into calls on it, draws its state and keeps one timer in step with its clock. Score
 * changes travel from the board through on_score_changed to the page's label. Picking a difficulty
 * stores it and replaces the whole board widget, while resizing the page only rescales the current
 * one.
 */
#include "games/sweep/MarkAndSweepGame.h"

#include "games/relax/GameSettings.h"
#include "ui/kit/Kit.h"

#include <QFontDatabase>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QVBoxLayout>

namespace vantorell::games::sweep {

namespace {
const QColor Background(0, 0, 0, 127), Covered("#A9A9A9"), CoveredHover("#C9C9C9"), Uncovered("#696969");
const QColor DigitColors[8] = {QColor("#E6194B"), QColor("#3CB44B"), QColor("#FFE119"), QColor("#4363D8"),
                               QColor("#F58231"), QColor("#911EB4"), QColor("#46F0F0"), QColor("#F032E6")};
}  // namespace

// The mark: a small heap drawn in the symbol colour (our own drawing; emoji
// fonts are missing on many desktops).
void drawHeap(QPainter &painter, const QRectF &tile) {
    const QPointF c = tile.center();
    // A twentieth of the tile width: with TileSize 20, u is 1, so the numbers below are offsets in
    // board pixels from the tile's centre.
    const double u = tile.width() / 20.0;
    QPainterPath heap;
    heap.addRoundedRect(QRectF(c.x() - 7 * u, c.y() + 1 * u, 14 * u, 6 * u), 3 * u, 3 * u);
    heap.addRoundedRect(QRectF(c.x() - 5 * u, c.y() - 3 * u, 10 * u, 5 * u), 2.5 * u, 2.5 * u);
    heap.addRoundedRect(QRectF(c.x() - 3 * u, c.y() - 6 * u, 6 * u, 4 * u), 2 * u, 2 * u);
    QPainterPath tip;
    tip.moveTo(c.x() - 1 * u, c.y() - 5.5 * u);
    tip.quadTo(c.x() + 1 * u, c.y() - 9 * u, c.x() + 2.5 * u, c.y() - 8 * u);
    tip.quadTo(c.x() + 1 * u, c.y() - 7 * u, c.x() + 1.5 * u, c.y() - 5.5 * u);
    tip.closeSubpath();
    // paint() goes on to draw further tiles and the grid with antialiasing off, so the render
    // hint, pen and brush set here must not leak out.
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing, true);
    painter.setPen(Qt::NoPen);
    painter.setBrush(Qt::black);
    painter.drawPath(heap.united(tip));
    painter.restore();
}

// A wrong mark: a cross in the symbol colour.
void drawCross(QPainter &painter, const QRectF &tile) {
    // On a 20 x 20 tile this leaves the middle 10 x 10 square for the two diagonals.
    const QRectF r = tile.adjusted(5, 5, -5, -5);
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing, true);
    painter.setPen(QPen(Qt::black, 3, Qt::SolidLine, Qt::RoundCap));
    painter.drawLine(r.topLeft(), r.bottomRight());
    painter.drawLine(r.topRight(), r.bottomLeft());
    painter.restore();
}

QString score_text(int score) { return "Score: " + QString::fromStdString(withCommas(score)); }

MarkAndSweepGame::MarkAndSweepGame(int width, int height, int crap, QWidget *parent)
    : Scene(parent), board_(std::make_unique<SweepBoard>(width, height, crap)) {
    init();
}

void MarkAndSweepGame::init() {
    // Each timeout ends in armClock(), which works out the next delay from the board's deadline,
    // so lateness in one timeout is not carried into the next.
    scoreTimer_.setSingleShot(true);
    connect(&scoreTimer_, &QTimer::timeout, this, [this] {
        underGuard([&] {
            if (board_->tick(now_ms())) {
                emit on_score_changed();
                needs_refresh = true;
                queue_update();
            }
            // Re-arms even when tick() reported no change; otherwise a timeout that came slightly
            // early would end the ticking for good.
            armClock();
        });
    });
    tileFont_ = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    tileFont_.setWeight(QFont::Black);
    tileFont_.setPointSize(tileFont_.pointSize() + 5);
    setFixedSize(board_->widget_size());
}

// Out-of-range scales are clamped to 1 to MaxScale. An unchanged scale returns early, so a run of
// page resizes causes no needless repaints.
void MarkAndSweepGame::setScale(int scale) {
    scale = std::clamp(scale, 1, MaxScale);
    if (scale == scale_) return;
    scale_ = scale;
    setFixedSize(board_->widget_size() * scale_);
    needs_refresh = true;
    queue_update();
}

// Undoes the scaling that paint() applies, because tile_at_pixel() works in unscaled pixels: at
// scale 2, widget pixel 42 is board pixel 21.
Int2 MarkAndSweepGame::boardPixel(const QMouseEvent &event) const { return Int2(event.pos() / scale_); }

// Sets the timer to the rest of the current second, or stops it when the board's clock is not
// running. Call it after anything that may have started or resumed that clock.
void MarkAndSweepGame::armClock() {
    const auto next = board_->clock().ms_to_next(now_ms());
    if (!next)
        scoreTimer_.stop();
    else
        scoreTimer_.start(int(*next));
}

bool MarkAndSweepGame::mouse_move(QMouseEvent *event) {
    // Read before hover(), since marking a tile by dragging can start the clock. Only the change
    // from stopped to running needs the timer armed; after that each timeout re-arms it.
    const bool wasRunning = board_->clock().running();
    if (board_->hover(board_->tile_at_pixel(boardPixel(*event)), now_ms())) needs_refresh = true;
    if (!wasRunning && board_->clock().running()) armClock();
    return true;
}

bool MarkAndSweepGame::mouse_press(QMouseEvent *event) {
    // A right press does nothing yet but is reported as handled, because the sweep happens on its
    // release. Buttons other than left and right are not handled.
    if (event->button() != Qt::LeftButton) return event->button() == Qt::RightButton;
    const bool wasRunning = board_->clock().running();
    if (board_->left_press(board_->tile_at_pixel(boardPixel(*event)), now_ms())) needs_refresh = true;
    if (!wasRunning && board_->clock().running()) armClock();
    return true;
}

bool MarkAndSweepGame::mouse_release(QMouseEvent *event) {
    if (event->button() == Qt::LeftButton) {
        // Comes before the is_over() test, so the held state is cleared even when the game has
        // ended and no drag is left hanging.
        board_->left_release();
        return true;
    }
    if (event->button() != Qt::RightButton || board_->is_over()) return false;
    // A sweep with no marks counts zero good and zero bad, so swept() is false and neither score
    // nor picture is touched.
    if (board_->sweep().swept()) {
        // When the sweep has stopped the board's clock, the pending timeout is dropped as well.
        if (!board_->clock().running()) scoreTimer_.stop();
        emit on_score_changed();
        needs_refresh = true;
    }
    return true;
}

void MarkAndSweepGame::leaveEvent(QEvent *event) {
    Scene::leaveEvent(event);
    underGuard([&] {
        // An absent tile means the pointer is outside the grid, which takes the highlight off the
        // last hovered tile.
        if (board_->hover(std::nullopt, now_ms())) {
            needs_refresh = true;
            queue_update();
        }
    });
}

void MarkAndSweepGame::hideEvent(QHideEvent *event) {
    Scene::hideEvent(event);
    underGuard([&] {
        // The clock keeps what is left of the second: hidden 400 ms into one, it has 600 ms to go
        // when shown again.
        board_->clock().pause(now_ms());
        scoreTimer_.stop();
    });
}

void MarkAndSweepGame::showEvent(QShowEvent *event) {
    Scene::showEvent(event);
    underGuard([&] {
        board_->clock().resume(now_ms());
        armClock();
    });
}

void MarkAndSweepGame::paint(QPainter &painter) {
    // Whole multiples only: the grid stays crisp.
    painter.scale(scale_, scale_);
    const int w = board_->width(), h = board_->height();
    painter.setRenderHint(QPainter::Antialiasing, false);
    painter.fillRect(QRect(0, 0, TileStep * w + 1, TileStep * h + 1), Background);
    painter.setFont(tileFont_);
    const bool lost = board_->is_lost();
    for (const Int2 &t : board_->grid().tile_rect().range_iter()) {
        const Piece &p = board_->at(t);
        // The extra 1 leaves room for the grid line on the left and top: tile 0 covers pixels 1 to
        // 20, between the lines at 0 and 21.
        const QRect r(TileStep * t.x + 1, TileStep * t.y + 1, TileSize, TileSize);
        if (p.is_covered) {
            // With no hovered tile the optional is empty and equals no tile, so nothing is
            // highlighted.
            painter.fillRect(r, board_->hovered() == t ? CoveredHover : Covered);
            // After a loss, covered tiles with crap show the heap even if they were never marked.
            if (p.is_marked || (lost && p.has_crap)) drawHeap(painter, r);
        } else {
            painter.fillRect(r, Uncovered);
            if (p.is_misdiagnosed) {
                drawCross(painter, r);
            } else if (p.number) {
                // Numbers 1 to 8 pick colours 0 to 7. A zero never gets here, so the index cannot
                // become -1.
                painter.setPen(DigitColors[p.number - 1]);
                painter.drawText(r, Qt::AlignCenter, QString::number(p.number));
            }
        }
    }
    painter.setPen(QPen(Qt::black, GRID_LINE_WIDTH));
    // Runs to w inclusive, as w tiles need w + 1 lines. The 0.5 centres the one-pixel pen on a
    // pixel, so the line fills exactly that column.
    for (int x = 0; x <= w; ++x)
        painter.drawLine(QPointF(TileStep * x + 0.5, 0), QPointF(TileStep * x + 0.5, TileStep * h + 0.5));
    for (int y = 0; y <= h; ++y)
        painter.drawLine(QPointF(0, TileStep * y + 0.5), QPointF(TileStep * w + 0.5, TileStep * y + 0.5));
}

MarkAndSweepMetagame::MarkAndSweepMetagame(GameSettings &settings, Animator &animator, QWidget *parent)
    : QWidget(parent), settings_(settings), animator_(animator) {
    block_ = new QWidget;
    block_->setMinimumWidth(300);
    blockLayout_ = centreBlock(this, block_);
    auto *row = new QHBoxLayout;
    row->setSpacing(5);
    for (std::size_t d = 0; d < settings_per_difficulty().size(); ++d) {
        auto *b = new PushButton(animator_, settings_per_difficulty()[d].name);
        b->setCursor(Qt::PointingHandCursor);
        connect(b, &QPushButton::clicked, this, [this, d] { underGuard([&] { choose_difficulty(int(d)); }); });
        buttons_.push_back(b);
        row->addWidget(b);
    }
    row->addStretch(1);
    score_ = new Label(score_text(0));
    // Wide enough for a long score, so the row does not shift as it grows.
    score_->setMinimumWidth(score_->fontMetrics().horizontalAdvance(score_text(-88888)) + 4);
    score_->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    row->addWidget(score_);
    blockLayout_->addLayout(row);
    blockLayout_->addWidget(new HorizontalLine);

    // Said under the board, as the traffic puzzle does.
    rules_ = new Label(Rules);
    rules_->setWordWrap(true);
    rules_->setAlignment(Qt::AlignHCenter | Qt::AlignTop);
    blockLayout_->addWidget(rules_);

    // Only the difficulty is kept: every visit to the page starts a fresh board.
    difficulty_ = read_difficulty(settings_.get("mark_and_sweep"));
    // Must come last: setGame() places the board by the position of rules_, selects among buttons_
    // and writes to score_.
    choose_difficulty(difficulty_);
}

MarkAndSweepMetagame::~MarkAndSweepMetagame() = default;

// Takes a non-null game and retires the one before it.
void MarkAndSweepMetagame::setGame(MarkAndSweepGame *game) {
    if (game_) {
        blockLayout_->removeWidget(game_);
        // If the old board was visible, hiding it runs its hideEvent(), which stops its timer
        // before the deferred deletion.
        game_->hide();
        game_->deleteLater();
    }
    game_ = game;
    game_->setScale(fittingScale(game_->board().widget_size(), size()));
    connect(game_, &MarkAndSweepGame::on_score_changed, this, [this] { showScore(); });
    blockLayout_->insertWidget(blockLayout_->indexOf(rules_), game_, 0, Qt::AlignHCenter);
    for (std::size_t d = 0; d < buttons_.size(); ++d) buttons_[d]->setIsSelected(int(d) == difficulty_);
    showScore();
}

void MarkAndSweepMetagame::showScore() { score_->setText(score_text(game_ ? game_->score() : 0)); }

// The difficulty must be a valid index into settings_per_difficulty(), as the buttons and
// read_difficulty() supply. It is stored at once, before the new board exists.
void MarkAndSweepMetagame::choose_difficulty(int difficulty) {
    difficulty_ = difficulty;
    settings_.set("mark_and_sweep", difficulty_);
    const Difficulty &d = settings_per_difficulty()[difficulty_];
    setGame(new MarkAndSweepGame(d.width, d.height, d.crap));
}

int MarkAndSweepMetagame::fittingScale(QSize board, QSize page) {
    // Room for the buttons and the rules above and below, and a margin.
    const QSize room = page - QSize(80, 220);
    // Also keeps the divisions below from dividing by zero; a page no wider than 80 or no taller
    // than 220 gives scale 1.
    if (board.isEmpty() || room.isEmpty()) return 1;
    // Integer division gives whole multiples. A 211 x 211 board on an 800 x 700 page has 720 x 480
    // of room, so 3 across and 2 down, and the scale is 2. A board too big for the page still gets
    // 1.
    return std::clamp(std::min(room.width() / board.width(), room.height() / board.height()), 1,
                      MarkAndSweepGame::MaxScale);
}

void MarkAndSweepMetagame::resizeEvent(QResizeEvent *event) {
    QWidget::resizeEvent(event);
    underGuard([&] {
        if (game_) game_->setScale(fittingScale(game_->board().widget_size(), size()));
    });
}

void MarkAndSweepMetagame::paintEvent(QPaintEvent *) {
    underGuard([&] {
        Painter p(this);
        p.burnIn(block_->geometry());
    });
}

}  // namespace vantorell::games::sweep

/*
 * Shows the sliding-block puzzle as a widget and places it on a page that remembers the board in
 * play. Mouse positions go to TrafficBoard, which decides what moves; the widget repaints when
 * told that the picture changed and emits solved once a release wins. The page picks up a stored
 * board when it is built, writes the current one when it is destroyed, and swaps in a new widget
 * when a difficulty is chosen.
 */
#include "games/traffic/TrafficGame.h"

#include "games/relax/GameSettings.h"
#include "ui/kit/Kit.h"

#include <QGridLayout>
#include <QHBoxLayout>
#include <QMouseEvent>
#include <QPainter>
#include <QVBoxLayout>

namespace vantorell::games::traffic {

namespace {
Int2 pointOf(const QMouseEvent *e) { return Int2(e->pos()); }
}  // namespace

TrafficGame::TrafficGame(const BoardDescription &description, QWidget *parent) : Scene(parent), board_(description) {
    const std::vector<QPoint> outline = board_.border_outline();
    border_.moveTo(outline.front());
    for (std::size_t i = 1; i < outline.size(); ++i) border_.lineTo(outline[i]);
    border_.closeSubpath();
    for (const auto &p : board_.pieces()) {
        const auto key = std::make_pair(p->tile_rect.width, p->tile_rect.height);
        // Outlines are shared by size, with colour applied when painting. The key is the size on
        // the board, so a 2 x 1 piece and a 1 x 2 piece get separate entries.
        if (shapes_.count(key)) continue;
        QRectF r(0, 0, TileSize * key.first, TileSize * key.second);
        // A 2 x 1 piece takes 120 x 60 pixels and is drawn as 116 x 56, which leaves a 4 pixel gap
        // between neighbours.
        r.adjust(PIECE_SIZE_INSET, PIECE_SIZE_INSET, -PIECE_SIZE_INSET, -PIECE_SIZE_INSET);
        QPainterPath shape;
        shape.addRoundedRect(r, PIECE_ROUNDING_RADIUS, PIECE_ROUNDING_RADIUS);
        shapes_[key] = shape;
    }
    setFixedSize(board_.widget_size());
}

bool TrafficGame::mouse_move(QMouseEvent *event) {
    if (board_.is_won()) return false;
    // While a piece is held, moves only drag it and the hovered piece is not updated.
    bool changed = board_.held() ? board_.drag(pointOf(event)) : board_.hover(pointOf(event));
    if (changed) needs_refresh = true;
    return true;
}

bool TrafficGame::mouse_press(QMouseEvent *event) {
    if (board_.is_won() || event->button() != Qt::LeftButton) return false;
    if (board_.press(pointOf(event))) needs_refresh = true;
    return true;
}

bool TrafficGame::mouse_release(QMouseEvent *event) {
    if (board_.is_won() || event->button() != Qt::LeftButton) return false;
    if (board_.release()) {
        // Catches up on the hover state that was left alone during the drag, using the place where
        // the button came up.
        board_.hover(pointOf(event));
        needs_refresh = true;
        // A board already won returned at the top, so the signal comes only from the release that
        // won it.
        if (board_.is_won()) emit solved();
    }
    return true;
}

void TrafficGame::paint(QPainter &painter) {
    painter.setPen(QPen(Qt::black, BORDER_THICKNESS));
    painter.setBrush(QColor(0, 0, 0, 127));
    painter.drawPath(border_);

    // Taken once, so the pieces of one frame are all placed for the same moment.
    const double now = now_seconds();
    for (const auto &p : board_.pieces()) {
        bool animating = false;
        const QPointF at = board_.piece_pixel_position(*p, now, &animating);
        // Keeps asking for another frame until the piece has reached the end of its path.
        if (animating) needs_refresh = true;
        QColor edge = Qt::black;
        if (p.get() == board_.held())
            edge = Qt::white;
        else if (!board_.held() && p.get() == board_.hovered())
            edge = Qt::darkGray;
        painter.setPen(QPen(edge, 2));
        painter.setBrush(p->color);
        // at() throws for an unknown size; the constructor made an outline for each piece, and
        // sliding does not change a piece's size.
        painter.drawPath(shapes_.at({p->tile_rect.width, p->tile_rect.height}).translated(at));
    }
}

TrafficMetagame::TrafficMetagame(GameSettings &settings, Animator &animator, QWidget *parent)
    : QWidget(parent), settings_(settings), animator_(animator) {
    block_ = new QWidget;
    blockLayout_ = centreBlock(this, block_);
    auto *row = new QHBoxLayout;
    row->setSpacing(5);
    row->addStretch(1);
    for (std::size_t d = 0; d < difficulty_names().size(); ++d) {
        auto *b = new PushButton(animator_, difficulty_names()[d]);
        b->setCursor(Qt::PointingHandCursor);
        connect(b, &QPushButton::clicked, this, [this, d] { underGuard([&] { choose_difficulty(int(d)); }); });
        buttons_.push_back(b);
        row->addWidget(b);
        row->addStretch(1);
    }
    blockLayout_->addLayout(row);
    blockLayout_->addWidget(new HorizontalLine);
    // Said under the board, never over its blocks.
    rules_ = new Label(Rules);
    rules_->setWordWrap(true);
    rules_->setAlignment(Qt::AlignHCenter | Qt::AlignTop);
    blockLayout_->addWidget(rules_);

    const StoredState state = read_state(settings_.get("traffic"));
    difficulty_ = state.difficulty;
    // Without a usable stored board, the difficulty's own starting board is laid out. This needs
    // rules_ and buttons_ in place, because setGame() uses both.
    setGame(new TrafficGame(state.board ? *state.board : boards_per_difficulty()[difficulty_]));
}

TrafficMetagame::~TrafficMetagame() {
    // QWidget deletes child widgets in its own destructor, after this body, so the board can still
    // be read here.
    underGuard([&] { save(); });
}

void TrafficMetagame::save() const {
    settings_.set("traffic", write_state(difficulty_, game_ ? &game_->board() : nullptr));
}

void TrafficMetagame::setGame(TrafficGame *game) {
    if (game_) {
        blockLayout_->removeWidget(game_);
        game_->hide();
        game_->deleteLater();
    }
    game_ = game;
    blockLayout_->insertWidget(blockLayout_->indexOf(rules_), game_, 0, Qt::AlignHCenter);
    for (std::size_t d = 0; d < buttons_.size(); ++d) buttons_[d]->setIsSelected(int(d) == difficulty_);
    // Used both for the solved signal and directly below, where it clears the bold solved text
    // left by the previous board.
    const auto showRules = [this] {
        const bool won = game_ && game_->is_won();
        rules_->setText(won ? SolvedText : Rules);
        QFont f = rules_->font();
        f.setBold(won);
        rules_->setFont(f);
    };
    connect(game_, &TrafficGame::solved, this, showRules);
    showRules();
}

void TrafficMetagame::choose_difficulty(int difficulty) {
    difficulty_ = difficulty;
    // Stores the choice with no board, so the earlier position is forgotten at once; the new one
    // is written by the next save().
    settings_.set("traffic", write_state(difficulty_, nullptr));
    setGame(new TrafficGame(boards_per_difficulty()[difficulty_]));
}

void TrafficMetagame::paintEvent(QPaintEvent *) {
    underGuard([&] {
        Painter p(this);
        p.burnIn(block_->geometry());
    });
}

}  // namespace vantorell::games::traffic

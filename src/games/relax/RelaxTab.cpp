#include "games/relax/RelaxTab.h"

#include "games/relax/GameSettings.h"
#include "games/sweep/MarkAndSweepGame.h"
#include "games/traffic/TrafficGame.h"
#include "ui/kit/Kit.h"

#include <QHBoxLayout>
#include <QVBoxLayout>

namespace vantorell {

RelaxTab::RelaxTab(games::GameSettings &settings, Animator &animator, QWidget *parent)
    : QWidget(parent), settings_(settings), animator_(animator) {
    row_ = new QHBoxLayout(this);
    row_->setContentsMargins(0, 0, 0, 0);
    row_->setSpacing(20);

    auto *lineBox = new QVBoxLayout;
    lineBox->setContentsMargins(0, 20, 0, 20);
    lineBox->addWidget(new VerticalLine);
    row_->addLayout(lineBox);

    auto *column = new QVBoxLayout;
    column->setContentsMargins(0, 0, 10, 0);
    column->setSpacing(10);
    sweepButton_ = new RadioButton(animator_, "Zediv ura Zori");
    trafficButton_ = new RadioButton(animator_, "Ridedez Odu");
    for (RadioButton *b : {sweepButton_, trafficButton_}) {
        QFont f = b->font();
        f.setPointSize(f.pointSize() + 10);
        b->setFont(f);
        b->setCursor(Qt::PointingHandCursor);
    }
    column->addStretch(1);
    column->addWidget(sweepButton_);
    column->addStretch(1);
    column->addWidget(trafficButton_);
    column->addStretch(1);
    row_->addLayout(column);

    connect(sweepButton_, &QRadioButton::clicked, this, [this] { underGuard([&] { show_game("mark_and_sweep"); }); });
    connect(trafficButton_, &QRadioButton::clicked, this, [this] { underGuard([&] { show_game("traffic"); }); });

    const auto stored = settings_.get("selected_game", "traffic");
    show_game(stored.is_string() && stored.get<std::string>() == "mark_and_sweep" ? "mark_and_sweep" : "traffic");
}

void RelaxTab::show_game(const QString &name) {
    if (game_ && name == selected_) {
        (name == "traffic" ? trafficButton_ : sweepButton_)->setChecked(true);
        return;
    }
    if (game_) {
        row_->removeWidget(game_);
        game_->hide();
        // Its destructor writes the board in play to the game settings.
        delete game_;
        game_ = nullptr;
    }
    selected_ = name;
    if (name == "mark_and_sweep") {
        game_ = new games::sweep::MarkAndSweepMetagame(settings_, animator_);
        sweepButton_->setChecked(true);
    } else {
        game_ = new games::traffic::TrafficMetagame(settings_, animator_);
        trafficButton_->setChecked(true);
    }
    settings_.set("selected_game", selected_.toStdString());
    row_->insertWidget(0, game_, 100);
}

}  // namespace vantorell

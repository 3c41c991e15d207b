#pragma once
// The relax tab: one of the two puzzle games beside the buttons that switch
// between them. Exists only when the local setting enable_relaxers is on.
#include <QWidget>

class QHBoxLayout;

namespace vantorell {
class Animator;
class RadioButton;
namespace games {
class GameSettings;
}

class RelaxTab : public QWidget {
    Q_OBJECT
public:
    // The games keep their choices and boards in `settings`; their buttons
    // glide on `animator`. Both outlive the tab.
    RelaxTab(games::GameSettings &settings, Animator &animator, QWidget *parent = nullptr);

    // "traffic" or "mark_and_sweep".
    QString selected_game() const { return selected_; }
    QWidget *game_widget() const { return game_; }
    RadioButton *sweep_button() const { return sweepButton_; }
    RadioButton *traffic_button() const { return trafficButton_; }

    void show_game(const QString &name);

private:
    games::GameSettings &settings_;
    Animator &animator_;
    QHBoxLayout *row_ = nullptr;
    QWidget *game_ = nullptr;
    QString selected_;
    RadioButton *sweepButton_ = nullptr;
    RadioButton *trafficButton_ = nullptr;
};

}  // namespace vantorell

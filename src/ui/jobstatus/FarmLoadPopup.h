#pragma once
// Where the farm's running jobs sit on the power scale: the user's own jobs
// by name above the axis, other customers' jobs counted below it.
#include "tractor/TractorInterface.h"
#include "ui/jobstatus/FarmLoadLayout.h"

#include <QDialog>
#include <QRect>
#include <QTimer>

#include <vector>

namespace vantorell {

class FarmSettings;

class FarmLoadPopup : public QDialog {
    Q_OBJECT
public:
    FarmLoadPopup(QWidget *parent, bool isCpu, TractorInterface &farm, const FarmSettings &farmSettings);
    ~FarmLoadPopup() override;

    // The list last received, as prepared by the tractor (with "powerindex").
    const nlohmann::ordered_json &running() const { return running_; }
    // Takes an answer of the farm (tests too); an answer without a list keeps
    // the last chart.
    void take(const FarmResult<request::RunningPowers::Reply> &answer);

protected:
    void paintEvent(QPaintEvent *event) override;
    void closeEvent(QCloseEvent *event) override;
    bool event(QEvent *event) override;

private:
    void ask();
    void stop();

    bool isCpu_;
    TractorInterface &farm_;
    const FarmSettings &farmSettings_;
    QTimer timer_;
    bool stopped_ = false;
    nlohmann::ordered_json running_ = nlohmann::ordered_json::array();
    // The labels as last painted, for their tooltips.
    std::vector<FarmLoadLabel> labels_;
    std::vector<QRect> labelRects_;
};

}  // namespace vantorell

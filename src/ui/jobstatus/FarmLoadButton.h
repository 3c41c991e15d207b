#pragma once
// The farm load buttons above the job table: a bar filled to the load of the
// CPU or GPU pool; a click shows where the running jobs sit on the power scale.
#include <QPushButton>

#include <functional>

namespace vantorell {

class FarmLoadButton : public QPushButton {
    Q_OBJECT
public:
    FarmLoadButton(QWidget *parent, bool isCpu);
    void setLoad(int load);
    int load() const { return load_; }
    void setRunning(double low, double high);
    bool isCpu() const { return isCpu_; }

signals:
    // The user asked for the load popup of this pool.
    void popupWanted(bool isCpu);

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    bool isCpu_;
    int load_ = 0;
};

}  // namespace vantorell

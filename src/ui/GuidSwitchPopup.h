#pragma once
// The ID switcher opened from the settings panel.
#include <QDialog>
#include <QString>

namespace vantorell {

class GuidSwitchPopup : public QDialog {
    Q_OBJECT
public:
    explicit GuidSwitchPopup(QWidget *parent = nullptr);
    // The ID to restart as once the dialog has closed, or empty.
    QString restart_guid;
};

}  // namespace vantorell

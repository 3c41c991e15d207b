#pragma once
// The ID switcher opened from the settings panel.
#include "jobs/FarmRequests.h"
#include "ui/kit/KitParts.h"

#include <QDialog>
#include <QString>

#include <map>
#include <string>
#include <vector>

class QLabel;
class QLineEdit;
class QPushButton;

namespace vantorell {

class AllGuidsList;
class TractorInterface;

class GuidSwitchPopup : public QDialog {
    Q_OBJECT
public:
    // Shows and edits the saved IDs in `guids`.
    GuidSwitchPopup(TractorInterface &farm, AllGuidsList &guids, KitParts kit, QWidget *parent = nullptr);
    ~GuidSwitchPopup() override;
    // The ID to restart as once the dialog has closed, or empty.
    QString restart_guid;

    struct Row {
        QLabel *guid = nullptr;
        QLineEdit *name = nullptr;
        QPushButton *restartAs = nullptr;
        QPushButton *remove = nullptr;
    };
    std::vector<Row> rows;  // one per saved entry, in order
    QLineEdit *guidEdit = nullptr;
    QPushButton *checkButton = nullptr;
    QLabel *status = nullptr;
    QPushButton *closeButton = nullptr;

    // Asks the farm about the typed ID; the answer comes later.
    void checkId();
    bool checking() const { return checking_; }
    void restartAs(size_t row);
    void remove(size_t row);
    // Takes the names from their fields and writes the list.
    void save();

    void done(int result) override;

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    TractorInterface &farm_;
    AllGuidsList &guids_;
    const KitParts kit_;
    void showRow(size_t row);
    void updateEntryControls();
    void showStatus(const QString &text);
    void takeStatus(const QString &id, const std::map<std::string, AccountStatusValue> &statuses);
    bool checking_ = false;
};

}  // namespace vantorell

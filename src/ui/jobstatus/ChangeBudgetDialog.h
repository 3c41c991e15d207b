#pragma once
// The budget and auto-power of one job. OK asks the farm and closes only when
// the farm took the change; otherwise it says why and stays open.
#include "tractor/TractorInterface.h"
#include "ui/kit/KitParts.h"

#include <QDialog>

class QCheckBox;
class QLabel;
class QLineEdit;
class QPushButton;

namespace vantorell {

class ChangeBudgetDialog : public QDialog {
    Q_OBJECT
public:
    ChangeBudgetDialog(QWidget *parent, const Job &job, TractorInterface &farm, KitParts kit);
    ~ChangeBudgetDialog() override;

    QLineEdit *budgetEdit() const { return budget_; }
    QCheckBox *autoPowerBox() const { return autoPower_; }
    QPushButton *okButton() const { return ok_; }
    QLabel *label() const { return label_; }
    QLabel *problem() const { return problem_; }
    bool busy() const { return busy_; }

private:
    void budgetEdited(const QString &text);
    void submit();

    std::string name_;
    bool sequential_ = false;
    bool remembered_ = false;  // auto-power as the user last chose it
    bool busy_ = false;
    TractorInterface &farm_;
    const KitParts kit_;
    QLabel *label_;
    QLabel *problem_;
    QLineEdit *budget_;
    QCheckBox *autoPower_;
    QPushButton *ok_;
};

}  // namespace vantorell

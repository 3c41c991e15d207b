#pragma once
// The two small dialogs a submission can meet before it starts: updated
// terms of service to accept, and an expired card on file.
#include "ui/kit/KitParts.h"

#include <QDialog>

class QLabel;
class QPushButton;

namespace vantorell {

class Images;
class FarmSettings;

class AcceptTosPopup : public QDialog {
    Q_OBJECT
public:
    AcceptTosPopup(const FarmSettings &farmSettings, KitParts kit, QWidget *parent = nullptr);
    QLabel *link = nullptr;
    QPushButton *yesButton = nullptr;
    QPushButton *noButton = nullptr;

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    const Images &pictures_;
};

class ExpiredCreditCardPopup : public QDialog {
    Q_OBJECT
public:
    ExpiredCreditCardPopup(const FarmSettings &farmSettings, KitParts kit, QWidget *parent = nullptr);
    QLabel *link = nullptr;
    QPushButton *okButton = nullptr;

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    const Images &pictures_;
};

}  // namespace vantorell

#pragma once
// The first-start dialog: asks for the agent ID (and an optional SOCKS5
// proxy), checks it with the farm and leaves the tractor running under it.
#include <QDialog>

class QCheckBox;
class QLabel;
class QLineEdit;
class QPushButton;

namespace vantorell {

class LoginDialog : public QDialog {
    Q_OBJECT
public:
    explicit LoginDialog(QWidget *parent = nullptr);

    // Next / Retry: checks the proxy fields and the ID with the farm.
    void validate();
    bool isVerified() const { return verified_; }

    QCheckBox *proxyBox = nullptr;
    QLineEdit *proxyAddress = nullptr;
    QLineEdit *proxyPort = nullptr;
    QLineEdit *proxyUsername = nullptr;
    QLineEdit *proxyPassword = nullptr;
    QLineEdit *guidEdit = nullptr;
    QLabel *message = nullptr;
    QPushButton *cancelButton = nullptr;
    QPushButton *nextButton = nullptr;

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    void checkWithFarm();
    void refuse(const QString &text);
    void onNext();

    bool verified_ = false;
};

class LoginPopup {
public:
    explicit LoginPopup(QWidget *parent = nullptr) : parent_(parent) {}
    // True with the tractor running under a verified ID; false when the user
    // gave up (the tractor is then stopped).
    bool run();

private:
    QWidget *parent_;
};

}  // namespace vantorell

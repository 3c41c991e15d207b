#pragma once
// The first-start dialog: asks for the agent ID (and an optional SOCKS5
// proxy), checks it with the farm and leaves the tractor running under it.
#include "ui/kit/KitParts.h"

#include <QDialog>

#include <functional>

class QCheckBox;
class QLabel;
class QLineEdit;
class QPushButton;

namespace vantorell {

class AgentState;
class TractorInterface;

class LoginDialog : public QDialog {
    Q_OBJECT
public:
    LoginDialog(TractorInterface &farm, AgentState &state, KitParts kit, QWidget *parent = nullptr);
    ~LoginDialog() override;

    // Next / Retry: checks the proxy fields and the ID with the farm.
    void validate();
    bool isVerified() const { return verified_; }
    // The farm is being asked about the ID.
    bool checking() const { return checking_; }

    QCheckBox *proxyBox = nullptr;
    QWidget *proxyFields = nullptr;  // shown while the box is ticked
    QLineEdit *proxyAddress = nullptr;
    QLineEdit *proxyPort = nullptr;
    QLineEdit *proxyUsername = nullptr;
    QLineEdit *proxyPassword = nullptr;
    QLineEdit *guidEdit = nullptr;
    QLabel *message = nullptr;
    // Shown when the proxy password cannot be kept past this run.
    QLabel *storeNotice = nullptr;
    // Whether the secret store failed to keep the proxy password; the
    // settings file's answer unless a test sets another.
    std::function<bool()> passwordForThisRunOnly;
    QPushButton *cancelButton = nullptr;
    QPushButton *nextButton = nullptr;

protected:
    void paintEvent(QPaintEvent *event) override;
    void growToFit();
    void fitHeight();
    void showMessage(const QString &text, bool good = false);

private:
    void checkWithFarm();
    void refuse(const QString &text);
    void onNext();

    TractorInterface &farm_;
    AgentState &state_;
    const KitParts kit_;
    bool built_ = false;
    bool verified_ = false;
    bool checking_ = false;
};

class LoginPopup {
public:
    LoginPopup(TractorInterface &farm, AgentState &state, KitParts kit, QWidget *parent = nullptr)
        : farm_(farm), state_(state), kit_(kit), parent_(parent) {}
    // True with the tractor running under a verified ID; false when the user
    // gave up (the tractor is then stopped).
    bool run();

private:
    TractorInterface &farm_;
    AgentState &state_;
    const KitParts kit_;
    QWidget *parent_;
};

}  // namespace vantorell

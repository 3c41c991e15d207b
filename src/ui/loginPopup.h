#pragma once
// The first-start dialog: asks for the agent ID (and an optional SOCKS5
// proxy), checks it with the farm and leaves the tractor running under it.
class QWidget;

namespace vantorell {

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

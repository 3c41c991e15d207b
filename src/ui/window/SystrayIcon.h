#pragma once
// The tray icon: the way back to a closed window. It shows whether the agent
// is online; any activation opens the window (see UI::showSystrayIcon).
#include <QMetaObject>
#include <QSystemTrayIcon>

namespace vantorell {

class SystrayIcon : public QSystemTrayIcon {
    Q_OBJECT
public:
    explicit SystrayIcon(QObject *parent = nullptr);
    ~SystrayIcon() override;

    // Icon and tooltip for the current online state.
    void updateOnlineState();

private:
    QMetaObject::Connection onlineConnection_;
};

}  // namespace vantorell

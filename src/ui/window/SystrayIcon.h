#pragma once
// The tray icon: the way back to a closed window. It shows whether the agent
// is online and the uploads under way; a click opens the window, its menu
// shows the window, lists the uploads and quits (see UI::showSystrayIcon).
#include "ui/window/TrayStatus.h"

#include <QMetaObject>
#include <QPointer>
#include <QSystemTrayIcon>

class QMenu;

namespace vantorell {

class AgentState;
class Images;
class TractorInterface;

class SystrayIcon : public QSystemTrayIcon {
    Q_OBJECT
public:
    SystrayIcon(TractorInterface &farm, AgentState &state, const Images &pictures, QObject *parent = nullptr);
    ~SystrayIcon() override;

    // Icon and tooltip for the current online state.
    void updateOnlineState();
    // The menu's entries and the tooltip for what is going on now.
    void refresh();
    QMenu *menu() const { return menu_; }
    const TrayStatus &status() const { return status_; }

signals:
    void showWindowWanted();

private:
    TractorInterface &farm_;
    AgentState &state_;
    const Images &pictures_;
    QMetaObject::Connection onlineConnection_;
    QMetaObject::Connection uploadConnection_;
    QPointer<QMenu> menu_;
    TrayStatus status_;
};

}  // namespace vantorell

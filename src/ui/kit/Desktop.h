#pragma once
// The window's ways out to the desktop: the address handler, modal message
// boxes and dialogs, the open-file dialog. Each is a replaceable function so
// that the tests can answer them instead of a user. The agent's context keeps
// the real ones and hands them down (see KitParts). GUI thread only.
#include "ui/kit/KitParts.h"

#include <QString>
#include <QUrl>

#include <functional>

class QDialog;
class QMessageBox;
class QWidget;

namespace vantorell {

struct DesktopCalls {
    // Hands the address to the desktop (browser, mail program, file manager).
    std::function<bool(const QUrl &)> openUrl;
    // Shows a message box modally; the code of the button pressed.
    std::function<int(QMessageBox &)> execBox;
    // Shows a dialog modally; its result code.
    std::function<int(QDialog &)> execDialog;
    // An open-file dialog without a file filter; empty when cancelled.
    std::function<QString(QWidget *parent, const QString &caption, const QString &folder)> getOpenFileName;
    // A save-file dialog starting at `suggested`; empty when cancelled.
    std::function<QString(QWidget *parent, const QString &caption, const QString &suggested)> getSaveFileName;

    // The calls that talk to the real desktop.
    static DesktopCalls real();
};

// Hands the address to the desktop; when the desktop cannot open it, says so
// in a box that holds the path or address to copy. False then.
bool openOrExplain(KitParts kit, const QUrl &url);
// What that box says.
QString cannotOpenText(const QUrl &url);

// Whether the desktop has a Dock that brings a closed window back (macOS).
bool hasDock();

}  // namespace vantorell

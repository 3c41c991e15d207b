#include "ui/kit/Desktop.h"

#include "ui/kit/MessageBoxes.h"

#include <QDesktopServices>
#include <QDialog>
#include <QFileDialog>
#include <QMessageBox>

namespace vantorell {

namespace {

DesktopCalls realDesktop() {
    DesktopCalls calls;
    calls.openUrl = [](const QUrl &url) { return QDesktopServices::openUrl(url); };
    calls.execBox = [](QMessageBox &box) {
        placeOverAgentWindow(box);
        return box.exec();
    };
    calls.execDialog = [](QDialog &dialog) {
        placeOverAgentWindow(dialog);
        return dialog.exec();
    };
    calls.getSaveFileName = [](QWidget *parent, const QString &caption, const QString &suggested) {
        return QFileDialog::getSaveFileName(parent, caption, suggested, QString());
    };
    calls.getOpenFileName = [](QWidget *parent, const QString &caption, const QString &folder) {
        return QFileDialog::getOpenFileName(parent, caption, folder, QString());
    };
    return calls;
}

}  // namespace

DesktopCalls &desktop() {
    static DesktopCalls calls = realDesktop();
    return calls;
}

void resetDesktop() { desktop() = realDesktop(); }

bool hasDock() {
#ifdef Q_OS_MACOS
    return true;
#else
    return false;
#endif
}

}  // namespace vantorell

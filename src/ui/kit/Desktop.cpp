/*
 * Supplies the calls that reach the real desktop and the fallback for an address it refuses.
 * openOrExplain goes through the calls in the kit it is given, so replaced functions take effect
 * there too.
 */
#include "ui/kit/Desktop.h"

#include "common/Vantorell.h"
#include "ui/kit/MessageBoxes.h"

#include <QDesktopServices>
#include <QDialog>
#include <QFileDialog>
#include <QMessageBox>

namespace vantorell {

DesktopCalls DesktopCalls::real() {
    DesktopCalls calls;
    calls.openUrl = [](const QUrl &url) { return QDesktopServices::openUrl(url); };
    calls.execBox = [](QMessageBox &box) {
        // Placed before exec(), which returns only once the box is closed.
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

QString cannotOpenText(const QUrl &url) {
    const QString shown = url.isLocalFile() ? url.toLocalFile() : url.toString();
    // Both values go in with one arg() call, so a percent sequence in the address is not taken for
    // a place marker.
    return QStringLiteral("The desktop could not open this %1. You can copy it from here:\n\n%2")
        .arg(url.isLocalFile() ? QStringLiteral("folder") : QStringLiteral("address"), shown);
}

bool openOrExplain(KitParts kit, const QUrl &url) {
    if (kit.desktop.openUrl(url)) return true;
    logf("The desktop could not open \"{}\"", url.toString().toStdString());
    auto box = makeMessageBox("Vantorell Agent", cannotOpenText(url), QMessageBox::Warning);
    box->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    showKitBox(kit, *box);
    return false;
}

bool hasDock() {
#ifdef Q_OS_MACOS
    return true;
#else
    return false;
#endif
}

}  // namespace vantorell

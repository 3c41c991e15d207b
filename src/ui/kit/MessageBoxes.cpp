/*
 * Builds the agent's modal message boxes, gives them its icon and shows them. makeMessageBox does
 * the shared construction, and messageBox then adds the icon, moves the box over the agent's
 * window and runs it. showKitBox takes a box that is already built and leaves showing it to the
 * desktop calls, without placing it here. Links in a box's text stay dead until
 * routeMessageBoxLinks connects them, which has to happen before the box is shown modally.
 */
#include "ui/kit/MessageBoxes.h"
#include "ui/kit/Kit.h"

#include "core/FarmSettings.h"
#include "core/FileUtils.h"
#include "ui/kit/Animator.h"
#include "ui/kit/Colors.h"
#include "ui/kit/Desktop.h"
#include "ui/kit/Images.h"
#include "ui/kit/Scrolling.h"
#include "common/Vantorell.h"

#include <QAbstractSlider>
#include <QApplication>
#include <QScreen>
#include <QAction>
#include <QContextMenuEvent>
#include <QDir>
#include <QGridLayout>
#include <QLabel>
#include <QHeaderView>
#include <QLayout>
#include <QLinearGradient>
#include <QPointer>
#include <QRadialGradient>
#include <QScrollBar>
#include <QSpacerItem>
#include <QStyle>
#include <QVBoxLayout>
#include <cmath>
#include <cstdlib>

#include "core/FarmSettings.h"
#include <cxxabi.h>

namespace vantorell {

// ------------------------------------------------------------------ message boxes

std::unique_ptr<QMessageBox> makeMessageBox(const QString &title, QString text, QMessageBox::Icon icon,
                                            QMessageBox::StandardButtons buttons,
                                            QMessageBox::StandardButton defaultButton, bool richText, int minWidth) {
    if (!text.endsWith("\n\n")) text += "\n\n";
    auto box = std::make_unique<QMessageBox>();
    box->setIcon(icon);
    box->setWindowTitle(title);
    box->setText(text);
    box->setContentsMargins(30, 30, 30, 5);
    box->setStandardButtons(buttons);
    box->setDefaultButton(defaultButton);
    if (richText) box->setTextFormat(Qt::RichText);
    // QMessageBox hands a clicked link straight to the desktop.
    if (auto *label = box->findChild<QLabel *>(QStringLiteral("qt_msgbox_label"))) label->setOpenExternalLinks(false);
    // QMessageBox works out its own size, so the width is forced from inside its layout: an
    // invisible spacer in a new last row spans every column. The grid takes ownership of it. Zero
    // leaves the natural width.
    if (minWidth) {
        if (auto *grid = qobject_cast<QGridLayout *>(box->layout())) {
            auto *spacer = new QSpacerItem(minWidth, 0, QSizePolicy::Minimum, QSizePolicy::Expanding);
            grid->addItem(spacer, grid->rowCount(), 0, 1, grid->columnCount());
        }
    }
    return box;
}

// The label is also the connection's context, so the callback goes away with the box. Each call
// adds another connection, so calling this twice on one box runs both callbacks per click.
void routeMessageBoxLinks(QMessageBox &box, std::function<void(const QString &address)> open) {
    auto *label = box.findChild<QLabel *>(QStringLiteral("qt_msgbox_label"));
    if (!label) return;
    label->setOpenExternalLinks(false);
    QObject::connect(label, &QLabel::linkActivated, label,
                     [open = std::move(open)](const QString &address) { underGuard([&] { open(address); }); });
}

void placeOverAgentWindow(QWidget &dialog) {
    if (dialog.parentWidget()) return;  // Qt centres it over its parent
    QWidget *over = QApplication::activeWindow();
    if (over == &dialog) over = nullptr;
    // No window is active while another application has the focus, so the largest visible,
    // unminimized top-level window stands in. On equal areas the first one found stays.
    if (!over) {
        int area = 0;
        for (QWidget *w : QApplication::topLevelWidgets()) {
            if (w == &dialog || !w->isVisible() || w->isMinimized()) continue;
            const int a = w->width() * w->height();
            if (a > area) area = a, over = w;
        }
    }
    if (!over) return;
    // A dialog not yet shown has no settled size, and centring needs the final one.
    dialog.adjustSize();
    QRect r(QPoint(0, 0), dialog.size());
    r.moveCenter(over->frameGeometry().center());
    if (const QScreen *screen = over->screen()) {
        // Kept on the screen when the window hangs off an edge.
        const QRect avail = screen->availableGeometry();
        // The inner min holds the right side, the outer max the left, and the max wins, so a
        // dialog wider than the screen keeps its left edge visible. With left 0, right 1919 and
        // width 400, a wanted left of 1700 becomes 1519.
        r.moveLeft(std::max(avail.left(), std::min(r.left(), avail.right() - r.width())));
        r.moveTop(std::max(avail.top(), std::min(r.top(), avail.bottom() - r.height())));
    }
    dialog.move(r.topLeft());
}

void showAgentIcon(QWidget &window, const Images &pictures) {
    if (!pictures.iconOnline.isNull()) window.setWindowIcon(pictures.iconOnline);
}

int showKitBox(KitParts kit, QMessageBox &box) {
    showAgentIcon(box, kit.images);
    return kit.desktop.execBox(box);
}

int messageBox(const Images &pictures, const QString &title, const QString &text, QMessageBox::Icon icon,
               QMessageBox::StandardButtons buttons, QMessageBox::StandardButton defaultButton, bool richText,
               int minWidth) {
    auto box = makeMessageBox(title, text, icon, buttons, defaultButton, richText, minWidth);
    showAgentIcon(*box, pictures);
    placeOverAgentWindow(*box);
    return box->exec();
}

void errorBox(const Images &pictures, const QString &title, const QString &text, bool richText, int minWidth) {
    messageBox(pictures, title, text, QMessageBox::Critical, QMessageBox::Ok, QMessageBox::Ok, richText, minWidth);
}

}  // namespace vantorell

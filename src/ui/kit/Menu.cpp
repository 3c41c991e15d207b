/*
 * Adds entries to a QMenu and ties each one's triggered signal to a stored callback, with the menu
 * as the connection's context object.
 */
#include "ui/kit/Menu.h"
#include "ui/kit/Kit.h"

#include "core/FarmSettings.h"
#include "core/FileUtils.h"
#include "ui/kit/Animator.h"
#include "ui/kit/Colors.h"
#include "ui/kit/Images.h"
#include "ui/kit/Scrolling.h"
#include "common/Vantorell.h"

#include <QAbstractSlider>
#include <QAction>
#include <QContextMenuEvent>
#include <QDir>
#include <QGridLayout>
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

// ------------------------------------------------------------------ menu

Menu::Menu(QWidget *parent) : QMenu(parent) {}
Menu::Menu(const QString &title, QWidget *parent) : QMenu(title, parent) {}

QAction *Menu::addBasicAction(const QString &text, const QString &tooltip, std::function<void()> callback) {
    QAction *action = addAction(text);
    connect(action, &QAction::triggered, this, [callback = std::move(callback)] {
        underGuard([&] {
            // Calling an empty std::function would throw, so an entry without a callback does
            // nothing when chosen.
            if (callback) callback();
        });
    });
    if (!tooltip.isEmpty()) {
        action->setToolTip(tooltip);
        // QMenu does not show its actions' tooltips by default. One entry with a tooltip turns
        // them on for the whole menu.
        setToolTipsVisible(true);
    }
    return action;
}

}  // namespace vantorell

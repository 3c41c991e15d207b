/*
 * Free functions for jobs Qt leaves to the caller: restyling, emptying layouts, measuring widget
 * groups, digit-only input and readable type names. They keep no state between calls.
 */
#include "ui/kit/QtHelpers.h"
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

// ------------------------------------------------------------------ Qt conveniences

void restyleAfterPropertyChange(QWidget *widget) {
    // Qt does not re-evaluate style sheet selectors when a property changes; removing and
    // reapplying the style forces it.
    widget->style()->unpolish(widget);
    widget->style()->polish(widget);
}

void clearLayout(QLayout *layout) {
    if (!layout) return;
    // takeAt shortens the layout, and going backwards keeps the remaining indices valid.
    for (int i = layout->count() - 1; i >= 0; --i) {
        QLayoutItem *item = layout->takeAt(i);
        if (!item) continue;
        if (QWidget *w = item->widget()) {
            w->hide();
            w->setParent(nullptr);
            // Deferred, so a widget whose own signal led here survives until its handler has
            // returned.
            w->deleteLater();
        } else if (QLayout *inner = item->layout()) {
            clearLayout(inner);
            // The item is the layout itself.
            delete inner;
            // Skips the delete below, which would free the same object twice.
            continue;
        }
        delete item;
    }
}

// Geometry is relative to the parent, so the widgets should share one; none may be null.
std::optional<QRect> calculateBoundingRect(const QList<QWidget *> &widgets) {
    if (widgets.isEmpty()) return std::nullopt;
    QRect all = widgets.front()->geometry();
    for (QWidget *w : widgets) all = all.united(w->geometry());
    return all;
}

QRegularExpressionValidator *digitValidator(int minimum, int maximum, QObject *parent) {
    // A minimum of 1 and maximum of 3 give ^\d{1,3}$.
    return new QRegularExpressionValidator(QRegularExpression(QStringLiteral("^\\d{%1,%2}$").arg(minimum).arg(maximum)),
                                           parent);
}

std::string demangledTypeName(const char *mangled) {
    int status = 0;
    char *name = abi::__cxa_demangle(mangled, nullptr, nullptr, &status);
    // A name that cannot be demangled is returned as it came.
    std::string result = (status == 0 && name) ? name : mangled;
    // __cxa_demangle allocates with malloc, so free is required; it accepts the null of a failed
    // call.
    std::free(name);
    return result;
}

}  // namespace vantorell

#pragma once
// Small Qt conveniences.
#include <QList>
#include <QRect>
#include <QRegularExpressionValidator>
#include <optional>
#include <string>
#include <typeinfo>

class QLayout;
class QObject;
class QWidget;

namespace vantorell {

// Qt conveniences.
// Re-applies style-sheet rules that select on dynamic properties.
void restyleAfterPropertyChange(QWidget *widget);
// Empties the layout, last item first. Widgets are hidden, detached and
// deleted later; nested layouts are emptied and deleted.
void clearLayout(QLayout *layout);
std::optional<QRect> calculateBoundingRect(const QList<QWidget *> &widgets);
// Accepts between minimum and maximum decimal digits and nothing else.
QRegularExpressionValidator *digitValidator(int minimum, int maximum, QObject *parent = nullptr);

std::string demangledTypeName(const char *mangled);
// The run-time type of the value, for log and error texts.
template <typename T>
std::string type_name(const T &value) {
    return demangledTypeName(typeid(value).name());
}

}  // namespace vantorell

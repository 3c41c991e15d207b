/*
 * Declares two QFrame subclasses, one horizontal and one vertical, each taking a line width, a
 * colour string and a parent, all optional.
 */
#pragma once
// Thin separator lines.
#include <QFrame>
#include <QString>

namespace vantorell {

class HorizontalLine : public QFrame {
    Q_OBJECT
public:
    explicit HorizontalLine(int lineWidth = 1, const QString &color = {}, QWidget *parent = nullptr);
};

class VerticalLine : public QFrame {
    Q_OBJECT
public:
    explicit VerticalLine(int lineWidth = 1, const QString &color = {}, QWidget *parent = nullptr);
};

}  // namespace vantorell

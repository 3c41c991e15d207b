#pragma once
// Menus whose entries run their callbacks under the exception guard.
#include <QMenu>
#include <QString>
#include <functional>

class QAction;

namespace vantorell {

class Menu : public QMenu {
    Q_OBJECT
public:
    explicit Menu(QWidget *parent = nullptr);
    explicit Menu(const QString &title, QWidget *parent = nullptr);
    // An entry whose activation calls the callback (under the guard).
    QAction *addBasicAction(const QString &text, const QString &tooltip, std::function<void()> callback);
};

}  // namespace vantorell

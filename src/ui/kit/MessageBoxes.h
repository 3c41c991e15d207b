#pragma once
// The agent's message boxes. Modal: GUI thread only.
#include "ui/kit/KitParts.h"

#include <QMessageBox>
#include <QString>
#include <functional>
#include <memory>

namespace vantorell {

class Images;

// Message boxes. The box is built by makeMessageBox; showKitBox (through the
// desktop calls) and messageBox show it modally and return the code of the
// button pressed. Both give it the agent's icon once the pictures are loaded.
std::unique_ptr<QMessageBox> makeMessageBox(const QString &title, QString text,
                                            QMessageBox::Icon icon = QMessageBox::Information,
                                            QMessageBox::StandardButtons buttons = QMessageBox::Ok,
                                            QMessageBox::StandardButton defaultButton = QMessageBox::Ok,
                                            bool richText = false, int minWidth = 0);
int showKitBox(KitParts kit, QMessageBox &box);
int messageBox(const Images &pictures, const QString &title, const QString &text,
               QMessageBox::Icon icon = QMessageBox::Information,
               QMessageBox::StandardButtons buttons = QMessageBox::Ok,
               QMessageBox::StandardButton defaultButton = QMessageBox::Ok, bool richText = false, int minWidth = 0);
// A box's text never opens its links by itself (a farm's text may link to a
// program): they reach `open`, which passes them through the link decision.
// Without this call a link in a box does nothing.
void routeMessageBoxLinks(QMessageBox &box, std::function<void(const QString &address)> open);
// Moves a parentless dialog over the agent's window (the active one, else
// the largest shown), where the user is looking, instead of the screen's middle.
void placeOverAgentWindow(QWidget &dialog);
void errorBox(const Images &pictures, const QString &title, const QString &text, bool richText = false,
              int minWidth = 0);
// The agent's icon on a box or dialog of its own, when the pictures have it.
void showAgentIcon(QWidget &window, const Images &pictures);

}  // namespace vantorell

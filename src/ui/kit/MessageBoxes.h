#pragma once
// The agent's message boxes. Modal: GUI thread only.
#include <QMessageBox>
#include <QString>
#include <functional>
#include <memory>

namespace vantorell {

// Message boxes. The box is built by makeMessageBox; messageBox shows it
// modally and returns the code of the button pressed.
std::unique_ptr<QMessageBox> makeMessageBox(const QString &title, QString text,
                                            QMessageBox::Icon icon = QMessageBox::Information,
                                            QMessageBox::StandardButtons buttons = QMessageBox::Ok,
                                            QMessageBox::StandardButton defaultButton = QMessageBox::Ok,
                                            bool richText = false, int minWidth = 0);
int messageBox(const QString &title, const QString &text, QMessageBox::Icon icon = QMessageBox::Information,
               QMessageBox::StandardButtons buttons = QMessageBox::Ok,
               QMessageBox::StandardButton defaultButton = QMessageBox::Ok, bool richText = false,
               int minWidth = 0);
// A box's text never opens its links by itself (a farm's text may link to a
// program): they reach `open`, which passes them through the link decision.
// Without this call a link in a box does nothing.
void routeMessageBoxLinks(QMessageBox &box, std::function<void(const QString &address)> open);
// Moves a parentless dialog over the agent's window (the active one, else
// the largest shown), where the user is looking, instead of the screen's middle.
void placeOverAgentWindow(QWidget &dialog);
void errorBox(const QString &title, const QString &text, bool richText = false, int minWidth = 0);

}  // namespace vantorell

#pragma once
// The look shared by the small dialogs (login, ID switcher): the background
// picture with a dark box behind the content.
class QWidget;

namespace vantorell {

void paintDialogBackground(QWidget *dialog, int margin);

}  // namespace vantorell

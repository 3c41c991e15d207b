#pragma once
// The look shared by the small dialogs (login, ID switcher): the background
// picture with a dark box behind the content.
class QWidget;

namespace vantorell {

class Background;

void paintDialogBackground(QWidget *dialog, const Background &background, int margin);

}  // namespace vantorell

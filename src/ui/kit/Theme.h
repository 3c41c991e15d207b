#pragma once
// The look of what Qt draws by itself: message boxes, file and input dialogs,
// menus and tooltips take the kit's dark colours, whatever the desktop's own
// theme, so nothing light opens over the dark window and nothing dark-on-dark
// appears on a dark desktop.
#include <QPalette>

class QApplication;

namespace vantorell {

// Dark greys with white text, the kit's blues for selection, buttons and links.
QPalette kitPalette();

// Makes the kit's palette the application's, on Qt's Fusion style, which
// draws every standard dialog, menu and tooltip from the palette. Call before
// the first window is built.
void applyKitTheme(QApplication &app);

}  // namespace vantorell

/*
 * Fills the dialog with the shared background, then burns in a dark box inset by margin / 2.
 */
#include "ui/kit/DialogBackground.h"

#include "ui/kit/Kit.h"

namespace vantorell {

void paintDialogBackground(QWidget *dialog, int margin) {
    Painter p(dialog);
    p.fillBg(images().pixmapBg);
    p.shadowColor = QColor(0, 0, 0, 192);
    p.burnIn(dialog->rect().adjusted(margin / 2, margin / 2, -margin / 2, -margin / 2));
}

}  // namespace vantorell

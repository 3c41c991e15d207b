/*
 * Fills the dialog with the background first, then burns in a box half the margin inside each
 * edge.
 */
#include "ui/kit/DialogBackground.h"

#include "ui/kit/Kit.h"

namespace vantorell {

void paintDialogBackground(QWidget *dialog, const Background &background, int margin) {
    Painter p(dialog);
    p.fillBg(background);
    p.shadowColor = QColor(0, 0, 0, 192);
    p.burnIn(dialog->rect().adjusted(margin / 2, margin / 2, -margin / 2, -margin / 2));
}

}  // namespace vantorell

#include "ui/window/ShadowContainer.h"

#include "common/Vantorell.h"
#include "ui/kit/Painter.h"

#include <QColor>
#include <QVBoxLayout>

namespace vantorell {

ShadowContainer::ShadowContainer(QWidget *parent) : QWidget(parent) {
    setContentsMargins(20, 20, 20, 20);
    auto *inner = new QVBoxLayout(this);
    inner->setContentsMargins(2, 2, 2, 2);
    inner->setSpacing(0);
    innerLayout = inner;
}

void ShadowContainer::paintEvent(QPaintEvent *) {
    underGuard([&] {
        QRect area = innerLayout->geometry();
        // While hidden and shown again the layout may not have been laid out yet.
        if (area.isEmpty())
            area = lastGeometry_;
        else
            lastGeometry_ = area;
        if (area.isEmpty()) return;
        Painter p(this);
        p.radius = 20;
        // Opaque under the panel: the page beneath must not read through it.
        p.shadowColor = PanelColor;
        p.burnIn(area);
    });
}

}  // namespace vantorell

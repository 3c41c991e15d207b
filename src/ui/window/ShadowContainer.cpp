#include "ui/window/ShadowContainer.h"

#include "common/Vantorell.h"
#include "core/FarmSettings.h"
#include "core/Folders.h"
#include "core/Globals.h"
#include "core/IniSettings.h"
#include "core/platform/Platform.h"
#include "games/relax/RelaxTab.h"
#include "ui/login/AllGuids.h"
#include "ui/login/GuidSwitchPopup.h"
#include "ui/kit/Desktop.h"
#include "ui/home/HomeTab.h"
#include "ui/jobstatus/JobLogsPopup.h"
#include "ui/jobstatus/JobStatusTab.h"
#include "ui/submit/JobSubmitTab.h"
#include "ui/plugins/PluginTab.h"
#include "updates/RestartScheduler.h"

#include <QApplication>
#include <QButtonGroup>
#include <QCloseEvent>
#include <QDateTime>
#include <QFileInfo>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QImageReader>
#include <QScreen>
#include <QStackedLayout>
#include <QVBoxLayout>
#include <QWindow>

#include <algorithm>
#include <cfenv>
#include <climits>
#include <cmath>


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
        p.shadowColor = QColor(0, 0, 0, 192);
        p.burnIn(area);
    });
}

}  // namespace vantorell

#include "ui/window/NightMode.h"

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

NightMode::NightMode(QWidget *parent) : QWidget(parent) {
    setAttribute(Qt::WA_TransparentForMouseEvents);
    setAttribute(Qt::WA_NoSystemBackground);
    setFocusPolicy(Qt::NoFocus);
}

void NightMode::setIntensity(int intensity) {
    intensity_ = std::clamp(intensity, 0, 10);
    update();
}

QColor NightMode::veilColor(int intensity) { return QColor(0, 0, 0, std::clamp(intensity, 0, 10) * 13); }

void NightMode::paintEvent(QPaintEvent *) {
    underGuard([&] {
        if (!intensity_) return;
        QPainter painter(this);
        painter.fillRect(rect(), veilColor(intensity_));
    });
}

}  // namespace vantorell

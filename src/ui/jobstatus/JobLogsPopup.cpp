#include "ui/jobstatus/JobLogsPopup.h"

#include "common/Vantorell.h"
#include "core/IniSettings.h"
#include "ui/kit/Images.h"
#include "ui/kit/Kit.h"

#include <QFontDatabase>
#include <QLabel>
#include <QPlainTextEdit>
#include <QStringList>
#include <QTabWidget>
#include <QVBoxLayout>

namespace vantorell {

JobLogsPopup::JobLogsPopup(QWidget *parent, const QString &name, TractorInterface *farm) : QDialog(parent), jobName(name) {
    setWindowFlags(Qt::Dialog | Qt::WindowSystemMenuHint | Qt::WindowTitleHint | Qt::WindowMaximizeButtonHint |
                   Qt::WindowCloseButtonHint);
    setWindowTitle("Vantorell Job Logs for " + name);
    setWindowIcon(images().iconOnline);
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(25, 25, 25, 25);
    auto *note = new QLabel("The number of logs displayed does not typically equal the number of machines rendering the job");
    QFont big = note->font();
    big.setPointSizeF(big.pointSizeF() + 4);
    note->setFont(big);
    note->setAlignment(Qt::AlignCenter);
    note->setWordWrap(true);
    layout->addWidget(note);
    layout->addSpacing(15);
    tabs_ = new QTabWidget;
    layout->addWidget(tabs_, 1);
    showMessage("  Retrieving logs from farm...");
    setMinimumSize(400, 200);
    resize(900, 600);
    try {
        if (const auto location = iniSettings().jobLogsLocation()) {
            const QStringList parts = QString::fromStdString(*location).split(',');
            if (parts.size() == 4) {
                bool ok[4];
                const int l = parts[0].toInt(&ok[0]), t = parts[1].toInt(&ok[1]), w = parts[2].toInt(&ok[2]),
                          h = parts[3].toInt(&ok[3]);
                if (ok[0] && ok[1] && ok[2] && ok[3]) setGeometry(l, t, std::max(w, 400), std::max(h, 200));
            }
        }
        if (iniSettings().jobLogsMax() == std::optional<std::string>("True")) setWindowState(Qt::WindowMaximized);
    } catch (...) {
        logException(std::current_exception());
    }
    restoring_ = false;
    setWindowModality(Qt::ApplicationModal);
    TractorInterface &t = farm ? *farm : tractor();
    logf("Starting to get logs for job {}", name.toStdString());
    t.send(request::SliceLogs{name.toStdString()}, this,
           [this](FarmResult<request::SliceLogs::Reply> logs) { take(logs); });
}

JobLogsPopup::~JobLogsPopup() { stopListening(); }

void JobLogsPopup::stopListening() { listening_ = false; }

void JobLogsPopup::done(int result) {
    stopListening();
    QDialog::done(result);
}

void JobLogsPopup::showMessage(const QString &text) {
    tabs_->clear();
    auto *label = new QLabel(text);
    label->setAlignment(Qt::AlignCenter);
    tabs_->addTab(label, QString());
}

void JobLogsPopup::take(const FarmResult<request::SliceLogs::Reply> &logs) {
    if (!listening()) return;
    stopListening();
    const std::string job = jobName.toStdString();
    if (!logs) {
        logf("Failed to get logs for job {}", job);
        return showMessage("Unable to retrieve logs at this time.");
    }
    if (logs->empty()) {
        logf("There are no logs for job {}", job);
        return showMessage("No frames are currently rendering.");
    }
    tabs_->clear();
    QFont mono = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    mono.setFamily("Courier");
    mono.setStyleHint(QFont::Monospace);
    std::string titles;
    for (const SliceLog &slice : *logs) {
        auto *view = new QPlainTextEdit;
        view->setReadOnly(true);
        view->setFont(mono);
        view->setLineWrapMode(QPlainTextEdit::NoWrap);
        view->setPlainText(QString::fromStdString(slice.output));
        const QString title = slice.ui_tab_title ? QString::fromStdString(*slice.ui_tab_title)
                                                 : "  Frame " + QString::fromStdString(slice.frames) + "  ";
        tabs_->addTab(view, title);
        titles += (titles.empty() ? "'" : ", '") + title.toStdString() + "'";
    }
    logf("Succeeded getting logs for job {}, slices: [{}]", job, titles);
}

void JobLogsPopup::storeGeometry() {
    if (restoring_) return;
    underGuard([&] {
        const QRect g = normalGeometry().isValid() ? normalGeometry() : geometry();
        iniSettings().setJobLogsLocation(
            QString("%1,%2,%3,%4").arg(g.left()).arg(g.top()).arg(g.width()).arg(g.height()).toStdString());
        iniSettings().setJobLogsMax(std::string(isMaximized() ? "True" : "False"));
    });
}

void JobLogsPopup::moveEvent(QMoveEvent *event) {
    QDialog::moveEvent(event);
    if (!isMaximized()) storeGeometry();
}

void JobLogsPopup::resizeEvent(QResizeEvent *event) {
    QDialog::resizeEvent(event);
    if (!isMaximized()) storeGeometry();
}

void JobLogsPopup::changeEvent(QEvent *event) {
    QDialog::changeEvent(event);
    if (event->type() == QEvent::WindowStateChange) storeGeometry();
}

}  // namespace vantorell

/*
 * Keeps the tray icon, its tooltip and its menu in step with the agent. Online changes and upload
 * progress arrive as signals and are gathered in status_, from which the tooltip and menu texts
 * are read. The menu is rebuilt each time it opens, while the tooltip is renewed on every change.
 */
#include "ui/window/SystrayIcon.h"

#include "core/AgentState.h"
#include "tractor/TractorInterface.h"
#include "ui/kit/Kit.h"

#include <QAction>
#include <QMenu>

namespace vantorell {

SystrayIcon::SystrayIcon(TractorInterface &farm, AgentState &state, const Images &pictures, QObject *parent)
    : QSystemTrayIcon(parent), farm_(farm), state_(state), pictures_(pictures) {
    status_.setPaused(farm.uploads_paused());
    // The tray icon is no widget and cannot be the menu's parent, so the destructor deletes the
    // menu.
    menu_ = new QMenu;
    setContextMenu(menu_);
    // Built when it opens: the uploads it lists move on meanwhile.
    connect(menu_, &QMenu::aboutToShow, this, [this] { underGuard([&] { refresh(); }); });
    updateOnlineState();
    onlineConnection_ =
        connect(&state_, &AgentState::onIsOnlineChanged, this, [this] { underGuard([&] { updateOnlineState(); }); });
    uploadConnection_ = connect(&farm, &TractorInterface::on_upload_progress, this,
                                [this](const QString &job, qint64 done, qint64 total, bool open) {
                                    underGuard([&] {
                                        status_.uploadMoved(job.toStdString(), done, total, open);
                                        setToolTip(status_.tooltip());
                                    });
                                });
    refresh();
    show();
}

SystrayIcon::~SystrayIcon() {
    try {
        // Disconnected first, so no signal reaches an icon whose menu is gone.
        disconnect(onlineConnection_);
        disconnect(uploadConnection_);
        delete menu_;
    } catch (...) {
    }
}

void SystrayIcon::updateOnlineState() {
    const bool online = state_.isOnline();
    status_.setOnline(online);
    setIcon(online ? pictures_.iconOnline : pictures_.iconOffline);
    setToolTip(status_.tooltip());
}

void SystrayIcon::refresh() {
    if (!menu_) return;
    menu_->clear();
    connect(menu_->addAction("Show Vantorell Agent"), &QAction::triggered, this,
            [this] { underGuard([&] { emit showWindowWanted(); }); });
    const QStringList uploads = status_.uploadLines();
    if (!uploads.isEmpty()) {
        menu_->addSeparator();
        // Upload lines are for reading only, hence disabled.
        for (const QString &line : uploads) menu_->addAction(line)->setEnabled(false);
    }
    connect(menu_->addAction(status_.pauseText()), &QAction::triggered, this, [this] {
        underGuard([&] {
            // Pressing the entry flips the state; the farm is told before status_ takes it over.
            // The entry's own text follows at the next opening.
            const bool paused = !status_.paused();
            farm_.pause_uploads(paused);
            status_.setPaused(paused);
            setToolTip(status_.tooltip());
        });
    });
    menu_->addSeparator();
    // The same question as the window's Quit: uploads and running jobs are asked about there.
    connect(menu_->addAction("Quit"), &QAction::triggered, this,
            [this] { underGuard([&] { emit state_.onQuitClicked(); }); });
    setToolTip(status_.tooltip());
}

}  // namespace vantorell

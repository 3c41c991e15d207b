/*
 * Builds one row per plug-in model and runs each disk check, install and removal off the GUI
 * thread, then redraws the row from what the disk said. The constructor lays out the page and
 * starts reading the models; modelsBuilt then fills models_ and views_, which share the row number
 * as their index. A click enters through act or set_target, which first re-read the installed
 * state with checkInstalled and go on if it still matches the button. Work passes through
 * inBackground, whose running_ count tells is_idle and on_idle when nothing is pending.
 */
#include "ui/plugins/PluginTab.h"

#include "core/FileUtils.h"
#include "core/Folders.h"
#include "core/IniSettings.h"
#include "core/WorkQueue.h"
#include "ui/kit/Desktop.h"
#include "ui/kit/Kit.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileDialog>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QPointer>
#include <QVBoxLayout>

namespace vantorell {

namespace pi = plugin_installer;

namespace {

const QString Title = "Vantorell";

QString q(const std::string &s) { return QString::fromStdString(s); }

QString introText() {
    return "The Vantorell service streamlines job submission with plugins for some of your favorite render apps. "
           "File transfer still happens entirely from the agent, so please keep this application running.\n\n"
           "Please note that you may need to close or restart the associated render app with installation.";
}

}  // namespace

// The count goes up before the work is handed over and down before done runs, so a done that
// starts a further step raises it again. A click on Install takes running_ from 0 to 1 for the
// check, back to 0 when its answer comes, and to 1 again for the install. No on_idle is sent
// between the two steps, one is sent after the last.
template <typename R>
void PluginTab::inBackground(std::function<R()> work, std::function<void(R)> done) {
    ++running_;
    offGuiThread<R>(this, std::move(work),
                    [this, done = std::move(done)](std::optional<R> result, std::exception_ptr failure) {
                        --running_;
                        if (failure) logException(failure);
                        underGuard([&] {
                            if (result) done(std::move(*result));
                        });
                        // Tested after done, because done may just have started another step.
                        if (is_idle()) emit on_idle();
                    });
}

// Shows the page at once with a status line and a busy cursor; the rows come later, when the
// worker's answer reaches modelsBuilt.
PluginTab::PluginTab(KitParts kit, QWidget *parent) : QWidget(parent), kit_(kit) {
    chooseFolder = [](QWidget *p, const QString &caption, const QString &start) {
        return QFileDialog::getExistingDirectory(p, caption, start);
    };

    // Rows and columns 0 and 2 take the spare space in equal parts, which keeps content_ centred
    // in cell 1,1.
    auto *outer = new QGridLayout(this);
    outer->setContentsMargins(40, 35, 40, 25);
    outer->setRowStretch(0, 1);
    outer->setRowStretch(2, 1);
    outer->setColumnStretch(0, 1);
    outer->setColumnStretch(2, 1);
    content_ = new QWidget;
    outer->addWidget(content_, 1, 1);

    auto *column = new QVBoxLayout(content_);
    column->setContentsMargins(20, 20, 20, 20);
    column->setSpacing(20);
    auto *intro = new Label(introText());
    intro->setWordWrap(true);
    QFont f = intro->font();
    f.setPointSize(f.pointSize() + 4);
    intro->setFont(f);
    intro->setMaximumWidth(900);
    column->addWidget(intro);
    column->addWidget(new HorizontalLine);

    // Left empty here; modelsBuilt adds the rows.
    grid_ = new QGridLayout;
    grid_->setHorizontalSpacing(8);
    grid_->setVerticalSpacing(20);
    column->addLayout(grid_);
    status_ = new Label("Looking for the plug-in folders of Cinema 4D...");
    column->addWidget(status_);
    // What went through is said here, briefly; only failures get a box.
    confirmLine_ = new QLabel;
    confirmLine_->setObjectName("pluginConfirmation");
    confirmLine_->setStyleSheet("color: #8fe08f;");
    // One line of height is kept while the label is empty, so the page does not move when a
    // confirmation comes or goes.
    confirmLine_->setMinimumHeight(confirmLine_->fontMetrics().height());
    column->addWidget(confirmLine_);
    confirmClear_.setSingleShot(true);
    confirmClear_.setInterval(ConfirmationMs);
    connect(&confirmClear_, &QTimer::timeout, confirmLine_, &QLabel::clear);
    setCursor(Qt::BusyCursor);

    // The settings are read here, on the GUI thread; the disk is read on the worker.
    const std::string setting = iniSettings().plugins();
    const std::string program = folders().program;
    const std::string resources = resource_folder();
    using Built = std::pair<std::vector<PluginModel>, std::vector<bool>>;
    // The three strings are captured by copy, since the constructor's locals are gone when the
    // worker reads them. One flag is pushed per model in the same order, so index i means the same
    // row in both vectors.
    inBackground<Built>(
        [setting, program, resources] {
            Built b;
            b.first = pi::build_models(platform::current(), render_apps(), setting, program, resources);
            for (const PluginModel &m : b.first) b.second.push_back(m.is_installed());
            return b;
        },
        [this](Built b) { modelsBuilt(std::move(b.first), std::move(b.second)); });
}

PluginTab::~PluginTab() = default;

// running_ alone would not do for the first read: inBackground has already lowered it to 0 when
// modelsBuilt starts, and the rows are complete only when modelsReady_ is set at its end.
bool PluginTab::is_idle() const { return modelsReady_ && running_ == 0; }

// Needs one entry in installed for each model, as both are read with the same index.
void PluginTab::modelsBuilt(std::vector<PluginModel> models, std::vector<bool> installed) {
    models_ = std::move(models);
    unsetCursor();
    status_->hide();
    for (std::size_t i = 0; i < models_.size(); ++i) {
        const int row = int(i);
        const PluginModel &m = models_[i];
        PluginView v;
        v.installed = installed[i];
        v.name = new BoldLabel(q(m.full_name()));
        v.name->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
        v.dest = new LineEdit(kit_.animator);
        v.dest->setReadOnly(true);
        v.dest->setMinimumWidth(400);
        v.dest->setPlaceholderText(QString("Please select the target folder for %1").arg(q(m.full_name())));
        v.setTarget = new PushButton(kit_.animator, "Set target folder");
        // Created with the longer of its two words, so the size hint taken next fits both; theme
        // sets the right word afterwards.
        v.act = new PushButton(kit_.animator, "Uninstall");
        // The act button keeps one width whichever word it shows.
        v.act->setMinimumWidth(v.act->sizeHint().width());
        grid_->addWidget(v.name, row, 0);
        grid_->addWidget(v.dest, row, 1);
        grid_->addWidget(v.setTarget, row, 2);
        grid_->addWidget(v.act, row, 3);
        // The handlers hold the row number and not a pointer to the view, because views_ may move
        // its elements while it grows.
        connect(v.act, &QPushButton::clicked, this, [this, row] { underGuard([&] { act(row); }); });
        connect(v.setTarget, &QPushButton::clicked, this, [this, row] { underGuard([&] { set_target(row); }); });
        // Must come before theme, which reads views_[row].
        views_.push_back(v);
        theme(row);
    }
    if (models_.empty()) {
        status_->setText("This agent knows no Cinema 4D versions.");
        status_->show();
    }
    modelsReady_ = true;
}

void PluginTab::theme(int row) { retheme(row); }

// Derives the whole row from installed, busy and dest_path. Not installed and without a folder:
// Install is disabled and the folder button enabled. Installed: Uninstall is enabled and the
// folder button disabled. Busy: both are disabled. act and set_target compare against the word set
// here, so changing it means changing them too.
void PluginTab::retheme(int row) {
    PluginView &v = views_[row];
    const PluginModel &m = models_[row];
    v.act->setText(v.installed ? "Uninstall" : "Install");
    v.act->setEnabled(!v.busy && (v.installed || m.dest_path.has_value()));
    v.dest->setText(m.dest_path ? q(*m.dest_path) : QString());
    v.dest->setToolTip(m.dest_path ? q(*m.dest_path) : QString());
    // The end of a long path says most: which version's folder it is.
    v.dest->setCursorPosition(v.dest->text().size());
    v.setTarget->setEnabled(!v.busy && !v.installed);
}

// Ends by redrawing the row, so callers set v.installed before they clear the busy state. The
// casts give the braced list a single element type.
void PluginTab::setBusy(int row, bool busy) {
    PluginView &v = views_[row];
    v.busy = busy;
    for (QWidget *w : {static_cast<QWidget *>(v.name), static_cast<QWidget *>(v.dest),
                       static_cast<QWidget *>(v.setTarget), static_cast<QWidget *>(v.act)}) {
        if (busy)
            w->setCursor(Qt::BusyCursor);
        else
            w->unsetCursor();
    }
    retheme(row);
}

// The row is released before then runs, which lets then mark it busy again for a next step. The
// worker gets its own copy of the model, since models_ belongs to the GUI thread.
void PluginTab::checkInstalled(int row, std::function<void(bool)> then) {
    setBusy(row, true);
    const PluginModel model = models_[row];
    inBackground<bool>([model] { return model.is_installed(); },
                       [this, row, then = std::move(then)](bool installed) {
                           views_[row].installed = installed;
                           setBusy(row, false);
                           then(installed);
                       });
}

void PluginTab::act(int row) {
    if (row < 0 || row >= int(views_.size()) || views_[row].busy) return;
    // Noted before the check, because the check redraws the button. If the button says Install and
    // the folder was meanwhile filled by hand, shown is false and installed true: the row turns to
    // Uninstall and nothing else happens.
    const bool shown = views_[row].act->text() == "Uninstall";
    checkInstalled(row, [this, row, shown](bool installed) {
        // Changed outside the agent: the refreshed row is all this click does.
        if (installed != shown) return;
        setBusy(row, true);
        const PluginModel model = models_[row];
        using Done = std::pair<InstallOutcome, bool>;
        // The state is read after the work (argument order is unspecified, so not in one expression).
        auto then = [](InstallOutcome (*work)(const PluginModel &), const PluginModel &m) {
            InstallOutcome outcome = work(m);
            return Done(std::move(outcome), m.is_installed());
        };
        if (installed)
            inBackground<Done>([model, then] { return then(pi::uninstall, model); },
                               [this, row](Done d) { uninstallDone(row, std::move(d.first), d.second); });
        else
            inBackground<Done>([model, then] { return then(pi::install, model); },
                               [this, row](Done d) { installDone(row, std::move(d.first), d.second); });
    });
}

// The row shows the state read from the disk, whatever the outcome says. It is released before a
// box opens, as the box waits for the user. Missing source files end in an error, since there is
// nothing to copy by hand; other failures offer the file browser.
void PluginTab::installDone(int row, InstallOutcome outcome, bool nowInstalled) {
    PluginView &v = views_[row];
    const PluginModel &m = models_[row];
    v.installed = nowInstalled;
    setBusy(row, false);
    if (outcome.result == InstallationResult::success) {
        confirm(q(pi::done_text(m, true)));
        return;
    }
    if (outcome.result == InstallationResult::missing_source) {
        auto box = makeMessageBox(Title,
                                  QString("The %1 plugin source files are missing. Please reinstall the agent "
                                          "or contact customer service.")
                                      .arg(q(m.full_name())),
                                  QMessageBox::Critical);
        box->setInformativeText(q(outcome.reason));
        showKitBox(kit_, *box);
        return;
    }
    const std::string browser = pi::file_browser_name(pi::file_browser(platform::current()));
    auto box =
        makeMessageBox(Title,
                       QString("Could not install the %1 plugin. Do you want to copy the plugin manually with %2?")
                           .arg(q(m.full_name()), q(browser)),
                       QMessageBox::Warning, QMessageBox::Ok | QMessageBox::Cancel, QMessageBox::Ok);
    box->setInformativeText(q(outcome.reason));
    if (showKitBox(kit_, *box) != QMessageBox::Ok) return;
    // The flag says whether the path itself is to be selected. The target folder, if one is set,
    // comes first and the source second.
    std::vector<std::pair<std::string, bool>> paths;
    if (m.dest_path) paths.emplace_back(*m.dest_path, false);
    paths.emplace_back(m.source_path, true);
    showInFileBrowser(std::move(paths));
}

void PluginTab::uninstallDone(int row, InstallOutcome outcome, bool nowInstalled) {
    PluginView &v = views_[row];
    const PluginModel &m = models_[row];
    const std::string target = m.full_dest_path();
    v.installed = nowInstalled;
    setBusy(row, false);
    if (outcome.ok()) {
        confirm(q(pi::done_text(m, false)));
        return;
    }
    const std::string browser = pi::file_browser_name(pi::file_browser(platform::current()));
    auto box =
        makeMessageBox(Title,
                       QString("Could not delete the %1 plugin folder. Do you want to manually delete it with %2?")
                           .arg(q(m.full_name()), q(browser)),
                       QMessageBox::Warning, QMessageBox::Ok | QMessageBox::Cancel, QMessageBox::Ok);
    box->setInformativeText(q(outcome.reason));
    if (showKitBox(kit_, *box) != QMessageBox::Ok) return;
    showInFileBrowser({{target, true}});
}

QString PluginTab::confirmation() const { return confirmLine_->text(); }

void PluginTab::confirm(const QString &text) {
    confirmLine_->setText(text);
    // Starting a running timer restarts it, so a second message gets its full 6000 ms.
    confirmClear_.start();
}

void PluginTab::showInFileBrowser(std::vector<std::pair<std::string, bool>> paths) {
    inBackground<bool>(
        [paths] {
            bool ok = true;
            // The call stands left of && so that each path is opened even after one has failed;
            // with ok first, a failure would skip the rest.
            for (const auto &[path, select] : paths) ok = pi::open_in_file_browser(path, select) && ok;
            return ok;
        },
        [](bool) {});
}

// Goes on only for a row that is not installed, both on the button and on the disk, in line with
// retheme, which disables this button for an installed one.
void PluginTab::set_target(int row) {
    if (row < 0 || row >= int(views_.size()) || views_[row].busy) return;
    const bool shown = views_[row].act->text() == "Uninstall";
    checkInstalled(row, [this, row, shown](bool installed) {
        if (installed != shown || installed) return;
        PluginModel &m = models_[row];
        const QString chosen =
            chooseFolder(this, QString("Please select the target folder for the %1 plugin").arg(q(m.full_name())),
                         m.dest_path ? q(*m.dest_path) : QString());
        // Cancelling the chooser leaves the model and the settings as they were.
        if (chosen.isEmpty()) return;
        // Qt returns forward slashes; on Windows C:/plugins is stored as C:\plugins.
        m.dest_path = QDir::toNativeSeparators(chosen).toStdString();
        pi::save_to_ini(models_);
        // Nothing is left to do with the answer: the check runs for the redraw, which shows the
        // new folder and enables the act button.
        checkInstalled(row, [](bool) {});
    });
}

void PluginTab::paintEvent(QPaintEvent *) {
    underGuard([&] {
        Painter p(this);
        p.radius = 30;
        p.shadowColor = QColor(0, 0, 0, 120);
        p.burnIn(content_->geometry());
    });
}

}  // namespace vantorell

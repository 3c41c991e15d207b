/*
 * Takes one job at a time from the scene choice through the analysis to the form page.
 * start_submit, submit_dropped_scene and reset_to_plugin_job get a job name from the farm through
 * tryGetJobName and meet in _process_submit_job, which reads the scene on a worker and fills
 * submit_job. A timer then polls its folder analyzer until analysisFinished cancels or shows the
 * form. generation_ is raised by each new step and by a cancel, so late answers of a dropped step
 * are recognised and ignored. _cancel_submit and _end_submit lead back to the first page.
 */
#include "ui/submit/JobSubmitTab.h"
#include "ui/window/OutsideLink.h"

#include "core/FarmSettings.h"
#include "core/AgentState.h"
#include "core/IniSettings.h"
#include "core/platform/Platform.h"
#include "jobs/JobAnalysis.h"
#include "jobs/JobSubmission.h"
#include "jobs/RenderApp.h"
#include "ui/login/AllGuids.h"
#include "ui/kit/Desktop.h"
#include "common/FrameList.h"
#include "ui/submit/AcceptTosPopup.h"
#include "core/WorkQueue.h"
#include "ui/kit/PowerWidget.h"
#include "updates/Versions.h"

#include <QKeyEvent>
#include <QApplication>
#include <QButtonGroup>
#include <QDialog>
#include <QFileDialog>
#include <QFileInfo>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QIntValidator>
#include <QMimeData>
#include <QPlainTextEdit>
#include <QPointer>
#include <QStackedLayout>
#include <QUrl>
#include <QVBoxLayout>

#include <exception>
#include <thread>

namespace vantorell {

namespace {

QString q(const std::string &text) { return QString::fromStdString(text); }

QLabel *boldTitle(const QString &text) {
    auto *label = new BoldLabel(text);
    label->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    return label;
}

// Only the address is escaped; text goes in as HTML, so callers must pass words that are ready for
// it.
QString linkHtml(const std::string &address, const QString &text) {
    return QStringLiteral("<a href=\"%1\" style=\"color: white;\">%2</a>").arg(q(address).toHtmlEscaped(), text);
}

// Starts without text; updateLinks fills it for the selected version.
QLabel *linkLabel(KitParts kit) {
    auto *label = new Label;
    label->setTextFormat(Qt::RichText);
    label->setTextInteractionFlags(Qt::LinksAccessibleByMouse | Qt::LinksAccessibleByKeyboard);
    QObject::connect(label, &QLabel::linkActivated, label,
                     [kit](const QString &url) { underGuard([&] { openOutsideAddress(kit, url); }); });
    return label;
}

// `state` null: whether any application takes the scene, the farm's list aside.
const RenderApp *appForScene(const AgentState *state, const std::string &path, const std::string &preferred) {
    // The suffix is what follows the last dot, without the dot: shot.0010.c4d gives .c4d. A name
    // without a suffix gives an empty string and not a lone dot.
    const std::string ext =
        QFileInfo(q(path)).suffix().isEmpty() ? std::string() : "." + QFileInfo(q(path)).suffix().toStdString();
    auto takes = [&](const RenderApp &app) {
        return std::find(app.extensions.begin(), app.extensions.end(), ext) != app.extensions.end();
    };
    // The preferred version wins if it takes the extension, before the farm's list is looked at.
    // In submit_dropped_scene this keeps the user's current selection when it fits.
    if (const RenderApp *p = render_apps().find(preferred); p && takes(*p)) return p;
    if (state)
        for (const VersionRow &row : SubmitFormRules::versionRows(render_apps()))
            for (const RenderApp *app : row.versions)
                if (takes(*app) && state->is_render_app_supported(app->fullName)) return app;
    // With a state, this is reached when no version the farm supports takes the scene. The
    // unsupported one is still returned, so that submit_dropped_scene asks the farm about it and
    // the user gets the outcome's answer.
    for (const RenderApp &app : render_apps())
        if (takes(app)) return &app;
    return nullptr;
}

}  // namespace

// submission is empty once moved from, so state_ is taken from the member submission_, which must
// therefore be initialised first; members are initialised in the order of their declaration.
JobSubmitTab::JobSubmitTab(const Versions &versions, SubmissionParts submission, const AllGuidsList &guids,
                           KitParts kit, QWidget *parent)
    : QWidget(parent),
      versions_(versions),
      guids_(guids),
      kit_(kit),
      submission_(std::move(submission)),
      state_(submission_.requireState()) {
    chooseSceneFiles = [](QWidget *p, const QString &caption, const QString &folder, const QString &filter,
                          bool several) {
        if (several) return QFileDialog::getOpenFileNames(p, caption, folder, filter);
        const QString one = QFileDialog::getOpenFileName(p, caption, folder, filter);
        // Cancelling gives an empty list here too, so the caller has one test for both kinds of
        // chooser.
        return one.isEmpty() ? QStringList() : QStringList{one};
    };
    chooseFolder = [](QWidget *p, const QString &caption, const QString &folder) {
        return QFileDialog::getExistingDirectory(p, caption, folder);
    };

    buildChoosePage();
    buildAnalysisPage();
    buildFormPage();
    // The order of the addWidget calls gives the page numbers, 0 for choosing, 1 for the form and
    // 2 for the analysis. It must agree with ChoosePage, FormPage and AnalysisPage.
    stack_ = new QStackedLayout(this);
    stack_->addWidget(choosePage);
    stack_->addWidget(formPage);
    stack_->addWidget(analysisPage);
    stack_->setCurrentIndex(ChoosePage);

    analysisTimer.setInterval(AnalysisPollMs);
    connect(&analysisTimer, &QTimer::timeout, this, [this] { underGuard([&] { updateAnalysis(); }); });
    // The connection is kept so that clean_up can cut it while the tab still exists.
    appsConnection_ = connect(&state_, &AgentState::on_farm_render_app_full_names_changed, this,
                              [this] { underGuard([&] { updateVersionButtons(); }); });
    updateVersionButtons();
}

JobSubmitTab::~JobSubmitTab() {
    // A submission left open when the window goes away ends as a cancelled one.
    if (submit_job) {
        // An exception that left a destructor would end the program, so it is logged here.
        try {
            cancel(submission_, *submit_job);
        } catch (...) {
            logException(std::current_exception());
        }
    }
}

// After this the tab no longer follows changes in the farm's list of render apps.
void JobSubmitTab::clean_up() { disconnect(appsConnection_); }

int JobSubmitTab::currentPage() const { return stack_->currentIndex(); }

// ------------------------------------------------------------------ page 0

void JobSubmitTab::buildChoosePage() {
    choosePage = new QWidget;
    auto *outer = new QVBoxLayout(choosePage);
    outer->setContentsMargins(40, 35, 40, 25);
    outer->addStretch();
    chooseBlock = new QWidget;
    auto *block = new QVBoxLayout(chooseBlock);
    block->setContentsMargins(0, 0, 0, 0);
    block->setSpacing(0);

    auto *grid = new QGridLayout;
    grid->setHorizontalSpacing(20);
    grid->setVerticalSpacing(8);
    versionGroup = new QButtonGroup(this);
    versionGroup->setExclusive(true);
    const std::vector<VersionRow> rows = SubmitFormRules::versionRows(render_apps());
    // One grid row per family, with the title in column 0 and its versions from column 1 on.
    for (int r = 0; r < int(rows.size()); ++r) {
        grid->addWidget(boldTitle(q(rows[std::size_t(r)].family)), r, 0);
        int c = 1;
        for (const RenderApp *app : rows[std::size_t(r)].versions) {
            auto *button = new RadioButton(kit_.animator, q(app->versionName));
            button->setMinimumWidth(80);
            button->setProperty("fullName", q(app->fullName));
            button->setProperty("family", q(app->appName));
            versionGroup->addButton(button);
            versionButtons[app->fullName] = button;
            grid->addWidget(button, r, c++, Qt::AlignLeft);
            const std::string fullName = app->fullName;
            connect(button, &QAbstractButton::pressed, this, [this, button, fullName] {
                // A press on the version already selected starts a submission.
                button->setProperty("wasChecked", button->isChecked());
            });
            connect(button, &QAbstractButton::clicked, this, [this, button, fullName] {
                underGuard([&] {
                    // When clicked arrives, the button is checked in either case, so the earlier
                    // state comes from the property set at pressed. A click on another version
                    // finds false and just selects it; a second click finds true and starts a
                    // submission.
                    const bool again = button->property("wasChecked").toBool();
                    setSelected(fullName);
                    if (again) start_submit();
                });
            });
        }
    }
    block->addLayout(grid);
    block->addSpacing(10);
    auto *links = new QHBoxLayout;
    links->setSpacing(30);
    versionLink = linkLabel(kit_);
    preparationLink = linkLabel(kit_);
    links->addStretch();
    links->addWidget(versionLink);
    links->addWidget(preparationLink);
    links->addStretch();
    block->addLayout(links);
    block->addSpacing(10);
    chooseButton = new PushButton(kit_.animator, "Choose scene file");
    chooseButton->setDefault(true);
    chooseButton->setAutoDefault(true);
    block->addWidget(chooseButton, 0, Qt::AlignHCenter);
    block->addSpacing(6);
    chooseStatus = new Label;
    chooseStatus->setAlignment(Qt::AlignCenter);
    // Keeps one line of height while the status is empty, so the block does not jump.
    chooseStatus->setMinimumHeight(chooseStatus->fontMetrics().height());
    block->addWidget(chooseStatus);
    outer->addWidget(chooseBlock, 0, Qt::AlignHCenter);
    outer->addStretch();
    connect(chooseButton, &QPushButton::clicked, this, [this] { underGuard([&] { start_submit(); }); });

    std::vector<VersionRow> copy = rows;
    // Assigned first and then passed through setSelected, which checks the button and fills the
    // links, or replaces the version if the farm does not take it.
    selected_render_app_full_name =
        SubmitFormRules::initialVersion(copy, iniSettings().last_render_app(),
                                        [this](const std::string &n) { return state_.is_render_app_supported(n); });
    setSelected(selected_render_app_full_name);
}

// Names without a button are ignored. This method and updateVersionButtons call each other, but
// the exchange ends: updateVersionButtons passes on a version only if its button is enabled, which
// means the farm supports it.
void JobSubmitTab::setSelected(const std::string &full_name) {
    auto it = versionButtons.find(full_name);
    if (it == versionButtons.end()) return;
    // A version the farm does not take is never the selection (a resubmission
    // or a cancel may name one): the current one stays, or the first it takes.
    if (!state_.is_render_app_supported(full_name)) {
        // Matters when the farm supports no version at all: the selection is then empty instead of
        // naming one that cannot be used.
        if (selected_render_app_full_name == full_name) selected_render_app_full_name.clear();
        updateVersionButtons();
        return;
    }
    selected_render_app_full_name = full_name;
    // setChecked sends no clicked signal, so selecting from code does not start a submission.
    it->second->setChecked(true);
    updateLinks();
}

void JobSubmitTab::selectRenderApp(const std::string &full_name) { setSelected(full_name); }

void JobSubmitTab::updateLinks() {
    const RenderApp *app = render_apps().find(selected_render_app_full_name);
    if (!app) return;
    std::map<std::string, RenderAppLinks> links;
    try {
        links = renderAppLinks();
    } catch (const std::exception &e) {
        // Without a deployment file (tests, tools) the links have no address.
        logf("No help links for the render apps: {}", e.what());
    }
    const auto it = links.find(app->appName);
    // A family without an entry gets empty addresses, but its link texts are still set.
    const RenderAppLinks l = it == links.end() ? RenderAppLinks{} : it->second;
    const QString family = q(app->appName);
    versionLink->setText(linkHtml(l.versionUrl, QStringLiteral("Details about %1 versions").arg(family)));
    preparationLink->setText(
        linkHtml(l.preparationUrl, QStringLiteral("Preparation directions for %1 jobs").arg(family)));
}

// Enables the buttons by the farm's list and keeps the selection while its button stays enabled.
// Otherwise the first enabled version in row order takes over; if there is none, the selection is
// left as it is.
void JobSubmitTab::updateVersionButtons() {
    for (auto &[name, button] : versionButtons) button->setEnabled(state_.is_render_app_supported(name));
    auto it = versionButtons.find(selected_render_app_full_name);
    if (it != versionButtons.end() && it->second->isEnabled()) return;
    for (const VersionRow &row : SubmitFormRules::versionRows(render_apps()))
        for (const RenderApp *app : row.versions)
            if (versionButtons[app->fullName]->isEnabled()) {
                setSelected(app->fullName);
                return;
            }
}

// Qt keeps override cursors on a stack, so each set needs exactly one restore. The early return
// for an unchanged state keeps them paired: a second call with true changes only the text.
void JobSubmitTab::setWaiting(bool waiting, const QString &status) {
    if (waiting == waiting_) {
        chooseStatus->setText(status);
        return;
    }
    waiting_ = waiting;
    if (waiting)
        QApplication::setOverrideCursor(Qt::BusyCursor);
    else
        QApplication::restoreOverrideCursor();
    chooseButton->setEnabled(!waiting);
    for (auto &[name, button] : versionButtons)
        if (waiting) button->setEnabled(false);
    // Not all buttons may come back, only those of versions the farm takes.
    if (!waiting) updateVersionButtons();
    chooseStatus->setText(status);
}

// ------------------------------------------------------------------ starting

void JobSubmitTab::start_submit() {
    // A start during a running submission is silently ignored. What follows is asynchronous: this
    // method returns before the farm has answered, and an empty job name in the callback means
    // that the submission ends here.
    if (isSubmitting()) return;
    const std::string fullName = selected_render_app_full_name;
    tryGetJobName(fullName, [this](const std::string &job_name) {
        if (job_name.empty()) {
            _cancel_submit();
            return;
        }
        chooseSceneFile(job_name, std::nullopt);
    });
}

// True means that the scene was taken up, not that it was submitted, as the farm's answer comes
// later. False means that another submission is open or that no render app takes the file.
bool JobSubmitTab::submit_dropped_scene(const std::string &path) {
    if (isSubmitting()) {
        error(
            "The agent cannot start another submission until the current job submission is cancelled or "
            "completed");
        return false;
    }
    const RenderApp *app = appForScene(&state_, path, selected_render_app_full_name);
    if (!app) return false;
    setSelected(app->fullName);
    suggestion_ = {path};
    tryGetJobName(app->fullName, [this](const std::string &job_name) {
        // Taken out at once so that a dropped path is used a single time. The clear is needed
        // because a moved-from vector has no promised content.
        const std::vector<std::string> dropped = std::move(suggestion_);
        suggestion_.clear();
        if (job_name.empty() || dropped.empty()) {
            _cancel_submit();
            return;
        }
        chooseSceneFile(job_name, dropped[0]);
    });
    return true;
}

// Keeps the order of the drop and skips web addresses and files no known application takes. The
// null state leaves the farm's support out of this test; it is looked at when the scene is
// submitted.
std::vector<std::string> JobSubmitTab::droppedScenes(const QMimeData &data) {
    std::vector<std::string> scenes;
    if (!data.hasUrls()) return scenes;
    for (const QUrl &url : data.urls()) {
        if (!url.isLocalFile()) continue;
        const std::string path = url.toLocalFile().toStdString();
        if (appForScene(nullptr, path, "")) scenes.push_back(path);
    }
    return scenes;
}

// Calls then with the job name, or with an empty one when the submission cannot go on. If
// generation_ has changed by the time the answer comes, then is not called at all, so clearing up
// must not depend on it.
void JobSubmitTab::tryGetJobName(const std::string &full_name, std::function<void(const std::string &)> then) {
    setWaiting(true, "Contacting the farm...");
    const int generation = ++generation_;
    offGuiThread<std::optional<JobPreregistration>>(
        this, [farm = &submission_.farm()] { return ask_preregistration(*farm); },
        [this, generation, full_name, then](std::optional<std::optional<JobPreregistration>> answer,
                                            std::exception_ptr failure) {
            // Comes before the generation test, so that an outdated answer still gives back the
            // cursor and the buttons.
            setWaiting(false);
            if (generation != generation_) return;
            if (failure) logException(failure);
            // The outer optional is empty when the request threw, the inner one when it returned
            // no preregistration. Both reach preregister_outcome as an empty value, which picks
            // the message.
            const PreregisterOutcome outcome =
                preregister_outcome(state_, full_name, answer ? *answer : std::optional<JobPreregistration>());
            switch (outcome.result) {
            case PreregisterJobResult::success: then(outcome.job_number); return;
            case PreregisterJobResult::agent_upgrade_required:
                // This box shows rich text, so the farm's message and the address are escaped
                // before they are put into the HTML.
                error(q(outcome.message).toHtmlEscaped() +
                          QStringLiteral("<p><a href=\"%1\">Click here to download the latest stable version</a>.")
                              .arg(q(versions_.stable.downloadUrl).toHtmlEscaped()),
                      0, true);
                break;
            case PreregisterJobResult::credit_card_expired: {
                ExpiredCreditCardPopup popup(submission_.requireFarmSettings(), kit_, window());
                kit_.desktop.execDialog(popup);
                break;
            }
            case PreregisterJobResult::tos_check_failed: {
                AcceptTosPopup popup(submission_.requireFarmSettings(), kit_, window());
                // Yes stores the accepted version in the settings and goes on with the job number
                // already received, without asking the farm again. Any other ending falls through
                // to the empty name below.
                if (kit_.desktop.execDialog(popup) == QDialog::Accepted) {
                    iniSettings().setTosVersion(fmt::format("{}", state_.latest_known_tos_version));
                    log(fmt::format("Accepted the terms of service version {}", state_.latest_known_tos_version));
                    then(outcome.job_number);
                    return;
                }
                break;
            }
            default: error(q(outcome.message)); break;
            }
            // Reached by each case that did not return: the empty name tells the caller to cancel.
            then("");
        });
}

// Turns the chosen or dropped files into the first stage of a job. Each way out that does not
// reach _process_submit_job goes through _cancel_submit, so the tab is not left half way.
void JobSubmitTab::chooseSceneFile(const std::string &job_name, const std::optional<std::string> &preset) {
    try {
        const RenderApp &app = render_apps().at(selected_render_app_full_name);
        QStringList chosen;
        if (preset) {
            chosen << q(*preset);
        } else {
            // Stays empty if no last folder is known or it no longer exists, which leaves the
            // starting place to the dialog.
            QString folder;
            const std::string last = iniSettings().last_job_folder();
            if (!last.empty() && QFileInfo(q(last)).isDir()) {
                folder = q(last);
                if (app.sceneSubdir) folder = QDir(folder).filePath(q(*app.sceneSubdir));
            }
            const QString filter = SubmitFormRules::sceneFileFilter(app);
            chosen = app.allow_multiple_scenes
                         ? chooseSceneFiles(window(), "Select scene file(s)", folder, filter, true)
                         : chooseSceneFiles(window(), "Select scene file", folder, filter, false);
        }
        if (chosen.isEmpty()) {
            _cancel_submit();
            return;
        }
        SubmitJobStage1 stage1;
        // A pointer to the entry in render_apps(), not a copy, so that entry has to stay in place
        // as long as the stage is used.
        stage1.render_app = &app;
        stage1.job_name = job_name;
        // Where several scenes are allowed, the chosen files are reduced to one scene path and the
        // frame numbers found in them; main_scene_path is then the first file that matches.
        // Otherwise both paths name the one chosen file.
        if (app.allow_multiple_scenes) {
            std::vector<std::string> paths;
            for (const QString &p : chosen) paths.push_back(QDir::toNativeSeparators(p).toStdString());
            const ScenePathAndFrames found = determine_scene_path_and_frame_numbers(paths);
            if (!found.error.empty()) {
                error(q(found.error));
                _cancel_submit();
                return;
            }
            stage1.scene_path = found.scene_path;
            stage1.main_scene_path = determine_first_matching_path(found.scene_path, found.frames);
            stage1.frame_list = list_to_losar(found.frames);
        } else {
            stage1.scene_path = QDir::toNativeSeparators(chosen.front()).toStdString();
            stage1.main_scene_path = stage1.scene_path;
        }
        // Derived from main_scene_path, so both branches above must have set it.
        stage1.root_path = determine_job_root_path(app.fullName, stage1.main_scene_path);
        if (is_path_inside_agent(stage1.root_path)) {
            error(
                "Unable to submit because selected scene file is inside the agent's program or ini folders. "
                "Please move the scene outside the agent directory and resubmit from there");
            _cancel_submit();
            return;
        }
        _process_submit_job(stage1, std::nullopt);
    } catch (const SubmitJobError &e) {
        // The text of a SubmitJobError is meant for the user and shown as it is; other exceptions
        // go to the log and get a general message.
        error(q(e.what()));
        _cancel_submit();
    } catch (...) {
        log("Exception while analyzing scene:");
        logException(std::current_exception());
        error(
            "An unexpected exception occurred, please send your log file to customer support and we will try to "
            "help you.");
        _cancel_submit();
    }
}

// Headless jobs are a caller's mistake and throw. While another submission is open, the new
// plug-in job is cancelled at once and the open one goes on undisturbed.
void JobSubmitTab::reset_to_plugin_job(const PluginJob &plugin_job) {
    if (plugin_job.headless) throw std::logic_error("A headless plug-in job was sent to the submit tab");
    if (isSubmitting()) {
        error(
            "The agent cannot process a plugin job submission until the current job submission is cancelled or "
            "completed");
        cancel(submission_, plugin_job);
        return;
    }
    plugin_job_ = plugin_job;
    if (const RenderApp *app = render_apps().find(plugin_job.renderapp)) setSelected(app->fullName);
    tryGetJobName(plugin_job.renderapp, [this, plugin_job](const std::string &job_name) {
        if (job_name.empty()) {
            // Cleared before _cancel_submit, which would otherwise cancel the same plug-in job a
            // second time. The callback works with its own captured copy.
            plugin_job_.reset();
            cancel(submission_, plugin_job);
            _cancel_submit();
            return;
        }
        auto processed = process_plugin_job(plugin_job);
        // The result is either an error text or a finished first stage; the text is handled first,
        // so the std::get below cannot throw.
        if (auto *message = std::get_if<std::string>(&processed)) {
            error(q(*message));
            plugin_job_.reset();
            cancel(submission_, plugin_job);
            _cancel_submit();
            return;
        }
        SubmitJobStage1 stage1 = std::get<SubmitJobStage1>(processed);
        // The name comes from the farm, not from the plug-in, so it is filled in last.
        stage1.job_name = job_name;
        _process_submit_job(stage1, plugin_job);
    });
}

// ------------------------------------------------------------------ page 2

void JobSubmitTab::buildAnalysisPage() {
    analysisPage = new QWidget;
    auto *outer = new QVBoxLayout(analysisPage);
    outer->addStretch();
    analysisBlock = new QWidget;
    auto *column = new QVBoxLayout(analysisBlock);
    column->setContentsMargins(30, 25, 30, 25);
    column->setSpacing(0);
    sceneProgress = new Label;
    fileProgress = new Label;
    pathProgress = new Label;
    for (QLabel *l : {sceneProgress, fileProgress, pathProgress}) {
        l->setAlignment(Qt::AlignCenter);
        // Wide enough for the longest line, so the block does not jump as counts grow.
        l->setMinimumWidth(l->fontMetrics().horizontalAdvance(
                               "Found 000,000 files totalling 000 GB (skipping 000,000 files totalling 000 GB)...") +
                           20);
    }
    column->addWidget(sceneProgress);
    column->addSpacing(20);
    column->addWidget(fileProgress);
    column->addSpacing(20);
    column->addWidget(pathProgress);
    column->addSpacing(20);
    auto *buttons = new QHBoxLayout;
    buttons->setSpacing(20);
    skipButton = new PushButton(kit_.animator, "Ignore the absolute path analysis");
    analysisCancelButton = new PushButton(kit_.animator, "Cancel");
    buttons->addStretch();
    buttons->addWidget(skipButton);
    buttons->addWidget(analysisCancelButton);
    buttons->addStretch();
    column->addLayout(buttons);
    outer->addWidget(analysisBlock, 0, Qt::AlignHCenter);
    outer->addStretch();
    connect(skipButton, &QPushButton::clicked, this, [this] {
        underGuard([&] {
            // The button can be reached without a job, hence the test. Setting the flag is all
            // that happens here; the next polls notice when the path search is done.
            if (submit_job && submit_job->folder_analyzer)
                submit_job->folder_analyzer->set_should_skip_abs_path_check();
            skipButton->setEnabled(false);
        });
    });
    connect(analysisCancelButton, &QPushButton::clicked, this, [this] { underGuard([&] { _cancel_submit(); }); });
}

// Replaces plugin_job_, with nothing for a job started by hand, and raises generation_ so that
// answers to earlier steps no longer count. Skipping stays disabled until there is an analyzer to
// tell; Cancel works from the start.
void JobSubmitTab::_process_submit_job(const SubmitJobStage1 &stage1, std::optional<PluginJob> plugin_job) {
    plugin_job_ = std::move(plugin_job);
    const int generation = ++generation_;
    sceneProgress->setText(
        QStringLiteral("Reading the scene file %1...").arg(QFileInfo(q(stage1.main_scene_path)).fileName()));
    fileProgress->clear();
    pathProgress->clear();
    skipButton->setEnabled(false);
    analysisCancelButton->setEnabled(true);
    stack_->setCurrentIndex(AnalysisPage);
    setWaiting(true, {});
    // Reading a scene of hundreds of megabytes takes a while: away from the window.
    offGuiThread<SubmitJobStage2>(
        this,
        [stage1, &farm = submission_.requireFarmSettings(), delivered = submission_.delivered] {
            // Runs on the worker: stage1 is a copy, but farm is a reference and must outlive the
            // read.
            return create_submit_job_stage2(stage1, farm, delivered);
        },
        [this, generation, stage1](std::optional<SubmitJobStage2> stage2, std::exception_ptr failure) {
            setWaiting(false);
            if (generation != generation_) return;  // cancelled meanwhile; the analysis stops with it
            if (!stage2) {
                QString message;
                try {
                    // Rethrowing is the way to learn the type of a stored exception. A
                    // SubmitJobError carries a message for the user and is not logged; others are.
                    std::rethrow_exception(failure);
                } catch (const std::exception &e) {
                    message = q(e.what());
                    if (!dynamic_cast<const SubmitJobError *>(&e)) logException(std::current_exception());
                } catch (...) {
                    logException(std::current_exception());
                    message =
                        "An unexpected exception occurred, please send your log file to customer support and "
                        "we will try to help you.";
                }
                error(message);
                // The plug-in waits for its watch file to go before it sends another job.
                if (plugin_job_) cancel(submission_, *plugin_job_);
                plugin_job_.reset();
                // submit_job does not exist yet, so clearing the plug-in job and turning the page
                // back is enough.
                stack_->setCurrentIndex(ChoosePage);
                return;
            }
            // From here on there is a job to give up, so failures go through _cancel_submit.
            submit_job = std::make_unique<SubmitJobStage2>(std::move(*stage2));
            try {
                default_submit_job_fields(*submit_job);
                fillForm();
            } catch (...) {
                logException(std::current_exception());
                error(
                    "An unexpected exception occurred, please send your log file to customer support and we will "
                    "try to help you.");
                _cancel_submit();
                return;
            }
            sceneProgress->setText(QStringLiteral("Scene %1").arg(q(submit_job->scene_relative_pathname())));
            acceptedAbsPaths_ = false;
            skipButton->setEnabled(true);
            // Started before the first poll, because updateAnalysis stops the timer when both
            // searches are already done. The other way round, a small job would leave it running.
            analysisTimer.start();
            updateAnalysis();
        });
}

// Called by the timer and once directly. Without a job it stops the timer, since there is nothing
// left to watch.
void JobSubmitTab::updateAnalysis() {
    if (!submit_job || !submit_job->folder_analyzer) {
        analysisTimer.stop();
        return;
    }
    // Only atomics are read here: the poll never waits on the workers.
    const JobAnalysis &a = *submit_job->folder_analyzer;
    // Read once, so that the texts and the decision below rest on the same values although the
    // workers go on meanwhile.
    const bool filesDone = a.is_find_files_done(), pathsDone = a.is_abs_path_find_done();
    fileProgress->setText(SubmitFormRules::fileProgressText(filesDone, a.file_count(), a.job_size(),
                                                            a.skipped_file_count(), a.skipped_job_size()));
    pathProgress->setText(SubmitFormRules::pathProgressText(pathsDone, a.abs_path_progress()));
    if (pathsDone) skipButton->setEnabled(false);
    if (!filesDone || !pathsDone) return;
    // Stopped before the boxes of analysisFinished open: they run an event loop of their own, in
    // which another tick would start the same step again.
    analysisTimer.stop();
    analysisFinished();
}

// Goes through the findings in order: absolute paths, which the user may accept, then bad names,
// which end the submission, then missing references and files that are not regular. The form page
// is shown when nothing has stopped it.
void JobSubmitTab::analysisFinished() {
    JobAnalysis &a = *submit_job->folder_analyzer;
    const bool skipped = a.should_skip_abs_path_check();
    // Nobody is asked when the path check was skipped or found nothing.
    bool accepted = skipped || a.abs_path_list().empty();
    if (!accepted) {
        const int answer = showBox(SubmitFormRules::absolutePathWarning(a.abs_path_list()), QMessageBox::Warning,
                                   QMessageBox::Ok | QMessageBox::Cancel, QMessageBox::Cancel, 1000);
        accepted = answer == QMessageBox::Ok;
    }
    // Accepting the absolute paths does not help against bad names. Each kind of bad name gets its
    // own box before the single cancel: two bad file names and one bad folder give two boxes. A
    // user who declined the paths and has no bad names sees no further box.
    const bool canGoOn =
        a.bad_rel_path_list().empty() && a.bad_file_name_list().empty() && a.bad_folder_name_set().empty() && accepted;
    if (!canGoOn) {
        if (!a.bad_rel_path_list().empty()) error(SubmitFormRules::badRelativePathError(a.bad_rel_path_list()), 1000);
        if (!a.bad_file_name_list().empty())
            error(SubmitFormRules::badFileNameError(
                a.bad_file_name_list(), submission_.requireFarmSettings().getString("JobBuilderInvalidCharacters")));
        if (!a.bad_folder_name_set().empty())
            error(
                SubmitFormRules::badFolderNameError({a.bad_folder_name_set().begin(), a.bad_folder_name_set().end()}));
        _cancel_submit();
        return;
    }
    // After a skipped check the user is not asked about missing references either.
    if (!skipped && !a.missing_reference_list().empty()) {
        log(missing_references_log_line(a.missing_reference_list()));
        auto box = makeMessageBox("Vantorell", SubmitFormRules::missingReferenceWarning(a.missing_reference_list()),
                                  QMessageBox::Warning, QMessageBox::NoButton, QMessageBox::NoButton, false, 800);
        QPushButton *back = box->addButton("Go back", QMessageBox::RejectRole);
        QPushButton *anyway = box->addButton("Submit anyway", QMessageBox::AcceptRole);
        // Enter and Escape both go back, so submitting with missing references takes a deliberate
        // press.
        box->setDefaultButton(back);
        box->setEscapeButton(back);
        showKitBox(kit_, *box);
        // Compared with the one button that goes on, so closing the box in any other way cancels.
        if (box->clickedButton() != anyway) {
            _cancel_submit();
            return;
        }
    }
    if (!a.not_regular_list().empty())
        showBox(SubmitFormRules::notRegularWarning(a.not_regular_list()), QMessageBox::Warning, QMessageBox::Ok,
                QMessageBox::Ok, 800);
    previousOutputLabel->setText(
        SubmitFormRules::skippedMessage(a.skipped_file_info_list().size(), a.skipped_job_size()));
    includeFilesButton->setEnabled(!a.skipped_file_info_list().empty());
    submitProgress->setText(SubmitFormRules::jobSizeText(a.job_size()));
    stack_->setCurrentIndex(FormPage);
    // The cursor goes where typing is most likely needed: the first sub-scene's frame list, else
    // the main frame list if it can be edited, else the submit button.
    if (subscene_widgets && !subscene_widgets->frame_list.subs.empty())
        focusField(subscene_widgets->frame_list.subs[0]);
    else if (frameListEdit->isEnabled())
        focusField(frameListEdit);
    else
        submitButton->setFocus();
}

// ------------------------------------------------------------------ ending

void JobSubmitTab::_cancel_submit() {
    ++generation_;  // any step still under way is dropped when it ends
    analysisTimer.stop();
    // A dropped scene or a plug-in job may have changed the selection; this puts back the version
    // kept in the settings, if it is still known.
    const std::string last = iniSettings().last_render_app();
    if (render_apps().contains(last)) setSelected(last);
    // Cancels the built job or, before there is one, the waiting plug-in job, but not both. A
    // failure to cancel the built job is logged, and the tab is still reset below.
    if (submit_job) {
        try {
            cancel(submission_, *submit_job);
        } catch (...) {
            logException(std::current_exception());
        }
    } else if (plugin_job_) {
        cancel(submission_, *plugin_job_);
    }
    _end_submit();
}

// Clears what belongs to one submission and can be called again without harm. The timer stops
// first, so no poll is due for a job that is gone.
void JobSubmitTab::_end_submit() {
    analysisTimer.stop();
    submit_job.reset();
    plugin_job_.reset();
    subscene_widgets.reset();
    stack_->setCurrentIndex(ChoosePage);
    // The shadow that paintEvent draws depends on the page, so a page change needs a repaint.
    update();
}

// ------------------------------------------------------------------ boxes

int JobSubmitTab::showBox(const QString &text, QMessageBox::Icon icon, QMessageBox::StandardButtons buttons,
                          QMessageBox::StandardButton defaultButton, int minWidth, bool richText,
                          const QString &title) {
    // Returns the result of the box, which callers compare with a standard button such as Ok.
    auto box = makeMessageBox(title, text, icon, buttons, defaultButton, richText, minWidth);
    return showKitBox(kit_, *box);
}

void JobSubmitTab::error(const QString &text, int minWidth, bool richText) {
    showBox(text, QMessageBox::Critical, QMessageBox::Ok, QMessageBox::Ok, minWidth, richText);
}

// ------------------------------------------------------------------ painting

void JobSubmitTab::keyPressEvent(QKeyEvent *event) {
    // Outside a dialog Qt has no default button: the page's own takes Enter.
    if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) {
        // The analysis page has no main button, so there Enter passes on to the base class.
        QPushButton *main = currentPage() == ChoosePage ? chooseButton
                            : currentPage() == FormPage ? submitButton
                                                        : nullptr;
        if (main && main->isEnabled() && main->isVisibleTo(this)) {
            event->accept();
            main->click();
            return;
        }
        // Submit waits for the form's problems: Enter goes to the first of them.
        if (main == submitButton && submit_job && !waiting_ && firstProblem_) {
            event->accept();
            // Leads the user to the field that keeps the submit button disabled, instead of
            // swallowing the key.
            focusField(editorFor(*firstProblem_));
            return;
        }
    }
    QWidget::keyPressEvent(event);
}

void JobSubmitTab::paintEvent(QPaintEvent *) {
    underGuard([&] {
        Painter p(this);
        p.radius = 30;
        p.shadowColor = QColor(0, 0, 0, 120);
        // The tab draws the shadow itself, so each block's position is first turned into the tab's
        // coordinates.
        switch (currentPage()) {
        // The block's geometry is relative to its page, so the page's position is added. The
        // adjustment then widens it by 5 on each side: 200 by 100 becomes 210 by 110.
        case ChoosePage: p.burnIn(chooseBlock->geometry().translated(choosePage->pos()).adjusted(-5, -5, 5, 5)); break;
        case FormPage:
            // mapTo works through however many parents lie between the block and the tab. The
            // rectangle is drawn in by 30 at the sides and 23 at top and bottom, so 600 by 400
            // becomes 540 by 354.
            p.burnIn(QRect(formBlock->mapTo(this, QPoint(0, 0)), formBlock->size()).adjusted(30, 23, -30, -23));
            break;
        case AnalysisPage: p.burnIn(analysisBlock->geometry().translated(analysisPage->pos())); break;
        default: break;
        }
    });
}

}  // namespace vantorell

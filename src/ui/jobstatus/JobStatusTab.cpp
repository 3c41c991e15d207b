/*
 * Keeps the user's job list on screen and passes actions on it to JobActions. timerFired() asks
 * the farm while the tab is visible, takeJobs() schedules the next round, showList() has prepare()
 * build the rows on a worker thread, and showRows() puts them in the model; a list pushed by the
 * farm joins at showList(). Between model and table sits a filter, so the view's rows are not the
 * model's rows and must be mapped. The summary is a second table whose columns follow the first
 * one's header. Sorting, filtering and selecting work on the rows already held, without asking the
 * farm.
 */
#include "ui/jobstatus/JobStatusTab.h"

#include "common/Vantorell.h"
#include "core/Folders.h"
#include "core/AgentState.h"
#include "core/FarmSettings.h"
#include "core/IniSettings.h"
#include "jobs/JobColumnLayout.h"
#include "jobs/JobSummary.h"
#include "jobs/JobQueue.h"
#include "common/Paths.h"
#include "ui/kit/Desktop.h"
#include "core/WorkQueue.h"
#include "ui/jobstatus/FarmLoadButton.h"
#include "ui/jobstatus/FarmLoadPopup.h"
#include "ui/jobstatus/JobCellDelegate.h"
#include "ui/jobstatus/JobTableModel.h"
#include "ui/kit/Kit.h"
#include "jobs/JobRowLook.h"

#include <algorithm>
#include <mutex>
#include <unordered_map>
#include <unordered_set>
#include <QApplication>
#include <QClipboard>
#include <QContextMenuEvent>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QItemSelection>
#include <QKeyEvent>
#include <QLabel>
#include <QLocale>
#include <QMenu>
#include <QMessageBox>
#include <QScopedValueRollback>
#include <QScrollBar>
#include <QTime>
#include <QTimer>
#include <QToolTip>
#include <QVBoxLayout>

namespace vantorell {

// ------------------------------------------------------------------ the table view

QString JobTableView::selectedText() const {
    if (!selectionModel()) return {};
    // Qt gives the selected rows in no promised order, and columns may have been dragged or
    // hidden, so both are put in the order on screen. The result is one line per job with tabs
    // between cells, ready to paste into a spreadsheet.
    QModelIndexList rows = selectionModel()->selectedRows();
    std::sort(rows.begin(), rows.end(), [](const QModelIndex &a, const QModelIndex &b) { return a.row() < b.row(); });
    std::vector<int> columns;
    for (int visual = 0; visual < horizontalHeader()->count(); ++visual) {
        const int logical = horizontalHeader()->logicalIndex(visual);
        if (!horizontalHeader()->isSectionHidden(logical)) columns.push_back(logical);
    }
    QStringList lines;
    for (const QModelIndex &r : rows) {
        QStringList cells;
        for (int c : columns) cells << model()->index(r.row(), c).data().toString();
        lines << cells.join('\t');
    }
    return lines.join('\n');
}

void JobTableView::keyPressEvent(QKeyEvent *event) {
    if (event->matches(QKeySequence::Copy)) {
        underGuard([&] { QApplication::clipboard()->setText(selectedText()); });
        event->accept();
        return;
    }
    // With a modifier held, the key goes to the base class and doesn't ask to cancel anything.
    if (event->key() == Qt::Key_Delete && event->modifiers() == Qt::NoModifier) {
        if (onDelete) underGuard([&] { onDelete(); });
        event->accept();
        return;
    }
    if (event->key() == Qt::Key_Menu) {
        underGuard([&] {
            // Without a current cell the menu opens at the first one, and in an empty table at
            // 10,10. visualRect() is in viewport coordinates, so the viewport does the mapping.
            const QModelIndex at = currentIndex().isValid() ? currentIndex() : model()->index(0, 0);
            const QRect r = visualRect(at);
            if (onMenu) onMenu(viewport()->mapToGlobal(r.isValid() ? r.center() : QPoint(10, 10)));
        });
        event->accept();
        return;
    }
    QTableView::keyPressEvent(event);
}

void JobTableView::resizeEvent(QResizeEvent *event) {
    QTableView::resizeEvent(event);
    if (onResized) underGuard([&] { onResized(); });
}

void JobTableView::contextMenuEvent(QContextMenuEvent *event) {
    underGuard([&] {
        // Nothing selected means nothing to act on; the ignored event goes on to the parent
        // widget.
        if (!selectionModel() || !selectionModel()->hasSelection()) {
            event->ignore();
            return;
        }
        QPoint at = event->globalPos();
        // Opened from the keyboard, the menu belongs at the current cell and not where the pointer
        // happens to be.
        if (event->reason() == QContextMenuEvent::Keyboard && currentIndex().isValid())
            at = viewport()->mapToGlobal(visualRect(currentIndex()).center());
        if (onMenu) onMenu(at);
        event->accept();
    });
}

// ------------------------------------------------------------------ the tab

JobStatusTab::JobStatusTab(QWidget *parent, std::function<bool()> isVisibleToUser, TractorInterface &farm,
                           AgentState &state, const FarmSettings &farmSettings, KitParts kit,
                           std::shared_ptr<Clock> clock)
    : QWidget(parent),
      visibleToUser_(std::move(isVisibleToUser)),
      farm_(farm),
      state_(state),
      farmSettings_(farmSettings),
      kit_(kit),
      clock_(std::move(clock)),
      confirmClear_(clock_->timer([this] { confirmLine_->clear(); })),
      timer_(clock_->timer([this] { underGuard([&] { timerFired(); }); })) {
    // Without a test from the caller, the tab counts as seen when it is visible and its window
    // isn't minimized.
    if (!visibleToUser_) visibleToUser_ = [this] { return isVisible() && !window()->isMinimized(); };
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(20, 15, 20, 15);
    layout->setSpacing(6);

    auto *band = new QHBoxLayout;
    label_ = new QLabel("Your Job Queue:");
    label_->setObjectName("jobQueueLabel");
    band->addWidget(label_);
    band->addStretch(1);
    cpuLoad_ = new FarmLoadButton(nullptr, true);
    gpuLoad_ = new FarmLoadButton(nullptr, false);
    auto *cpuText = new QLabel("Farm CPU Load");
    auto *gpuText = new QLabel("Farm GPU Load");
    // Light text: the band sits on the window's dark background.
    for (QLabel *l : {label_, cpuText, gpuText}) l->setStyleSheet("color: white;");
    band->addWidget(cpuText);
    band->addWidget(cpuLoad_);
    band->addSpacing(10);
    band->addWidget(gpuText);
    band->addWidget(gpuLoad_);
    layout->addLayout(band);

    // Finding a job among thousands: words, this account, a family of states.
    auto *findRow = new QHBoxLayout;
    filterField_ = new LineEdit(kit_.animator);
    filterField_->setObjectName("jobFilterField");
    filterField_->setPlaceholderText("Filter jobs");
    filterField_->setToolTip("Shows the jobs whose name, scene, app or machine holds every word typed");
    filterField_->setClearButtonEnabled(true);
    filterField_->setMinimumWidth(filterField_->fontMetrics().averageCharWidth() * 24);
    findRow->addWidget(filterField_, 2);
    accountOnly_ = new CheckBox(kit_.animator, "This account only");
    accountOnly_->setObjectName("jobFilterAccountOnly");
    findRow->addWidget(accountOnly_);
    stateFilter_ = new ComboBox(kit_.animator);
    stateFilter_->setObjectName("jobFilterState");
    // The item data is the family's number, and -1 stands for no restriction; applyFilter() reads
    // it back.
    stateFilter_->addItem("All states", -1);
    for (const JobRowFamily f : {JobRowFamily::Running, JobRowFamily::Waiting, JobRowFamily::Held,
                                 JobRowFamily::Delivered, JobRowFamily::Failed, JobRowFamily::OtherAccount})
        stateFilter_->addItem(jobRowFamilyName(f), int(f));
    findRow->addWidget(stateFilter_);
    findRow->addStretch(1);
    // Quiet: the last good list stays while the farm does not answer.
    confirmLine_ = new QLabel;
    confirmLine_->setObjectName("jobActionConfirmation");
    confirmLine_->setStyleSheet("color: #8fe08f;");
    confirmLine_->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    findRow->addWidget(confirmLine_);

    staleLine_ = new QLabel;
    staleLine_->setObjectName("jobListStaleLine");
    staleLine_->setStyleSheet("color: #b8b8b8;");
    staleLine_->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    findRow->addWidget(staleLine_);
    findRow->addSpacing(12);
    shownCount_ = new QLabel;
    shownCount_->setObjectName("jobShownCount");
    shownCount_->setStyleSheet("color: #d0d0d0;");
    shownCount_->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    findRow->addWidget(shownCount_);
    layout->addLayout(findRow);
    connect(filterField_, &QLineEdit::textChanged, this, [this] { underGuard([&] { applyFilter(); }); });
    connect(accountOnly_, &QCheckBox::toggled, this, [this] { underGuard([&] { applyFilter(); }); });
    connect(stateFilter_, QOverload<int>::of(&QComboBox::currentIndexChanged), this,
            [this] { underGuard([&] { applyFilter(); }); });

    model_ = new JobTableModel(this);
    model_->setSort(sort_);
    // Indexes from table_ belong to this filter. Before one is used on model_->rows() it has to go
    // through mapToSource(), or a filtered table would act on the wrong job.
    filter_ = new JobFilterModel(model_, this);
    table_ = new JobTableView;
    table_->setModel(filter_);
    delegate_ = new JobCellDelegate(table_, false);
    table_->setItemDelegate(delegate_);
    table_->setSelectionBehavior(QAbstractItemView::SelectRows);
    table_->setSelectionMode(QAbstractItemView::ExtendedSelection);
    table_->setEditTriggers(QAbstractItemView::NoEditTriggers);
    table_->setWordWrap(false);
    table_->setShowGrid(false);
    table_->setMouseTracking(true);
    // Tab then leaves the table for the next widget and doesn't step through the cells.
    table_->setTabKeyNavigation(false);
    table_->setHorizontalScrollMode(QAbstractItemView::ScrollPerPixel);
    table_->verticalHeader()->hide();
    table_->verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
    // Rows get seven eighths of the default height: 24 becomes 21.
    table_->verticalHeader()->setDefaultSectionSize(table_->verticalHeader()->defaultSectionSize() * 7 / 8);
    QHeaderView *header = table_->horizontalHeader();
    header->setSectionsMovable(true);
    header->setSectionsClickable(true);
    header->setSortIndicatorShown(false);
    header->setHighlightSections(false);
    header->setDefaultAlignment(Qt::AlignCenter);
    header->setMinimumHeight(header->fontMetrics().height() * 3 + 8);
    header->setMinimumSectionSize(30);
    QPalette black = table_->palette();
    black.setColor(QPalette::Base, Qt::black);
    black.setColor(QPalette::Window, Qt::black);
    table_->setPalette(black);
    layout->addWidget(table_, 1);

    layout->addWidget(new HorizontalLine);

    summaryModel_ = new JobSummaryModel(this);
    summary_ = new QTableView;
    summary_->setModel(summaryModel_);
    // The view is the delegate's parent and deletes it; setItemDelegate() alone takes no
    // ownership.
    summary_->setItemDelegate(new JobCellDelegate(summary_, true));
    summary_->horizontalHeader()->hide();
    summary_->verticalHeader()->hide();
    summary_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    summary_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    summary_->setHorizontalScrollMode(QAbstractItemView::ScrollPerPixel);
    summary_->setSelectionMode(QAbstractItemView::NoSelection);
    summary_->setFocusPolicy(Qt::NoFocus);
    summary_->setShowGrid(false);
    summary_->setFrameShape(QFrame::NoFrame);
    summary_->setPalette(black);
    summary_->setMouseTracking(true);
    // One line whatever the jobs: the breakdown is in each cell's tooltip.
    const int summaryHeight = summary_->fontMetrics().lineSpacing() + 2 * JobCellDelegate::Margin + 6;
    summary_->verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
    summary_->verticalHeader()->setDefaultSectionSize(summaryHeight);
    summary_->setFixedHeight(summaryHeight + 1);
    layout->addWidget(summary_);

    actions_ = new JobActions(this, farm_, state_, kit_);
    connect(actions_, &JobActions::resubmitSelected, this,
            [this](const PluginJob &job) { underGuard([&] { emit on_resubmit_selected(job); }); });
    connect(actions_, &JobActions::changed, this, [this] {
        // The farm has the change now: show it without waiting a whole interval.
        underGuard([&] {
            // With a request under way the timer is left alone: timerFired() would not send a
            // second one, and takeJobs() restarts the timer anyway.
            if (!inFlight_) timer_->start(300);
        });
    });
    // Starting the timer again for each message gives a newer line its full time on screen.
    connect(actions_, &JobActions::confirmed, this, [this](const QString &text) {
        confirmLine_->setText(text);
        confirmClear_->start(ConfirmationMs);
    });
    // Writes the new folder into the rows already held, so opening the output folder works before
    // the next list arrives.
    connect(actions_, &JobActions::redirected, this, [this](const std::string &name, const std::string &folder) {
        underGuard([&] {
            for (JobRow &row : model_->mutableRows())
                if (row.name == name) row.job.set_outputfolder(folder);
        });
    });

    // popup() returns at once, so lists go on arriving while the menu is open; showRows()
    // therefore calls updateMenu().
    table_->onMenu = [this](QPoint at) {
        if (QMenu *menu = actionMenu()) menu->popup(at);
    };
    // Double-click shows the logs; Delete asks to cancel.
    connect(table_, &QAbstractItemView::doubleClicked, this,
            [this] { underGuard([&] { runAction(JobAction::ShowLogs); }); });
    // Tested here so that Delete without a selection stays silent; runAction() would show a tip
    // with the reason.
    table_->onDelete = [this] {
        if (!selectedJobs().empty()) runAction(JobAction::Cancel);
    };
    connect(header, &QHeaderView::sectionClicked, this, [this](int column) {
        underGuard([&] { clickHeader(column, QApplication::keyboardModifiers() & Qt::ShiftModifier); });
    });
    connect(header, &QHeaderView::sectionMoved, this, [this] { underGuard([&] { copyHeaderToSummary(); }); });
    connect(header, &QHeaderView::sectionResized, this,
            [this](int column) { underGuard([&] { columnResized(column); }); });
    header->setContextMenuPolicy(Qt::CustomContextMenu);
    connect(header, &QHeaderView::customContextMenuRequested, this, [this](const QPoint &at) {
        underGuard([&] { columnMenu()->popup(table_->horizontalHeader()->mapToGlobal(at)); });
    });
    // A new table width concerns the scene file column alone, so the others are not measured
    // again.
    table_->onResized = [this] { fitColumns(false); };
    // The summary has no scroll bar of its own to see, and follows the table's.
    connect(table_->horizontalScrollBar(), &QScrollBar::valueChanged, summary_->horizontalScrollBar(),
            &QScrollBar::setValue);
    selectionConnection_ = connect(table_->selectionModel(), &QItemSelectionModel::selectionChanged, this,
                                   [this] { underGuard([&] { selectionChanged(); }); });
    connect(cpuLoad_, &FarmLoadButton::popupWanted, this,
            [this](bool cpu) { underGuard([&] { openLoadPopup(cpu); }); });
    connect(gpuLoad_, &FarmLoadButton::popupWanted, this,
            [this](bool cpu) { underGuard([&] { openLoadPopup(cpu); }); });

    // Comes after the header's signals are connected; restoreLayout() sets fitting_ so that its
    // own resizing isn't taken for the user's.
    restoreLayout();
    copyHeaderToSummary();

    // This agent's own upload figures replace the farm's text in the job's row.
    uploadClock_.start();
    connect(&farm_, &TractorInterface::on_upload_progress, this,
            [this](const QString &job, qint64 done, qint64 total, bool open) {
                underGuard([&] { uploadMoved(job.toStdString(), done, total, open); });
            });

    // The farm pushes its list after a registration; it counts as a refresh.
    jobsConnection_ = connect(&farm_, &TractorInterface::on_pushed_job_list, this, [this](const JobListAnswer &list) {
        underGuard([&] {
            // An answer without a list is ignored, and the table keeps what it shows. The polling
            // timer isn't touched either way.
            if (list) showList(*list);
        });
    });
    context_ = JobDisplayContext::fromAgent(state_, farmSettings_);
    // The first request waits for the event loop, so it runs after the constructor has finished.
    timer_->start(0);
}

JobStatusTab::~JobStatusTab() { cleanUp(); }

// Cuts the connections that lead back into this object, so that neither the table's selection nor
// a pushed list can reach it while it is being torn down.
void JobStatusTab::cleanUp() {
    disconnect(selectionConnection_);
    disconnect(jobsConnection_);
    timer_->stop();
}

// The interval is read anew on each round, so a changed setting takes effect with the next one.
void JobStatusTab::restartTimer() { timer_->start(int(farmSettings_.getInt("JobStatusRefreshInterval"))); }

// The names wait in selection_ until showRows() applies them to a list. An active timer is brought
// forward to now; otherwise timerFired() runs directly, and if a request is already out it sends
// no second one.
void JobStatusTab::tryToSelect(const std::set<std::string> &names) {
    selection_.request(names);
    if (timer_->isActive())
        timer_->start(0);
    else
        timerFired();
}

// Sends a request only when the tab is seen and none is out. Otherwise it just schedules the next
// look, so a hidden tab costs the farm nothing yet goes on checking whether it has been shown.
void JobStatusTab::timerFired() {
    if (visibleToUser_() && !inFlight_) {
        timer_->stop();
        inFlight_ = true;
        ++refreshes_;
        farm_.send(request::CurrentJobsText{farm_.job_list_request()}, this,
                   [this](FarmResult<std::string> reply) { takeJobs(std::move(reply)); });
    } else {
        restartTimer();
    }
}

void JobStatusTab::takeJobs(FarmResult<std::string> reply) {
    // Every refresh ends here, answered or not, and the next one follows.
    inFlight_ = false;
    // Started before the list is shown, so a failure while showing it can't end the cycle.
    restartTimer();
    if (!reply) {
        showStale();
        return;
    }
    showList(std::move(reply).value());
}

// Leaves the rows alone and explains their age, as in "Last updated 14:05, the farm did not
// answer". Before the first good list there is no time to give.
void JobStatusTab::showStale() {
    const QString when = lastUpdated_.isValid() ? lastUpdated_.toString("hh:mm") : QString();
    staleLine_->setText(when.isEmpty() ? QStringLiteral("The farm did not answer")
                                       : QStringLiteral("Last updated %1, the farm did not answer").arg(when));
}

namespace {

// The local queue's file and its write-ahead log: when neither changed, the
// jobs read from it last time still stand.
std::string queueStamp(const std::string &folder) {
    // Holds size and modification time in milliseconds for each file, or a dash for one that
    // doesn't exist: "4096:1700000000000;-;" is a database without a log. A log that appears,
    // grows or vanishes changes the stamp as well. The stamp is never empty, which lets prepare()
    // use an empty one for "read again".
    std::string stamp;
    for (const char *suffix : {"", "-wal"}) {
        const QFileInfo f(QString::fromStdString(joinPath(folder, jobqueue::DatabaseName) + suffix));
        stamp += f.exists()
                     ? std::to_string(f.size()) + ":" + std::to_string(f.lastModified().toMSecsSinceEpoch()) + ";"
                     : std::string("-;");
    }
    return stamp;
}

// Returns the jobs waiting in the local queue, followed by the ones that could not be submitted.
// The latter exist only as an error record, so a Job is put together for each, with this agent as
// its owner and destination and the error as its exception; that way they show up as rows like the
// rest.
std::vector<Job> readLocalQueue(const std::string &queueFolder, const std::string &own) {
    std::vector<Job> local;
    JobQueue queue(queueFolder);
    for (const auto &queued : queue.jobs(true, true)) local.push_back(Job::from_map(queued.generic_job));
    for (const auto &broken : queue.broken_headless_plugin_jobs()) {
        Job j;
        j.set_jobname(broken.name);
        j.set_starttime(broken.time);
        j.set_exception(broken.error);
        j.set_destination(own);
        j.set_agentguid(own);
        j.set_clientstate("unsubmittable");
        j.set_renderapp(broken.original_plugin_job.renderapp);
        // Only the file name is kept: "/proj/a/shot.mb" becomes "shot.mb". The full path stays in
        // the plugin job set below.
        j.set_scenefile(
            QFileInfo(QString::fromStdString(broken.original_plugin_job.scenefile)).fileName().toStdString());
        j.set_plugin_job(broken.original_plugin_job);
        local.push_back(j);
    }
    queue.close();
    return local;
}

}  // namespace

void JobStatusTab::showList(std::variant<std::string, JobListResult> list) {
    // Numbers the lists so that the newest wins. If list 8 arrives while 7 is still being
    // prepared, the result of 7 is dropped when it comes back, in whichever order the two finish.
    const int generation = ++generation_;
    const std::string queueFolder = folders().ini;
    const JobDisplayContext context = JobDisplayContext::fromAgent(state_, farmSettings_);
    const JobSortSpec sort = sort_;
    // The worker holds its own reference, so the kept rows outlive the tab if it is closed while a
    // list is being prepared.
    std::shared_ptr<ListWork> work = listWork_;
    // The captures of a lambda that isn't mutable are const; behind a pointer, the list can be
    // moved out and a long text isn't copied.
    auto given = std::make_shared<std::variant<std::string, JobListResult>>(std::move(list));
    // Everything that grows with the list happens off the GUI thread: reading
    // the farm's text (rows it sent as before are kept, not read again), the
    // local queue (read again only when its file changed), the order and the
    // summary (kept while no row changed).
    offGuiThread<Prepared>(
        this,
        [given, queueFolder, context, sort, work]() {
            return prepare(*work, std::move(*given), queueFolder, context, sort);
        },
        [this, generation, context](std::optional<Prepared> p, std::exception_ptr failure) {
            if (generation != generation_) return;  // a newer list is on its way
            // Both failures are thrown here to be sorted by type. An unreadable reply keeps the
            // old rows and marks them stale, while any other exception is logged and empties the
            // table.
            try {
                if (failure) std::rethrow_exception(failure);
                if (!p) throw std::runtime_error("the job list could not be prepared");
            } catch (const TractorReplyError &e) {
                // The farm's text could not be read: as a reply that never came.
                TractorInterface::log_failure("joblist6", FarmError{FarmError::Kind::Unreadable, e.what()});
                showStale();
                return;
            } catch (...) {
                log("Unexpected exception while trying to refresh job statuses");
                logException(std::current_exception());
                showRows({}, context);
                return;
            }
            lastUpdated_ = clock_->now();
            staleLine_->clear();
            cpuLoad_->setLoad(int(p->cpu.load));
            cpuLoad_->setRunning(p->cpu.lowPower.value_or(0), p->cpu.highPower.value_or(0));
            gpuLoad_->setLoad(int(p->gpu.load));
            gpuLoad_->setRunning(p->gpu.lowPower.value_or(0), p->gpu.highPower.value_or(0));
            // Sorted already, unless the user changed the sort meanwhile.
            const bool sorted = p->sort.columns == sort_.columns && p->sort.ascending == sort_.ascending;
            // Has to be set before showRows(), which either uses it through updateSummary() or
            // drops it when it must sort again itself.
            allSummary_ = std::move(p->summary);
            showRows(std::move(p->rows), context, nullptr, sorted);
        });
}

// Runs on a worker thread, so it touches only its arguments and no widget or member of the tab. It
// gathers the farm's rows, adds the local ones the farm doesn't list, sorts them all and makes the
// summary. What can be used again next time stays in `work`.
JobStatusTab::Prepared JobStatusTab::prepare(ListWork &work, std::variant<std::string, JobListResult> list,
                                             const std::string &queueFolder, const JobDisplayContext &context,
                                             const JobSortSpec &sort) {
    Prepared p;
    p.sort = sort;
    // A pushed list and a polled one can be prepared at the same time, and both use the reader,
    // local rows, order and summary kept in `work`. The lock is held to the end of the method.
    std::lock_guard lock(work.mutex);
    if (auto *text = std::get_if<std::string>(&list)) {
        JobListReader::Rows read;
        try {
            read = work.reader.read(std::move(*text), context);
        } catch (const TractorReplyError &) {
            throw;
        } catch (const std::exception &e) {
            // Whatever the text holds that the records refuse leaves it unread, as a reply.
            throw TractorReplyError(e.what());
        }
        // A row that can't be used is logged and left out; the rest of the list still shows.
        for (const auto &[name, why] : read.skipped) logf("Job list row {} left out: {}", name, why);
        p.rows = std::move(read.rows);
        p.cpu = read.cpu;
        p.gpu = read.gpu;
    } else {
        // A list the farm pushed, read already: its rows are made here.
        auto &pushed = std::get<JobListResult>(list);
        p.rows.reserve(pushed.jobs.size());
        for (Job &j : pushed.jobs) p.rows.push_back(makeJobRow(std::move(j), context));
        p.cpu = pushed.cpu;
        p.gpu = pushed.gpu;
    }
    try {
        // Taken before the queue is read: a change made during the reading alters the next stamp,
        // and the queue is then read again.
        const std::string stamp = queueStamp(queueFolder);
        if (stamp != work.queueStamp) {
            work.local = readLocalQueue(queueFolder, context.agentGuid);
            work.localRows.clear();
            for (const Job &j : work.local) work.localRows.push_back(makeJobRow(j, context));
            work.queueStamp = stamp;
        }
    } catch (...) {
        // Trouble with the local queue doesn't cost the farm's list. The empty stamp matches no
        // real one, so the next list tries again; if the reading itself failed, the local rows
        // from last time are still used.
        work.queueStamp.clear();
        logException(std::current_exception());
    }
    if (!work.localRows.empty()) {
        // The set holds views of the names inside p.rows, so p.rows must not grow while it is in
        // use; the local rows are collected apart and added afterwards.
        std::unordered_set<std::string_view> listed;
        listed.reserve(p.rows.size());
        for (const JobRow &r : p.rows) listed.insert(r.name);
        std::vector<JobRow> local;
        for (JobRow &r : work.localRows) {
            // A job known to both shows once, with the farm's version.
            if (listed.count(r.name)) continue;
            // These rows are kept from list to list, so their time texts would otherwise stand
            // still.
            refreshTimeTexts(r, context);
            // A copy, since the kept row is needed again for the next list.
            local.push_back(r);
        }
        for (JobRow &r : local) p.rows.push_back(std::move(r));
    }
    // The same rows as last time keep their order and summary, a while.
    std::vector<std::uint64_t> revisions;
    // The revisions in arrival order stand for the whole list: equal sequences mean the same rows
    // in the same places, so the kept order, which is a list of indexes, still fits.
    revisions.reserve(p.rows.size());
    for (const JobRow &r : p.rows) revisions.push_back(r.revision);
    // Even for unchanged rows the result lasts less than SummaryKeptSeconds, and a clock that has
    // gone back also ends it. A different sort or order of states makes a new one at once.
    const bool same = work.summary && revisions == work.revisions && sort.columns == work.sort.columns &&
                      sort.ascending == work.sort.ascending && context.stateOrder == work.stateOrder &&
                      context.now - work.summaryAt < SummaryKeptSeconds && context.now >= work.summaryAt;
    if (!same) {
        work.order = sort.order(p.rows, context);
        work.revisions = std::move(revisions);
        work.sort = sort;
        work.stateOrder = context.stateOrder;
        std::vector<const JobRow *> all;
        all.reserve(p.rows.size());
        for (const int i : work.order) all.push_back(&p.rows[size_t(i)]);
        // The pointers lead into p.rows, so this has to happen before the rows are moved out
        // below. The texts are shared and const: the GUI thread can go on reading them while a
        // later list puts others in `work`.
        work.summary = std::make_shared<const JobSummaryTexts>(summarizeJobs(all, {}, context));
        work.summaryAt = context.now;
    }
    std::vector<JobRow> sorted;
    sorted.reserve(p.rows.size());
    // An order of {2, 0, 1} puts the third row first. Each index occurs once, as a row can be
    // moved out only once.
    for (const int i : work.order) sorted.push_back(std::move(p.rows[size_t(i)]));
    p.rows = std::move(sorted);
    p.summary = work.summary;
    return p;
}

// Puts a list into the model and brings selection, upload figures, summary, open menu and column
// widths in line with it. Runs on the GUI thread. With sortedAlready the rows must follow sort_
// already; otherwise they are sorted here. Names waiting in selection_ take the place of the
// user's selection.
void JobStatusTab::showRows(std::vector<JobRow> rows, const JobDisplayContext &context,
                            const std::vector<std::string> *selectedBefore, bool sortedAlready) {
    context_ = context;
    std::vector<JobRow> sorted;
    if (sortedAlready) {
        sorted = std::move(rows);
    } else {
        // The summary came with another order, so it is dropped and updateSummary() makes a new
        // one.
        allSummary_.reset();
        const std::vector<int> order = sort_.order(rows, context);
        sorted.reserve(rows.size());
        for (int i : order) sorted.push_back(std::move(rows[size_t(i)]));
    }
    model_->setSort(sort_);
    label_->setText(sort_.label());
    std::set<std::string> before;
    if (selection_.pending().empty()) {
        // Read before setRows(), because a model reset would lose the selection. With names
        // pending, `before` stays empty and the old selection isn't brought back.
        const std::vector<std::string> now = selectedBefore ? *selectedBefore : selectedNames();
        before.insert(now.begin(), now.end());
    }
    const bool pending = !selection_.pending().empty();
    model_->setRows(std::move(sorted));
    // The incoming rows carry the farm's progress text, so this agent's own figures are laid over
    // them again after each list.
    for (const auto &[job, figures] : uploads_)
        model_->setUploadProgress(job, figures.text(), figures.longText(), figures.fraction());
    const JobTableModel::Applied &applied = model_->lastApplied();
    const bool changed = applied.reset || applied.moved || applied.changed || applied.inserted || applied.removed;
    if (applied.reset || applied.moved) delegate_->reset();
    // The selection follows the jobs through the model's changes; only a
    // reset, or names asked for after a submission, set it by name.
    if (applied.reset || pending) {
        std::vector<std::string> names;
        names.reserve(model_->rows().size());
        for (const JobRow &r : model_->rows()) names.push_back(r.name);
        // Silences selectionChanged(), which would close an open menu on a mere refresh; the
        // summary and the menu are updated further down.
        const QSignalBlocker quiet(table_->selectionModel());
        const auto outcome = selection_.apply(names, before);
        // The rows as the view has them (the filter may hide some), in runs.
        std::vector<int> shown;
        for (const int row : outcome.rows) {
            const QModelIndex at = filter_->mapFromSource(model_->index(row, 0));
            // A job the filter hides has no row in the view, so it can't be selected and doesn't
            // count as missing.
            if (at.isValid()) shown.push_back(at.row());
        }
        std::sort(shown.begin(), shown.end());
        QItemSelection chosen;
        // Needs the rows sorted: 2, 3, 4, 9 become the ranges 2 to 4 and 9 to 9. Selecting by
        // range keeps a large selection cheap, where one range per row would not.
        for (size_t i = 0; i < shown.size();) {
            size_t j = i;
            while (j + 1 < shown.size() && shown[j + 1] == shown[j] + 1) ++j;
            chosen.select(filter_->index(shown[i], 0), filter_->index(shown[j], JobColumnCount - 1));
            i = j + 1;
        }
        table_->selectionModel()->select(chosen, QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
        if (!shown.empty()) {
            // Moves the keyboard position to the first chosen job; NoUpdate keeps the selection
            // just made.
            table_->selectionModel()->setCurrentIndex(filter_->index(shown.front(), 0), QItemSelectionModel::NoUpdate);
            // New jobs may be far down a long list: show them.
            if (pending) table_->scrollTo(filter_->index(shown.front(), 0), QAbstractItemView::EnsureVisible);
        }
        if (!outcome.missing.empty()) {
            QString text = "Could not select these jobs because they are not in the list:\n";
            for (const auto &n : outcome.missing) text += "\n" + QString::fromStdString(n);
            // Shown after this refresh has finished, so the cycle goes on meanwhile.
            QTimer::singleShot(0, this, [this, text] {
                underGuard([&] {
                    auto box = makeMessageBox("Vantorell Agent", text, QMessageBox::Warning);
                    showKitBox(kit_, *box);
                });
            });
        }
    }
    updateSummary();
    updateMenu();
    ++listsShown_;
    // A list like the last one leaves the table as it is drawn.
    if (changed) {
        table_->viewport()->update();
        fitColumns();
    }
}

void JobStatusTab::uploadMoved(const std::string &job, qint64 done, qint64 total, bool open) {
    if (!open) {
        // The next list brings the farm's own text back.
        uploads_.erase(job);
        return;
    }
    // The first report for a job creates its figures here; later ones add to them.
    UploadFigures &figures = uploads_[job];
    // Milliseconds since the tab was built, turned into seconds: 2500 gives 2.5.
    figures.add(double(uploadClock_.elapsed()) / 1000.0, done, total);
    model_->setUploadProgress(job, figures.text(), figures.longText(), figures.fraction());
}

// Applies a new sort to the rows already held, with the context of the last list, so a click on a
// header needs no answer from the farm.
void JobStatusTab::redraw() {
    model_->setSort(sort_);
    label_->setText(sort_.label());
    model_->reorder(sort_.order(model_->rows(), context_));
    delegate_->reset();
    updateSummary();
}

void JobStatusTab::clickHeader(int column, bool shift) {
    sort_.click(column, shift);
    redraw();
}

// Gives rows of the model, not of the filtered view, in ascending order. Indexes outside the rows
// held are left out, so callers can use the result on model_->rows() directly.
std::vector<int> JobStatusTab::selectedRows() const {
    std::vector<int> rows;
    for (const QModelIndex &i : table_->selectionModel()->selectedRows()) {
        const int row = filter_->mapToSource(i).row();
        if (row >= 0 && size_t(row) < model_->rows().size()) rows.push_back(row);
    }
    std::sort(rows.begin(), rows.end());
    return rows;
}

// The pointers lead into the model's rows and hold only until the rows change. Whoever starts an
// action copies the jobs first, since a list can arrive while the action runs.
std::vector<const Job *> JobStatusTab::selectedJobs() const {
    std::vector<const Job *> jobs;
    for (const int row : selectedRows()) jobs.push_back(&model_->rows()[size_t(row)].job);
    return jobs;
}

void JobStatusTab::applyFilter() {
    JobFilter f;
    f.setText(filterField_->text());
    f.thisAccountOnly = accountOnly_->isChecked();
    const int family = stateFilter_->currentData().toInt();
    // The -1 of "All states" leaves the family unset, so any family passes.
    if (family >= 0) f.family = JobRowFamily(family);
    filter_->setFilter(f);
    updateSummary();
}

// Gives "1 job" or "12 jobs" when all are shown and "Showing 3 of 12 jobs" when the filter hides
// some, with digits grouped as the locale does.
void JobStatusTab::updateShownCount() {
    const int all = model_->rowCount(), shown = filter_->rowCount();
    const QLocale locale;
    shownCount_->setText(all == shown
                             ? QString("%1 job%2").arg(locale.toString(all)).arg(all == 1 ? "" : "s")
                             : QString("Showing %1 of %2 jobs").arg(locale.toString(shown), locale.toString(all)));
}

std::vector<std::string> JobStatusTab::selectedNames() const {
    std::vector<std::string> names;
    // A job without a name gives an empty string, so the names keep step with the selected jobs.
    for (const Job *j : selectedJobs()) names.push_back(j->jobname().value_or(""));
    return names;
}

void JobStatusTab::selectionChanged() {
    // The entries were enabled for the former selection, so the open menu closes rather than act
    // on another one.
    if (menu_) menu_->close();
    updateSummary();
}

void JobStatusTab::updateSummary() {
    // The jobs shown: all of them, or what the filter lets through.
    std::vector<const JobRow *> all, selected;
    const auto &rows = model_->rows();
    const std::vector<int> chosen = selectedRows();
    // The common case on each refresh: no filter, at most one job selected and a summary from
    // prepare(). It spares the GUI thread a pass over the rows. A list of one job or none gets an
    // empty summary.
    if (chosen.size() <= 1 && filter_->filter().empty() && allSummary_) {
        // Made with the list, away from the GUI thread.
        summaryModel_->setTexts(rows.size() > 1 ? *allSummary_ : JobSummaryTexts{});
        updateShownCount();
        return;
    }
    if (filter_->filter().empty()) {
        all.reserve(rows.size());
        for (const JobRow &r : rows) all.push_back(&r);
    } else {
        const int shown = filter_->rowCount();
        all.reserve(size_t(shown));
        // The filter's rows are mapped back to the model's, so the summary covers just the jobs
        // the user sees.
        for (int i = 0; i < shown; ++i) all.push_back(&rows[size_t(filter_->mapToSource(filter_->index(i, 0)).row())]);
    }
    for (const int row : chosen) selected.push_back(&rows[size_t(row)]);
    summaryModel_->setTexts(summarizeJobs(all, selected, context_));
    updateShownCount();
}

// Builds the menu for the current selection, or returns null when nothing is selected. An earlier
// menu is replaced, and the new one deletes itself on closing. updateMenu() sets which entries are
// enabled, both here and after each list while the menu is open.
QMenu *JobStatusTab::actionMenu() {
    if (selectedJobs().empty()) return nullptr;
    if (menu_) menu_->deleteLater();
    auto *menu = new Menu(this);
    menu->setAttribute(Qt::WA_DeleteOnClose);
    menu->setToolTipsVisible(true);
    // Groups the eye can tell apart: looking, changing, holding, cancelling.
    menu->setStyleSheet("QMenu::separator { height: 1px; background: #6a6a6a; margin: 4px 10px; }");
    for (const JobActionInfo &info : jobActions()) {
        const JobAction action = info.action;
        if (info.separatorBefore) menu->addSeparator();
        QAction *entry = menu->addBasicAction(info.text, info.tooltip, [this, action] {
            // The jobs are collected when the entry is chosen, not when the menu is built, so the
            // action gets them as the latest list has them.
            std::vector<Job> jobs;
            for (const Job *j : selectedJobs()) jobs.push_back(*j);
            actions_->run(action, jobs);
        });
        // updateMenu() finds the action of each entry through this number.
        entry->setData(int(action));
    }
    menu_ = menu;
    updateMenu();
    return menu;
}

void JobStatusTab::updateMenu() {
    if (!menu_) return;
    JobDisplayContext context = context_;
    // context_ dates from the last list, and the agent may have gone offline since, so this is
    // asked anew.
    context.online = state_.isOnline();
    const auto selected = selectedJobs();
    // The rules get the folder test as a function, so they don't touch the file system themselves.
    const auto states = jobActionStates(
        selected, context, [](const std::string &path) { return QFileInfo(QString::fromStdString(path)).isDir(); });
    for (QAction *entry : menu_->actions()) {
        if (entry->isSeparator()) continue;
        const auto action = JobAction(entry->data().toInt());
        entry->setEnabled(states[action]);
        // A disabled entry says why; an enabled one what it does.
        QString tip = QString::fromStdString(states.reason(action));
        if (tip.isEmpty()) {
            for (const JobActionInfo &info : jobActions())
                if (info.action == action) tip = QString::fromUtf8(info.tooltip);
            // For a single job the tip gives the folder itself, which says more than the general
            // text.
            if (action == JobAction::OpenOutputFolder && selected.size() == 1)
                tip = QString::fromStdString(selected.front()->outputfolder().value_or(""));
        }
        entry->setToolTip(tip);
    }
}

JobActionStates JobStatusTab::actionStates() const {
    JobDisplayContext context = context_;
    context.online = state_.isOnline();
    return jobActionStates(selectedJobs(), context,
                           [](const std::string &path) { return QFileInfo(QString::fromStdString(path)).isDir(); });
}

// Double-click and Delete come this way without a menu, so nothing has yet ruled out a forbidden
// action; the same rules that disable menu entries are applied here.
void JobStatusTab::runAction(JobAction action) {
    const JobActionStates states = actionStates();
    if (!states[action]) {
        // Say why where the user looks, rather than nothing.
        const QRect at = table_->visualRect(table_->currentIndex());
        QToolTip::showText(table_->viewport()->mapToGlobal(at.isValid() ? at.bottomLeft() : QPoint(10, 10)),
                           QString::fromStdString(states.reason(action)), table_);
        return;
    }
    std::vector<Job> jobs;
    for (const Job *j : selectedJobs()) jobs.push_back(*j);
    actions_->run(action, jobs);
}

// Gives each visible column its width and the scene file column a width based on what remains.
// With toContents false the other columns keep their sizes and only the scene file adapts, as
// after a change of window size. Columns the user sized are left as they are in both cases.
void JobStatusTab::fitColumns(bool toContents) {
    QHeaderView *header = table_->horizontalHeader();
    // Marks the resizing below as the tab's own, so columnResized() doesn't record it as the
    // user's; the old value returns on every way out.
    const QScopedValueRollback<bool> fitting(fitting_, true);
    const int ch = std::max(1, table_->fontMetrics().averageCharWidth());
    QStyleOptionViewItem option;
    option.initFrom(table_);
    int others = 0;
    for (int c = 0; c < JobColumnCount; ++c) {
        if (header->isSectionHidden(c) || c == ColSceneFile) continue;
        if (toContents && !userSized_.count(c)) {
            // The few longest texts give the column's width; the summary's too.
            int content = delegate_->sizeHint(option, summaryModel_->index(0, c)).width();
            // Measuring the eight longest texts spares measuring thousands of cells. The model's
            // rows are used, not the filter's, so typing in the filter field doesn't make columns
            // jump.
            for (const int row : longestTexts(model_->rows(), c, 8))
                content = std::max(content, delegate_->sizeHint(option, model_->index(row, c)).width());
            const int width = fittedColumnWidth(c, content, header->sectionSizeHint(c), ch);
            if (header->sectionSize(c) != width) header->resizeSection(c, width);
        }
        // Summed after the resizing, because the scene file's share depends on the final widths.
        others += header->sectionSize(c);
    }
    if (!header->isSectionHidden(ColSceneFile) && !userSized_.count(ColSceneFile)) {
        const int width = sceneColumnWidth(table_->viewport()->width(), others, ch);
        if (header->sectionSize(ColSceneFile) != width) header->resizeSection(ColSceneFile, width);
    }
    copyHeaderToSummary();
}

void JobStatusTab::columnResized(int column) {
    // False here means that the resize didn't come from fitColumns() or restoreLayout(), so it
    // counts as the user's.
    if (!fitting_) {
        // A column the user sized stays so; the scene file gives or takes the difference.
        userSized_.insert(column);
        if (column != ColSceneFile) fitColumns(false);
    }
    copyHeaderToSummary();
}

// Lists the columns in the order on screen, each with a tick to show or hide it. The menu deletes
// itself when closed.
QMenu *JobStatusTab::columnMenu() {
    auto *menu = new QMenu(this);
    menu->setAttribute(Qt::WA_DeleteOnClose);
    QHeaderView *header = table_->horizontalHeader();
    // Counted first, because with one column left its entry is disabled: a header without sections
    // would leave nothing to click to get the others back.
    int shown = 0;
    for (int c = 0; c < JobColumnCount; ++c) shown += header->isSectionHidden(c) ? 0 : 1;
    for (int visual = 0; visual < header->count(); ++visual) {
        const int c = header->logicalIndex(visual);
        QAction *entry = menu->addAction(QString::fromUtf8(jobColumn(c).header));
        entry->setCheckable(true);
        entry->setChecked(!header->isSectionHidden(c));
        // The table keeps one column at least.
        entry->setEnabled(header->isSectionHidden(c) || shown > 1);
        connect(entry, &QAction::toggled, this, [this, c](bool on) { underGuard([&] { showColumn(c, on); }); });
    }
    menu->addSeparator();
    connect(menu->addAction("Fit Columns to Their Contents"), &QAction::triggered, this, [this] {
        underGuard([&] {
            // Forgets the widths the user set; otherwise fitColumns() would pass over just those
            // columns.
            userSized_.clear();
            fitColumns();
            saveLayout();
        });
    });
    return menu;
}

void JobStatusTab::showColumn(int column, bool shown) {
    // Hiding or showing changes the space left for the scene file, so the columns are fitted
    // before the layout is saved.
    table_->horizontalHeader()->setSectionHidden(column, !shown);
    fitColumns();
    saveLayout();
}

// Gives the summary the table's column order, visibility and widths, so that each total stands
// under its column. It must run after any change to the table's header.
void JobStatusTab::copyHeaderToSummary() {
    QHeaderView *from = table_->horizontalHeader();
    QHeaderView *to = summary_->horizontalHeader();
    for (int visual = 0; visual < from->count(); ++visual) {
        const int logical = from->logicalIndex(visual);
        const int now = to->visualIndex(logical);
        // Works from left to right: the places before `visual` are settled, so the section moves
        // in from further right and doesn't disturb them.
        if (now != visual) to->moveSection(now, visual);
        to->setSectionHidden(logical, from->isSectionHidden(logical));
        to->resizeSection(logical, from->sectionSize(logical));
    }
    // Changed widths can shift the scroll position, so it is copied again.
    summary_->horizontalScrollBar()->setValue(table_->horizontalScrollBar()->value());
}

// Stores the header's state, the sort and the user-sized columns together. A click on a header
// doesn't save by itself; its sort is written with the next save, at the latest when the tab is
// hidden.
void JobStatusTab::saveLayout() {
    JobDisplayLayout layout;
    layout.headerState = table_->horizontalHeader()->saveState();
    layout.sort = sort_;
    layout.userSized.assign(userSized_.begin(), userSized_.end());
    iniSettings().setJobDisplayChunk(layout.toIni());
}

void JobStatusTab::restoreLayout() {
    std::optional<JobDisplayLayout> layout;
    try {
        // Settings that can't be read are logged and then treated like none at all, so the tab
        // still opens, with the default columns.
        layout = JobDisplayLayout::fromIni(iniSettings().jobDisplayChunk());
    } catch (...) {
        logException(std::current_exception());
    }
    QHeaderView *header = table_->horizontalHeader();
    // Without this, restoring the header would mark the resized columns as the user's, and they
    // would no longer be fitted.
    const QScopedValueRollback<bool> fitting(fitting_, true);
    if (!layout) {
        // A fresh install: newest first, and the columns an artist decides by.
        sort_ = {};
        sort_.columns = {ColSubmittedOn};
        sort_.ascending = {false};
        model_->setSort(sort_);
        label_->setText(sort_.label());
        const auto &order = defaultJobColumnOrder();
        // Places the columns from left to right. The current place is looked up for each one,
        // since earlier moves have shifted it.
        for (int visual = 0; visual < int(order.size()); ++visual)
            header->moveSection(header->visualIndex(order[size_t(visual)]), visual);
        for (int c = 0; c < JobColumnCount; ++c) header->setSectionHidden(c, !jobColumnShownByDefault(c));
        return;
    }
    userSized_.insert(layout->userSized.begin(), layout->userSized.end());
    if (!layout->headerState.isEmpty() || !layout->headerReadable) {
        // A header that can't be restored is only logged; the stored sort below still applies.
        if (!layout->headerReadable || !header->restoreState(layout->headerState))
            log("Unable to restore job display heading");
        else
            summary_->horizontalHeader()->restoreState(layout->headerState);
    }
    sort_ = layout->sort;
    model_->setSort(sort_);
    label_->setText(sort_.label());
}

void JobStatusTab::openLoadPopup(bool isCpu) {
    // The popup lives only for this call, so execDialog() has to hold until it is closed.
    FarmLoadPopup popup(this, isCpu, farm_, farmSettings_);
    kit_.desktop.execDialog(popup);
}

void JobStatusTab::showEvent(QShowEvent *event) {
    QWidget::showEvent(event);
    ++shownCount;
    // Refreshes as soon as the tab is shown and doesn't wait out the interval that ran while it
    // was hidden.
    underGuard([&] { timer_->start(0); });
}

void JobStatusTab::hideEvent(QHideEvent *event) {
    QWidget::hideEvent(event);
    ++hiddenCount;
    // Hiding doesn't stop the timer; timerFired() goes on checking but sends nothing while the tab
    // is out of sight.
    underGuard([&] { saveLayout(); });
}

void JobStatusTab::paintEvent(QPaintEvent *event) {
    QWidget::paintEvent(event);
    underGuard([&] {
        // The kit's shadow around the band and the table.
        Painter p(this);
        // Both geometries are in the tab's own coordinates, so they can be united directly; the 8
        // pixels on each side give the shadow room outside the widgets, which are drawn over this.
        QRect area = table_->geometry().united(label_->geometry()).adjusted(-8, -8, 8, 8);
        p.burnIn(area);
    });
}

}  // namespace vantorell

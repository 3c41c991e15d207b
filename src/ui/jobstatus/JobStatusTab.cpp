#include "ui/jobstatus/JobStatusTab.h"

#include "common/Vantorell.h"
#include "core/Folders.h"
#include "core/Globals.h"
#include "core/IniSettings.h"
#include "jobs/JobSummary.h"
#include "jobs/JobQueue.h"
#include "ui/kit/Desktop.h"
#include "core/WorkQueue.h"
#include "ui/jobstatus/FarmLoadButton.h"
#include "ui/jobstatus/FarmLoadPopup.h"
#include "ui/jobstatus/JobCellDelegate.h"
#include "ui/jobstatus/JobTableModel.h"
#include "ui/kit/Kit.h"

#include <algorithm>
#include <QApplication>
#include <QClipboard>
#include <QContextMenuEvent>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QItemSelection>
#include <QKeyEvent>
#include <QLabel>
#include <QMenu>
#include <QMessageBox>
#include <QScrollBar>
#include <QTime>
#include <QVBoxLayout>

namespace vantorell {

// ------------------------------------------------------------------ the table view

QString JobTableView::selectedText() const {
    if (!selectionModel()) return {};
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
    if (event->key() == Qt::Key_Menu) {
        underGuard([&] {
            const QModelIndex at = currentIndex().isValid() ? currentIndex() : model()->index(0, 0);
            const QRect r = visualRect(at);
            if (onMenu) onMenu(viewport()->mapToGlobal(r.isValid() ? r.center() : QPoint(10, 10)));
        });
        event->accept();
        return;
    }
    QTableView::keyPressEvent(event);
}

void JobTableView::contextMenuEvent(QContextMenuEvent *event) {
    underGuard([&] {
        if (!selectionModel() || !selectionModel()->hasSelection()) {
            event->ignore();
            return;
        }
        QPoint at = event->globalPos();
        if (event->reason() == QContextMenuEvent::Keyboard && currentIndex().isValid())
            at = viewport()->mapToGlobal(visualRect(currentIndex()).center());
        if (onMenu) onMenu(at);
        event->accept();
    });
}

// ------------------------------------------------------------------ the tab

std::shared_ptr<const std::vector<Job>> &JobStatusTab::static_jobs() {
    static std::shared_ptr<const std::vector<Job>> jobs;
    return jobs;
}

JobStatusTab::JobStatusTab(QWidget *parent, std::function<bool()> isVisibleToUser, TractorInterface *farm)
    : QWidget(parent), visibleToUser_(std::move(isVisibleToUser)), farm_(farm ? *farm : tractor()) {
    if (!visibleToUser_) visibleToUser_ = [this] { return isVisible() && !window()->isMinimized(); };
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(20, 15, 20, 15);
    layout->setSpacing(6);

    auto *band = new QHBoxLayout;
    label_ = new QLabel("Your Job Queue:");
    label_->setObjectName("jobQueueLabel");
    band->addWidget(label_);
    // Quiet: the last good list stays while the farm does not answer.
    staleLine_ = new QLabel;
    staleLine_->setObjectName("jobListStaleLine");
    staleLine_->setStyleSheet("color: #b8b8b8;");
    band->addWidget(staleLine_, 1);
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

    model_ = new JobTableModel(this);
    model_->setSort(sort_);
    table_ = new JobTableView;
    table_->setModel(model_);
    delegate_ = new JobCellDelegate(table_, false);
    table_->setItemDelegate(delegate_);
    table_->setSelectionBehavior(QAbstractItemView::SelectRows);
    table_->setSelectionMode(QAbstractItemView::ExtendedSelection);
    table_->setEditTriggers(QAbstractItemView::NoEditTriggers);
    table_->setWordWrap(false);
    table_->setShowGrid(false);
    table_->setMouseTracking(true);
    table_->setTabKeyNavigation(false);
    table_->setHorizontalScrollMode(QAbstractItemView::ScrollPerPixel);
    table_->verticalHeader()->hide();
    table_->verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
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
    layout->addWidget(summary_);

    actions_ = new JobActions(this, farm_);
    connect(actions_, &JobActions::resubmitSelected, this, [this](const PluginJob &job) {
        underGuard([&] { emit on_resubmit_selected(job); });
    });
    connect(actions_, &JobActions::changed, this, [this] {
        // The farm has the change now: show it without waiting a whole interval.
        underGuard([&] {
            if (!inFlight_) timer_.start(300);
        });
    });
    connect(actions_, &JobActions::redirected, this, [this](const std::string &name, const std::string &folder) {
        underGuard([&] {
            for (JobRow &row : model_->mutableRows())
                if (row.name == name) row.job.set_outputfolder(folder);
        });
    });

    table_->onMenu = [this](QPoint at) {
        if (QMenu *menu = actionMenu()) menu->popup(at);
    };
    connect(header, &QHeaderView::sectionClicked, this, [this](int column) {
        underGuard([&] { clickHeader(column, QApplication::keyboardModifiers() & Qt::ShiftModifier); });
    });
    connect(header, &QHeaderView::sectionMoved, this, [this] { underGuard([&] { copyHeaderToSummary(); }); });
    connect(header, &QHeaderView::sectionResized, this, [this] { underGuard([&] { copyHeaderToSummary(); }); });
    connect(table_->horizontalScrollBar(), &QScrollBar::valueChanged, summary_->horizontalScrollBar(),
            &QScrollBar::setValue);
    selectionConnection_ = connect(table_->selectionModel(), &QItemSelectionModel::selectionChanged, this,
                                   [this] { underGuard([&] { selectionChanged(); }); });
    connect(cpuLoad_, &FarmLoadButton::popupWanted, this, [this](bool cpu) { underGuard([&] { openLoadPopup(cpu); }); });
    connect(gpuLoad_, &FarmLoadButton::popupWanted, this, [this](bool cpu) { underGuard([&] { openLoadPopup(cpu); }); });

    restoreLayout();
    copyHeaderToSummary();

    // The farm pushes its list after a registration; it counts as a refresh.
    jobsConnection_ = connect(&farm_, &TractorInterface::on_pushed_job_list, this, [this](const JobListAnswer &list) {
        underGuard([&] {
            if (list) showList(*list);
        });
    });
    timer_.setSingleShot(true);
    connect(&timer_, &QTimer::timeout, this, [this] { underGuard([&] { timerFired(); }); });
    context_ = JobDisplayContext::fromAgent();
    if (const auto last = static_jobs()) {
        std::vector<JobRow> rows;
        rows.reserve(last->size());
        for (const Job &j : *last) rows.push_back(makeJobRow(j, context_));
        showRows(std::move(rows), context_);
        restartTimer();
    } else {
        timer_.start(0);
    }
}

JobStatusTab::~JobStatusTab() { cleanUp(); }

void JobStatusTab::cleanUp() {
    disconnect(selectionConnection_);
    disconnect(jobsConnection_);
    timer_.stop();
}

void JobStatusTab::restartTimer() { timer_.start(int(farmSettings().getInt("JobStatusRefreshInterval"))); }

void JobStatusTab::tryToSelect(const std::set<std::string> &names) {
    selection_.request(names);
    if (timer_.isActive()) timer_.start(0);
    else timerFired();
}

void JobStatusTab::timerFired() {
    if (visibleToUser_() && !inFlight_) {
        timer_.stop();
        inFlight_ = true;
        ++refreshes_;
        farm_.send(farm_.job_list_request(), this, [this](FarmResult<JobListResult> reply) { takeJobs(std::move(reply)); });
    } else {
        restartTimer();
    }
}

void JobStatusTab::takeJobs(FarmResult<JobListResult> reply) {
    // Every refresh ends here, answered or not, and the next one follows.
    inFlight_ = false;
    restartTimer();
    if (!reply) {
        const QString when = lastUpdated_.isValid() ? lastUpdated_.toString("hh:mm") : QString();
        staleLine_->setText(when.isEmpty() ? QStringLiteral("The farm did not answer")
                                           : QStringLiteral("Last updated %1, the farm did not answer").arg(when));
        return;
    }
    showList(std::move(reply).value());
}

void JobStatusTab::showList(JobListResult list) {
    lastUpdated_ = QTime::currentTime();
    staleLine_->clear();
    context_ = JobDisplayContext::fromAgent();
    const int generation = ++generation_;
    const std::string queueFolder = folders().ini;
    const JobDisplayContext context = context_;
    const std::string own = context.agentGuid;
    const ProcessorLoadSummary cpu = list.cpu, gpu = list.gpu;
    auto jobs = std::make_shared<std::vector<Job>>(std::move(list.jobs));
    struct Prepared {
        std::shared_ptr<std::vector<Job>> jobs;
        std::vector<JobRow> rows;
    };
    // The local queue is on disk and making 2,000 rows' texts takes a while:
    // both happen off the GUI thread.
    offGuiThread<Prepared>(
        this,
        [jobs, queueFolder, context, own]() {
            Prepared p;
            p.jobs = jobs;
            std::set<std::string> listed;
            for (const Job &j : *jobs) listed.insert(j.jobname().value_or(""));
            try {
                JobQueue queue(queueFolder);
                for (const auto &queued : queue.jobs(true, true)) {
                    Job j = Job::from_map(queued.generic_job);
                    if (!listed.count(j.jobname().value_or(""))) p.jobs->push_back(j);
                }
                for (const auto &broken : queue.broken_headless_plugin_jobs()) {
                    Job j;
                    j.set_jobname(broken.name);
                    j.set_starttime(broken.time);
                    j.set_exception(broken.error);
                    j.set_destination(own);
                    j.set_agentguid(own);
                    j.set_clientstate("unsubmittable");
                    j.set_renderapp(broken.original_plugin_job.renderapp);
                    j.set_scenefile(QFileInfo(QString::fromStdString(broken.original_plugin_job.scenefile))
                                        .fileName()
                                        .toStdString());
                    j.set_plugin_job(broken.original_plugin_job);
                    p.jobs->push_back(j);
                }
                queue.close();
            } catch (...) {
                logException(std::current_exception());
            }
            p.rows.reserve(p.jobs->size());
            for (const Job &j : *p.jobs) p.rows.push_back(makeJobRow(j, context));
            return p;
        },
        [this, generation, cpu, gpu, context](std::optional<Prepared> p, std::exception_ptr failure) {
            if (generation != generation_) return;  // a newer list is on its way
            try {
                if (failure) std::rethrow_exception(failure);
                if (!p) throw std::runtime_error("the job list could not be prepared");
                static_jobs() = std::move(p->jobs);
                cpuLoad_->setLoad(int(cpu.load));
                cpuLoad_->setRunning(cpu.lowPower.value_or(0), cpu.highPower.value_or(0));
                gpuLoad_->setLoad(int(gpu.load));
                gpuLoad_->setRunning(gpu.lowPower.value_or(0), gpu.highPower.value_or(0));
                showRows(std::move(p->rows), context);
            } catch (...) {
                log("Unexpected exception while trying to refresh job statuses");
                logException(std::current_exception());
                showRows({}, context);
            }
        });
}

void JobStatusTab::showRows(std::vector<JobRow> rows, const JobDisplayContext &context,
                            const std::vector<std::string> *selectedBefore) {
    context_ = context;
    const std::vector<int> order = sort_.order(rows, context);
    std::vector<JobRow> sorted;
    sorted.reserve(rows.size());
    for (int i : order) sorted.push_back(std::move(rows[size_t(i)]));
    model_->setSort(sort_);
    label_->setText(sort_.label());
    std::set<std::string> before;
    if (selection_.pending().empty()) {
        const std::vector<std::string> now = selectedBefore ? *selectedBefore : selectedNames();
        before.insert(now.begin(), now.end());
    }
    std::vector<std::string> names;
    names.reserve(sorted.size());
    for (const JobRow &r : sorted) names.push_back(r.name);
    delegate_->reset();
    {
        const QSignalBlocker quiet(table_->selectionModel());
        model_->setRows(std::move(sorted));
        const auto outcome = selection_.apply(names, before);
        QItemSelection chosen;
        for (size_t i = 0; i < outcome.rows.size();) {
            size_t j = i;
            while (j + 1 < outcome.rows.size() && outcome.rows[j + 1] == outcome.rows[j] + 1) ++j;
            chosen.select(model_->index(outcome.rows[i], 0), model_->index(outcome.rows[j], JobColumnCount - 1));
            i = j + 1;
        }
        table_->selectionModel()->select(chosen, QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
        if (!outcome.rows.empty())
            table_->selectionModel()->setCurrentIndex(model_->index(outcome.rows.front(), 0),
                                                      QItemSelectionModel::NoUpdate);
        if (!outcome.missing.empty()) {
            QString text = "Could not select these jobs because they are not in the list:\n";
            for (const auto &n : outcome.missing) text += "\n" + QString::fromStdString(n);
            // Shown after this refresh has finished, so the cycle goes on meanwhile.
            QTimer::singleShot(0, this, [text] {
                underGuard([&] {
                    auto box = makeMessageBox("Vantorell Agent", text, QMessageBox::Warning);
                    desktop().execBox(*box);
                });
            });
        }
    }
    table_->viewport()->update();
    updateSummary();
    updateMenu();
    if (sizeColumnsOnce_ && model_->rowCount()) {
        sizeColumnsOnce_ = false;
        // Qt's own fit measures up to a thousand rows per column; the few
        // longest texts give the same widths.
        QStyleOptionViewItem option;
        option.initFrom(table_);
        for (int c = 0; c < model_->columnCount(); ++c) {
            int width = table_->horizontalHeader()->sectionSizeHint(c);
            for (const int row : longestTexts(model_->rows(), c, 8))
                width = std::max(width, delegate_->sizeHint(option, model_->index(row, c)).width());
            table_->setColumnWidth(c, width);
        }
        // The summary's lines ("downloading (12)") are often wider than the rows'.
        const QAbstractItemView *summary = summary_;
        for (int c = 0; c < model_->columnCount(); ++c)
            table_->setColumnWidth(c, std::max(table_->columnWidth(c), summary->sizeHintForColumn(c)));
        copyHeaderToSummary();
    }
}

void JobStatusTab::redraw() {
    const std::vector<std::string> selected = selectedNames();
    std::vector<JobRow> rows = std::move(model_->mutableRows());
    showRows(std::move(rows), context_, &selected);
}

void JobStatusTab::clickHeader(int column, bool shift) {
    sort_.click(column, shift);
    redraw();
}

std::vector<const Job *> JobStatusTab::selectedJobs() const {
    std::vector<const Job *> jobs;
    QModelIndexList rows = table_->selectionModel()->selectedRows();
    std::sort(rows.begin(), rows.end(), [](const QModelIndex &a, const QModelIndex &b) { return a.row() < b.row(); });
    for (const QModelIndex &i : rows)
        if (size_t(i.row()) < model_->rows().size()) jobs.push_back(&model_->rows()[size_t(i.row())].job);
    return jobs;
}

std::vector<std::string> JobStatusTab::selectedNames() const {
    std::vector<std::string> names;
    for (const Job *j : selectedJobs()) names.push_back(j->jobname().value_or(""));
    return names;
}

void JobStatusTab::selectionChanged() {
    if (menu_) menu_->close();
    updateSummary();
}

void JobStatusTab::updateSummary() {
    std::vector<const JobRow *> all, selected;
    all.reserve(model_->rows().size());
    for (const JobRow &r : model_->rows()) all.push_back(&r);
    for (const QModelIndex &i : table_->selectionModel()->selectedRows())
        if (size_t(i.row()) < model_->rows().size()) selected.push_back(&model_->rows()[size_t(i.row())]);
    std::sort(selected.begin(), selected.end());
    summaryModel_->setTexts(summarizeJobs(all, selected, context_));
    const int lines = summaryModel_->lineCount();
    const int height = summary_->fontMetrics().lineSpacing() * lines + 2 * JobCellDelegate::Margin + 2;
    summary_->verticalHeader()->setDefaultSectionSize(height);
    summary_->setFixedHeight(height + 1);
}

QMenu *JobStatusTab::actionMenu() {
    if (selectedJobs().empty()) return nullptr;
    if (menu_) menu_->deleteLater();
    auto *menu = new Menu(this);
    menu->setAttribute(Qt::WA_DeleteOnClose);
    menu->setToolTipsVisible(true);
    for (const JobActionInfo &info : jobActions()) {
        const JobAction action = info.action;
        QAction *entry = menu->addBasicAction(info.text, info.tooltip, [this, action] {
            std::vector<Job> jobs;
            for (const Job *j : selectedJobs()) jobs.push_back(*j);
            actions_->run(action, jobs);
        });
        entry->setData(int(action));
    }
    menu_ = menu;
    updateMenu();
    return menu;
}

void JobStatusTab::updateMenu() {
    if (!menu_) return;
    JobDisplayContext context = context_;
    context.online = Globals().isOnline();
    const auto selected = selectedJobs();
    const auto states = jobActionStates(selected, context, [](const std::string &path) {
        return QFileInfo(QString::fromStdString(path)).isDir();
    });
    for (QAction *entry : menu_->actions()) {
        const auto action = JobAction(entry->data().toInt());
        entry->setEnabled(states[action]);
        if (action == JobAction::OpenOutputFolder)
            entry->setToolTip(selected.size() == 1 ? QString::fromStdString(selected.front()->outputfolder().value_or(""))
                                                   : QString());
    }
}

void JobStatusTab::copyHeaderToSummary() {
    QHeaderView *from = table_->horizontalHeader();
    QHeaderView *to = summary_->horizontalHeader();
    for (int visual = 0; visual < from->count(); ++visual) {
        const int logical = from->logicalIndex(visual);
        const int now = to->visualIndex(logical);
        if (now != visual) to->moveSection(now, visual);
        to->resizeSection(logical, from->sectionSize(logical));
    }
    summary_->horizontalScrollBar()->setValue(table_->horizontalScrollBar()->value());
}

void JobStatusTab::saveLayout() {
    JobDisplayLayout layout;
    layout.headerState = table_->horizontalHeader()->saveState();
    layout.sort = sort_;
    iniSettings().setJobDisplayChunk(layout.toIni());
}

void JobStatusTab::restoreLayout() {
    std::optional<JobDisplayLayout> layout;
    try {
        layout = JobDisplayLayout::fromIni(iniSettings().jobDisplayChunk());
    } catch (...) {
        logException(std::current_exception());
    }
    if (!layout) {
        sort_ = {};
        sizeColumnsOnce_ = true;
        return;
    }
    if (!layout->headerState.isEmpty() || !layout->headerReadable) {
        if (!layout->headerReadable || !table_->horizontalHeader()->restoreState(layout->headerState))
            log("Unable to restore job display heading");
        else
            summary_->horizontalHeader()->restoreState(layout->headerState);
    }
    sort_ = layout->sort;
    model_->setSort(sort_);
    label_->setText(sort_.label());
}

void JobStatusTab::openLoadPopup(bool isCpu) {
    FarmLoadPopup popup(this, isCpu, farm_);
    desktop().execDialog(popup);
}

void JobStatusTab::showEvent(QShowEvent *event) {
    QWidget::showEvent(event);
    ++shownCount;
    underGuard([&] { timer_.start(0); });
}

void JobStatusTab::hideEvent(QHideEvent *event) {
    QWidget::hideEvent(event);
    ++hiddenCount;
    underGuard([&] { saveLayout(); });
}

void JobStatusTab::paintEvent(QPaintEvent *event) {
    QWidget::paintEvent(event);
    underGuard([&] {
        // The kit's shadow around the band and the table.
        Painter p(this);
        QRect area = table_->geometry().united(label_->geometry()).adjusted(-8, -8, 8, 8);
        p.burnIn(area);
    });
}

}  // namespace vantorell

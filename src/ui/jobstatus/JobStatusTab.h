#pragma once
// The job status tab: the farm's jobs, the local queue's and the broken
// headless plug-in jobs in one table that refreshes every few seconds while
// it is visible, the farm's load above it, a summary row under it, and the
// action menu for the selected jobs.
#include "core/Clock.h"
#include "jobs/JobDisplayLayout.h"
#include "jobs/JobRowData.h"
#include "jobs/JobSelection.h"
#include "jobs/JobSortSpec.h"
#include "jobs/JobSummary.h"
#include "jobs/PluginJob.h"
#include "jobs/UploadFigures.h"
#include "tractor/JobListReader.h"
#include "tractor/TractorInterface.h"
#include "ui/jobstatus/JobActions.h"

#include <QElapsedTimer>
#include <QMenu>
#include <QPointer>
#include <QTableView>
#include <QWidget>

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <variant>

class QLabel;

namespace vantorell {

class AgentState;
class FarmLoadButton;
class JobCellDelegate;
class JobFilterModel;
class JobSummaryModel;
class JobTableModel;
class LineEdit;
class CheckBox;
class ComboBox;

// The table: keyboard copy and the context-menu key.
class JobTableView : public QTableView {
    Q_OBJECT
public:
    using QTableView::QTableView;
    std::function<void(QPoint globalPos)> onMenu;
    std::function<void()> onResized;
    std::function<void()> onDelete;
    // The selected rows as tab-separated text, columns in the order shown.
    QString selectedText() const;

protected:
    void keyPressEvent(QKeyEvent *event) override;
    void contextMenuEvent(QContextMenuEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;
};

class JobStatusTab : public QWidget {
    Q_OBJECT
public:
    // `isVisibleToUser`: whether the window shows this tab (default: the tab is visible).
    JobStatusTab(QWidget *parent, std::function<bool()> isVisibleToUser, TractorInterface &farm, AgentState &state,
                 const FarmSettings &farmSettings, KitParts kit,
                 std::shared_ptr<Clock> clock = std::make_shared<SystemClock>());
    ~JobStatusTab() override;

    // Selects these jobs after the next refresh, which starts at once. The
    // window calls it after a submission with the new job names.
    void tryToSelect(const std::set<std::string> &names);
    void cleanUp();

    // What the table shows (tests, benchmarks).
    JobTableView *table() const { return table_; }
    QTableView *summary() const { return summary_; }
    JobTableModel *model() const { return model_; }
    // What the view shows of the model: the filter's rows.
    JobFilterModel *filterModel() const { return filter_; }
    LineEdit *filterField() const { return filterField_; }
    CheckBox *accountOnly() const { return accountOnly_; }
    ComboBox *stateFilter() const { return stateFilter_; }
    QLabel *shownCountLabel() const { return shownCount_; }
    JobSummaryModel *summaryModel() const { return summaryModel_; }
    QLabel *topLabel() const { return label_; }
    FarmLoadButton *cpuLoad() const { return cpuLoad_; }
    FarmLoadButton *gpuLoad() const { return gpuLoad_; }
    const JobSortSpec &sort() const { return sort_; }
    JobActions *actions() const { return actions_; }
    bool refreshInFlight() const { return inFlight_; }
    int refreshCount() const { return refreshes_; }
    // Lists put in the table, changed or not.
    int listsShown() const { return listsShown_; }
    std::vector<const Job *> selectedJobs() const;
    std::vector<std::string> selectedNames() const;
    // Builds the action menu for the selection (absent without one).
    QMenu *actionMenu();
    QMenu *openMenu() const { return menu_; }
    // Runs an action on the selection when it allows it; else says why.
    void runAction(JobAction action);
    JobActionStates actionStates() const;
    void clickHeader(int column, bool shift);
    // The header's menu: each column shown or hidden.
    QMenu *columnMenu();

    // One refresh's table work on rows already made: merge, sort, show.
    void showRows(std::vector<JobRow> rows, const JobDisplayContext &context,
                  const std::vector<std::string> *selectedBefore = nullptr, bool sortedAlready = false);
    // Names waiting to be selected by the next refresh.
    const std::set<std::string> &pendingSelection() const { return selection_.pending(); }
    void dropPendingSelection() { selection_.dropPending(); }
    int shownCount = 0;  // show and hide events the tab has had
    int hiddenCount = 0;
    // Ends a refresh with the farm's answer, its job list as the farm wrote
    // it: a list is shown; without one the last list stays and the quiet line
    // says since when.
    void takeJobs(FarmResult<std::string> reply);
    QLabel *staleLine() const { return staleLine_; }
    // What the last action did, for a few seconds ("Job job42 held.").
    QLabel *confirmationLine() const { return confirmLine_; }
    static constexpr int ConfirmationMs = 6000;

signals:
    // The user asked to submit a plug-in job again.
    void on_resubmit_selected(const vantorell::PluginJob &job);

protected:
    void showEvent(QShowEvent *event) override;
    void hideEvent(QHideEvent *event) override;
    void paintEvent(QPaintEvent *event) override;

private:
    void timerFired();
    void redraw();
    void selectionChanged();
    void updateSummary();
    void updateMenu();
    void applyFilter();
    void uploadMoved(const std::string &job, qint64 done, qint64 total, bool open);
    void updateShownCount();
    // The model rows of the selection, ascending.
    std::vector<int> selectedRows() const;
    void copyHeaderToSummary();
    // Each column to its contents within its bounds (unless the user sized
    // it), and the scene file column to the width left over.
    void fitColumns(bool toContents = true);
    void columnResized(int column);
    void showColumn(int column, bool shown);
    void saveLayout();
    void restoreLayout();
    void openLoadPopup(bool isCpu);
    void restartTimer();
    // What the last lists' preparation keeps for the next: the reader with
    // the farm's last rows, the local queue with the stamp of its file, and
    // the order and summary of the last rows.
    struct ListWork {
        std::mutex mutex;
        JobListReader reader;
        std::vector<Job> local;
        std::vector<JobRow> localRows;
        std::string queueStamp;
        std::vector<std::uint64_t> revisions;  // of the last rows, in the farm's order
        JobSortSpec sort;
        std::vector<std::string> stateOrder;
        std::vector<int> order;
        std::shared_ptr<const JobSummaryTexts> summary;
        double summaryAt = 0;
    };
    // A summary of rows that did not change is made again this often: its
    // completion times follow the clock.
    static constexpr double SummaryKeptSeconds = 20;
    struct Prepared {
        std::vector<JobRow> rows;                        // in display order
        JobSortSpec sort;                                // the order they are in
        std::shared_ptr<const JobSummaryTexts> summary;  // of all rows
        ProcessorLoadSummary cpu, gpu;
    };
    void showList(std::variant<std::string, JobListResult> list);
    static Prepared prepare(ListWork &work, std::variant<std::string, JobListResult> list,
                            const std::string &queueFolder, const JobDisplayContext &context, const JobSortSpec &sort);
    void showStale();

    std::function<bool()> visibleToUser_;
    TractorInterface &farm_;
    AgentState &state_;
    const FarmSettings &farmSettings_;
    const KitParts kit_;
    JobTableView *table_;
    QTableView *summary_;
    JobTableModel *model_;
    JobFilterModel *filter_;
    LineEdit *filterField_;
    CheckBox *accountOnly_;
    ComboBox *stateFilter_;
    QLabel *shownCount_;
    JobSummaryModel *summaryModel_;
    JobCellDelegate *delegate_;
    QLabel *label_;
    QLabel *staleLine_;
    QLabel *confirmLine_;
    std::shared_ptr<Clock> clock_;
    std::unique_ptr<ClockTimer> confirmClear_;
    QDateTime lastUpdated_;
    FarmLoadButton *cpuLoad_;
    FarmLoadButton *gpuLoad_;
    JobActions *actions_;
    QPointer<QMenu> menu_;
    std::unique_ptr<ClockTimer> timer_;
    QMetaObject::Connection jobsConnection_;
    QMetaObject::Connection selectionConnection_;
    JobSortSpec sort_;
    JobSelection selection_;
    JobDisplayContext context_;
    bool inFlight_ = false;
    std::map<std::string, UploadFigures> uploads_;  // this agent's uploads now
    std::shared_ptr<ListWork> listWork_ = std::make_shared<ListWork>();
    // The summary of all rows, made with them; absent when it must be made here.
    std::shared_ptr<const JobSummaryTexts> allSummary_;
    QElapsedTimer uploadClock_;
    bool fitting_ = false;  // the columns are being sized by the tab, not the user
    std::set<int> userSized_;
    int refreshes_ = 0;
    int listsShown_ = 0;
    int generation_ = 0;  // the newest list being prepared
};

}  // namespace vantorell

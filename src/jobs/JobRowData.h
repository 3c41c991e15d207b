#pragma once
// The job status table's texts: its columns and the display text of one job,
// and what the rules of the table read from the rest of the agent. No widgets.
#include "common/PowerLevels.h"
#include "jobs/Job.h"

#include <QString>
#include <QVector>

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace vantorell {

class AgentState;
class FarmSettings;

enum JobColumn {
    ColJobNumber,
    ColDestinationMachine,
    ColSubmittedOn,
    ColRenderApp,
    ColSceneFile,
    ColFarmStatus,
    ColProgress,
    ColFramesRendered,
    ColPower,
    ColRate,
    ColCostConsumed,
    ColCostExpected,
    ColBudget,
    ColExceptions,
    ColEstimatedCompletion,
    ColHold,
    ColProcessor,
    JobColumnCount
};

struct JobColumnInfo {
    const char *header;
    bool leftAligned;  // else centred
    bool tooltip;      // the cell's text is also its tooltip
};
const JobColumnInfo &jobColumn(int column);
// The header as shown: every blank a line break.
QString jobColumnHeader(int column);

// What the table's rules read from the agent, gathered once per refresh so the
// rules themselves stay plain functions.
struct JobDisplayContext {
    std::string bareAgentGuid;  // the agent's own account
    std::string agentGuid;      // its wire form, with the host name
    bool online = false;
    std::vector<std::string> stateOrder;
    long long holdDuration = 86400;  // seconds a hold lasts
    bool monthFirst = true;          // "MM/DD" dates
    long long summaryLineMax = 0;    // 0: no limit
    double now = 0;                  // seconds since the epoch
    char pathSeparator = '/';        // how paths are shown (the farm writes '\\')
    std::shared_ptr<const PowerLevelTable> levels;
    // The farm-tunable lists of states in which an action is disabled.
    std::vector<std::string> showLogsDisabled, changePowerDisabled, changeBudgetDisabled, holdUnholdDisabled,
        redirectDisabled, resubmitDisabled, cancelDisabled;

    // From the agent's state, the local settings and the farm-tunable settings.
    static JobDisplayContext fromAgent(const AgentState &state, const FarmSettings &farmSettings);
    // The built-in defaults, for an agent with the given account (tests, benchmarks).
    static JobDisplayContext defaults(const std::string &agentGuid, double now);
};

// The display texts of one job, one per column. Shared between copies until
// one is changed: a list's rows are copied whole between threads.
struct JobRowData {
    QVector<QString> text = QVector<QString>(JobColumnCount);
};

// "uploading" for every state that begins with it; other states unchanged.
std::string groupedState(const std::string &state);
// Whether the job is held: a hold time other than 0, or a true flag.
bool isHeld(const Job &job);
// The whole-text display of each column. A field that fails to convert is
// logged; the texts converted before it stay.
JobRowData makeJobRowData(const Job &job, const JobDisplayContext &context);

// The families of states a row's colour tells apart (see JobRowLook.h).
enum class JobRowFamily { Running, Waiting, Held, Delivered, Failed, OtherAccount };

// What the summary adds up and the sort orders by, read from the record once
// when the row is made.
struct JobRowFigures {
    std::optional<long long> starttime;
    long long delivered = 0;  // `output`
    long long frames = 0;     // `framecount`
    std::optional<double> estimate, cost;
    long long renderingEtc = 0;  // `etc` of a job in state "rendering", else 0
    double power = 0;
    QString processor;  // "?" when the job does not say
    QString state;      // grouped
};

// One row of the table: the job, its texts, whether it is the agent's own,
// and what its look needs, all made off the GUI thread.
struct JobRow {
    Job job;
    JobRowData data;
    bool primary = false;
    std::string name;  // the job name (cached)
    JobRowFamily family = JobRowFamily::Running;
    float progress = -1;    // 0 to 1; negative when the job does not say
    QString uploadTooltip;  // the agent's own upload figures in words, while it uploads the job
    JobRowFigures figures;
    // A new number whenever the row is made or its texts change, so that two
    // rows with the same number show the same; 0 when not known.
    std::uint64_t revision = 0;
};
JobRow makeJobRow(Job job, const JobDisplayContext &context);
// A revision no row has had yet.
std::uint64_t newJobRowRevision();
// A fingerprint of the job's record: equal records have equal ones, and a
// change anywhere changes it but for a chance of one in 2^64.
std::uint64_t jobFingerprint(const Job &job);
// Makes the texts that follow the clock (completion, hold) again for
// `context.now`, in a row made earlier for the same job record; true (and a
// new revision) when one of them changed.
bool refreshTimeTexts(JobRow &row, const JobDisplayContext &context);

// The rows whose text in `column` is longest in characters, at most `count`,
// longest first. Measuring the text of two thousand rows takes the GUI thread
// tens of milliseconds; measuring these few gives the column's width.
std::vector<int> longestTexts(const std::vector<JobRow> &rows, int column, int count);

}  // namespace vantorell

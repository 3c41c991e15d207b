#pragma once
// Which job actions the selected jobs allow: by their states (farm-tunable
// lists), by whose account they belong to, and by the online state.
#include "jobs/JobRowData.h"

#include <functional>
#include <string>
#include <vector>

namespace vantorell {

enum class JobAction {
    ShowLogs,
    OpenOutputFolder,
    ChangePower,
    ChangeBudget,
    Hold,
    Unhold,
    Redirect,
    Resubmit,
    Cancel
};
constexpr int JobActionCount = 9;

struct JobActionInfo {
    JobAction action;
    const char *text;
    const char *tooltip;           // empty: none ("Open Output Folder" shows the folder)
    bool separatorBefore = false;  // a group starts here: looking, changing, holding, cancelling
};
// The menu's entries, in order: what only looks first, Cancel last and apart.
const std::vector<JobActionInfo> &jobActions();

struct JobActionStates {
    bool enabled[JobActionCount] = {};
    // Why a disabled action is so, in the user's words ("One of the selected
    // jobs is already held."); empty for an enabled one.
    std::string why[JobActionCount];
    bool operator[](JobAction a) const { return enabled[int(a)]; }
    const std::string &reason(JobAction a) const { return why[int(a)]; }
};

// `isFolder` tells whether a path is an existing folder (the only file-system
// question the rules ask).
JobActionStates jobActionStates(const std::vector<const Job *> &selected, const JobDisplayContext &context,
                                const std::function<bool(const std::string &)> &isFolder);

// Whether the job belongs to the agent's own account.
bool isMine(const Job &job, const JobDisplayContext &context);

// The status line's word that an action went through ("Job job42 held.",
// "3 jobs cancelled."); `detail` is the new folder or power. Empty for an
// action that shows its own result (logs, folder, budget, resubmit).
std::string actionDoneText(JobAction action, const std::vector<std::string> &names, const std::string &detail = {});

}  // namespace vantorell

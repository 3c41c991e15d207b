#include "jobs/JobActionRules.h"

#include <algorithm>

namespace vantorell {

const std::vector<JobActionInfo> &jobActions() {
    static const std::vector<JobActionInfo> list = {
        {JobAction::ShowLogs, "Show Logs", "Show the execution logs for the three oldest running frames"},
        {JobAction::OpenOutputFolder, "Open Output Folder", ""},
        {JobAction::ChangePower, "Change Power", ""},
        {JobAction::ChangeBudget, "Change Budget/Auto-power", ""},
        {JobAction::Hold, "Hold", "Halt further processing"},
        {JobAction::Unhold, "Unhold", "Resume usual processing"},
        {JobAction::Redirect, "Redirect Output", ""},
        {JobAction::Resubmit, "Resubmit", "Retry the job submission in the UI"},
        {JobAction::Cancel, "Cancel", ""},
    };
    return list;
}

bool isMine(const Job &job, const JobDisplayContext &c) { return job.bareAgentGuid() == c.bareAgentGuid; }

JobActionStates jobActionStates(const std::vector<const Job *> &selected, const JobDisplayContext &c,
                                const std::function<bool(const std::string &)> &isFolder) {
    JobActionStates s;
    if (selected.empty()) return s;
    auto stateOf = [](const Job *j) { return j->clientstate().value_or(""); };
    auto in = [](const std::vector<std::string> &list, const std::string &state) {
        return std::find(list.begin(), list.end(), state) != list.end();
    };
    auto none = [&](const std::vector<std::string> &list) {
        return std::none_of(selected.begin(), selected.end(), [&](const Job *j) { return in(list, stateOf(j)); });
    };
    const bool one = selected.size() == 1;
    const Job &first = *selected.front();
    const bool allMine = std::all_of(selected.begin(), selected.end(), [&](const Job *j) { return isMine(*j, c); });
    const bool online = c.online;
    auto set = [&](JobAction a, bool on) { s.enabled[int(a)] = on; };

    set(JobAction::ShowLogs, one && !in(c.showLogsDisabled, stateOf(&first)));
    {
        const std::string folder = first.outputfolder().value_or("");
        set(JobAction::OpenOutputFolder,
            one && !folder.empty() && first.destination().value_or("") == c.agentGuid && isFolder(folder));
    }
    const bool sameKind = std::all_of(selected.begin(), selected.end(),
                                      [&](const Job *j) { return j->isCPU() == first.isCPU(); });
    set(JobAction::ChangePower, online && allMine && none(c.changePowerDisabled) && sameKind);
    set(JobAction::ChangeBudget, online && allMine && one && !in(c.changeBudgetDisabled, stateOf(&first)));
    const bool holdable = none(c.holdUnholdDisabled);
    set(JobAction::Hold, online && allMine && holdable &&
                             std::none_of(selected.begin(), selected.end(), [](const Job *j) { return isHeld(*j); }));
    set(JobAction::Unhold, online && allMine && holdable &&
                               std::all_of(selected.begin(), selected.end(), [](const Job *j) { return isHeld(*j); }));
    set(JobAction::Redirect, online && allMine && one && !in(c.redirectDisabled, stateOf(&first)) &&
                                 !c.bareAgentGuid.empty() &&
                                 first.agentguid().value_or("").rfind(c.bareAgentGuid, 0) == 0);
    set(JobAction::Resubmit,
        online && one && !in(c.resubmitDisabled, groupedState(stateOf(&first))) && first.plugin_job().has_value());
    set(JobAction::Cancel, online && none(c.cancelDisabled));
    return s;
}

}  // namespace vantorell

/*
 * Decides which menu actions a selection of jobs allows, and words the reason for each refusal.
 * jobActionStates turns every condition into a text that is empty when the condition holds, then
 * hands each action's texts, in order, to decide(), which either enables the action or stores the
 * first reason. The states that block an action come from lists in the display context, so they
 * can change without touching this code. Nothing here alters a job; actionDoneText only words the
 * result afterwards.
 */
#include "jobs/JobActionRules.h"

#include <algorithm>

namespace vantorell {

// Menu order differs from the enum's: Redirect comes before Hold here but after Unhold there. Find
// an entry by its `action`, not by using the enum value as an index.
const std::vector<JobActionInfo> &jobActions() {
    static const std::vector<JobActionInfo> list = {
        {JobAction::ShowLogs, "Show Logs", "Show the execution logs for the three oldest running frames"},
        {JobAction::OpenOutputFolder, "Open Output Folder", ""},
        {JobAction::ChangePower, "Change Power", "", true},
        {JobAction::ChangeBudget, "Change Budget/Auto-power", ""},
        {JobAction::Redirect, "Redirect Output", ""},
        {JobAction::Hold, "Hold", "Halt further processing", true},
        {JobAction::Unhold, "Unhold", "Resume usual processing"},
        {JobAction::Resubmit, "Resubmit", "Retry the job submission in the UI"},
        {JobAction::Cancel, "Cancel", "", true},
    };
    return list;
}

// A job without an agentguid yields "", so it matches only when the context's bareAgentGuid is
// empty too.
bool isMine(const Job &job, const JobDisplayContext &c) { return job.bareAgentGuid() == c.bareAgentGuid; }

JobActionStates jobActionStates(const std::vector<const Job *> &selected, const JobDisplayContext &c,
                                const std::function<bool(const std::string &)> &isFolder) {
    // Everything starts disabled with no reason, so each action needs its own decide() call below.
    JobActionStates s;
    // Must return before front() is called below, which is undefined on an empty vector.
    if (selected.empty()) {
        for (auto &why : s.why) why = "No job is selected.";
        return s;
    }
    // A missing state becomes "", so a list that contains "" blocks jobs without a state.
    auto stateOf = [](const Job *j) { return j->clientstate().value_or(""); };
    auto in = [](const std::vector<std::string> &list, const std::string &state) {
        return std::find(list.begin(), list.end(), state) != list.end();
    };
    const bool one = selected.size() == 1;
    const Job &first = *selected.front();
    // "The job is ..." for one, "One of the selected jobs is ..." for several.
    const std::string subject = one ? "The job" : "One of the selected jobs";
    // The first selected job whose state is in the list, as a reason.
    auto stateReason = [&](const std::vector<std::string> &list, bool grouped = false) -> std::string {
        for (const Job *j : selected) {
            // With `grouped`, the list is compared with the groupedState() form, and the reason
            // names that form as well.
            const std::string st = grouped ? groupedState(stateOf(j)) : stateOf(j);
            if (in(list, st)) return subject + " is " + (st.empty() ? std::string("without a state") : st) + ".";
        }
        return {};
    };
    const bool allMine = std::all_of(selected.begin(), selected.end(), [&](const Job *j) { return isMine(*j, c); });
    const std::string offline = c.online ? "" : "The agent is offline.";
    const std::string notOne = one ? "" : "Select one job only.";
    const std::string notMine = allMine ? "" : subject + " belongs to another account.";
    // Each action's conditions in the order a user would fix them; the
    // first that fails is the reason.
    auto decide = [&](JobAction a, std::initializer_list<std::string> reasons) {
        // The caller has already built every text by now; the order only picks which one is shown.
        for (const std::string &r : reasons)
            if (!r.empty()) {
                s.why[int(a)] = r;
                return;
            }
        s.enabled[int(a)] = true;
    };

    // Neither the online state nor the owner is asked here.
    decide(JobAction::ShowLogs, {notOne, stateReason(c.showLogsDisabled)});
    {
        const std::string folder = first.outputfolder().value_or("");
        // The destination is compared with the full agentGuid, not the bare one. isFolder runs for
        // any non-empty folder, even when an earlier reason already decides.
        decide(JobAction::OpenOutputFolder,
               {notOne, folder.empty() ? "The farm has not named an output folder yet." : "",
                first.destination().value_or("") != c.agentGuid ? "The frames go to another machine." : "",
                !folder.empty() && !isFolder(folder) ? "The output folder does not exist yet." : ""});
    }
    // Comparing each job with the first is enough; a single job always passes.
    const bool sameKind =
        std::all_of(selected.begin(), selected.end(), [&](const Job *j) { return j->isCPU() == first.isCPU(); });
    decide(JobAction::ChangePower, {offline, notMine, stateReason(c.changePowerDisabled),
                                    sameKind ? "" : "The selected jobs mix CPU and GPU jobs."});
    decide(JobAction::ChangeBudget, {offline, notOne, notMine, stateReason(c.changeBudgetDisabled)});
    const std::string holdState = stateReason(c.holdUnholdDisabled);
    const bool anyHeld = std::any_of(selected.begin(), selected.end(), [](const Job *j) { return isHeld(*j); });
    const bool allHeld = std::all_of(selected.begin(), selected.end(), [](const Job *j) { return isHeld(*j); });
    // One held job blocks Hold, while Unhold needs all of them held. With one held and one not,
    // both are refused, each with its own reason.
    decide(JobAction::Hold, {offline, notMine, holdState, anyHeld ? subject + " is already held." : ""});
    decide(JobAction::Unhold, {offline, notMine, holdState, allHeld ? "" : subject + " is not held."});
    // rfind(x, 0) == 0 tests for a prefix, and an empty prefix would match any job, hence the
    // check before it. As notMine comes earlier, the last reason shows only when the context's
    // bareAgentGuid is empty.
    decide(JobAction::Redirect,
           {offline, notOne, notMine, stateReason(c.redirectDisabled),
            !c.bareAgentGuid.empty() && first.agentguid().value_or("").rfind(c.bareAgentGuid, 0) == 0
                ? ""
                : "The job was not submitted from this account."});
    decide(JobAction::Resubmit,
           {offline, notOne, first.plugin_job() ? "" : "Only a job that came from a plug-in can be resubmitted.",
            stateReason(c.resubmitDisabled, true)});
    // Ownership is not a condition here, unlike for Hold or Change Power, and several jobs may be
    // cancelled together.
    decide(JobAction::Cancel, {offline, stateReason(c.cancelDisabled)});
    return s;
}

std::string actionDoneText(JobAction action, const std::vector<std::string> &names, const std::string &detail) {
    if (names.empty()) return {};
    const std::string jobs = names.size() == 1 ? "Job " + names.front() : std::to_string(names.size()) + " jobs";
    switch (action) {
    case JobAction::Hold: return jobs + " held.";
    case JobAction::Unhold: return jobs + " released from hold.";
    case JobAction::Cancel: return jobs + " cancelled.";
    // Names only the first job, which suffices because Redirect is enabled for a single job only.
    case JobAction::Redirect: return "Output of " + names.front() + " now goes to " + detail + ".";
    case JobAction::ChangePower: return jobs + " set to power " + detail + ".";
    // A new action without a case of its own also ends here and gets no status text.
    default: return {};
    }
}

}  // namespace vantorell

#pragma once
// The parts of the agent a window or page is given, made for one test: a
// fake farm with nobody behind it unless the test names a tractor of its own.
#include "FakeTractor.h"
#include "TestKit.h"
#include "core/AgentState.h"
#include "core/FarmSettings.h"
#include "ui/login/AllGuids.h"
#include "ui/window/AgentParts.h"
#include "updates/AgentDownload.h"
#include "updates/News.h"
#include "updates/Notifications.h"
#include "updates/RestartScheduler.h"
#include "updates/Versions.h"

namespace testsupport {

// The kit's parts (pictures, animator, desktop calls) come from TestKit.
struct TestAgentParts : TestKit {
    tractortest::FakeTractor fakeFarm;
    vantorell::TractorInterface *farm = &fakeFarm;
    // This test's own: offline, no account until the test sets one.
    vantorell::AgentState state;
    // Built-in defaults; a test changes what it needs.
    vantorell::FarmSettings farmSettings;
    vantorell::Versions versions;
    vantorell::Notifications notes;
    vantorell::News news{farmSettings};
    vantorell::RestartScheduler restart{farmSettings};
    vantorell::AgentDownload download{versions, farmSettings};
    vantorell::AllGuidsList guids{state};
    // No queue and no farm link unless the test gives them; this state and
    // these farm settings unless the test names others.
    vantorell::SubmissionParts submission;
    // No relax page unless the test makes one.
    std::function<QWidget *()> relaxPage;
    // The pages' timers: the system's unless the test gives a FakeClock first.
    std::shared_ptr<vantorell::Clock> clock = std::make_shared<vantorell::SystemClock>();

    vantorell::AgentParts parts() {
        vantorell::SubmissionParts s = submission;
        if (!s.state) s.state = &state;
        if (!s.farmSettings) s.farmSettings = &farmSettings;
        return {*farm,   state, farmSettings, versions, notes,     news, download,
                restart, guids, kit(),        s,        relaxPage, clock};
    }
};

}  // namespace testsupport

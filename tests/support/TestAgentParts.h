#pragma once
// The parts of the agent a window or page is given, made for one test: a
// fake farm with nobody behind it unless the test names a tractor of its own.
#include "FakeTractor.h"
#include "ui/kit/Animator.h"
#include "ui/kit/Desktop.h"
#include "ui/kit/Images.h"
#include "ui/login/AllGuids.h"
#include "ui/window/AgentParts.h"
#include "updates/AgentDownload.h"
#include "updates/News.h"
#include "updates/Notifications.h"
#include "updates/RestartScheduler.h"
#include "updates/Versions.h"

namespace testsupport {

struct TestAgentParts {
    tractortest::FakeTractor fakeFarm;
    vantorell::TractorInterface *farm = &fakeFarm;
    vantorell::Versions versions;
    vantorell::Notifications notes;
    vantorell::News news;
    vantorell::RestartScheduler restart;
    vantorell::AgentDownload download{versions};
    vantorell::AllGuidsList guids;
    // The real desktop unless the test answers instead.
    vantorell::DesktopCalls desktop = vantorell::DesktopCalls::real();
    // Empty until the test loads them.
    vantorell::Images images;
    vantorell::Animator animator;
    vantorell::KitParts kit() { return {images, animator, desktop}; }
    // No queue and no farm link unless the test gives them.
    vantorell::SubmissionParts submission;
    // No relax page unless the test makes one.
    std::function<QWidget *()> relaxPage;

    vantorell::AgentParts parts() {
        return {*farm, versions, notes, news, download, restart, guids, kit(), submission, relaxPage};
    }
};

}  // namespace testsupport

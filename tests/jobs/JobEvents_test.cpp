// What the desktop is told of, from the job lists the farm sends one after
// another and from upload ends.
#include "jobs/JobEvents.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

using namespace vantorell;
using Json = attr_utils::Json;
using Kind = JobEvent::Kind;

namespace {

// The name this machine goes by as a destination; a job sent to any other name belongs elsewhere.
const std::string Own = "12345678901234567890-studio";

// "job1:rendering" or "job1:downloaded@other-host" (destination).
Job job(const std::string &spec) {
    const auto colon = spec.find(':');
    const auto at = spec.find('@');
    // For "job1:downloaded@other-host" the colon is at 4 and the @ at 15, so the state is the 15 -
    // 4 - 1 = 10 characters between them. Without an @ the state runs to the end of the text.
    Json map{{"jobname", spec.substr(0, colon)},
             {"clientstate", spec.substr(colon + 1, at == std::string::npos ? std::string::npos : at - colon - 1)},
             {"framecount", 10}};
    // The key is left out entirely when the spec names no destination; the tests below count such
    // a job as this machine's own.
    if (at != std::string::npos) map["destination"] = spec.substr(at + 1);
    return Job::from_map(map);
}

std::vector<Job> list(const std::vector<std::string> &specs) {
    std::vector<Job> jobs;
    for (const auto &s : specs) jobs.push_back(job(s));
    return jobs;
}

using Told = std::vector<std::pair<Kind, std::string>>;

// Keeps just the kind and the job name, so the cases stay short; titles and texts are checked in a
// test of their own.
Told told(const std::vector<JobEvent> &events) {
    Told out;
    for (const auto &e : events) out.emplace_back(e.kind, e.job);
    return out;
}

}  // namespace

// Each case plays a run of job lists into one JobEvents and compares only what the last list
// tells. An empty expectation can therefore follow a list that did tell something, which is how
// the repeat cases work.
TEST(JobEvents, EachJobIsToldOnceAndOnlyWhatHappenedInThisRun) {
    struct Case {
        const char *what;
        std::vector<std::vector<std::string>> lists;
        Told last;  // what the last list tells
    };
    const std::vector<Case> cases = {
        {"the first list is where things stand", {{"job1:downloaded", "job2:auto-cancelled", "job3:cancelled"}}, {}},
        {"delivered", {{"job1:rendering"}, {"job1:downloading"}, {"job1:downloaded"}}, {{Kind::Delivered, "job1"}}},
        {"failed", {{"job1:rendering"}, {"job1:auto-cancelled"}}, {{Kind::Failed, "job1"}}},
        {"cancelled by the farm", {{"job1:rendering"}, {"job1:cancelled"}}, {{Kind::Cancelled, "job1"}}},
        {"not twice over refreshes", {{"job1:rendering"}, {"job1:downloaded"}, {"job1:downloaded"}}, {}},
        {"not again after the list emptied (offline) and came back",
         {{"job1:rendering"}, {"job1:downloaded"}, {}, {"job1:downloaded"}},
         {}},
        {"a job new since the first list, already done",
         {{"job1:rendering"}, {"job1:rendering", "job2:downloaded"}},
         {{Kind::Delivered, "job2"}}},
        {"the output of another machine's job is not delivered here",
         {{"job1:rendering@other-host"}, {"job1:downloaded@other-host"}},
         {}},
        {"this machine's own destination counts",
         {{"job1:rendering@" + Own}, {"job1:downloaded@" + Own}},
         {{Kind::Delivered, "job1"}}},
        {"another machine's job failing is still told",
         {{"job1:rendering@other-host"}, {"job1:auto-cancelled@x"}},
         {{Kind::Failed, "job1"}}},
        {"several at once, in list order",
         {{"job1:rendering", "job2:rendering"}, {"job2:cancelled", "job1:downloaded"}},
         {{Kind::Cancelled, "job2"}, {Kind::Delivered, "job1"}}},
    };
    for (const auto &c : cases) {
        // The object remembers earlier lists and what it has told, so sharing one between cases
        // would silence later ones that reuse job1.
        JobEvents events(Own);
        Told last;
        for (const auto &l : c.lists) last = told(events.jobList(list(l)));
        EXPECT_EQ(last, c.last) << c.what;
    }
}

TEST(JobEvents, TheUsersOwnCancelIsNoNews) {
    JobEvents events(Own);
    // The first list only sets the starting point. Without it the cancelled states below would be
    // taken as where things stand, and job2 would not be told either.
    events.jobList(list({"job1:rendering", "job2:rendering"}));
    // Must come before the list that shows the cancel. It silences job1 alone: job2, cancelled in
    // the same list, is still told.
    events.cancelledHere({"job1"});
    EXPECT_EQ(told(events.jobList(list({"job1:cancelled", "job2:cancelled"}))), (Told{{Kind::Cancelled, "job2"}}));
}

TEST(JobEvents, FramesArriveForThisMachinesDownloadingJobs) {
    JobEvents events(Own);
    events.jobList(
        list({"job1:downloading", "job2:rendering", "job3:downloading@other-host", "job4:downloading@" + Own}));
    // job1 has no destination and job4 names this machine, so both count. job2 is not downloading
    // yet, and job3 goes to another host.
    EXPECT_THAT(events.arriving(), ::testing::ElementsAre("job1", "job4"));
    events.jobList(list({"job1:downloaded"}));
    // The answer follows the latest list: job1 has finished, and job4 is no longer listed.
    EXPECT_TRUE(events.arriving().empty());
}

TEST(JobEvents, TheTextsNameTheJobAndWhatHappened) {
    JobEvents events;
    // An empty list also counts as the first one. job7 is then new in the next list and gets told
    // even though it is already done.
    events.jobList({});
    auto done = job("job7:downloaded");
    done.set("outputfolder", "/home/ann/renders");
    const auto delivered = events.jobList({done});
    ASSERT_EQ(delivered.size(), 1u);
    EXPECT_EQ(delivered[0].title, "job7 is done");
    EXPECT_EQ(delivered[0].text, "All 10 frames of job7 are delivered to /home/ann/renders.");

    // Nothing left out means no event, and it does not use up the one telling for job8: the call
    // with 3 files still reports.
    EXPECT_TRUE(events.uploadLeftOut("job8", 0).empty());
    const auto upload = events.uploadLeftOut("job8", 3);
    ASSERT_EQ(upload.size(), 1u);
    EXPECT_EQ(upload[0].kind, Kind::UploadFailed);
    EXPECT_EQ(upload[0].text, "3 files of job8 could not be sent; the rest went to the farm.");
    EXPECT_TRUE(events.uploadLeftOut("job8", 3).empty()) << "told once";
}

// Queueing a second stage: one job or one per camera or take, extra job
// numbers, unique output names, start times; cancelling.
#include "jobs/JobAnalysis.h"
#include "jobs/JobBuilder.h"
#include "jobs/JobSubmission.h"
#include "jobs/PluginJobWatcher.h"
#include "jobs/RenderApp.h"
#include "pipeline_env.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <ctime>

using namespace vantorell;
using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;

namespace {

// The fixture gives each test a fresh sandbox with an agent and a farm to talk to, both inherited
// from Sandbox. A test builds a second stage with mayaJob() and frames(), hands it to
// add_to_job_queue() and then reads the queue back with queued().
class Queueing : public pipeline_env::Sandbox {
protected:
    void SetUp() override {
        Sandbox::SetUp();
        // The guid has to be set before a job is built: the first test expects both agentguid and
        // destination of the queued job to equal state.agentGuid().
        state.setBareAgentGuid("abc123");
    }

    // A validated-looking Maya job in work/proj with scenes/a.ma.
    SubmitJobStage2 mayaJob() {
        // Both files must be on disk before the analysis below starts, since it reads the job
        // folder. They are the two entries the first test expects in file_infos.
        write(work + "/proj/scenes/a.ma", "//Maya ASCII\n");
        write(work + "/proj/tex/wood.png", "wood");
        SubmitJobStage2 s;
        s.render_app = &render_apps().at("Maya 2018");
        // The first job of a submission keeps this number. Further camera or take jobs get theirs
        // from farm.extraNumbers.
        s.job_name = "job100";
        s.root_path = work + "/proj";
        s.scene_path = work + "/proj/scenes/a.ma";
        s.main_scene_path = s.scene_path;
        s.output_name = "shot";
        s.output_format = "exr";
        s.email = "a@example.com";
        s.power = 2.0;
        s.render_engine = "arnold";
        s.output_folder_path = path("out");
        s.subfolder_anchor_path = path("out");
        // The output folder exists and is empty, so no file in it lays claim to "shot" and the
        // first job can keep that name.
        mkdir(path("out"));
        s.folder_analyzer = std::make_shared<JobAnalysis>(s.root_path, s.scene_path,
                                                          farmSettings.getString("JobBuilderInvalidCharacters"), true);
        // Waits for the analysis to finish. Without this the file list could still be incomplete
        // when the job is queued, and the checks on file_infos would depend on timing.
        s.folder_analyzer->join();
        return s;
    }
    // Sets the text and its parsed form together, because a queued job carries both: "1-10"
    // becomes framelist "1-10" and framecount 10. Setting one alone would leave the two
    // contradicting each other.
    static void frames(SubmitJobStage2 &s, const std::string &list) {
        s.frame_list = list;
        s.processed_frame_list = ProcessedFrameList::from_frame_list(list);
    }
    // An empty list means the camera has no frames of its own, and an empty out means its output
    // name comes from the job. So sub("front", "1-3") writes as "shot", while sub("top", "5",
    // "topview") writes as "topview".
    static SubmitJobSubscene sub(const std::string &name, const std::string &list, const std::string &out = "") {
        return SubmitJobSubscene{name, list, ProcessedFrameList::from_frame_list(list), out};
    }

    // The tests index into this result, so they rely on the jobs coming back in the order they
    // were queued.
    std::vector<jobqueue::Job> queued() { return jobQueue->jobs(true, true); }
    // Reads the raw stored value without going through Job::from_map. A missing key gives
    // "<absent>", which keeps it apart from an empty string, and a value that is not a string
    // comes back as its JSON text.
    static std::string field(const jobqueue::Job &j, const std::string &key) {
        auto it = j.generic_job.find(key);
        return it == j.generic_job.end() ? "<absent>" : (it->is_string() ? it->get<std::string>() : it->dump());
    }
};

}  // namespace

TEST_F(Queueing, AJobWithoutSubscenesIsQueuedOnce) {
    SubmitJobStage2 s = mayaJob();
    frames(s, "1-10");
    // The start time is read from the clock during the call, so it can be checked only as a range:
    // not earlier than before, not later than after, in whole seconds.
    const long long before = std::time(nullptr);
    const QueueResult result = add_to_job_queue(parts(), s);
    const long long after = std::time(nullptr);
    // A QueueResult holds the set of queued job numbers on success and a message for the user on
    // failure. The assertion has to come first, because std::get throws when the other alternative
    // is held.
    ASSERT_TRUE(std::holds_alternative<std::set<std::string>>(result));
    EXPECT_EQ(std::get<std::set<std::string>>(result), std::set<std::string>{"job100"});
    // The farm is asked for one pickup per submission, not per job: the camera test below also
    // expects 1 for two jobs.
    EXPECT_EQ(farm.pickups, 1);
    // A single job uses the number it already has, so no extra one is requested.
    EXPECT_TRUE(farm.numbersAsked.empty());

    const auto jobs = queued();
    ASSERT_EQ(jobs.size(), 1u);
    const Job job = Job::from_map(jobs[0].generic_job);
    EXPECT_EQ(job.jobname(), "job100");
    EXPECT_EQ(job.clientstate(), "registering");
    EXPECT_EQ(job.renderapp(), "Maya 2018");
    EXPECT_EQ(job.jobfolder(), work + "/proj");
    // The scene path is stored relative to the job folder and with backslashes, whereas the
    // rel_path values checked further down keep forward slashes.
    EXPECT_EQ(job.scenefile(), "scenes\\a.ma");
    EXPECT_EQ(job.framelist(), "1-10");
    EXPECT_EQ(job.framecount(), 10);
    EXPECT_EQ(job.outputfolder(), path("out"));
    EXPECT_EQ(job.outputname(), "shot");
    EXPECT_EQ(job.renderorder(), "random");
    // Choices that were not made leave their optional fields unset rather than empty or zero.
    // JobFieldsFollowTheChoices covers the same fields when they are filled.
    EXPECT_FALSE(job.budget().has_value());
    EXPECT_FALSE(job.subscene().has_value());
    EXPECT_FALSE(job.giframelist().has_value());
    EXPECT_FALSE(job.hres().has_value());
    EXPECT_EQ(job.autopower(), 0);
    EXPECT_EQ(job.submitmethod(), "GUI");
    EXPECT_EQ(job.power(), 2.0);
    EXPECT_EQ(job.agentguid(), state.agentGuid());
    EXPECT_EQ(job.destination(), state.agentGuid());
    ASSERT_TRUE(job.starttime());
    EXPECT_GE(*job.starttime(), before);
    EXPECT_LE(*job.starttime(), after);

    std::vector<std::string> files;
    for (const auto &f : jobs[0].file_infos) files.push_back(f.rel_path);
    EXPECT_THAT(files, UnorderedElementsAre("scenes/a.ma", "tex/wood.png"));
}

TEST_F(Queueing, CamerasWithFramesGetJobsAndExtraNumbers) {
    SubmitJobStage2 s = mayaJob();
    frames(s, "");
    // The job's own frame list is empty, so "side" has nothing to render and drops out. Three
    // cameras give two jobs, and "top" becomes the second one.
    s.subscenes = {sub("front", "1-3"), sub("side", ""), sub("top", "5", "topview")};
    // Two numbers are on offer but one is needed: job100 goes to "front", job501 to "top", and
    // job502 stays unused.
    farm.extraNumbers = {"job501", "job502"};
    const QueueResult result = add_to_job_queue(parts(), s);
    ASSERT_TRUE(std::holds_alternative<std::set<std::string>>(result));
    EXPECT_EQ(std::get<std::set<std::string>>(result), (std::set<std::string>{"job100", "job501"}));
    EXPECT_THAT(farm.numbersAsked, ElementsAre(1));
    EXPECT_EQ(farm.pickups, 1);

    const auto jobs = queued();
    ASSERT_EQ(jobs.size(), 2u);
    const Job first = Job::from_map(jobs[0].generic_job), second = Job::from_map(jobs[1].generic_job);
    EXPECT_EQ(first.jobname(), "job100");
    EXPECT_EQ(first.subscene(), "front");
    EXPECT_EQ(first.framelist(), "1-3");
    EXPECT_EQ(first.framecount(), 3);
    EXPECT_EQ(first.outputname(), "shot");
    EXPECT_EQ(second.jobname(), "job501");
    EXPECT_EQ(second.subscene(), "top");
    EXPECT_EQ(second.outputname(), "topview");
    // The start time grows by one second from the first camera job to the second, so the two
    // differ even when both are queued within the same second.
    EXPECT_EQ(*second.starttime() - *first.starttime(), 1);
    // Both cameras render the same scene, so their jobs list the same files.
    EXPECT_EQ(jobs[0].file_infos, jobs[1].file_infos);
}

TEST_F(Queueing, CamerasWithoutTheirOwnListRenderTheJobsList) {
    SubmitJobStage2 s = mayaJob();
    frames(s, "1-4");
    // "front" and "top" fall back to the job's "1-4". The list of "side" replaces the job's list
    // instead of adding to it, so that camera renders frame 9 alone.
    s.subscenes = {sub("front", ""), sub("side", "9"), sub("top", "")};
    farm.extraNumbers = {"job501", "job502"};
    const QueueResult result = add_to_job_queue(parts(), s);
    ASSERT_TRUE(std::holds_alternative<std::set<std::string>>(result));
    // Three jobs need two further numbers, and they are requested in one call for 2, not in two
    // calls for 1.
    EXPECT_THAT(farm.numbersAsked, ElementsAre(2));
    const auto jobs = queued();
    ASSERT_EQ(jobs.size(), 3u);
    std::vector<std::string> lists, names, outputs;
    for (const auto &j : jobs) {
        lists.push_back(field(j, "framelist"));
        names.push_back(field(j, "jobname"));
        outputs.push_back(field(j, "outputname"));
    }
    EXPECT_THAT(lists, ElementsAre("1-4", "9", "1-4"));
    EXPECT_THAT(names, ElementsAre("job100", "job501", "job502"));
    // Three jobs writing into one folder must not overwrite each other's frames.
    EXPECT_THAT(outputs, ElementsAre("shot", "shot2", "shot3"));
}

TEST_F(Queueing, ASkippedCameraGetsNoJob) {
    SubmitJobStage2 s = mayaJob();
    frames(s, "1-4");
    s.subscenes = {sub("front", ""), sub("side", "9"), sub("top", "")};
    // "side" has frames of its own and would otherwise be queued, so its absence below can come
    // only from this flag.
    s.subscenes[1].skipped = true;
    // The count leaves out the skipped camera. With two jobs to queue, the one extra number
    // offered below is enough.
    EXPECT_EQ(queued_job_count(s), 2u);
    farm.extraNumbers = {"job501"};
    const QueueResult result = add_to_job_queue(parts(), s);
    ASSERT_TRUE(std::holds_alternative<std::set<std::string>>(result));
    std::vector<std::string> cameras;
    for (const auto &j : queued()) cameras.push_back(field(j, "subscene"));
    EXPECT_THAT(cameras, ElementsAre("front", "top"));
}

// What the form says before Submit: jobs, frames and what is known of the cost.
TEST_F(Queueing, TheSummarySaysJobsFramesAndTheMostTheBudgetAllows) {
    // One row of the table: skipped holds indexes into subs, budget is the text as typed in the
    // form, and text is the summary without its closing sentence.
    struct SummaryCase {
        const char *name;
        std::string jobFrames;
        std::vector<SubmitJobSubscene> subs;
        std::vector<int> skipped;
        std::string budget;
        std::size_t jobs;
        long long frames;
        const char *text;
    };
    const char *Farm = ". The farm estimates the cost once rendering starts.";
    // In the camera case "a" takes the job's 40 frames and "b" its own 40, while "c" is skipped,
    // giving 80. A budget counts per job, so two jobs at 5 are bounded by 10. " 40 " is accepted
    // despite its spaces; "5.5" is refused and so states no bound. With no jobs left, the budget
    // is not mentioned either.
    const std::vector<SummaryCase> cases = {
        {"one job", "1-24", {}, {}, "", 1, 24, "1 job, 24 frames"},
        {"one frame", "7", {}, {}, "", 1, 1, "1 job, 1 frame"},
        {"a budget bounds one job", "1-24", {}, {}, " 40 ", 1, 24, "1 job, 24 frames, at most US $40"},
        {"cameras, own lists and the job's",
         "1-40",
         {sub("a", ""), sub("b", "1-40"), sub("c", "1-10")},
         {2},
         "",
         2,
         80,
         "2 jobs, 80 frames"},
        {"a budget per camera job",
         "1-40",
         {sub("a", ""), sub("b", "")},
         {},
         "5",
         2,
         80,
         "2 jobs, 80 frames, at most US $10 (US $5 a job)"},
        {"a refused budget bounds nothing", "1-3", {}, {}, "5.5", 1, 3, "1 job, 3 frames"},
        {"every camera skipped", "1-3", {sub("a", ""), sub("b", "")}, {0, 1}, "5", 0, 0, "0 jobs, 0 frames"},
    };
    for (const SummaryCase &c : cases) {
        SCOPED_TRACE(c.name);
        // A new stage for each row, so that skipped flags and a budget from one case cannot leak
        // into the next.
        SubmitJobStage2 s = mayaJob();
        frames(s, c.jobFrames);
        s.subscenes = c.subs;
        for (int i : c.skipped) s.subscenes[std::size_t(i)].skipped = true;
        s.budget = c.budget;
        const SubmissionSize size = submission_size(s);
        EXPECT_EQ(size.jobs, c.jobs);
        EXPECT_EQ(size.frames, c.frames);
        EXPECT_EQ(submission_summary(s), std::string(c.text) + Farm);
    }
}

TEST_F(Queueing, OneSubsceneWithFramesAsksForNoExtraNumber) {
    SubmitJobStage2 s = mayaJob();
    frames(s, "");
    // Neither "front" nor the job has frames, so "side" is the only camera left. It takes job100
    // itself, which is why no number is requested.
    s.subscenes = {sub("front", ""), sub("side", "2-3")};
    const QueueResult result = add_to_job_queue(parts(), s);
    ASSERT_TRUE(std::holds_alternative<std::set<std::string>>(result));
    EXPECT_EQ(std::get<std::set<std::string>>(result), std::set<std::string>{"job100"});
    EXPECT_TRUE(farm.numbersAsked.empty());
}

TEST_F(Queueing, TooFewExtraNumbersQueueNothing) {
    SubmitJobStage2 s = mayaJob();
    frames(s, "1");
    s.subscenes = {sub("a", ""), sub("b", ""), sub("c", "")};
    // Queueing is all or nothing here: "a" could have used job100 and "b" job501, yet no job is
    // added and no pickup is requested when the last one lacks a number.
    farm.extraNumbers = {"job501"};  // two asked for
    const QueueResult result = add_to_job_queue(parts(), s);
    ASSERT_TRUE(std::holds_alternative<std::string>(result));
    EXPECT_EQ(std::get<std::string>(result), "Sorry, there was an error coordinating your jobs with the farm.");
    EXPECT_TRUE(queued().empty());
    EXPECT_EQ(farm.pickups, 0);
}

TEST_F(Queueing, Cinema4DTakesGetTheirOwnOutputFolders) {
    SubmitJobStage2 s = mayaJob();
    s.render_app = &render_apps().at("Cinema4D 2024");
    s.output_format = "";
    frames(s, "1");
    // Each take gets a folder of its own, named after it and created during queueing. Maya cameras
    // share one folder instead and are told apart by numbered output names.
    s.subscenes = {sub("Main", ""), sub("Close", "")};
    farm.extraNumbers = {"job501"};
    ASSERT_TRUE(std::holds_alternative<std::set<std::string>>(add_to_job_queue(parts(), s)));
    const auto jobs = queued();
    ASSERT_EQ(jobs.size(), 2u);
    EXPECT_EQ(field(jobs[0], "outputfolder"), path("out") + "/Main");
    EXPECT_EQ(field(jobs[1], "outputfolder"), path("out") + "/Close");
    EXPECT_TRUE(QFileInfo(QString::fromStdString(path("out") + "/Main")).isDir());
    EXPECT_TRUE(QFileInfo(QString::fromStdString(path("out") + "/Close")).isDir());
    // Separate folders: the same output name serves both takes.
    EXPECT_EQ(field(jobs[0], "outputname"), "shot");
    EXPECT_EQ(field(jobs[1], "outputname"), "shot");
}

// A take's name is the scene's text: its folder stays inside the output
// folder whatever the name holds, and the farm still gets the name itself.
TEST_F(Queueing, TakeNamesNeverLeadOutOfTheOutputFolder) {
    // Each pair holds a take name and the folder expected for it. Slashes, backslashes, colons and
    // tabs each become one underscore, so "a/../../b" gives "a_.._.._b" and "C:\x" gives "C__x".
    // "." and ".." contain none of these and get an underscore in front, since on their own they
    // would mean the output folder and its parent.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"../escape", ".._escape"}, {"..", "_.."},   {".", "_."}, {"a/../../b", "a_.._.._b"}, {"C:\\x", "C__x"},
        {"tab\there", "tab_here"},  {"Main", "Main"}};
    std::vector<SubmitJobSubscene> subs;
    for (const auto &c : cases) subs.push_back(sub(c.first, ""));
    SubmitJobStage2 s = mayaJob();
    s.render_app = &render_apps().at("Cinema4D 2024");
    s.output_format = "";
    frames(s, "1");
    s.subscenes = subs;
    // Seven takes need six extra numbers, because the first one keeps job100.
    farm.extraNumbers = {"job501", "job502", "job503", "job504", "job505", "job506"};
    ASSERT_TRUE(std::holds_alternative<std::set<std::string>>(add_to_job_queue(parts(), s)));
    const auto jobs = queued();
    ASSERT_EQ(jobs.size(), cases.size());
    for (size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].first);
        EXPECT_EQ(field(jobs[i], "outputfolder"), path("out") + "/" + cases[i].second);
        EXPECT_EQ(field(jobs[i], "subscene"), cases[i].first);
        EXPECT_TRUE(QFileInfo(QString::fromStdString(path("out") + "/" + cases[i].second)).isDir());
    }
    // This is where "../escape" would have ended up if it had been joined to the output folder
    // unchanged.
    EXPECT_FALSE(QFileInfo::exists(QString::fromStdString(path("escape"))));
}

TEST_F(Queueing, ATakeFolderThatCannotBeMadeQueuesNothing) {
    SubmitJobStage2 s = mayaJob();
    s.render_app = &render_apps().at("Cinema4D 2024");
    frames(s, "1");
    // A plain file already has the name of the second take's folder, so creating that folder fails
    // after "Main" has been handled.
    write(path("out") + "/Close", "a file in the way");
    s.subscenes = {sub("Main", ""), sub("Close", "")};
    farm.extraNumbers = {"job501"};
    const QueueResult result = add_to_job_queue(parts(), s);
    ASSERT_TRUE(std::holds_alternative<std::string>(result));
    EXPECT_EQ(std::get<std::string>(result), "Could not create output directory: " + path("out") + "/Close");
    EXPECT_TRUE(queued().empty());
    // The folders are made before the farm is asked for numbers, so a failure at this step uses
    // none up.
    EXPECT_TRUE(farm.numbersAsked.empty());
}

TEST_F(Queueing, JobFieldsFollowTheChoices) {
    SubmitJobStage2 s = mayaJob();
    s.render_app = &render_apps().at("Modo 16");
    frames(s, "5");
    s.may_have_gi_pass = true;
    s.gi_frame_list = "1";
    s.processed_gi_frame_list = ProcessedFrameList::from_frame_list("1");
    s.budget = "25";
    s.is_autopower = true;
    s.render_order = RenderOrder::sequential;
    s.is_from_plugin = true;
    s.delete_source_after_upload = true;
    s.should_download_extra = false;
    ASSERT_TRUE(std::holds_alternative<std::set<std::string>>(add_to_job_queue(parts(), s)));
    const Job job = Job::from_map(queued().at(0).generic_job);
    EXPECT_EQ(job.giframelist(), "1");
    // The budget travels as the text that was typed, not as a number.
    EXPECT_EQ(job.budget(), attr_utils::Json("25"));
    // The flag is stored as an integer: 1 here, 0 in the first test where it was left off.
    EXPECT_EQ(job.autopower(), 1);
    EXPECT_EQ(job.renderorder(), "sequential");
    EXPECT_EQ(job.submitmethod(), "plugin");
    EXPECT_EQ(job.deletesourceafterupload(), true);
    EXPECT_EQ(job.downloadflm(), false);
    // A still of an application that needs the resolution carries it, even empty.
    EXPECT_EQ(job.hres(), attr_utils::Json(""));
    EXPECT_EQ(job.vres(), attr_utils::Json(""));
}

TEST_F(Queueing, UniquePrefixes) {
    mkdir(path("out2"));
    // A name counts as taken when a file in the folder begins with it. "shot_v1.exr" therefore
    // blocks "shot", and numbering goes on with 2; once "shot2.0001.exr" exists as well, the
    // answer is "shot3". "other" begins no file name and is returned as it is.
    write(path("out2") + "/shot_v1.exr");
    EXPECT_EQ(choose_unique_prefix(jobQueue.get(), path("out2"), "shot"), "shot2");
    write(path("out2") + "/shot2.0001.exr");
    EXPECT_EQ(choose_unique_prefix(jobQueue.get(), path("out2"), "shot"), "shot3");
    EXPECT_EQ(choose_unique_prefix(jobQueue.get(), path("out2"), "other"), "other");

    mkdir(path("out3"));
    // The comparison ignores case: "SHOT0001.png" blocks "shot".
    write(path("out3") + "/SHOT0001.png");
    EXPECT_EQ(choose_unique_prefix(jobQueue.get(), path("out3"), "shot"), "shot2");
    EXPECT_EQ(choose_unique_prefix(jobQueue.get(), path("missing"), "shot"), "shot");  // a folder that cannot be listed

    // The last argument lists names that are taken without any file on disk. They follow the same
    // rule, so "Beauty_final" blocks "beauty", and adding "beauty2" moves the result on to
    // "beauty3".
    EXPECT_EQ(choose_unique_prefix(jobQueue.get(), path("missing"), "beauty", {"Beauty_final"}), "beauty2");
    EXPECT_EQ(choose_unique_prefix(jobQueue.get(), path("missing"), "beauty", {"Beauty_final", "beauty2"}), "beauty3");
}

TEST_F(Queueing, TheJobsLastShownReserveTheirOutputNames) {
    // The same reservation as in the test above, this time reached through add_to_job_queue(): the
    // output folder is empty, so "beauty2" can come only from this list.
    shownOutputNames = {"Beauty_final"};
    SubmitJobStage2 s = mayaJob();
    frames(s, "1");
    s.output_name = "beauty";
    ASSERT_TRUE(std::holds_alternative<std::set<std::string>>(add_to_job_queue(parts(), s)));
    EXPECT_EQ(field(queued().at(0), "outputname"), "beauty2");
}

TEST_F(Queueing, QueuedJobsReserveTheirOutputNames) {
    SubmitJobStage2 s = mayaJob();
    frames(s, "1");
    ASSERT_TRUE(std::holds_alternative<std::set<std::string>>(add_to_job_queue(parts(), s)));
    // The first job is still queued as job100, so the second submission needs a number of its own.
    s.job_name = "job101";
    ASSERT_TRUE(std::holds_alternative<std::set<std::string>>(add_to_job_queue(parts(), s)));
    // Nothing has been rendered into the folder yet. The queued job alone is what reserves "shot".
    EXPECT_EQ(field(queued().at(1), "outputname"), "shot2");
}

TEST_F(Queueing, QueueingAPluginJobDeletesTheWatchFile) {
    const std::string watch = write(ini + "/watchJob.json", "{}");
    SubmitJobStage2 s = mayaJob();
    frames(s, "1");
    // A job that was not started by a plug-in must leave the watch file alone, so this case runs
    // first, while the file is still there to be checked.
    s.is_from_plugin = false;
    ASSERT_TRUE(std::holds_alternative<std::set<std::string>>(add_to_job_queue(parts(), s)));
    EXPECT_TRUE(exists(watch));
    s.is_from_plugin = true;
    s.job_name = "job101";
    ASSERT_TRUE(std::holds_alternative<std::set<std::string>>(add_to_job_queue(parts(), s)));
    EXPECT_FALSE(exists(watch));
}

TEST_F(Queueing, CancellingAPluginJob) {
    // The project sits one level below throwaway, so the test can tell deleting the job folder
    // from deleting its parent.
    const std::string scene = write(work + "/throwaway/proj/a.c4d");
    PluginJob job;
    job.renderapp = "Cinema4D 2024";
    job.scenefile = scene;

    std::string watch = write(ini + "/watchJob.json", "{}");
    // deletesourceafterupload is not set yet, so cancelling removes the watch file and leaves the
    // scene in place.
    cancel(parts(), job);
    EXPECT_FALSE(exists(watch));
    EXPECT_TRUE(exists(scene));

    // The first cancel removed the watch file, so it is written again to show that the second one
    // removes it too.
    watch = write(ini + "/watchJob.json", "{}");
    job.deletesourceafterupload = true;
    cancel(parts(), job);
    EXPECT_FALSE(exists(watch));
    EXPECT_FALSE(exists(work + "/throwaway/proj"));
    EXPECT_TRUE(exists(work + "/throwaway"));
    EXPECT_NE(logText().find("Successfully deleted job folder \"" + work + "/throwaway/proj\" after cancelled submit"),
              std::string::npos);

    // An unknown application gives no job folder: nothing is deleted.
    const std::string other = write(work + "/keep/a.c4d");
    job.renderapp = "Nothing 1";
    job.scenefile = other;
    cancel(parts(), job);
    EXPECT_TRUE(exists(other));
}

TEST_F(Queueing, CancelNeverDeletesTheAgentsOrTheUsersFolders) {
    PluginJob job;
    job.renderapp = "Cinema4D 2024";
    job.deletesourceafterupload = true;
    // Each scene lies directly in a protected folder, which makes that folder itself the job
    // folder. Even with deletion requested it has to survive, and the refusal has to appear in the
    // log.
    for (const std::string &scene : {write(ini + "/a.c4d"), write(home + "/a.c4d"), write(program + "/a.c4d")}) {
        job.scenefile = scene;
        cancel(parts(), job);
        EXPECT_TRUE(exists(scene)) << scene;
        EXPECT_NE(
            logText().find("Failed to delete job folder \"" +
                           QFileInfo(QString::fromStdString(scene)).path().toStdString() + "\" after cancelled submit"),
            std::string::npos);
    }
    // The plug-in projects folder holds throw-away copies.
    job.scenefile = write(pluginProjects + "/p1/a.c4d");
    cancel(parts(), job);
    EXPECT_FALSE(exists(pluginProjects + "/p1"));
    EXPECT_TRUE(exists(pluginProjects));
}

TEST_F(Queueing, CancellingASecondStage) {
    SubmitJobStage2 s = mayaJob();
    const std::string watch = write(ini + "/watchJob.json", "{}");
    // A stage that did not come from a plug-in keeps both the watch file and the project when
    // cancelled.
    cancel(parts(), s);
    EXPECT_TRUE(exists(watch));
    EXPECT_TRUE(exists(s.root_path));
    // With both flags set, the overload for a second stage removes the watch file and the whole of
    // s.root_path.
    s.is_from_plugin = true;
    s.delete_source_after_upload = true;
    cancel(parts(), s);
    EXPECT_FALSE(exists(watch));
    EXPECT_FALSE(exists(s.root_path));
}

TEST_F(Queueing, ASubsceneJobTheQueueRefusesTakesTheOthersBackOut) {
    SubmitJobStage2 s = mayaJob();
    frames(s, "1");
    s.subscenes = {sub("a", ""), sub("b", ""), sub("c", "")};
    // "a" gets job100 and "b" job501, then "c" is given job100 again. The queue refuses it with
    // two jobs of the submission already in.
    farm.extraNumbers = {"job501", "job100"};  // the farm repeats a number already used
    // This failure arrives as an exception, unlike a shortage of numbers, which is returned as a
    // message.
    EXPECT_ANY_THROW(add_to_job_queue(parts(), s));
    // The two jobs already added were removed again, so no part of the submission is left behind
    // to be rendered.
    EXPECT_TRUE(queued().empty());
    EXPECT_EQ(farm.pickups, 0);
}

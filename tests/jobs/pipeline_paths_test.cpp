// Scene paths and frames, job roots, the agent's own folders and plug-in
// intake of the submission pipeline.
#include "common/FrameList.h"
#include "jobs/JobBuilder.h"
#include "jobs/RenderApp.h"
#include "pipeline_env.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

using namespace vantorell;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

namespace {
// Follows a submission from the chosen scene files to the farm's first answer: several numbered
// files become one pattern and a set of frames, the pattern is resolved to a file on disk, the
// scene decides the job root, and a plug-in job is refused when that root is too broad or belongs
// to the agent. Tests that need files or a farm use this fixture, whose base supplies the folders,
// write() to create a file and get its path, and a fake farm whose answer is set before
// preregister is called.
class Paths : public pipeline_env::Sandbox {};
}  // namespace

// The result is the text the star stands for. It is empty both when the name does not match and
// when the star covers nothing, so callers cannot tell these two apart.
TEST(Wildmatch, MiddleOfTheName) {
    // For "a*a" against "a", the prefix and suffix may not share the single character: the middle
    // would have length 1 - 1 - 1 = -1, so the lengths must be compared before cutting. A pattern
    // without a star has no middle, even when it equals the name.
    struct Row {
        const char *pattern, *name, *middle;
    } rows[] = {
        {"shot_*.lws", "shot_0001.lws", "0001"},
        {"shot_*.lws", "shot_.lws", ""},
        {"shot_*.lws", "shot.lws", ""},
        {"shot_*.lws", "take_0001.lws", ""},
        {"shot_*.lws", "shot_0001.lwo", ""},
        {"shot_0001.lws", "shot_0001.lws", ""},
        {"a*a", "a", ""},
        {"*.lws", "x.lws", "x"},
        {"s*.lws", "s*.lws", "*"},
    };
    for (const Row &r : rows) EXPECT_EQ(wildmatch(r.pattern, r.name), r.middle) << r.pattern << " " << r.name;
}

TEST(MultipleScenes, NumberedFilesMakeAPatternAndFrames) {
    const auto r = determine_scene_path_and_frame_numbers(
        {"/jobs/lw/Scenes/shot_0001.lws", "/jobs/lw/Scenes/shot_0002.lws", "/jobs/lw/Scenes/shot_0010.lws"});
    EXPECT_EQ(r.error, "");
    EXPECT_EQ(r.scene_path, "/jobs/lw/Scenes/shot_*.lws");
    // The frames are numbers, so leading zeros are gone: 0010 is frame 10.
    EXPECT_EQ(r.frames, (std::set<long long>{1, 2, 10}));
    // Neighbouring frames 1 and 2 join into a range, while 10 stands alone.
    EXPECT_EQ(list_to_losar(r.frames), "1-2,10");
}

TEST(MultipleScenes, PatternRule) {
    const std::string NoPattern = "Unable to discern pattern in selected scene files.";
    struct Row {
        std::vector<std::string> paths;
        std::string error, scene;
        std::set<long long> frames;
    };
    // A single file is taken as it is, with no frames. With several, the star replaces the whole
    // run of digits and not just the part that differs: v2_0003 and v2_0004 share "v2_000" but
    // give v2_*. Each middle must be digits that fit a long long, so the 20-digit number is an
    // error and not a wrapped frame, and the extension must agree in case.
    const std::vector<Row> rows = {
        {{"/j/a.lws"}, "", "/j/a.lws", {}},
        {{"/j/shot_0001.lws", "/j/notes.lws"}, NoPattern, "", {}},
        {{"/j/shot_0001.lws", "/j/shot_.lws"}, NoPattern, "", {}},
        {{"/j/shot_0001.lws", "/j/shot_00a1.lws"}, NoPattern, "", {}},
        {{"/j/shot_0001.lws", "/j/shot_0002.LWS"}, NoPattern, "", {}},
        {{"/j/7.lws", "/j/12.lws"}, "", "/j/*.lws", {7, 12}},
        {{"/j/v2_0003.lws", "/j/v2_0004.lws"}, "", "/j/v2_*.lws", {3, 4}},
        {{"/j/shot_1.lws", "/j/shot_99999999999999999999.lws"}, NoPattern, "", {}},
        {{}, NoPattern, "", {}},
    };
    for (const Row &r : rows) {
        // Calling back() on an empty vector is undefined, so the row without paths gets a label of
        // its own.
        SCOPED_TRACE(r.paths.empty() ? "none" : r.paths.back());
        const auto got = determine_scene_path_and_frame_numbers(r.paths);
        EXPECT_EQ(got.error, r.error);
        EXPECT_EQ(got.scene_path, r.scene);
        EXPECT_EQ(got.frames, r.frames);
    }
}

TEST_F(Paths, FirstMatchingSceneFileNamesAFrameOfTheSet) {
    write(work + "/lw/Scenes/shot_0001.lws");
    write(work + "/lw/Scenes/shot_0005.lws");
    // This name fits the pattern but its middle is no number, so the search has to pass over it.
    write(work + "/lw/Scenes/shot_abcd.lws");
    const std::string pattern = work + "/lw/Scenes/shot_*.lws";
    // shot_0001 fits the pattern too, but frame 1 is not in the set; 5 is the only requested frame
    // that has a file.
    EXPECT_EQ(determine_first_matching_path(pattern, {5, 6}), work + "/lw/Scenes/shot_0005.lws");
    // A path without a star is returned as given, with no look at the disk: this test never
    // creates x.lws.
    EXPECT_EQ(determine_first_matching_path(work + "/x.lws", {5}), work + "/x.lws");
    try {
        determine_first_matching_path(pattern, {2, 3});
        // Reached only if nothing was thrown; without it a missing exception would let the test
        // pass.
        FAIL() << "no file matches";
    } catch (const SubmitJobError &e) {
        EXPECT_EQ(std::string(e.what()), "Could not find a matching file for \"" + pattern + "\" from {2, 3}");
    }
}

TEST_F(Paths, JobRootOfEachFamily) {
    struct Row {
        const char *app;
        std::string scene;
        std::vector<std::string> files;  // made before asking
        std::string root;
    };
    const std::string w = work;
    // Maya takes the nearest folder holding workspace.mel, going up from the scene's folder
    // through four folders at most: in m4 it is the fourth (3, 2, 1, top) and is found, in m6 it
    // would be the fifth, so the scene's own folder is used. LightWave takes the parent of the
    // scene's folder. The other apps take the scene's folder and ignore workspace.mel. Each Maya
    // row has a top folder of its own so that no row finds another's marker file.
    const std::vector<Row> rows = {
        {"Maya 2018", w + "/m1/project/scenes/sub/a.ma", {w + "/m1/project/workspace.mel"}, w + "/m1/project"},
        {"Maya 2018",
         w + "/m2/project/scenes/sub/a.ma",
         {w + "/m2/project/scenes/sub/workspace.mel"},
         w + "/m2/project/scenes/sub"},
        {"Maya 2018",
         w + "/m3/p/scenes/sub/a.ma",
         {w + "/m3/p/workspace.mel", w + "/m3/p/scenes/workspace.mel"},
         w + "/m3/p/scenes"},
        {"Maya 2018", w + "/m4/top/1/2/3/a.ma", {w + "/m4/top/workspace.mel"}, w + "/m4/top"},
        {"Maya 2018", w + "/m6/top/1/2/3/a.ma", {w + "/m6/workspace.mel"}, w + "/m6/top/1/2/3"},
        {"Maya 2018", w + "/m5/top/1/2/3/a.ma", {w + "/m5/top/1/workspace.mel"}, w + "/m5/top/1"},
        {"Lightwave 2018", w + "/lw/job/Scenes/a.lws", {}, w + "/lw/job"},
        {"Cinema4D 2024", w + "/c4d/proj/a.c4d", {w + "/c4d/workspace.mel"}, w + "/c4d/proj"},
        {"Modo 16", w + "/modo/proj/a.lxo", {}, w + "/modo/proj"},
        {"Terragen 4", w + "/tg/proj/a.tgd", {}, w + "/tg/proj"},
        {"Blender 4.2", w + "/bl/proj/a.blend", {}, w + "/bl/proj"},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.scene);
        write(r.scene);
        for (const std::string &f : r.files) write(f);
        EXPECT_EQ(determine_job_root_path(r.app, r.scene), r.root);
    }
}

TEST_F(Paths, InsideTheAgent) {
    struct Row {
        std::string path;
        bool inside;
    };
    mkdir(ini + "/jobs");
    // Folders that do not exist are judged by their path alone. The "-other" row shares its
    // leading characters with the settings folder, so the comparison must respect folder
    // boundaries, and ".." must be resolved before it. The plug-in projects folder does not count
    // as inside, because jobs are accepted from there.
    const std::vector<Row> rows = {
        {ini, true},
        {ini + "/jobs", true},
        {ini + "/not/yet/made", true},
        {program, true},
        {program + "/sub", true},
        {pluginProjects, false},
        {pluginProjects + "/proj", false},
        {ini + "-other", false},
        {ini + "/../work", false},
        {work, false},
        {home, false},
    };
    for (const Row &r : rows) EXPECT_EQ(is_path_inside_agent(r.path), r.inside) << r.path;
}

TEST_F(Paths, LinksIntoTheAgentCountAsInside) {
    // Asserted because without the link the path below would be an ordinary missing one, and its
    // result would say nothing about links.
    ASSERT_TRUE(QFile::link(QString::fromStdString(ini), QString::fromStdString(work + "/agentlink")));
    EXPECT_TRUE(is_path_inside_agent(work + "/agentlink/jobs"));
}

TEST_F(Paths, PluginJobIntake) {
    // A job that is accepted as it stands. The rows further down each start from a copy of it, so
    // a refusal comes from what the row changed.
    PluginJob good;
    good.renderapp = "Cinema4D 2024";
    good.scenefile = write(work + "/c4d/proj/a.c4d");
    good.framelist = "1-5";
    good.outputname = "beauty";
    good.outputformat = "png";
    good.deletesourceafterupload = true;
    good.subscenes = {PluginSubscene{"Main", "1", ""}, PluginSubscene{"Close", "", "close"}};

    auto stage1 = process_plugin_job(good);
    // The result holds either the first stage or an error text. Asserting first matters because
    // std::get throws when the other one is held.
    ASSERT_TRUE(std::holds_alternative<SubmitJobStage1>(stage1));
    const SubmitJobStage1 &s = std::get<SubmitJobStage1>(stage1);
    // Compares addresses: the stage must point at the entry in the shared table, not at a copy of
    // it.
    EXPECT_EQ(s.render_app, &render_apps().at("Cinema4D 2024"));
    EXPECT_TRUE(s.is_from_plugin);
    EXPECT_EQ(s.root_path, work + "/c4d/proj");
    EXPECT_EQ(s.scene_path, good.scenefile);
    EXPECT_EQ(s.main_scene_path, good.scenefile);
    EXPECT_EQ(s.frame_list, "1-5");
    EXPECT_EQ(s.output_name, "beauty");
    EXPECT_EQ(s.output_format, "png");
    EXPECT_TRUE(s.delete_source_after_upload);
    EXPECT_EQ(s.job_name, "");
    EXPECT_EQ(s.subscenes, good.subscenes);

    struct Row {
        const char *name;
        std::function<void(PluginJob &)> change;
        std::string message;
    };
    // The file is really there, so the refusal must come from the case of its extension and not
    // from the check for a missing scene.
    const std::string wrongExt = write(work + "/c4d/proj/a.C4D");
    const std::string insideIni = write(ini + "/jobs/a.c4d");
    const std::string insideProgram = write(program + "/a.c4d");
    const std::string inProjects = write(pluginProjects + "/proj/a.c4d");
    // A LightWave scene keeps its scenes one folder down, so one on the desktop
    // would make the home folder the job root.
    const std::string onDesktop = write(home + "/Desktop/a.lws");
    const std::string inHome = write(home + "/a.c4d");
    // This file lies next to the home folder, so its job root would contain the home folder
    // without being it. The expected root is path("") with its last character cut off.
    const std::string aboveHome = write(path("a.c4d"));
    const auto tooBroad = [](const std::string &root) {
        return "Picked up job from plugin whose job folder would be \"" + root +
               "\", a home folder or a whole disk: everything in it would be uploaded. Please move the scene into a "
               "project folder of its own and submit it again.";
    };
    const std::vector<Row> rows = {
        {"LightWave scene on the desktop",
         [&](PluginJob &j) {
             j.renderapp = "Lightwave 2018";
             j.scenefile = onDesktop;
             j.subscenes.clear();
         },
         tooBroad(home)},
        {"scene in the home folder", [&](PluginJob &j) { j.scenefile = inHome; }, tooBroad(home)},
        {"scene in a folder holding the home folder", [&](PluginJob &j) { j.scenefile = aboveHome; },
         tooBroad(path("").substr(0, path("").size() - 1))},
        {"unknown app", [](PluginJob &j) { j.renderapp = "Cinema4D 1999"; },
         "Picked up job from plugin with invalid or unknown render app \"Cinema4D 1999\""},
        {"missing scene", [&](PluginJob &j) { j.scenefile = work + "/gone.c4d"; },
         "Picked up job from plugin with missing scene file:\n\n" + work + "/gone.c4d"},
        {"scene is a folder", [&](PluginJob &j) { j.scenefile = work + "/c4d"; },
         "Picked up job from plugin with missing scene file:\n\n" + work + "/c4d"},
        {"extension case differs", [&](PluginJob &j) { j.scenefile = wrongExt; },
         "Picked up job from plugin with scene file not formatted for the render app:\n\nApp: Cinema4D 2024\nScene: " +
             wrongExt},
        {"root in the settings folder", [&](PluginJob &j) { j.scenefile = insideIni; },
         "Picked up job from plugin with root folder inside the agent's program or ini paths"},
        {"root is the program folder", [&](PluginJob &j) { j.scenefile = insideProgram; },
         "Picked up job from plugin with root folder inside the agent's program or ini paths"},
        {"root in the plug-in projects folder", [&](PluginJob &j) { j.scenefile = inProjects; }, ""},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        PluginJob j = good;
        r.change(j);
        auto got = process_plugin_job(j);
        // An empty message marks the one row that must be accepted, which is why the expected root
        // can be fixed here.
        if (r.message.empty()) {
            ASSERT_TRUE(std::holds_alternative<SubmitJobStage1>(got));
            EXPECT_EQ(std::get<SubmitJobStage1>(got).root_path, pluginProjects + "/proj");
        } else {
            ASSERT_TRUE(std::holds_alternative<std::string>(got));
            EXPECT_EQ(std::get<std::string>(got), r.message);
        }
    }
}

TEST_F(Paths, Preregistration) {
    using R = PreregisterJobResult;
    struct Row {
        const char *name;
        // Edits a healthy answer before the farm gives it. It receives the optional itself, so
        // that a row can also reset it and play a farm that does not reply.
        std::function<void(std::optional<JobPreregistration> &)> answer;
        R result;
        std::string number;
        std::string message;
    };
    auto status = [](AccountStatusValue v) {
        // The status is captured by value, since the rows run long after this call has returned
        // and its parameter is gone.
        return [v](std::optional<JobPreregistration> &a) { a->account_status = v; };
    };
    // The job number is handed back on success and also when only the terms of service stand in
    // the way; every other failure leaves it empty. A status outside the known ones arrives as
    // text and is repeated in the message. The app is looked up by its short name, so "Modo 16" is
    // found as "modo16".
    const std::vector<Row> rows = {
        {"success", [](auto &) {}, R::success, "job100", ""},
        {"no answer", [](auto &a) { a.reset(); }, R::farm_unavailable, "",
         "Sorry, we are temporarily unable to reach the farm. Please try again later."},
        {"not activated", status(AccountStatus::NotActivated), R::account_not_activated, "",
         "Sorry, your account has not been activated yet.  Please contact support if you feel this is in error."},
        {"invalid", status(AccountStatus::Invalid), R::account_invalid, "",
         "Sorry, your account does not exist in our systems.  Please contact support if you feel this is in error."},
        {"suspended", status(AccountStatus::Suspended), R::account_suspended, "",
         "Sorry, your account is suspended.  Please contact support for assistance."},
        {"upgrade", status(AccountStatus::Upgrade), R::agent_upgrade_required, "",
         "Your agent must be upgraded to the current version before you can submit a job."},
        {"card expired", status(AccountStatus::CreditCardExpired), R::credit_card_expired, "",
         "Sorry, your credit card has expired. Please update your information in our billing system."},
        {"unknown status", status(std::string("Frozen")), R::unknown_error, "",
         "Sorry, we are unable to start your job (status=Frozen). Please try again later."},
        {"newer terms", [](auto &a) { a->tos_ver = "3"; }, R::tos_check_failed, "job100",
         "Sorry, you will need to accept the updated Terms of Service within the UI."},
        {"terms already accepted", [](auto &a) { a->tos_ver = "2"; }, R::success, "job100", ""},
        {"account checked before terms",
         [](auto &a) {
             // Both checks would fail here. The account has to win, and with it the empty job
             // number that a terms failure would not give.
             a->tos_ver = "3";
             a->account_status = AccountStatus::Suspended;
         },
         R::account_suspended, "", "Sorry, your account is suspended.  Please contact support for assistance."},
        {"unsupported app",
         [](auto &a) {
             a->render_app_full_names = {"maya2018", "blender42"};
         },
         R::unsupported_render_app, "",
         "Sorry, the render app \"Modo 16\" is not currently supported on the farm.  Please contact support if you "
         "feel this is in error."},
        {"supported app", [](auto &a) { a->render_app_full_names = {"modo16"}; }, R::success, "job100", ""},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        // Version 2 counts as accepted, so an answer of "3" is newer and refused while "2" passes.
        iniSettings().setTosVersion("2");
        // The state is shared by the rows and preregister stores the farm's app list in it, so a
        // list left by one row could decide the next.
        state.set_latest_farm_render_app_full_names({});
        std::optional<JobPreregistration> answer = pipeline_env::FakeFarm::active();
        r.answer(answer);
        farm.preregistration = answer;
        const PreregisterOutcome got = preregister(farm, state, "Modo 16");
        EXPECT_EQ(got.result, r.result);
        EXPECT_EQ(got.job_number, r.number);
        EXPECT_EQ(got.message, r.message);
    }
}

TEST_F(Paths, PreregistrationStoresTheAnswerBeforeChecking) {
    JobPreregistration answer = pipeline_env::FakeFarm::active();
    // The first check already refuses this account, yet the values below must reach the state:
    // storing comes before any check.
    answer.account_status = AccountStatus::Suspended;
    answer.pricing_caveat = "Weekend prices";
    answer.tos_ver = "7";
    answer.render_app_full_names = {"blender42"};
    PowerLevelTable levels = defaultPowerLevels();
    levels.resize(3);
    answer.power_levels = levels;
    farm.preregistration = answer;

    EXPECT_EQ(preregister(farm, state, "Blender 4.2").result, PreregisterJobResult::account_suspended);
    EXPECT_EQ(state.pricingCaveat, "Weekend prices");
    // The farm sends the version as text, and the state keeps it as a number.
    EXPECT_EQ(state.latest_known_tos_version, 7.0);
    EXPECT_EQ(state.latest_farm_render_app_full_names(), std::vector<std::string>{"blender42"});
    EXPECT_EQ(*powerLevels(), levels);
    // The power levels belong to the whole process and not to the fixture, so they are put back
    // for later tests. The checks above use EXPECT, which carries on after a failure and so still
    // reaches this line.
    setPowerLevels(defaultPowerLevels());
}

TEST_F(Paths, AFarmTermsVersionThatIsNoNumberDoesNotBlock) {
    JobPreregistration answer = pipeline_env::FakeFarm::active();
    // Text that cannot be read as a number cannot be compared with the accepted version, so the
    // job goes through instead of being refused.
    answer.tos_ver = "v3";
    farm.preregistration = answer;
    EXPECT_EQ(preregister(farm, state, "Blender 4.2").result, PreregisterJobResult::success);
}

// Sizes move to the largest unit that fits at least once and are then rounded up: 1025 bytes are
// just over 1 KB and show as 2 KB, and 1610612736 bytes are 1.5 GB and show as 2 GB. GB is the
// last unit, so 5 * 1024 GB stays "5120 GB".
TEST(PrettySize, LargestUnitRoundedUp) {
    struct Row {
        // Must be 64 bits wide, as 5 << 40 is far beyond a 32-bit integer.
        long long bytes;
        const char *text;
    } rows[] = {{0, "0 bytes"},    {1023, "1023 bytes"}, {1024, "1 KB"},       {1025, "2 KB"},        {1048576, "1 MB"},
                {1048577, "2 MB"}, {1610612736, "2 GB"}, {1073741824, "1 GB"}, {5LL << 40, "5120 GB"}};
    for (const Row &r : rows) EXPECT_EQ(prettySize(r.bytes), r.text) << r.bytes;
}

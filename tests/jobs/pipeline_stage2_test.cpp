// Building the second stage from the scene, filling the remembered defaults
// and remembering the choices.
#include "jobs/JobAnalysis.h"
#include "jobs/JobBuilder.h"
#include "jobs/RenderApp.h"
#include "pipeline_env.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

using namespace vantorell;
using ::testing::ElementsAre;

namespace {

// Shared set-up for tests that go from a scene on disk to a SubmitJobStage2. Each test writes its
// scene under the sandbox's work folder, builds a first stage with stage1(), hands it to
// create_submit_job_stage2(), and then inspects the result or passes it on to
// default_submit_job_fields() or save_defaults().
class Stage2 : public pipeline_env::Sandbox {
protected:
    // Does no file access for the scene, so the path may name a file that was never written; the
    // unreadable scene test depends on that. The application name has to match a key of
    // render_apps() exactly, because at() throws for an unknown one. The stage holds a pointer to
    // the table's entry.
    SubmitJobStage1 stage1(const std::string &app, const std::string &scene) {
        SubmitJobStage1 s;
        s.render_app = &render_apps().at(app);
        s.scene_path = scene;
        s.main_scene_path = scene;
        // QFileInfo::path() gives the folder part of the path: "/w/maya/scene.ma" becomes
        // "/w/maya". The scene's own folder thus serves as the job's root.
        s.root_path = QFileInfo(QString::fromStdString(scene)).path().toStdString();
        s.job_name = "job42";
        return s;
    }

    // Writes a very small Maya ASCII scene and returns what write() returns, used as its path. The
    // camera nodes are placed before the render globals node, whose "arnold" setting is the render
    // engine that CamerasBecomeSubscenes expects to find. Calling it again in one test would write
    // to the same path.
    std::string mayaScene(const std::string &cameras) {
        return write(work + "/maya/scene.ma", "//Maya ASCII 2018 scene\n" + cameras +
                                                  "createNode renderGlobals -s -n \":defaultRenderGlobals\";\n"
                                                  "\tsetAttr \".ren\" -type \"string\" \"arnold\";\n");
    }
};

// Keeps the order of the subscenes, so comparing the result checks order as well as names.
std::vector<std::string> names(const std::vector<SubmitJobSubscene> &subs) {
    std::vector<std::string> out;
    for (const auto &s : subs) out.push_back(s.name);
    return out;
}

}  // namespace

TEST_F(Stage2, CamerasBecomeSubscenes) {
    const std::string scene =
        mayaScene("createNode camera -n \"heroShape\" -p \"hero\";\ncreateNode camera -n \"wideShape\" -p \"wide\";\n");
    SubmitJobStage1 s1 = stage1("Maya 2018", scene);
    // One list feeds two results: "1-3" counts 3 frames for the render and, since no GI list is
    // given, is expected again as the GI list with the same count. The camera subscenes keep empty
    // lists of their own.
    s1.frame_list = "1-3";
    SubmitJobStage2 s = create_submit_job_stage2(s1, farmSettings);
    ASSERT_EQ(s.subscenes.size(), 2u);
    for (const auto &sub : s.subscenes) {
        EXPECT_EQ(sub.frame_list, "");
        EXPECT_EQ(sub.output_name, "");
        EXPECT_EQ(sub.processed_frame_list.count, 0);
    }
    EXPECT_EQ(s.render_engine, "arnold");
    EXPECT_EQ(s.frame_list, "1-3");
    EXPECT_EQ(s.processed_frame_list.count, 3);
    EXPECT_EQ(s.gi_frame_list, "1-3");
    EXPECT_EQ(s.processed_gi_frame_list.count, 3);
    EXPECT_EQ(s.job_name, "job42");
    // Fatal on purpose: the lines below dereference the analyzer.
    ASSERT_TRUE(s.folder_analyzer);
    EXPECT_TRUE(s.folder_analyzer->process_scene_by_lines());
    EXPECT_EQ(s.render_order, RenderOrder::default_);
    // The anchor path and the power stay unset at this point; filling them in is the work of
    // default_submit_job_fields().
    EXPECT_FALSE(s.subfolder_anchor_path);
    EXPECT_FALSE(s.power);
    s.folder_analyzer->join();
}

// One camera gives no subscenes rather than a list of one, whereas the two cameras of the test
// above give two. The job is then described by its own frame list and output name.
TEST_F(Stage2, ALoneCameraIsDropped) {
    const std::string scene = mayaScene("createNode camera -n \"heroShape\" -p \"hero\";\n");
    SubmitJobStage2 s = create_submit_job_stage2(stage1("Maya 2018", scene), farmSettings);
    EXPECT_TRUE(s.subscenes.empty());
}

TEST_F(Stage2, PluginSubscenesWinOverCameras) {
    const std::string scene =
        mayaScene("createNode camera -n \"heroShape\" -p \"hero\";\ncreateNode camera -n \"wideShape\" -p \"wide\";\n");
    SubmitJobStage1 s1 = stage1("Maya 2018", scene);
    // "1-2" counts 2 frames. "x" is no frame list, yet building the stage does not throw: the
    // problem is kept in that subscene's processed list, where validation can report it later.
    s1.subscenes = {PluginSubscene{"a", "1-2", "outA"}, PluginSubscene{"b", "", ""}, PluginSubscene{"c", "x", ""}};
    SubmitJobStage2 s = create_submit_job_stage2(s1, farmSettings);
    // The parentheses around the vector are needed, because the preprocessor would otherwise take
    // the commas inside the braces as separators between macro arguments.
    EXPECT_EQ(names(s.subscenes), (std::vector<std::string>{"a", "b", "c"}));
    EXPECT_EQ(s.subscenes[0].processed_frame_list.count, 2);
    EXPECT_EQ(s.subscenes[0].output_name, "outA");
    EXPECT_FALSE(s.subscenes[2].processed_frame_list.error.empty());
}

// The exception is a std::logic_error, unlike the SubmitJobError that carries a message for the
// user when a scene cannot be read.
TEST_F(Stage2, SubscenesOfAnApplicationThatCannotHaveThemAreAProgrammingError) {
    SubmitJobStage1 s1 = stage1("Modo 16", write(work + "/modo/a.lxo"));
    s1.subscenes = {PluginSubscene{"a", "", ""}, PluginSubscene{"b", "", ""}};
    EXPECT_THROW(create_submit_job_stage2(s1, farmSettings), std::logic_error);
}

TEST_F(Stage2, OutputFormatChoice) {
    struct Row {
        const char *app;
        std::string given;
        std::string expected;
    };
    const std::vector<Row> rows = {
        {"Modo 16", "EXR", "EXR"},                // kept as written
        {"Modo 16", "nonsense", ""},              // not the application's
        {"Blender 4.2", "anything", "anything"},  // no list: taken as given
        {"Blender 4.2", "", ""},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(std::string(r.app) + " " + r.given);
        // The scene's extension follows the application of the row, .lxo for Modo and .blend for
        // Blender.
        SubmitJobStage1 s1 =
            stage1(r.app, write(work + "/fmt/a" + (std::string(r.app) == "Modo 16" ? ".lxo" : ".blend")));
        s1.output_format = r.given;
        EXPECT_EQ(create_submit_job_stage2(s1, farmSettings).output_format, r.expected);
    }
}

TEST_F(Stage2, ASceneThatCannotBeReadGivesTheSupportMessage) {
    SubmitJobStage1 s1 = stage1("Maya 2018", work + "/maya/missing.ma");
    // A try block instead of EXPECT_THROW lets the message be checked too. FAIL() returns from the
    // test, so the log is not examined when nothing was thrown.
    try {
        create_submit_job_stage2(s1, farmSettings);
        FAIL() << "the scene is missing";
    } catch (const SubmitJobError &e) {
        EXPECT_EQ(std::string(e.what()), "There was a problem analyzing the scene file. Please contact support");
    }
    // The user sees a general message; the log is where the analysis failure itself is recorded.
    EXPECT_NE(logText().find("Exception while analyzing scene file:"), std::string::npos);
}

TEST_F(Stage2, DefaultsComeFromTheSettings) {
    // This local name hides the sandbox's ini, which is a folder path, for the rest of the test.
    IniSettings &ini = iniSettings();
    ini.set_last_power(2.5);
    ini.set_last_budget("40");
    ini.set_last_autopower(true);
    ini.set_last_render_order("sequential");
    ini.set_last_email("me@example.com");
    ini.set_last_output_folder(path("renders"));
    ini.set_output_subfolder("<scene>");
    ini.set_last_output_name("");
    ini.set_last_output_format("exr");

    SubmitJobStage2 s = create_submit_job_stage2(stage1("Modo 16", write(work + "/modo/shot_v2.lxo")), farmSettings);
    default_submit_job_fields(s);
    EXPECT_EQ(s.power, 2.5);
    EXPECT_EQ(s.budget, "40");
    EXPECT_EQ(s.is_autopower, true);
    EXPECT_EQ(s.should_download_extra, false);
    EXPECT_EQ(s.render_order, RenderOrder::sequential);
    EXPECT_EQ(s.email, "me@example.com");
    EXPECT_EQ(s.output_folder_path, path("renders"));
    EXPECT_EQ(s.raw_subfolder, "<scene>");
    // The subfolder pattern is expanded and joined to the output folder: "<scene>" becomes the
    // scene's name without extension, so shot_v2.lxo under renders gives renders/shot_v2. The raw
    // pattern is kept unexpanded beside it.
    EXPECT_EQ(s.subfolder_anchor_path, path("renders") + "/shot_v2");
    EXPECT_EQ(s.output_name, "shot_v2");  // no last name: the scene's
    EXPECT_EQ(s.output_format, "exr");
}

TEST_F(Stage2, DefaultsLeaveWhatIsSetAndFallBackToHome) {
    iniSettings().set_last_output_name("beauty");
    iniSettings().set_last_output_format("not-a-format");
    SubmitJobStage2 s = create_submit_job_stage2(stage1("Modo 16", write(work + "/modo/a.lxo")), farmSettings);
    // These must be set before the defaults are filled in, to show that existing values survive.
    s.email = "kept@example.com";
    s.power = 1.0;
    default_submit_job_fields(s);
    EXPECT_EQ(s.email, "kept@example.com");
    EXPECT_EQ(s.power, 1.0);
    EXPECT_FALSE(s.is_autopower);
    EXPECT_EQ(s.render_order, RenderOrder::default_);
    // No output folder was remembered in this test, so the home folder is used.
    EXPECT_EQ(s.output_folder_path, home);
    EXPECT_EQ(s.output_name, "beauty");  // the last name is preferred to the scene's
    // A remembered format that Modo does not list is dropped, just as an unknown given format is
    // in OutputFormatChoice.
    EXPECT_EQ(s.output_format, "");
}

TEST_F(Stage2, SaveDefaultsRemembersTheChoicesInTheSettingsFile) {
    SubmitJobStage2 s = create_submit_job_stage2(stage1("Modo 16", write(work + "/modo/a.lxo")), farmSettings);
    s.power = 3.5;
    s.email = "x@example.com";
    s.budget = "";
    s.output_folder_path = path("renders");
    s.raw_subfolder = "./out/<attempt>";
    s.output_name = "beauty";
    s.output_format = "png";
    s.render_order = RenderOrder::default_;
    iniSettings().set_last_render_order("sequential");

    const QString file = QString::fromStdString(ini + "/Vantorell Agent.ini");
    // Read after the render order was set above, so the later difference shows that
    // save_defaults() reached the disk.
    const std::string before = testutil::readFile(file);
    save_defaults(s);
    EXPECT_FALSE(iniSettings().is_batching());
    EXPECT_NE(testutil::readFile(file), before);

    // Read back from the file itself.
    IniSettings fresh;
    fresh.open(file.toStdString());
    EXPECT_EQ(fresh.last_job_folder(), work + "/modo");
    EXPECT_EQ(fresh.last_render_app(), "Modo 16");
    EXPECT_EQ(fresh.last_power(), 3.5);
    EXPECT_EQ(fresh.last_email(), "x@example.com");
    EXPECT_EQ(fresh.last_output_folder(), path("renders"));
    EXPECT_EQ(fresh.last_output_name(), "beauty");
    EXPECT_EQ(fresh.last_output_format(), "png");
    EXPECT_EQ(fresh.last_render_order(), "sequential");  // an unchosen order leaves the last one
    // The job's autopower was not set here, so no value is stored, which differs from storing
    // false as the next test does.
    EXPECT_FALSE(fresh.last_autopower().has_value());
    EXPECT_EQ(fresh.output_subfolder(), "./out/<attempt>");
}

TEST_F(Stage2, SaveDefaultsKeepsTheLastFolderOfAThrowAwayJob) {
    iniSettings().set_last_job_folder("/earlier");
    SubmitJobStage2 s = create_submit_job_stage2(stage1("Blender 4.2", write(work + "/bl/a.blend")), farmSettings);
    // The flag marks a job whose source is removed after upload. Its folder is not worth
    // remembering, so "/earlier" must survive while the other choices are still saved.
    s.delete_source_after_upload = true;
    s.output_folder_path = path("renders");
    s.is_autopower = false;
    s.render_order = RenderOrder::random;
    save_defaults(s);
    EXPECT_EQ(iniSettings().last_job_folder(), "/earlier");
    // Comparing with false also proves that a value is present, since an empty optional is not
    // equal to false.
    EXPECT_EQ(iniSettings().last_autopower(), false);
    EXPECT_EQ(iniSettings().last_render_order(), "random");
}

TEST(Stage2Derived, SceneStemAndRelativePath) {
    SubmitJobStage2 s;
    s.root_path = "/jobs/lw";
    s.scene_path = "/jobs/lw/Scenes/shot_*.lws";
    // Both the extension and the wildcard go: "shot_*.lws" becomes "shot_". The relative path
    // below keeps the wildcard.
    EXPECT_EQ(s.scene_stem_as_output_name(), "shot_");
    EXPECT_EQ(s.scene_relative_pathname(), "Scenes/shot_*.lws");
    s.scene_path = "/jobs/lw/.hidden";
    // Taking the leading dot as the start of an extension would leave an empty name, so the whole
    // file name is used.
    EXPECT_EQ(s.scene_stem_as_output_name(), ".hidden");
}

// Validation of a second stage: every message, its field and its order.
#include "jobs/JobBuilder.h"
#include "jobs/RenderApp.h"
#include "pipeline_env.h"

#include <gtest/gtest.h>

#include <functional>

using namespace vantorell;
using Src = ValidationErrorSource;

namespace {

// Supplies a job that passes and small helpers that break it in one respect. The members are
// public because the changes in the case tables are lambdas outside the class that call them. The
// farm's list of refused addresses lives in the sandbox's state, not in the job, so a change to it
// outlasts the job it was made for.
class Validation : public pipeline_env::Sandbox {
public:
    // A Blender job that passes every check.
    SubmitJobStage2 validJob() {
        SubmitJobStage2 s;
        s.render_app = &render_apps().at("Blender 4.2");
        s.root_path = work + "/proj";
        s.scene_path = work + "/proj/scene.blend";
        s.main_scene_path = s.scene_path;
        s.frame_list = "1-10";
        // The text and its processed form are separate fields, and assigning one does not update
        // the other. Tests that change the list go through setFrames() or setGi() to keep the pair
        // in step.
        s.processed_frame_list = ProcessedFrameList::from_frame_list(s.frame_list);
        s.gi_frame_list = s.frame_list;
        s.processed_gi_frame_list = s.processed_frame_list;
        s.output_name = "beauty";
        s.email = "artist@example.com";
        s.output_folder_path = path("out");
        // This is the folder that validation checks and creates, so tests about output locations
        // change this field and leave output_folder_path alone.
        s.subfolder_anchor_path = path("out/shot");
        return s;
    }

    static void setFrames(SubmitJobStage2 &s, const std::string &list) {
        s.frame_list = list;
        s.processed_frame_list = ProcessedFrameList::from_frame_list(list);
    }
    // Also switches the GI pass on, because the list is ignored without it. A test that wants the
    // pass off has to clear the flag after this call.
    static void setGi(SubmitJobStage2 &s, const std::string &list) {
        s.may_have_gi_pass = true;
        s.gi_frame_list = list;
        s.processed_gi_frame_list = ProcessedFrameList::from_frame_list(list);
    }
    // An empty frame list means the subscene has none of its own and can fall back on the job's;
    // an empty output name falls back in the same way. The skipped flag is not set here, so tests
    // that need it set it on the finished job.
    static SubmitJobSubscene sub(const std::string &name, const std::string &frames, const std::string &output = "") {
        return SubmitJobSubscene{name, frames, ProcessedFrameList::from_frame_list(frames), output};
    }
    // Maya with cameras: needs an output format.
    static void asMayaWithCameras(SubmitJobStage2 &s, std::vector<SubmitJobSubscene> subs) {
        // The format is part of the switch: the Blender job passes with none, but Maya without one
        // is refused, and that error would get in the way of the camera checks.
        s.render_app = &render_apps().at("Maya 2018");
        s.output_format = "exr";
        s.subscenes = std::move(subs);
    }
    // Makes the job a still by giving it the single frame 5, which is what brings the resolution
    // checks into play. The sizes are text, as typed, so that empty, non-numeric and oversized
    // entries can be tried. It replaces the frame list, so a case that wants an animation must set
    // its frames afterwards.
    void asModoStill(SubmitJobStage2 &s, const std::string &h, const std::string &v) {
        s.render_app = &render_apps().at("Modo 16");
        s.output_format = "png";
        setFrames(s, "5");
        s.horz_resolution = h;
        s.vert_resolution = v;
    }
};

// One row of the big table: a change applied to a fresh valid job and the error it should lead to.
// The change also receives the fixture, through which it reaches the sandbox's folders and the
// refused addresses.
struct Case {
    const char *name;
    std::function<void(Validation &, SubmitJobStage2 &)> change;
    std::optional<ValidationError> expected;  // absent: valid
};

// Leaving out the source means that the error belongs to no field, as with a forbidden output
// folder. The index is given for problems tied to one camera and counts from 0.
ValidationError err(std::string message, std::optional<Src> source = std::nullopt,
                    std::optional<int> index = std::nullopt) {
    return ValidationError{std::move(message), source, index};
}

const char *ChooseName = "You must choose an output file name.";
const char *BadEmail = "You must enter a valid email address or multiple addresses separated by semicolons.";
const char *BadBudget = "You must enter a positive number in the budget field or leave it blank.";
const char *Still = "Since you are rendering a still, please enter the final output resolution defined in your scene.";

}  // namespace

TEST_F(Validation, EachCheckGivesItsMessageAndField) {
    // Most rows sit at the edge of a rule. "beauty.final" is refused as having an extension while
    // "beauty.v2" passes; 1-100000 is accepted and 1-100001 is one frame too many; 9 and 20001 lie
    // just outside the resolution range of 10 to 20000. Frame list errors are taken from
    // ProcessedFrameList itself, so the rows check that its text is passed on unchanged, not how
    // it is worded.
    const std::vector<Case> cases = {
        {"valid", [](Validation &, SubmitJobStage2 &) {}, std::nullopt},
        {"subfolder errors joined by line breaks",
         [](Validation &, SubmitJobStage2 &s) { s.subfolder_errors = {"first", "second"}; },
         err("first\nsecond", Src::output_subfolder)},
        {"subfolder errors come before everything else",
         [](Validation &, SubmitJobStage2 &s) {
             // The email and the output name are broken too, so the expected single error proves
             // the order and not just the message.
             s.subfolder_errors = {"only"};
             s.email = "";
             s.output_name = "a%d";
         },
         err("only", Src::output_subfolder)},
        {"output inside the settings folder",
         [](Validation &t, SubmitJobStage2 &s) { s.subfolder_anchor_path = t.ini + "/renders"; },
         err("You cannot send output frames into this folder: " + std::string())},  // folder filled in below
        {"output into the program folder itself",
         [](Validation &t, SubmitJobStage2 &s) { s.subfolder_anchor_path = t.program; },
         err("You cannot send output frames into this folder: ")},
        {"printf pattern in the output name", [](Validation &, SubmitJobStage2 &s) { s.output_name = "beauty.%04d"; },
         err("You do not have to include \"%04d\" in the output file name: only the prefix.", Src::output_stem)},
        {"extension in the output name", [](Validation &, SubmitJobStage2 &s) { s.output_name = "beauty.final"; },
         err("You do not have to include an extension in the output file name: only the prefix.", Src::output_stem)},
        {"two characters after a dot are no extension",
         [](Validation &, SubmitJobStage2 &s) { s.output_name = "beauty.v2"; }, std::nullopt},
        {"accented output name", [](Validation &, SubmitJobStage2 &s) { s.output_name = "caf\xc3\xa9"; },
         err("Only ASCII characters may be used in the output file name.", Src::output_stem)},
        {"slash in the output name", [](Validation &, SubmitJobStage2 &s) { s.output_name = "a/b"; },
         err("Output file name may not contain \"\\\" or \"/\"", Src::output_stem)},
        {"backslash in the output name", [](Validation &, SubmitJobStage2 &s) { s.output_name = "a\\b"; },
         err("Output file name may not contain \"\\\" or \"/\"", Src::output_stem)},
        {"ampersand in the output name", [](Validation &, SubmitJobStage2 &s) { s.output_name = "a&b"; },
         err("Output file name may not contain \"&\"", Src::output_stem)},
        {"farm-invalid character in the output name", [](Validation &, SubmitJobStage2 &s) { s.output_name = "a?b"; },
         err("Output file name may not contain any of the following characters:  " +
                 FarmSettings().getString("JobBuilderInvalidCharacters"),
             Src::output_stem)},
        {"no output name", [](Validation &, SubmitJobStage2 &s) { s.output_name = ""; }, err(ChooseName, Src::output_stem)},
        {"no output name needed by Terragen",
         [](Validation &, SubmitJobStage2 &s) {
             // The same empty name is refused for the Blender job in the row above, so whether a
             // name is required depends on the application.
             s.render_app = &render_apps().at("Terragen 4");
             s.output_name = "";
         },
         std::nullopt},
        {"bad subscene output name carries its index",
         [](Validation &, SubmitJobStage2 &s) { asMayaWithCameras(s, {sub("a", "1"), sub("b", "2", "x.%d")}); },
         err("You do not have to include \"%d\" in the output file name: only the prefix.", Src::output_stem, 1)},
        {"rendering subscene without any output name",
         [](Validation &, SubmitJobStage2 &s) {
             // Camera b has no frames of its own but inherits 1-10 from the job, so it does render
             // and needs a name. Camera a has its own, which is why the error carries index 1.
             s.output_name = "";
             asMayaWithCameras(s, {sub("a", "1", "named"), sub("b", "")});
         },
         err(ChooseName, Src::output_stem, 1)},
        {"subscene with nothing to render needs no name",
         [](Validation &, SubmitJobStage2 &s) {
             s.output_name = "";
             // With the job's list emptied as well, camera b has nothing to inherit and renders
             // nothing. Camera a still has frame 1, which keeps the job from being refused for
             // lack of frames.
             setFrames(s, "");
             asMayaWithCameras(s, {sub("a", "1", "named"), sub("b", "")});
         },
         std::nullopt},
        {"empty email", [](Validation &, SubmitJobStage2 &s) { s.email = ""; }, err(BadEmail, Src::email)},
        {"domain without a dot", [](Validation &, SubmitJobStage2 &s) { s.email = "artist@example"; },
         err(BadEmail, Src::email)},
        {"two addresses", [](Validation &, SubmitJobStage2 &s) { s.email = "a@example.com; B@Example.ORG "; },
         std::nullopt},
        {"trailing semicolon", [](Validation &, SubmitJobStage2 &s) { s.email = "a@example.com;"; },
         err(BadEmail, Src::email)},
        {"budget 0", [](Validation &, SubmitJobStage2 &s) { s.budget = "0"; }, err(BadBudget, Src::budget)},
        {"budget negative", [](Validation &, SubmitJobStage2 &s) { s.budget = "-5"; }, err(BadBudget, Src::budget)},
        {"budget with cents", [](Validation &, SubmitJobStage2 &s) { s.budget = "2.50"; }, err(BadBudget, Src::budget)},
        {"budget text", [](Validation &, SubmitJobStage2 &s) { s.budget = "lots"; }, err(BadBudget, Src::budget)},
        {"budget 25", [](Validation &, SubmitJobStage2 &s) { s.budget = "25"; }, std::nullopt},
        {"no output format chosen",
         [](Validation &, SubmitJobStage2 &s) {
             // Set directly and not through asMayaWithCameras(), which would fill in a format.
             s.render_app = &render_apps().at("Maya 2018");
             s.output_format = "";
         },
         err("You must select a valid output file extension", Src::output_format)},
        {"frame list syntax", [](Validation &, SubmitJobStage2 &s) { setFrames(s, "1-x"); },
         err(ProcessedFrameList::from_frame_list("1-x").error, Src::render_frame_list)},
        {"too many frames", [](Validation &, SubmitJobStage2 &s) { setFrames(s, "1-100001"); },
         err(ProcessedFrameList::from_frame_list("1-100001").error, Src::render_frame_list)},
        {"exactly the most frames", [](Validation &, SubmitJobStage2 &s) { setFrames(s, "1-100000"); }, std::nullopt},
        {"GI list syntax", [](Validation &, SubmitJobStage2 &s) { setGi(s, "a"); },
         err(ProcessedFrameList::from_frame_list("a").error, Src::gi_frame_list)},
        {"GI list ignored without a GI pass",
         [](Validation &, SubmitJobStage2 &s) {
             setGi(s, "a");
             // Has to follow setGi(), which turns the flag on. The unreadable list stays in place
             // and must no longer matter.
             s.may_have_gi_pass = false;
         },
         std::nullopt},
        {"subscene frame list syntax",
         [](Validation &, SubmitJobStage2 &s) { asMayaWithCameras(s, {sub("a", "1"), sub("b", "5-")}); },
         err(ProcessedFrameList::from_frame_list("5-").error, Src::subscene_render_frame_list, 1)},
        {"no frames anywhere with cameras",
         [](Validation &, SubmitJobStage2 &s) {
             // Both levels must be empty, since the valid job's own 1-10 would otherwise serve the
             // cameras. The error points at the first camera, index 0.
             setFrames(s, "");
             asMayaWithCameras(s, {sub("a", ""), sub("b", "")});
         },
         err("You must enter a frame or frame range for at least one camera", Src::subscene_render_frame_list, 0)},
        {"no frames", [](Validation &, SubmitJobStage2 &s) { setFrames(s, ""); },
         err("You must enter a frame or frame range", Src::render_frame_list)},
        {"no GI frames", [](Validation &, SubmitJobStage2 &s) { setGi(s, ""); },
         err("You must enter a frame or frame range for the GI Pass", Src::gi_frame_list)},
        {"still without horizontal resolution",
         [](Validation &t, SubmitJobStage2 &s) { t.asModoStill(s, "", "1080"); }, err(Still, Src::horz_resolution)},
        {"still with letters in the vertical resolution",
         [](Validation &t, SubmitJobStage2 &s) { t.asModoStill(s, "1920", "10x"); }, err(Still, Src::vert_resolution)},
        {"horizontal resolution too small", [](Validation &t, SubmitJobStage2 &s) { t.asModoStill(s, "9", "1080"); },
         err("You must enter a horizontal resolution between 10 and 20000.", Src::horz_resolution)},
        {"vertical resolution too large",
         [](Validation &t, SubmitJobStage2 &s) { t.asModoStill(s, "1920", "20001"); },
         err("You must enter a vertical resolution between 10 and 20000.", Src::vert_resolution)},
        {"huge resolution text", [](Validation &t, SubmitJobStage2 &s) { t.asModoStill(s, "99999999999999999999", "10"); },
         err("You must enter a horizontal resolution between 10 and 20000.", Src::horz_resolution)},
        {"animation needs no resolution",
         [](Validation &t, SubmitJobStage2 &s) {
             t.asModoStill(s, "", "");
             // Must come after asModoStill(), which sets the single frame 5. Two frames make an
             // animation, and the empty sizes are then accepted.
             setFrames(s, "1-2");
         },
         std::nullopt},
        {"one refused address",
         [](Validation &t, SubmitJobStage2 &s) {
             // The typed address differs in case and has a trailing space, yet it matches. The
             // message shows it in lower case, without the space.
             t.state.badEmailAddresses = {"bounce@example.com"};
             s.email = "ok@example.com; Bounce@Example.com ";
         },
         err("You may not use this email address because the farm cannot send to it: bounce@example.com", Src::email)},
        {"several refused addresses",
         [](Validation &t, SubmitJobStage2 &s) {
             // With more than one refused address the wording changes to the plural and the
             // addresses follow on lines of their own, in the order typed.
             t.state.badEmailAddresses = {"x@example.com", "y@example.com"};
             s.email = "x@example.com;y@example.com";
         },
         err("You may not use these email addresses because the farm cannot send to them:\nx@example.com\ny@example.com",
             Src::email)},
        {"output folder cannot be made",
         [](Validation &t, SubmitJobStage2 &s) { s.subfolder_anchor_path = t.write(t.path("blocker")) + "/shot"; },
         err("Could not create selected output directory: " + std::string(), Src::output_subfolder)},
    };

    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The state is shared by all rows. Without this, an address refused for one row would
        // still be refused in the rows after it.
        state.badEmailAddresses.clear();
        SubmitJobStage2 s = validJob();
        c.change(*this, s);
        // A copy, because the row is const and its message may still need a path. Sandbox paths
        // are known through the fixture, so the two messages below are left open in the table and
        // completed here, recognised by their exact text.
        std::optional<ValidationError> expected = c.expected;
        // Messages naming a folder of this sandbox.
        if (expected && expected->message == "You cannot send output frames into this folder: ")
            expected->message += std::string(c.name).find("program") != std::string::npos ? program : ini;
        // Read from the job after the change was applied. That row puts the anchor beneath
        // "blocker", which is a plain file, so the folder cannot be created.
        if (expected && expected->message == "Could not create selected output directory: ")
            expected->message += *s.subfolder_anchor_path;
        const std::optional<ValidationError> got = get_validation_error(s, state, farmSettings);
        // Fatal when one side has an error and the other has none, so that both can be
        // dereferenced below. On failure it prints the message that was received, or "valid".
        ASSERT_EQ(got.has_value(), expected.has_value()) << (got ? got->message : "valid");
        if (got) {
            EXPECT_EQ(got->message, expected->message);
            EXPECT_EQ(got->source, expected->source);
            EXPECT_EQ(got->subscene_index, expected->subscene_index);
        }
    }
}

// The form shows every problem at once: one per field, in the order of the
// checks, the first being the one a submit refuses with.
TEST_F(Validation, AllProblemsAtOnceOnePerFieldInTheOrderOfTheChecks) {
    SubmitJobStage2 s = validJob();
    // Four fields are broken here: name, email, budget and frame list. The anchor is a good path
    // that does not exist yet, so it adds no error and can reveal whether a folder was made.
    s.output_name = "beauty.%04d";
    s.email = "";
    state.badEmailAddresses.clear();
    s.budget = "0";
    setFrames(s, "1-x");
    s.subfolder_anchor_path = path("out/not/yet");
    const std::vector<ValidationError> all = get_validation_errors(s, state, farmSettings);
    const std::vector<ValidationError> expected = {
        err("You do not have to include \"%04d\" in the output file name: only the prefix.", Src::output_stem),
        err(BadEmail, Src::email),
        err(BadBudget, Src::budget),
        err(ProcessedFrameList::from_frame_list("1-x").error, Src::render_frame_list),
    };
    EXPECT_EQ(all, expected);
    // Ties the two functions together: the single error that stops a submit has to be the head of
    // the full list.
    EXPECT_EQ(get_validation_error(s, state, farmSettings), all.front());
    // Checked after both calls. The single form can create the folder, as
    // ValidJobCreatesItsOutputFolder shows, but not while the job still has errors.
    EXPECT_FALSE(exists(*s.subfolder_anchor_path)) << "asking at each keystroke makes no folder";

    // Fixing one field leaves the others standing.
    s.email = "artist@example.com";
    const std::vector<ValidationError> left = get_validation_errors(s, state, farmSettings);
    // Fatal because of the indexing below. With the email gone, the budget moves up from position
    // 2 to 1, behind the output name.
    ASSERT_EQ(left.size(), 3u);
    EXPECT_EQ(left[1].source, Src::budget);
}

TEST_F(Validation, AFrameListProblemShownBesideItsFieldNamesTheCameraAndTheSyntax) {
    struct ShownCase {
        ValidationError error;
        const char *shown;
    };
    SubmitJobStage2 s = validJob();
    // The index in an error is looked up in this list, so index 1 is shown as "Camera wideShape".
    asMayaWithCameras(s, {sub("frontShape", "1"), sub("wideShape", "1-x")});
    // The syntax hint is added to a malformed range and to a missing frame list, but not to the
    // limit message, where the syntax was not the problem. The camera's name is put in front when
    // the error concerns that one camera. The message about at least one camera carries index 0
    // merely to place it, so no name is shown.
    const std::vector<ShownCase> cases = {
        {err("Invalid range: 1-x", Src::subscene_render_frame_list, 1),
         "Camera wideShape: Invalid range: 1-x. Write frames as 1-10,15,20-30:2"},
        {err("Invalid range: 1-x", Src::render_frame_list), "Invalid range: 1-x. Write frames as 1-10,15,20-30:2"},
        {err("You must enter a frame or frame range for at least one camera", Src::subscene_render_frame_list, 0),
         "You must enter a frame or frame range for at least one camera: Write frames as 1-10,15,20-30:2"},
        {err("Range exceeds limit of 100,000", Src::render_frame_list), "Range exceeds limit of 100,000"},
        {err(ChooseName, Src::output_stem, 0), "Camera frontShape: You must choose an output file name."},
        {err(BadEmail, Src::email), BadEmail},
    };
    for (const ShownCase &c : cases) EXPECT_EQ(shown_problem(s, c.error), c.shown) << c.error.message;
}

// A camera left out makes no job, so nothing about it is asked.
TEST_F(Validation, ASkippedCameraIsNotChecked) {
    struct SkipCase {
        const char *name;
        std::vector<SubmitJobSubscene> subs;
        // Positions in subs, counted from 0, of the cameras to leave out.
        std::vector<int> skipped;
        std::string jobFrames;
        std::optional<ValidationError> expected;
    };
    // The last three rows cover frames that do not count. Job frames 1-5 do not help when both
    // cameras are skipped, and a skipped camera's own frames do not satisfy the need for at least
    // one. The index names the first camera still taking part: with camera 0 skipped the error
    // moves to 1. When none is left it stays at 0.
    const std::vector<SkipCase> cases = {
        {"bad frames of a skipped camera", {sub("a", "1"), sub("b", "5-")}, {1}, "", std::nullopt},
        {"bad name of a skipped camera", {sub("a", "1"), sub("b", "2", "x.%d")}, {1}, "", std::nullopt},
        {"every camera skipped",
         {sub("a", "1"), sub("b", "2")},
         {0, 1},
         "1-5",
         err("Choose at least one camera to render", Src::subscene_render_frame_list, 0)},
        {"only the skipped camera has frames",
         {sub("a", ""), sub("b", "2"), sub("c", "")},
         {1},
         "",
         err("You must enter a frame or frame range for at least one camera", Src::subscene_render_frame_list, 0)},
        {"the first camera skipped, none with frames",
         {sub("a", "3"), sub("b", ""), sub("c", "")},
         {0},
         "",
         err("You must enter a frame or frame range for at least one camera", Src::subscene_render_frame_list, 1)},
    };
    for (const SkipCase &c : cases) {
        SCOPED_TRACE(c.name);
        SubmitJobStage2 s = validJob();
        // Replaces the valid job's 1-10, which cameras without frames would otherwise inherit,
        // hiding the errors about missing frames.
        setFrames(s, c.jobFrames);
        asMayaWithCameras(s, c.subs);
        // Set after the subscenes are in place, because asMayaWithCameras() replaces the whole
        // list.
        for (int i : c.skipped) s.subscenes[std::size_t(i)].skipped = true;
        EXPECT_EQ(get_validation_error(s, state, farmSettings), c.expected);
    }
}

TEST_F(Validation, ValidJobCreatesItsOutputFolder) {
    SubmitJobStage2 s = validJob();
    // Several levels are missing, so the whole chain has to be created and not just the last
    // folder.
    s.subfolder_anchor_path = path("out/a/b/c");
    EXPECT_FALSE(exists(*s.subfolder_anchor_path));
    // This call is what creates the folder; the checks before and after it depend on that order.
    EXPECT_FALSE(get_validation_error(s, state, farmSettings).has_value());
    EXPECT_TRUE(QFileInfo(QString::fromStdString(*s.subfolder_anchor_path)).isDir());
}

TEST_F(Validation, OutputIntoThePluginProjectsFolderIsStillInsideTheSettingsFolder) {
    SubmitJobStage2 s = validJob();
    s.subfolder_anchor_path = pluginProjects + "/renders";
    auto e = get_validation_error(s, state, farmSettings);
    ASSERT_TRUE(e);
    // The message names the settings folder, not the plugin projects folder inside it that was
    // actually chosen.
    EXPECT_EQ(e->message, "You cannot send output frames into this folder: " + ini);
}

TEST_F(Validation, AnOutputPathThatOnlyLooksInsideIsNotRefused) {
    SubmitJobStage2 s = validJob();
    // A bare comparison of leading characters would refuse this path. The match has to end at a
    // folder boundary.
    s.subfolder_anchor_path = ini + "-renders";  // a sibling whose name starts the same
    EXPECT_FALSE(get_validation_error(s, state, farmSettings).has_value());
    // The text starts with the settings folder, but ".." leads back out, so the path has to be
    // resolved before it is compared.
    s.subfolder_anchor_path = ini + "/../renders";
    EXPECT_FALSE(get_validation_error(s, state, farmSettings).has_value());
}

// A budget as typed is taken only as whole dollars; anything else is said,
// never read as another number.
TEST(BudgetEntry, WholeDollarsOrBlankElseSaysWhy) {
    // Local to this test and unrelated to the Case used for the validation table.
    struct Case {
        const char *typed;
        const char *problem;  // null: taken
    };
    // Surrounding spaces and leading zeros are accepted, and 9999999 is the largest amount taken.
    // One more, 10000000, gets a message of its own. A fraction written with a point or a comma is
    // told about cents, while zero, a minus sign, a currency sign or letters get the general hint.
    const Case cases[] = {
        {"", nullptr},
        {"  ", nullptr},
        {"250", nullptr},
        {" 9999999 ", nullptr},
        {"007", nullptr},
        {"5.5", "Whole US dollars only: the farm takes no cents."},
        {"5,50", "Whole US dollars only: the farm takes no cents."},
        {"0", "Enter whole US dollars (1 to 9999999), or leave it blank for no budget."},
        {"abc", "Enter whole US dollars (1 to 9999999), or leave it blank for no budget."},
        {"-5", "Enter whole US dollars (1 to 9999999), or leave it blank for no budget."},
        {"$20", "Enter whole US dollars (1 to 9999999), or leave it blank for no budget."},
        {"10000000", "A budget is at most US $9999999."},
    };
    for (const Case &c : cases) {
        const auto problem = budgetEntryProblem(c.typed);
        // The two branches report differently: an unexpected problem is printed, and a missing one
        // shows up as "(taken)" in the comparison.
        if (!c.problem)
            EXPECT_FALSE(problem) << '"' << c.typed << "\": " << problem.value_or("");
        else
            EXPECT_EQ(problem.value_or("(taken)"), c.problem) << '"' << c.typed << '"';
    }
}

TEST(OutputNameRules, EmptyNamePasses) {
    // The rules for a name do not ask whether one is needed. That is a separate check, as it
    // depends on the application and on what the cameras render.
    EXPECT_FALSE(output_name_error("", FarmSettings().getString("JobBuilderInvalidCharacters")).has_value());
}

TEST(FrameListProcessing, CountsDistinctFramesAndStopsAtTheLimit) {
    // A count of -1 means that the count is not compared, which is used for the rows that expect
    // an error. "1,1,2" counts 2, as a repeated frame is counted once.
    struct Row {
        const char *text;
        long long count;
        bool error;
    } rows[] = {{"", 0, false},         {"1-10", 10, false}, {"1,1,2", 2, false}, {"1-100000", 100000, false},
                {"1-100001", -1, true}, {"x", -1, true}};
    for (const Row &r : rows) {
        SCOPED_TRACE(r.text);
        const ProcessedFrameList p = ProcessedFrameList::from_frame_list(r.text);
        EXPECT_EQ(!p.error.empty(), r.error);
        if (r.count >= 0) {
            EXPECT_EQ(p.count, r.count);
        }
    }
}

TEST(NeedsResolution, OnlyStillsOfApplicationsThatNeedIt) {
    // Just the two fields that the answer is tested against are filled in: Modo with one frame
    // needs a resolution, Modo with two does not, and Blender does not even for one frame.
    SubmitJobStage2 s;
    s.render_app = &render_apps().at("Modo 16");
    s.processed_frame_list = ProcessedFrameList::from_frame_list("5");
    EXPECT_TRUE(s.needs_resolution());
    s.processed_frame_list = ProcessedFrameList::from_frame_list("1-2");
    EXPECT_FALSE(s.needs_resolution());
    s.render_app = &render_apps().at("Blender 4.2");
    s.processed_frame_list = ProcessedFrameList::from_frame_list("5");
    EXPECT_FALSE(s.needs_resolution());
}

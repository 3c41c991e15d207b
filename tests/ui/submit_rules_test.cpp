// What the submit tab shows and decides, without widgets.
#include "core/AgentState.h"
#include "core/FarmSettings.h"
#include "jobs/RenderApp.h"
#include "ui/submit/SubmitFormRules.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

using namespace vantorell;
using ::testing::ElementsAre;

namespace {

// Keeps the row's own order, so that ElementsAre on the result checks the order of versions as
// well as which ones are there.
std::vector<std::string> fullNames(const VersionRow &row) {
    std::vector<std::string> out;
    for (const RenderApp *a : row.versions) out.push_back(a->fullName);
    return out;
}

// The job stores a pointer into the render_apps() table, not a copy, so the table entry must
// outlive the job. at() throws std::out_of_range for a name the table lacks, which fails the test
// at once. The fixed scene path matters too: its stem, scene_v3, turns up in the expected output
// path further down.
SubmitJobStage2 jobOf(const std::string &fullName) {
    SubmitJobStage2 job;
    job.render_app = &render_apps().at(fullName);
    job.scene_path = "/jobs/shot/scene_v3.ma";
    job.root_path = "/jobs/shot";
    return job;
}

}  // namespace

TEST(SubmitFormRules, VersionGridIsSortedByFamilyNewestFirstAndStartsOnTheRememberedVersion) {
    const auto rows = SubmitFormRules::versionRows(render_apps());
    std::vector<std::string> families;
    for (const auto &r : rows) families.push_back(r.family);
    EXPECT_THAT(families, ElementsAre("Blender", "Cinema4D", "Lightwave", "Maya", "Modo", "Terragen"));
    // Index 3 is Maya because the family list checked just above puts it fourth. The ASSERT-free
    // indexing relies on that order.
    EXPECT_THAT(fullNames(rows[3]), ElementsAre("Maya 2026", "Maya 2020", "Maya 2019", "Maya 2018"));

    auto all = [](const std::string &) { return true; };
    auto onlyMaya2020 = [](const std::string &n) { return n == "Maya 2020"; };
    EXPECT_EQ(SubmitFormRules::initialVersion(rows, "", all), "Blender 4.5");
    EXPECT_EQ(SubmitFormRules::initialVersion(rows, "Modo 13", all), "Modo 13");
    // Maya 1999 is in no row, so the call falls back to the first version of the first row. With
    // the families in alphabetical order and the newest first, that is Blender 4.5.
    EXPECT_EQ(SubmitFormRules::initialVersion(rows, "Maya 1999", all), "Blender 4.5");
    // A remembered version the farm dropped gives way to the first it takes.
    EXPECT_EQ(SubmitFormRules::initialVersion(rows, "Modo 13", onlyMaya2020), "Maya 2020");
    EXPECT_EQ(SubmitFormRules::sceneFileFilter(render_apps().at("Modo 16")), "(*.lxo *.lpk)");
}

TEST(SubmitFormRules, ProgressAndListTexts) {
    // The arguments are the finished flag, the count and bytes found, then the count and bytes
    // skipped. The flag changes the opening words and drops the trailing dots.
    EXPECT_EQ(SubmitFormRules::fileProgressText(false, 3, 2048, 1, 10).toStdString(),
              "Found 3 files totalling 2 KB (skipping 1 files totalling 10 bytes)...");
    EXPECT_EQ(SubmitFormRules::fileProgressText(true, 3, 2048, 0, 0).toStdString(),
              "Job has 3 files totalling 2 KB (skipping 0 files totalling 0 bytes)");
    // The fraction is shown as a whole percentage, 0.424 as 42. Once the finished flag is set the
    // fraction no longer matters, so 0.5 still reads as finished.
    EXPECT_EQ(SubmitFormRules::pathProgressText(false, 0.424).toStdString(), "Absolute path analysis 42% done");
    EXPECT_EQ(SubmitFormRules::pathProgressText(true, 0.5).toStdString(), "Absolute path analysis finished");

    std::vector<std::string> twelve;
    // Makes the paths /p/a to /p/l, one letter each, so that a line's index tells which path it
    // must hold.
    for (int i = 0; i < 12; ++i) twelve.push_back("/p/" + std::string(1, char('a' + i)));
    const QStringList lines = SubmitFormRules::listedPaths(twelve).split('\n');
    // Ten paths are listed and the rest are summed up in one line: 12 paths give 10 + 1 = 11
    // lines, index 9 is the tenth path, /p/j, and 12 - 10 = 2 are left over. The assertion also
    // guards the indexing below.
    ASSERT_EQ(lines.size(), 11);
    EXPECT_EQ(lines[9].toStdString(), "/p/j");
    EXPECT_EQ(lines[10].toStdString(), "and 2 more");
    // The paths go in unsorted and must come out sorted, /a before /z.
    const QString warning = SubmitFormRules::absolutePathWarning({"/z/b.png", "/a/c.png"});
    EXPECT_TRUE(warning.endsWith("/a/c.png\n/z/b.png"));
    EXPECT_TRUE(SubmitFormRules::missingReferenceWarning({"tex/a.png"})
                    .startsWith("These files are used by the scene but cannot be found:\n\ntex/a.png"));

    EXPECT_EQ(SubmitFormRules::skippedMessage(0, 0).toStdString(), "Skipping upload of 0 files (0 bytes)");
    // 1500 bytes must read as 2 KB, so the size is not simply cut down to whole units. One file
    // also takes the singular word.
    EXPECT_EQ(SubmitFormRules::skippedMessage(1, 1500).toStdString(), "Skipping upload of 1 file (2 KB)");
    EXPECT_EQ(SubmitFormRules::jobSizeText(3 << 20).toStdString(), "Job size is 3 MB");
}

TEST(SubmitFormRules, ExtensionListFullPathAndExtraOutput) {
    SubmitJobStage2 maya = jobOf("Maya 2020");
    // Upper case on purpose: the list's entry is lower case, so finding it shows that case is
    // ignored when matching.
    maya.output_format = "EXR";
    const ExtensionList list = SubmitFormRules::extensionList(maya);
    EXPECT_EQ(list.entries.front(), "choose a format");
    EXPECT_TRUE(list.tileable) << "EXR may be tiled";
    // Entry 0 is the prompt, so a real format has an index of at least 1. This has to be an
    // assertion because the index is used on the next line.
    ASSERT_GT(list.selected, 0);
    EXPECT_EQ(list.entries[list.selected], "exr*");
    EXPECT_TRUE(list.enabled);
    // The star belongs to the displayed entry only and is dropped when the entry is turned back
    // into a format name.
    EXPECT_EQ(SubmitFormRules::formatOfEntry(list.selected, list.entries[list.selected]), "exr");
    EXPECT_EQ(SubmitFormRules::formatOfEntry(0, "choose a format"), "");

    SubmitJobStage2 blender = jobOf("Blender 4.2");
    const ExtensionList none = SubmitFormRules::extensionList(blender);
    EXPECT_THAT(none.entries, ElementsAre("as set in the scene"));
    EXPECT_FALSE(none.tileable);
    EXPECT_FALSE(none.enabled);

    maya.output_folder_path = "/out";
    // Without an output name the scene file's stem is used, followed by four stars and the format
    // in the job's own spelling, EXR and not exr.
    EXPECT_EQ(SubmitFormRules::fullOutputPath(maya, '/').toStdString(), "/out/scene_v3****.EXR");
    // The anchor path takes the place of the output folder, and the output name set next takes the
    // place of the scene stem.
    maya.subfolder_anchor_path = "/out/shot01";
    maya.output_name = "beauty";
    EXPECT_EQ(SubmitFormRules::fullOutputPath(maya, '/').toStdString(), "/out/shot01/beauty****.EXR");
    // The second subscene's own name, closeup, wins over the job's output name beauty, while the
    // folder stays as it was.
    maya.subscenes = {{"a", "", {}, ""}, {"b", "", {}, "closeup"}};
    EXPECT_EQ(SubmitFormRules::fullOutputPath(maya, '/').toStdString(), "/out/shot01/closeup****.EXR");

    const ExtraOutputBox noExtra = SubmitFormRules::extraOutputBox(blender);
    EXPECT_EQ(noExtra.text.toStdString(), "not available with Blender 4.2");
    EXPECT_FALSE(noExtra.enabled);
}

TEST(SubmitFormRules, ValidationProblemsPointAtTheirField) {
    using S = ValidationErrorSource;
    // One row is one error together with the form's mode. The mode is part of the input because
    // the same source can belong to different fields: output_stem leads to file_name without
    // subscenes, to master_output_name with them, and to subscene 1's output name when an index is
    // given.
    struct Row {
        std::optional<S> source;
        std::optional<int> index;
        bool subscenes;
        FieldTarget target;
    } rows[] = {
        {std::nullopt, std::nullopt, false, {FormField::none}},
        {S::render_frame_list, std::nullopt, false, {FormField::frame_list}},
        {S::render_frame_list, std::nullopt, true, {FormField::master_frame_list}},
        {S::subscene_render_frame_list, 2, true, {FormField::subscene_frame_list, 2}},
        {S::output_stem, std::nullopt, false, {FormField::file_name}},
        {S::output_stem, 1, true, {FormField::subscene_output_name, 1}},
        {S::output_stem, std::nullopt, true, {FormField::master_output_name}},
        {S::budget, std::nullopt, false, {FormField::budget}},
        {S::email, std::nullopt, false, {FormField::email}},
        {S::output_subfolder, std::nullopt, false, {FormField::output_subfolder}},
        {S::horz_resolution, std::nullopt, false, {FormField::horz_resolution}},
        {S::vert_resolution, std::nullopt, false, {FormField::vert_resolution}},
        {S::gi_frame_list, std::nullopt, false, {FormField::gi_frame_list}},
    };
    for (const Row &r : rows) {
        const FieldTarget got = SubmitFormRules::fieldFor(ValidationError{"x", r.source, r.index}, r.subscenes);
        // The 99 stands in for a row without a source, so that a failure message can still print a
        // number.
        EXPECT_EQ(got.field, r.target.field) << int(r.source.value_or(S(99)));
        EXPECT_EQ(got.index, r.target.index) << int(r.source.value_or(S(99)));
    }
    SubmitJobStage2 job = jobOf("Maya 2020");
    job.processed_gi_frame_list = ProcessedFrameList::from_frame_list("");
    // The error is the same in both calls and only the job's processed GI frame list differs, so
    // the answer depends on the job and not on the error alone. With frames 1-5 in the list there
    // is nothing to ask.
    EXPECT_TRUE(SubmitFormRules::asksAboutGiCache({"x", S::gi_frame_list, {}}, job));
    job.processed_gi_frame_list = ProcessedFrameList::from_frame_list("1-5");
    EXPECT_FALSE(SubmitFormRules::asksAboutGiCache({"x", S::gi_frame_list, {}}, job));
}

// The form's lines: every problem on the line of its field, Submit held back
// by all but the GI list left empty, which Submit asks about instead.
TEST(SubmitFormRules, ProblemsGoOnTheirFieldsLinesAndAnEmptyGiListDoesNotHoldSubmitBack) {
    SubmitJobStage2 job = jobOf("Blender 4.2");
    job.output_name = "beauty";
    job.subfolder_anchor_path = "/renders/shot";
    job.frame_list = "1-10";
    job.processed_frame_list = ProcessedFrameList::from_frame_list(job.frame_list);
    job.may_have_gi_pass = true;
    job.email = "artist@example.com";
    AgentState state;

    FormProblems onlyGi = SubmitFormRules::formProblems(job, state, FarmSettings());
    ASSERT_EQ(onlyGi.lines.size(), 1u);
    EXPECT_EQ(onlyGi.lines[0].first, ProblemLine::gi_frames);
    EXPECT_FALSE(onlyGi.blocksSubmit);
    EXPECT_TRUE(onlyGi.submitTip.isEmpty());
    EXPECT_FALSE(onlyGi.first.has_value());

    job.email = "artist at example";
    job.budget = "0";
    job.horz_resolution = "x";
    const FormProblems several = SubmitFormRules::formProblems(job, state, FarmSettings());
    std::vector<ProblemLine> lines;
    for (const auto &l : several.lines) lines.push_back(l.first);
    EXPECT_THAT(lines, ElementsAre(ProblemLine::email, ProblemLine::budget, ProblemLine::gi_frames));
    EXPECT_TRUE(several.blocksSubmit);
    ASSERT_TRUE(several.first.has_value());
    EXPECT_EQ(several.first->field, FormField::email);
    EXPECT_TRUE(several.submitTip.startsWith("Left to do before submitting:\n- You must enter a valid email"))
        << several.submitTip.toStdString();
    EXPECT_FALSE(several.submitTip.contains("GI Pass")) << "asked about at Submit, not left to do";
}

// The output subfolder: its terms, the attempt number and its errors.
#include "jobs/JobBuilder.h"
#include "jobs/RenderApp.h"
#include "pipeline_env.h"

#include <gtest/gtest.h>

using namespace vantorell;

namespace {

// Tests build a stage with job(), call update_subfolder with a fixed day, and read the two
// results, subfolder_anchor_path and subfolder_errors. The date, host name and user name are
// pinned, so the expanded terms are the same on every machine. The attempt number is the
// exception: it depends on which folders exist on disk, so those tests make their folders first.
class Subfolder : public pipeline_env::Sandbox {
protected:
    // Month and day have one digit, which lets the rows show the zero padding: "/03" and "/07".
    const QDate today{2026, 3, 7};

    // The override replaces the base set-up, so it has to be called by hand before the settings
    // are used.
    void SetUp() override {
        Sandbox::SetUp();
        iniSettings().setHostName("render-box");
        iniSettings().setUserName("maria");
    }

    // The output folder and the job root are different folders, so a result shows which of them
    // the subfolder was anchored to.
    SubmitJobStage2 job(const std::string &raw) {
        SubmitJobStage2 s;
        s.render_app = &render_apps().at("Maya 2018");
        s.root_path = work + "/proj";
        s.scene_path = work + "/proj/scenes/shot.ma";
        s.output_folder_path = path("out");
        s.raw_subfolder = raw;
        return s;
    }
};

}  // namespace

TEST_F(Subfolder, TermsExpand) {
    struct Row {
        const char *raw;
        const char *expected;  // below the output folder, "" for the folder itself
        std::vector<std::string> errors;
    };
    // Terms match by prefix in either case, so "<Mon>" is the month and "<MA>" the machine. "<m>"
    // fits both and is refused. Both kinds of slash separate folders, and runs of them collapse.
    // In rows with errors the anchor is still built: an unknown term stays as typed, while "<a>"
    // twice becomes "<attempt>" twice.
    const std::vector<Row> rows = {
        {"", "", {}},
        {"renders", "/renders", {}},
        {"a/b\\c", "/a/b/c", {}},
        {"//a///b\\\\", "/a/b", {}},
        {"<day>", "/07", {}},
        {"<D>", "/07", {}},
        {"<month>", "/03", {}},
        {"<Mon>", "/03", {}},
        {"<machine>", "/render-box", {}},
        {"<MA>", "/render-box", {}},
        {"<year>", "/2026", {}},
        {"<scene>", "/shot", {}},
        {"<user>", "/maria", {}},
        {"x<y>-<mo>-<d>y", "/x2026-03-07y", {}},
        {"<year>/<scene>_v1", "/2026/shot_v1", {}},
        {"<day", "/07", {}},
        {"<mx>", "/<mx>", {"Could not recognize subfolder term \"mx\""}},
        {"<m>", "/<m>", {"Could not recognize subfolder term \"m\""}},
        {"<>", "/<>", {"Could not recognize subfolder term \"\""}},
        {"<q>/<zz>", "/<q>/<zz>",
         {"Could not recognize subfolder term \"q\"", "Could not recognize subfolder term \"zz\""}},
        {"<a>/<a>", "/<attempt>/<attempt>", {"Only one <attempt> subfolder term allowed"}},
        {"../up", "/../up", {"Double periods (\"..\") are not allowed in subfolders"}},
        {"a..b", "/a..b", {"Double periods (\"..\") are not allowed in subfolders"}},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.raw);
        SubmitJobStage2 s = job(r.raw);
        // An old error is planted to show that each update replaces the list instead of adding to
        // it.
        s.subfolder_errors = {"left over from before"};
        update_subfolder(s, today);
        // Has to be fatal, because the next line dereferences the path.
        ASSERT_TRUE(s.subfolder_anchor_path);
        EXPECT_EQ(*s.subfolder_anchor_path, path("out") + r.expected);
        EXPECT_EQ(s.subfolder_errors, r.errors);
    }
}

TEST_F(Subfolder, DotSlashAnchorsAtTheJobRootAndPicksTheFirstFreeAttempt) {
    // With shot01 present the first free number is 02. The leading ".\" in the job below counts
    // the same as "./".
    mkdir(work + "/proj/renders/shot01");
    SubmitJobStage2 s = job(".\\renders/<scene><attempt>");
    update_subfolder(s, today);
    EXPECT_TRUE(s.subfolder_errors.empty());
    EXPECT_EQ(*s.subfolder_anchor_path, work + "/proj/renders/shot02");

    // Nothing named 01 exists directly under the job root, so counting starts at 1 even when the
    // term is the whole folder name.
    s = job("./<attempt>");
    update_subfolder(s, today);
    EXPECT_EQ(*s.subfolder_anchor_path, work + "/proj/01");
}

TEST_F(Subfolder, AllAttemptsTaken) {
    // Numbers have two digits, so take01 to take99 uses up all of them.
    for (int n = 1; n <= 99; ++n) mkdir(path("out") + fmt::format("/take{:02d}", n));
    SubmitJobStage2 s = job("take<attempt>");
    update_subfolder(s, today);
    EXPECT_EQ(s.subfolder_errors, std::vector<std::string>{"Could not find a unique subfolder attempt number"});
    // When no number is free the term stays unexpanded in the path, and the error list tells the
    // caller the path is not usable.
    EXPECT_EQ(*s.subfolder_anchor_path, path("out") + "/take<attempt>");
}

TEST_F(Subfolder, DoublePeriodsAnywhereInThePathAreRefused) {
    SubmitJobStage2 s = job("renders");
    // The subfolder text itself is harmless here; the periods come from the output folder, so the
    // check must cover the joined path.
    s.output_folder_path = path("out/../elsewhere");
    update_subfolder(s, today);
    EXPECT_EQ(s.subfolder_errors, std::vector<std::string>{"Double periods (\"..\") are not allowed in subfolders"});
}

TEST_F(Subfolder, NeedsAnOutputFolder) {
    SubmitJobStage2 s = job("renders");
    s.output_folder_path.reset();
    // A missing output folder is a mistake of the caller and is thrown, whereas what the user
    // typed wrongly goes into subfolder_errors.
    EXPECT_THROW(update_subfolder(s, today), std::logic_error);
}

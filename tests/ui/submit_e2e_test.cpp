// The submit tab driven through its widgets against the reference farm: a
// scene of each parser family and one without a parser, cameras as
// subscenes (one left out), the missing-asset report, files left out of the
// upload, and the rendered frames coming back into the chosen output folder.
#include "submit_env.h"

#include <gmock/gmock.h>

#include <algorithm>

#include <sys/stat.h>

#include <QLabel>

using namespace submittest;
using ::testing::HasSubstr;
using tractortest::slurpFile;

TEST_F(SubmitOnFarm, MayaCamerasBecomeOneJobEachAndTheirFramesComeBackIntoTheChosenFolder) {
    const fs::path root = mayaProject(work);
    Window &w = openWindow();
    answer = [](const QString &text) {
        return text.startsWith("These files are used by the scene but cannot be found") ? "Submit anyway" : "";
    };
    ASSERT_TRUE(startSubmission("Maya 2020", (root / "scenes/orbit.ma").string()))
        << farm->log() << tractorEnv->logs.text();

    // The analysis reported the missing texture, and nothing else was wrong.
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_THAT(boxes[0].text.toStdString(), HasSubstr("These files are used by the scene but cannot be found:"));
    EXPECT_THAT(boxes[0].text.toStdString(), HasSubstr("sourceimages/sky_missing.hdr"));
    EXPECT_THAT(boxes[0].text.toStdString(), ::testing::Not(HasSubstr("ground.png")));

    // Two cameras: the subscene table replaces the single frame list.
    ASSERT_TRUE(tab->subscene_widgets);
    ASSERT_EQ(tab->subscene_widgets->frame_list.subs.size(), 2u);
    EXPECT_FALSE(tab->frameListEdit->isVisible());
    EXPECT_EQ(tab->sceneLabel->text().toStdString(), "scenes/orbit.ma");
    QTest::keyClicks(tab->subscene_widgets->frame_list.master, "");
    tab->subscene_widgets->frame_list.master->setText("1-2");
    EXPECT_EQ(tab->subscene_widgets->frame_list.subs[1]->placeholderText(), "1-2");
    tab->subscene_widgets->frame_list.subs[1]->setText("1");

    // The output goes to a folder chosen with the folder button.
    const fs::path chosen = output / "orbit_out";
    fs::create_directories(chosen);
    nextFolder = QString::fromStdString(chosen.string());
    QTest::mouseClick(tab->folderButton, Qt::LeftButton);
    EXPECT_EQ(tab->outputRootLabel->text().toStdString(), chosen.string());

    // Maya writes the format the user picks.
    const int png = tab->extensionBox->findText("png", Qt::MatchStartsWith);
    ASSERT_GT(png, 0);
    tab->extensionBox->setCurrentIndex(png);
    EXPECT_THAT(tab->fullPathLabel->text().toStdString(), ::testing::EndsWith("****.png"));

    const std::set<std::string> names = submit();
    ASSERT_EQ(names.size(), 2u) << (boxes.empty() ? std::string() : boxes.back().text.toStdString())
                                << tractorEnv->logs.text();
    EXPECT_EQ(tab->currentPage(), JobSubmitTab::ChoosePage);
    EXPECT_EQ(w.currentIndex(), Window::StatusIndex);
    {
        // Selected at once if the table already has the rows, else on its next refresh.
        const std::vector<std::string> now = w.statusTab().selectedNames();
        const std::set<std::string> selected(now.begin(), now.end());
        EXPECT_TRUE(w.statusTab().pendingSelection() == names || selected == names);
    }
    // Remembered for next time.
    EXPECT_EQ(iniSettings().last_render_app(), "Maya 2020");
    EXPECT_EQ(iniSettings().last_output_folder(), chosen.string());

    // Uploaded, rendered, and delivered into the chosen folder.
    ASSERT_TRUE(settle([&] { return queued().empty(); }, 90)) << farm->log();
    for (const std::string &name : names)
        EXPECT_EQ(slurpFile(corral(name) + "scenes/orbit.ma"), uiFixture("orbit_cameras.ma"));
    // Three frames; an archive being unpacked shows as a hidden part file.
    const auto frames = [&] {
        const std::set<std::string> all = filesBelow(chosen.string());
        return std::count_if(all.begin(), all.end(),
                             [](const std::string &f) { return fs::path(f).filename().string().rfind('.', 0) != 0; });
    };
    ASSERT_TRUE(settle([&] { return frames() >= 3; }, 120)) << farm->log() << tractorEnv->logs.text();
}

struct FamilyCase {
    const char *name;
    const char *fullName;
    const char *sceneRel;
    std::string scene;
    std::vector<std::string> assets;
    std::vector<std::string> missing;  // expected in the warning; empty: no warning
};

// Named in test listings by the family, not by its bytes.
void PrintTo(const FamilyCase &c, std::ostream *os) { *os << c.name; }

class SubmitFamilies : public SubmitOnFarm, public ::testing::WithParamInterface<FamilyCase> {};

TEST_P(SubmitFamilies, SceneIsParsedAnalysedAndUploaded) {
    const FamilyCase &c = GetParam();
    const fs::path root = work / "job";
    put(root / c.sceneRel, c.scene);
    for (const std::string &a : c.assets) put(root / a, "asset " + a);
    openWindow();
    answer = [](const QString &text) {
        return text.startsWith("These files are used by the scene but cannot be found") ? "Submit anyway" : "";
    };
    ASSERT_TRUE(startSubmission(c.fullName, (root / c.sceneRel).string())) << tractorEnv->logs.text();
    if (c.missing.empty()) {
        EXPECT_TRUE(boxes.empty()) << boxes[0].text.toStdString();
    } else {
        ASSERT_EQ(boxes.size(), 1u);
        for (const std::string &m : c.missing) EXPECT_THAT(boxes[0].text.toStdString(), HasSubstr(m));
    }
    if (tab->frameListEdit->isEnabled() && tab->frameListEdit->text().isEmpty()) tab->frameListEdit->setText("1-3");
    boxes.clear();
    const std::set<std::string> names = submit();
    ASSERT_EQ(names.size(), 1u) << (boxes.empty() ? "" : boxes.back().text.toStdString());
    const std::string name = *names.begin();
    ASSERT_TRUE(settle([&] { return queued().empty(); }, 90)) << farm->log();
    EXPECT_EQ(slurpFile(corral(name) + c.sceneRel), c.scene);
    for (const std::string &a : c.assets) EXPECT_EQ(slurpFile(corral(name) + a), "asset " + a);
}

INSTANTIATE_TEST_SUITE_P(
    Families, SubmitFamilies,
    ::testing::Values(
        FamilyCase{"LightWave",
                   "Lightwave 2018",
                   "Scenes/shot.lws",
                   jobsFixture("refs_lightwave.lws"),
                   {"Objects/box.lwo", "Objects/Sphere Big.lwo", "Images/floor.png", "Images/seq.0001.png"},
                   {"Objects\\gone.lwo", "/nowhere/at/all.png"}},
        FamilyCase{"Terragen",
                   "Terragen 4",
                   "coast.tgd",
                   jobsFixture("refs_terragen.tgd"),
                   {"terrain/coast.ter", "textures/rock.tif", "textures/clouds.0001.tif"},
                   {"objects/missing_tree.obj"}},
        FamilyCase{
            "BlenderWithoutParser", "Blender 4.2", "scene.blend", "BLENDER scene bytes\n", {"tex/wood.png"}, {}}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(SubmitOnFarm, AnUntickedCameraMakesNoJobAndTheSummarySaysWhatWillBeSent) {
    const fs::path root = mayaProject(work);
    openWindow();
    answer = [](const QString &text) {
        return text.startsWith("These files are used by the scene but cannot be found") ? "Submit anyway" : "";
    };
    ASSERT_TRUE(startSubmission("Maya 2020", (root / "scenes/orbit.ma").string()));
    ASSERT_TRUE(tab->subscene_widgets);
    SubsceneWidgets &cams = *tab->subscene_widgets;
    ASSERT_EQ(cams.take.size(), 2u);
    tab->extensionBox->setCurrentIndex(tab->extensionBox->findText("png", Qt::MatchStartsWith));
    cams.frame_list.master->setText("1-10");
    tab->budgetEdit->setText("5");
    const QString Farm = ". The farm estimates the cost once rendering starts.";
    EXPECT_EQ(tab->summaryLabel->text(), "2 jobs, 20 frames, at most US $10 (US $5 a job)" + Farm);

    // Left out: its editors rest, and the summary counts one camera.
    cams.take[0]->setChecked(false);
    EXPECT_FALSE(cams.frame_list.subs[0]->isEnabled());
    EXPECT_TRUE(cams.frame_list.subs[1]->isEnabled());
    EXPECT_EQ(tab->summaryLabel->text(), "1 job, 10 frames, at most US $5" + Farm);

    // A camera's own fault names it; with no camera ticked nothing can be sent.
    cams.frame_list.subs[1]->setText("4-x");
    ASSERT_TRUE(tab->cameraProblem && tab->cameraProblem->isVisibleTo(tab));
    EXPECT_EQ(tab->cameraProblem->text(), "Camera closeShape: Invalid range: 4-x. Write frames as 1-10,15,20-30:2");
    EXPECT_TRUE(cams.frame_list.subs[1]->hasProblem());
    cams.frame_list.subs[1]->clear();
    cams.take[1]->setChecked(false);
    EXPECT_EQ(tab->cameraProblem->text(), "Choose at least one camera to render");
    EXPECT_FALSE(tab->submitButton->isEnabled());
    cams.take[1]->setChecked(true);
    EXPECT_TRUE(tab->cameraProblem->text().isEmpty());

    const std::set<std::string> names = submit();
    ASSERT_EQ(names.size(), 1u) << (boxes.empty() ? std::string() : boxes.back().text.toStdString());
    ASSERT_TRUE(settle([&] { return queued().empty(); }, 90)) << farm->log();
    const std::string state = slurpFile(farm->stateDir() + "/state.json");
    EXPECT_THAT(state, HasSubstr("closeShape"));
    EXPECT_THAT(state, ::testing::Not(HasSubstr("wideShape")));
}

// A named pipe and a link to /dev/zero in the job folder: the form names
// them, and the job uploads without them instead of waiting on the pipe.
TEST_F(SubmitOnFarm, WhatIsNotARegularFileIsNamedAndLeftOut) {
    const fs::path root = work / "job";
    put(root / "scene.blend", "BLENDER scene bytes\n");
    put(root / "tex/wood.png", "wood");
    ASSERT_EQ(::mkfifo((root / "cache.pipe").c_str(), 0600), 0);
    fs::create_symlink("/dev/zero", root / "tex/zero.link");
    openWindow();
    ASSERT_TRUE(startSubmission("Blender 4.2", (root / "scene.blend").string())) << tractorEnv->logs.text();
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_THAT(boxes[0].text.toStdString(), HasSubstr("are left out of the job"));
    EXPECT_THAT(boxes[0].text.toStdString(), HasSubstr("cache.pipe"));
    EXPECT_THAT(boxes[0].text.toStdString(), HasSubstr("tex/zero.link"));
    tab->frameListEdit->setText("1-3");
    boxes.clear();
    const std::set<std::string> names = submit();
    ASSERT_EQ(names.size(), 1u) << (boxes.empty() ? "" : boxes.back().text.toStdString());
    const std::string name = *names.begin();
    ASSERT_TRUE(settle([&] { return queued().empty(); }, 90)) << farm->log();
    EXPECT_EQ(slurpFile(corral(name) + "tex/wood.png"), "wood");
    EXPECT_FALSE(fs::exists(corral(name) + "cache.pipe"));
    EXPECT_FALSE(fs::exists(corral(name) + "tex/zero.link"));
}

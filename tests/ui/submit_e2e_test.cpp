// The submit tab driven through its widgets against the reference farm: a
// scene of each parser family and one without a parser, cameras as
// subscenes, the missing-asset report, refusals with the focus on the field,
// the terms and card popups, plug-in jobs from the watch file, cancelling,
// and the rendered frames coming back into the chosen output folder.
#include "submit_env.h"

#include <gmock/gmock.h>

#include <algorithm>

#include <sys/stat.h>

#include <QDropEvent>
#include <QLabel>
#include <QMimeData>
#include <QStackedLayout>
#include <QTimer>

using namespace submittest;
using ::testing::HasSubstr;
using tractortest::slurpFile;

namespace {

std::string uiFixture(const std::string &name) {
    return testutil::readFile(testutil::sourceDir() + "/tests/ui/fixtures/" + QString::fromStdString(name));
}
std::string jobsFixture(const std::string &name) {
    return testutil::readFile(testutil::sourceDir() + "/tests/jobs/fixtures/" + QString::fromStdString(name));
}

// A Maya project with two cameras, one texture present and one missing.
fs::path mayaProject(const fs::path &work) {
    const fs::path root = work / "orbit";
    put(root / "workspace.mel", "workspace -fr \"images\" \"images\";\n");
    put(root / "scenes/orbit.ma", uiFixture("orbit_cameras.ma"));
    put(root / "scenes/props/rock.ma", "//Maya ASCII 2018 scene\n");
    put(root / "sourceimages/ground.png", std::string(5000, 'g'));
    return root;
}

}  // namespace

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

TEST_F(SubmitOnFarm, RefusedFieldsGetTheFocusAndTheFormStays) {
    const fs::path root = work / "job";
    put(root / "scene.blend", "BLENDER\n");
    Window &w = openWindow();
    ASSERT_TRUE(startSubmission("Blender 4.2", (root / "scene.blend").string(), true));
    tab->frameListEdit->setText("1-3");

    // Money as typed stays as typed: 5.5 is neither 55 nor 5, and the field says why it is refused.
    QTest::keyClicks(tab->budgetEdit, "5.5");
    EXPECT_EQ(tab->budgetEdit->text(), "5.5");
    EXPECT_TRUE(tab->budgetProblem->isVisibleTo(tab));
    EXPECT_EQ(tab->budgetProblem->text(), "Whole US dollars only: the farm takes no cents.");
    tab->budgetEdit->setText("25");
    EXPECT_FALSE(tab->budgetProblem->isVisibleTo(tab));
    tab->budgetEdit->clear();

    struct Refusal {
        QLineEdit *editor;
        QString bad, good;
    } refusals[] = {
        {tab->budgetEdit, "5.5", ""},
        {tab->frameListEdit, "frames please", "1-3"},
        {tab->emailEdit, "not an address", "artist@example.com"},
        {tab->fileNameEdit, "beauty.png", "beauty"},
    };
    for (const Refusal &r : refusals) {
        boxes.clear();
        r.editor->setText(r.bad);
        // Enter in a field submits, as the default button would in a dialog.
        r.editor->setFocus();
        QTest::keyClick(r.editor, Qt::Key_Return);
        ASSERT_EQ(boxes.size(), 1u) << r.bad.toStdString();
        EXPECT_EQ(boxes[0].icon, QMessageBox::Critical);
        EXPECT_EQ(tab->currentPage(), JobSubmitTab::FormPage);
        EXPECT_EQ(QApplication::focusWidget(), r.editor) << r.bad.toStdString() << ": " << boxes[0].text.toStdString();
        EXPECT_EQ(r.editor->selectedText(), r.bad);
        EXPECT_TRUE(queued().empty());
        r.editor->setText(r.good);
    }
    boxes.clear();
    EXPECT_EQ(submit().size(), 1u) << (boxes.empty() ? "" : boxes.back().text.toStdString());
    (void)w;
}

TEST_F(SubmitOnFarm, NewerTermsAreAskedForAndOnceAcceptedHeadlessJobsPassToo) {
    const fs::path root = work / "job";
    put(root / "scene.blend", "BLENDER\n");
    farm->push({"terms", "3"});

    // Headless first: refused until the terms are accepted in the window.
    PluginJob headless;
    headless.renderapp = "Blender 4.2";
    headless.scenefile = (root / "scene.blend").string();
    headless.framelist = "1";
    headless.outputname = "beauty";
    headless.headless = true;
    EXPECT_THAT(headless_add_to_job_queue(agent.submission, headless), HasSubstr("Terms of Service"));
    EXPECT_EQ(jobQueue->broken_headless_plugin_jobs().size(), 1u);

    openWindow();
    // Closing the popup is a "No": nothing starts, nothing is accepted.
    onDialog = [](QDialog &d) {
        ASSERT_NE(dynamic_cast<AcceptTosPopup *>(&d), nullptr);
        d.reject();
    };
    nextScenes = QStringList{QString::fromStdString((root / "scene.blend").string())};
    tab->selectRenderApp("Blender 4.2");
    QTest::mouseClick(tab->chooseButton, Qt::LeftButton);
    ASSERT_TRUE(settle([&] { return !dialogs.empty() && !tab->isSubmitting(); }));
    EXPECT_TRUE(sceneDialogs.empty());
    EXPECT_EQ(iniSettings().tosVersion(), 1.0);

    // "Yes" records the farm's version and goes on to the scene.
    dialogs.clear();
    onDialog = [](QDialog &d) { static_cast<AcceptTosPopup &>(d).yesButton->click(); };
    nextScenes.clear();  // then the scene dialog is cancelled
    QTest::mouseClick(tab->chooseButton, Qt::LeftButton);
    ASSERT_TRUE(settle([&] { return !sceneDialogs.empty() && !tab->isSubmitting(); }));
    EXPECT_EQ(dialogs.size(), 1u);
    EXPECT_EQ(iniSettings().tosVersion(), 3.0);
    EXPECT_EQ(tab->currentPage(), JobSubmitTab::ChoosePage);

    EXPECT_EQ(headless_add_to_job_queue(agent.submission, headless), "");
    EXPECT_EQ(queued().size(), 1u);
}

TEST_F(SubmitOnFarm, AnExpiredCardIsShownAndNoSubmissionStarts) {
    farm->push({"account-status", "abc123", "Credit", "Card", "Expired"});
    openWindow();
    QString billing;
    onDialog = [&](QDialog &d) {
        auto *popup = dynamic_cast<ExpiredCreditCardPopup *>(&d);
        ASSERT_NE(popup, nullptr);
        billing = popup->link->text();
        popup->okButton->click();
    };
    QTest::mouseClick(tab->chooseButton, Qt::LeftButton);
    ASSERT_TRUE(settle([&] { return !dialogs.empty() && !tab->isSubmitting(); }));
    EXPECT_THAT(billing.toStdString(), HasSubstr("https://billing.test/"));
    EXPECT_TRUE(sceneDialogs.empty());
    EXPECT_EQ(tab->currentPage(), JobSubmitTab::ChoosePage);
    EXPECT_TRUE(queued().empty());
}

TEST_F(SubmitOnFarm, PluginJobsFromTheWatchFileAreShownThenCancelledOrSubmitted) {
    const fs::path root = work / "plugin";
    put(root / "scene.blend", "BLENDER\n");
    put(root / "tex/a.png", "a");
    Window &w = openWindow();
    PluginJobWatcher &watcher = pluginWatcher;
    QObject::connect(&watcher, &PluginJobWatcher::on_new_job, &w, [&](const PluginJobOrError &job) {
        if (const auto *p = std::get_if<PluginJob>(&job)) {
            w.showJobSubmit();
            tab->reset_to_plugin_job(*p);
        }
    });
    const std::string watchFile = folders().ini + "/watchJob.json";
    auto writeJob = [&] {
        const nlohmann::ordered_json job = {{"renderapp", "Blender 4.2"},
                                            {"scenefile", (root / "scene.blend").string()},
                                            {"framelist", "1-2"},
                                            {"outputname", "plug"},
                                            {"headless", false}};
        put(watchFile, job.dump());
    };

    writeJob();
    watcher.init();
    ASSERT_TRUE(settle([&] { return tab->currentPage() == JobSubmitTab::FormPage; })) << tractorEnv->logs.text();
    EXPECT_TRUE(watcher.is_busy());
    EXPECT_EQ(tab->frameListEdit->text(), "1-2");
    QTest::mouseClick(tab->cancelButton, Qt::LeftButton);
    EXPECT_EQ(tab->currentPage(), JobSubmitTab::ChoosePage);
    EXPECT_FALSE(fs::exists(watchFile));
    EXPECT_FALSE(watcher.is_busy());
    // Cancelling deleted nothing of the user's.
    EXPECT_TRUE(fs::exists(root / "scene.blend"));
    EXPECT_TRUE(fs::exists(root / "tex/a.png"));
    EXPECT_TRUE(queued().empty());

    writeJob();
    ASSERT_TRUE(settle([&] { return tab->currentPage() == JobSubmitTab::FormPage; }));
    const std::set<std::string> names = submit();
    EXPECT_EQ(names.size(), 1u);
    EXPECT_FALSE(fs::exists(watchFile));
    EXPECT_FALSE(watcher.is_busy());
    watcher.disable();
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

TEST_F(SubmitOnFarm, CancellingDuringTheAnalysisDeletesNothingAndLeavesNoJob) {
    const fs::path root = work / "job";
    put(root / "scene.blend", std::string(16 << 20, 'b'));  // long enough to cancel during the search
    put(root / "tex/wood.png", "wood");
    openWindow();
    tab->selectRenderApp("Blender 4.2");
    nextScenes = QStringList{QString::fromStdString((root / "scene.blend").string())};
    // Cancelled as soon as the analysis page shows, ahead of anything its work
    // reports: a fast disk could otherwise finish it between two looks.
    auto *pages = qobject_cast<QStackedLayout *>(tab->layout());
    ASSERT_NE(pages, nullptr);
    bool cancelled = false;
    QObject::connect(pages, &QStackedLayout::currentChanged, tab, [&](int page) {
        if (page != JobSubmitTab::AnalysisPage || cancelled) return;
        cancelled = true;
        QTimer::singleShot(0, tab, [&] { QTest::mouseClick(tab->analysisCancelButton, Qt::LeftButton); });
    });
    QTest::mouseClick(tab->chooseButton, Qt::LeftButton);
    ASSERT_TRUE(settle([&] { return cancelled && tab->currentPage() != JobSubmitTab::AnalysisPage; }));
    EXPECT_EQ(tab->currentPage(), JobSubmitTab::ChoosePage);
    settle([&] { return !tab->isSubmitting(); });
    EXPECT_FALSE(tab->isSubmitting());
    EXPECT_EQ(fs::file_size(root / "scene.blend"), std::uintmax_t(16) << 20);
    EXPECT_TRUE(fs::exists(root / "tex/wood.png"));
    EXPECT_TRUE(fs::exists(output));
    EXPECT_TRUE(queued().empty());
    EXPECT_TRUE(boxes.empty());
}

TEST_F(SubmitOnFarm, ASceneDroppedOnTheWindowStartsASubmissionWithIt) {
    const fs::path root = mayaProject(work);
    Window &w = openWindow();
    answer = [](const QString &) { return QString("Go back"); };
    w.showHome();
    QMimeData data;
    data.setUrls({QUrl::fromLocalFile(QString::fromStdString((root / "scenes/orbit.ma").string()))});
    ASSERT_EQ(JobSubmitTab::droppedScenes(data).size(), 1u);
    QDropEvent drop(QPointF(50, 50), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    // Straight to the window's handler: offscreen there is no drag in progress
    // for the application's dispatch to route the drop through.
    static_cast<QObject &>(w).event(&drop);
    EXPECT_TRUE(drop.isAccepted());
    EXPECT_EQ(w.currentIndex(), Window::SubmitIndex);
    // Maya was chosen for the ".ma" file; going back from the missing-file
    // warning ends the submission with the scene untouched.
    ASSERT_TRUE(settle([&] { return !boxes.empty() && !tab->isSubmitting(); }, 60));
    EXPECT_THAT(tab->selectedRenderApp(), ::testing::StartsWith("Maya "));
    EXPECT_TRUE(sceneDialogs.empty());
    EXPECT_TRUE(boxes.back().text.contains("sky_missing.hdr"));
    EXPECT_EQ(tab->currentPage(), JobSubmitTab::ChoosePage);
    EXPECT_TRUE(fs::exists(root / "scenes/orbit.ma"));

    // Files the agent has no application for are not taken.
    QMimeData other;
    other.setUrls({QUrl::fromLocalFile("/tmp/notes.txt")});
    EXPECT_TRUE(JobSubmitTab::droppedScenes(other).empty());
}

// The submit tab's form with a farm that answers at once: every problem said
// beside its field as it is typed, the terms and card popups, plug-in jobs from the watch
// file, cancelling, and a scene dropped on the window. What reaches the farm
// and comes back is submit_e2e_test's.
#include "submit_env.h"

#include <gmock/gmock.h>

#include <QDropEvent>
#include <QMimeData>
#include <QStackedLayout>
#include <QTimer>

using namespace submittest;
using ::testing::HasSubstr;

TEST_F(SubmitForm, EveryProblemIsSaidBesideItsFieldAsTheUserTypes) {
    const fs::path root = work / "job";
    put(root / "scene.blend", "BLENDER\n");
    Window &w = openWindow();
    ASSERT_TRUE(startSubmission("Blender 4.2", (root / "scene.blend").string(), true));
    tab->frameListEdit->setText("1-3");
    EXPECT_TRUE(tab->submitButton->isEnabled()) << tab->submitButton->toolTip().toStdString();

    // Money as typed stays as typed: 5.5 is neither 55 nor 5. What it says
    // has its room already: nothing below it moves.
    const auto placeOf = [&](QWidget *x) {
        QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
        return x->mapTo(tab, QPoint());
    };
    const QPoint email = placeOf(tab->emailEdit), button = placeOf(tab->submitButton);
    QTest::keyClicks(tab->budgetEdit, "5.5");
    EXPECT_EQ(tab->budgetEdit->text(), "5.5");
    EXPECT_FALSE(tab->budgetProblem->text().isEmpty());
    EXPECT_EQ(placeOf(tab->emailEdit), email);
    EXPECT_EQ(placeOf(tab->submitButton), button);

    // Several faults at once are all said at once, each under its field, with no box.
    tab->frameListEdit->setText("1-x");
    tab->emailEdit->setText("not an address");
    tab->fileNameEdit->setText("beauty.png");
    struct Shown {
        LineEdit *editor;
        QLabel *line;
        QString text;
        QString fixed;
    } shown[] = {
        {tab->fileNameEdit, tab->outputProblem,
         "You do not have to include an extension in the output file name: only the prefix.", "beauty"},
        {tab->emailEdit, tab->emailProblem,
         "You must enter a valid email address or multiple addresses separated by semicolons.", "artist@example.com"},
        {tab->budgetEdit, tab->budgetProblem, "Whole US dollars only: the farm takes no cents.", ""},
        {tab->frameListEdit, tab->frameListProblem, "Invalid range: 1-x. Write frames as 1-10,15,20-30:2", "1-3"},
    };
    EXPECT_TRUE(boxes.empty());
    EXPECT_FALSE(tab->submitButton->isEnabled());
    const QString tip = tab->submitButton->toolTip();
    EXPECT_TRUE(tip.startsWith("Left to do before submitting:")) << tip.toStdString();
    for (const Shown &s : shown) {
        SCOPED_TRACE(s.text.toStdString());
        EXPECT_TRUE(s.editor->hasProblem());
        EXPECT_TRUE(s.line->isVisibleTo(tab));
        EXPECT_EQ(s.line->text(), s.text);
        EXPECT_TRUE(tip.contains(s.text) || s.editor == tab->budgetEdit) << tip.toStdString();
    }

    // Enter takes the keyboard to the first problem, text selected, and the form stays.
    tab->emailEdit->setFocus();
    QTest::keyClick(tab->emailEdit, Qt::Key_Return);
    EXPECT_TRUE(boxes.empty());
    EXPECT_EQ(tab->currentPage(), JobSubmitTab::FormPage);
    EXPECT_EQ(QApplication::focusWidget(), tab->fileNameEdit);
    EXPECT_EQ(tab->fileNameEdit->selectedText(), "beauty.png");
    EXPECT_TRUE(queued().empty());

    // Each fix takes its mark and its words away; the last one lets Submit go.
    for (const Shown &s : shown) {
        SCOPED_TRACE(s.text.toStdString());
        EXPECT_FALSE(tab->submitButton->isEnabled());
        s.editor->setText(s.fixed);
        EXPECT_FALSE(s.editor->hasProblem());
        EXPECT_TRUE(s.line->text().isEmpty());
    }
    EXPECT_TRUE(tab->submitButton->isEnabled());
    EXPECT_TRUE(tab->submitButton->toolTip().isEmpty());
    EXPECT_EQ(tab->summaryLabel->text(), "1 job, 3 frames. The farm estimates the cost once rendering starts.");
    tab->submitButton->setFocus();
    EXPECT_EQ(submit().size(), 1u) << (boxes.empty() ? "" : boxes.back().text.toStdString());
    (void)w;
}

TEST_F(SubmitForm, NewerTermsAreAskedForAndOnceAcceptedHeadlessJobsPassToo) {
    const fs::path root = work / "job";
    put(root / "scene.blend", "BLENDER\n");
    farm.preregistration->tos_ver = "3";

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

TEST_F(SubmitForm, AnExpiredCardIsShownAndNoSubmissionStarts) {
    farm.preregistration->account_status = AccountStatus::CreditCardExpired;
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

TEST_F(SubmitForm, PluginJobsFromTheWatchFileAreShownThenCancelledOrSubmitted) {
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
    ASSERT_TRUE(settle([&] { return tab->currentPage() == JobSubmitTab::FormPage; }));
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

TEST_F(SubmitForm, CancellingDuringTheAnalysisDeletesNothingAndLeavesNoJob) {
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

TEST_F(SubmitForm, ASceneDroppedOnTheWindowStartsASubmissionWithIt) {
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

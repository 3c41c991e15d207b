#pragma once
// The submit tab in the real window, its boxes, dialogs and file choosers
// answered by the test. SubmitForm asks a fake farm that answers at once;
// SubmitOnFarm is the end-to-end one, with the tractor online with the
// reference farm (vantorell-farmsim) on loopback.
#include "FakeFarmRequests.h"
#include "tractor_e2e_farm.h"
#include "window_env.h"

#include "common/FrameList.h"
#include "common/PowerLevels.h"
#include "core/AgentState.h"
#include "jobs/FarmRequests.h"
#include "jobs/Job.h"
#include "jobs/JobSubmission.h"
#include "jobs/PluginJobWatcher.h"
#include "jobs/JobQueue.h"
#include "ui/jobstatus/JobStatusTab.h"
#include "ui/submit/AcceptTosPopup.h"
#include "ui/submit/JobSubmitTab.h"
#include "ui/kit/PowerWidget.h"

#include <QAbstractButton>
#include <QCoreApplication>
#include <QSignalSpy>
#include <QTest>

#include <filesystem>
#include <set>

namespace submittest {

using namespace vantorell;
namespace fs = std::filesystem;

// Waits with the event loop running (the tab's workers report through it).
template <typename F>
bool settle(F &&f, double seconds = 30) {
    return QTest::qWaitFor(std::forward<F>(f), int(seconds * 1000));
}

inline void put(const fs::path &path, const std::string &bytes = "x") {
    fs::create_directories(path.parent_path());
    // The temporary stream closes at the end of the statement, so the bytes are written out before
    // put() returns. An existing file is replaced.
    std::ofstream(path, std::ios::binary) << bytes;
}

using testutil::filesBelow;

inline std::string uiFixture(const std::string &name) {
    return testutil::readFile(testutil::sourceDir() + "/tests/ui/fixtures/" + QString::fromStdString(name));
}
inline std::string jobsFixture(const std::string &name) {
    return testutil::readFile(testutil::sourceDir() + "/tests/jobs/fixtures/" + QString::fromStdString(name));
}

// A Maya project with two cameras, one texture present and one missing.
inline fs::path mayaProject(const fs::path &work) {
    const fs::path root = work / "orbit";
    put(root / "workspace.mel", "workspace -fr \"images\" \"images\";\n");
    put(root / "scenes/orbit.ma", uiFixture("orbit_cameras.ma"));
    put(root / "scenes/props/rock.ma", "//Maya ASCII 2018 scene\n");
    put(root / "sourceimages/ground.png", std::string(5000, 'g'));
    return root;
}

// What both fixtures share: the settings a submission reads, the queue, the
// window and its submit tab, and the ways a test drives them.
class SubmitEnv : public windowtest::WindowEnv {
protected:
    void SetUp() override {
        WindowEnv::SetUp();
        prepareFarm();
        std::map<std::string, std::string> web = windowtest::testWebValues();
        web["UrlTos"] = "https://terms.test/";
        agent.farmSettings.reset(web);
        state().setBareAgentGuid("abc123");
        iniSettings().setTosVersion("1");
        iniSettings().set_last_email("artist@example.com");
        work = fs::path(workDir.str());
        output = work / "renders";
        fs::create_directories(output);
        iniSettings().set_last_output_folder(output.string());
        folders().incoming = folders().ini + "/incoming";
        jobQueue = std::make_shared<JobQueue>(folders().ini);

        agent.desktop.execBox = [this](QMessageBox &box) {
            boxes.push_back({box.windowTitle(), box.text(), box.icon(), box.textFormat() == Qt::RichText});
            const QString wanted = answer ? answer(box.text()) : QString();
            for (QAbstractButton *b : box.buttons())
                if (!wanted.isEmpty() && b->text() == wanted) {
                    b->click();
                    const int code = box.standardButton(b);
                    return code ? code : int(QMessageBox::Ok);
                }
            return int(QMessageBox::Ok);
        };
        agent.desktop.execDialog = [this](QDialog &dialog) {
            dialogs.push_back(&dialog);
            if (onDialog) onDialog(dialog);
            dialogs.back() = nullptr;
            return dialog.result();
        };
    }
    // Before the settings are made: what the farm's side needs first.
    virtual void prepareFarm() {}
    // Submissions go to this farm link and this test's queue.
    void useFarmLink(FarmRequests *link) {
        agent.submission = {
            [this] { return jobQueue; }, link, [this] { pluginWatcher.delete_file(); }, nullptr, {}, &agent.state,
            &agent.farmSettings};
    }

    void TearDown() override {
        if (window) {
            window->close();
            delete window.data();
        }
        agent.submission = {};
        WindowEnv::TearDown();
    }

    Window &openWindow() {
        Window &w = open();
        tab = &w.submitTab();
        tab->chooseSceneFiles = [this](QWidget *, const QString &caption, const QString &, const QString &filter,
                                       bool) {
            sceneDialogs.push_back({caption, filter});
            return nextScenes;
        };
        tab->chooseFolder = [this](QWidget *, const QString &, const QString &) { return nextFolder; };
        // Keyboard focus needs an active window; without one, QApplication::focusWidget() would
        // not report the field a test expects.
        w.activateWindow();
        QApplication::setActiveWindow(&w);
        return w;
    }

    // Selects the version and starts a submission of the scene (with the
    // button, or with Enter); true once the form (page 1) shows.
    bool startSubmission(const std::string &fullName, const std::string &scene, bool byEnter = false) {
        tab->selectRenderApp(fullName);
        nextScenes = QStringList{QString::fromStdString(scene)};
        if (byEnter)
            QTest::keyClick(tab, Qt::Key_Return);
        else
            QTest::mouseClick(tab->chooseButton, Qt::LeftButton);
        // A submission that ends early also stops the wait, so a refusal fails at once instead of
        // after 60 seconds. The page is then checked again to tell the two outcomes apart.
        return settle([&] { return tab->currentPage() == JobSubmitTab::FormPage || !tab->isSubmitting(); }, 60) &&
               tab->currentPage() == JobSubmitTab::FormPage;
    }

    // Presses "Submit" and waits for the window to report the new jobs.
    std::set<std::string> submit() {
        std::optional<std::set<std::string>> names;
        // Connected before the click, so a signal sent during the click itself is not missed. The
        // lambda writes to a local variable and is therefore disconnected before returning.
        auto c = QObject::connect(tab, &JobSubmitTab::onSubmitDone, [&](const std::set<std::string> &n) { names = n; });
        const std::size_t shown = boxes.size();
        QTest::mouseClick(tab->submitButton, Qt::LeftButton);
        // A new box ends the wait as well, since a refused field shows one and reports no jobs.
        // The caller then gets an empty set, as it does after a timeout.
        settle([&] { return names.has_value() || !tab->isSubmitting() || boxes.size() > shown; }, 30);
        QObject::disconnect(c);
        return names.value_or(std::set<std::string>{});
    }

    std::vector<jobqueue::Job> queued() const { return jobQueue->jobs(true, true); }
    bool sawBox(const QString &part) const {
        for (const auto &b : boxes)
            if (b.text.contains(part)) return true;
        return false;
    }

    testutil::TempDir workDir;
    fs::path work, output;
    std::shared_ptr<JobQueue> jobQueue;
    PluginJobWatcher pluginWatcher;  // the agent's: its file goes with a plug-in job
    JobSubmitTab *tab = nullptr;
    QStringList nextScenes;
    QString nextFolder;
    std::vector<std::pair<QString, QString>> sceneDialogs;
    // The button text a box is answered with ("" leaves it unanswered: OK).
    std::function<QString(const QString &text)> answer;
};

// The farm answers the preregistration at once, as the reference farm would:
// an active account, its applications and power levels, terms version 1.
class SubmitForm : public SubmitEnv {
protected:
    void SetUp() override {
        SubmitEnv::SetUp();
        JobPreregistration answer = testsupport::FakeFarmRequests::active("job100");
        answer.power_levels = defaultPowerLevels();
        answer.tos_ver = "1";
        answer.render_app_full_names = {"maya2020", "maya2026",  "cinema4d2025", "lightwave2018",
                                        "modo16",   "terragen4", "blender42",    "blender45"};
        farm.preregistration = answer;
        farm.extraNumbers = {"job101", "job102", "job103"};
        useFarmLink(&farm);
        state().setIsOnline(true);
    }

    testsupport::FakeFarmRequests farm;
};

class SubmitOnFarm : public SubmitEnv {
protected:
    // The tractor environment starts from the built-in farm settings.
    void prepareFarm() override { tractorEnv = std::make_unique<tractortest::TractorEnv>(); }
    void SetUp() override {
        SubmitEnv::SetUp();
        farmSettings().set("TractorReconnectInterval", 0.3);
        farmSettings().set("TractorReceiveCheckInterval", 0.5);
        farmSettings().set("TractorReceiveCheckFileChunkCount", 16);

        farm = std::make_unique<tractortest::FarmSim>(workDir.str() + "/farm");
        tractorEnv->useFarms({"127.0.0.1"}, {1}, {}, {farm->port()});
        TractorSetup s = tractorEnv->setup();
        s.jobQueueFolder = folders().ini;
        s.incomingFolder = folders().incoming;
        s.outgoingFolder = folders().ini + "/outgoing";
        tractor = std::make_unique<Tractor>(s);
        agent.farm = tractor.get();
        useFarmLink(tractor.get());
        tractor->start();
        ASSERT_TRUE(tractortest::eventually([&] { return tractorEnv->online.load(); })) << farm->log();
        state().setIsOnline(true);
    }

    void TearDown() override {
        if (window) {
            window->close();
            delete window.data();
        }
        agent.submission = {};
        agent.farm = &agent.fakeFarm;
        tractor->start_stopping();
        tractor->join();
        jobQueue.reset();
        farm->stop();
        tractorEnv.reset();
        SubmitEnv::TearDown();
    }

    std::string corral(const std::string &job) const { return farm->stateDir() + "/jobs/" + job + "/corral/"; }

    std::unique_ptr<tractortest::TractorEnv> tractorEnv;
    std::unique_ptr<tractortest::FarmSim> farm;
    std::unique_ptr<Tractor> tractor;
};

}  // namespace submittest

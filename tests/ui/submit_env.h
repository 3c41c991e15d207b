#pragma once
// The submit tab end to end: the real window with its tab, the tractor online
// with the reference farm (vantorell-farmsim) on loopback, the desktop's
// boxes, dialogs and file choosers answered by the test.
#include "tractor_e2e_farm.h"
#include "window_env.h"

#include "common/FrameList.h"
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
    std::ofstream(path, std::ios::binary) << bytes;
}

using testutil::filesBelow;

class SubmitOnFarm : public windowtest::WindowEnv {
protected:
    void SetUp() override {
        WindowEnv::SetUp();
        tractorEnv = std::make_unique<tractortest::TractorEnv>();
        // The tractor environment starts from the built-in farm settings.
        std::map<std::string, std::string> web = windowtest::testWebValues();
        web["UrlTos"] = "https://terms.test/";
        farmSettings().reset(web);
        farmSettings().set("TractorReconnectInterval", 0.3);
        farmSettings().set("TractorReceiveCheckInterval", 0.5);
        farmSettings().set("TractorReceiveCheckFileChunkCount", 16);
        state().setBareAgentGuid("abc123");
        iniSettings().setTosVersion("1");
        iniSettings().set_last_email("artist@example.com");
        work = fs::path(workDir.str());
        output = work / "renders";
        fs::create_directories(output);
        iniSettings().set_last_output_folder(output.string());

        farm = std::make_unique<tractortest::FarmSim>(workDir.str() + "/farm");
        tractorEnv->useFarms({"127.0.0.1"}, {1}, {}, {farm->port()});
        TractorSetup s = tractorEnv->setup();
        s.jobQueueFolder = folders().ini;
        s.incomingFolder = folders().ini + "/incoming";
        s.outgoingFolder = folders().ini + "/outgoing";
        folders().incoming = s.incomingFolder;
        tractor = std::make_unique<Tractor>(s);
        jobQueue = std::make_shared<JobQueue>(folders().ini);
        agent.farm = tractor.get();
        agent.submission = {[this] { return jobQueue; },
                            tractor.get(),
                            [this] { pluginWatcher.delete_file(); },
                            nullptr,
                            {},
                            &agent.state};
        tractor->start();
        ASSERT_TRUE(tractortest::eventually([&] { return tractorEnv->online.load(); })) << farm->log();
        state().setIsOnline(true);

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
        return settle([&] { return tab->currentPage() == JobSubmitTab::FormPage || !tab->isSubmitting(); }, 60) &&
               tab->currentPage() == JobSubmitTab::FormPage;
    }

    // Presses "Submit" and waits for the window to report the new jobs.
    std::set<std::string> submit() {
        std::optional<std::set<std::string>> names;
        auto c = QObject::connect(tab, &JobSubmitTab::onSubmitDone, [&](const std::set<std::string> &n) { names = n; });
        const std::size_t shown = boxes.size();
        QTest::mouseClick(tab->submitButton, Qt::LeftButton);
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
    std::string corral(const std::string &job) const { return farm->stateDir() + "/jobs/" + job + "/corral/"; }

    testutil::TempDir workDir;
    fs::path work, output;
    std::unique_ptr<tractortest::TractorEnv> tractorEnv;
    std::unique_ptr<tractortest::FarmSim> farm;
    std::unique_ptr<Tractor> tractor;
    std::shared_ptr<JobQueue> jobQueue;
    PluginJobWatcher pluginWatcher;  // the agent's: its file goes with a plug-in job
    JobSubmitTab *tab = nullptr;
    QStringList nextScenes;
    QString nextFolder;
    std::vector<std::pair<QString, QString>> sceneDialogs;
    // The button text a box is answered with ("" leaves it unanswered: OK).
    std::function<QString(const QString &text)> answer;
};

}  // namespace submittest

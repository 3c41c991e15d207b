// The Cinema 4D plug-in we ship, run outside Cinema 4D against a stand-in for
// its host module, hands over exactly the watch file the agent's watcher reads.
#include "jobs/PluginJobWatcher.h"
#include "jobs/RenderApp.h"
#include "pipeline_env.h"

#include <gtest/gtest.h>

#include <QProcess>
#include <QProcessEnvironment>
#include <QSignalSpy>

using namespace vantorell;

namespace {

// Runs the plug-in's command in a separate Python process and checks what the agent's watcher
// makes of the result. The fixture points the child's XDG_DATA_HOME and the agent's settings
// folder into the same sandbox, so the file the script writes lands where PluginJobWatcher looks.
// The tests compare the announced job with the frames and takes passed in, and cover two refusals:
// a watch file already present, and a scene without folder and name.
class C4dPlugin : public pipeline_env::Sandbox {
protected:
    std::string dataHome, settings;
    std::unique_ptr<PluginJobWatcher> watcher;
    std::unique_ptr<QSignalSpy> spy;

    void SetUp() override {
        Sandbox::SetUp();
        // The plug-in finds the agent's settings folder by the agent's own rule.
        dataHome = path("xdg");
        settings = dataHome + "/Vantorell";
        mkdir(settings);
        // Has to be the folder the script derives from XDG_DATA_HOME; with two different folders
        // the file would be written but never announced.
        folders().ini = settings;
        watcher = std::make_unique<PluginJobWatcher>();
        spy = std::make_unique<QSignalSpy>(watcher.get(), &PluginJobWatcher::on_new_job);
    }
    void TearDown() override {
        spy.reset();
        watcher.reset();
        Sandbox::TearDown();
    }

    struct Run {
        // Stays -1 unless the script ends normally, so a check for 0 also catches a crash, a
        // timeout or a failed start.
        int exitCode = -1;
        std::string output;
    };
    // Runs the plug-in's command on a document with these frames and takes.
    Run runCommand(const QString &sceneFolder, const QString &sceneName, int first, int last, int step,
                   const QStringList &takes = {}) {
        const QString fixtures = testutil::sourceDir() + "/tests/jobs/fixtures/c4d_standin";
        QProcess p;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("XDG_DATA_HOME", QString::fromStdString(dataHome));
        env.insert("PYTHONDONTWRITEBYTECODE", "1");  // nothing may appear in the shipped folder
        p.setProcessEnvironment(env);
        p.setProcessChannelMode(QProcess::MergedChannels);
        QStringList args{"-B", fixtures + "/run_command.py", testutil::sourceDir() + "/resources/Vantorell for C4D",
                         sceneFolder, sceneName, QString::number(first), QString::number(last), QString::number(step)};
        args += takes;
        p.start("/usr/bin/python3", args);
        Run r;
        // On this path output is empty too. A script still running after 60 seconds is killed when
        // the QProcess is destroyed.
        if (!p.waitForFinished(60000)) return r;
        r.exitCode = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
        r.output = p.readAll().toStdString();
        return r;
    }
};

TEST_F(C4dPlugin, ItsWatchFileIsReadByTheAgentAsTheSameJob) {
    struct Case {
        const char *what;
        int first, last, step;
        QStringList takes;
        std::string framelist;
        std::vector<PluginSubscene> subscenes;
    };
    // A single take gives no subscenes. Of three takes, the one passed with a leading "-" is left
    // out, so cam A and cam C remain. Step 1 is not written into the frame list, and equal first
    // and last frames give "7", not "7-7".
    const std::vector<Case> cases = {
        {"a plain range, one take", 1, 100, 1, {"Main cut"}, "1-100", {}},
        {"a step and two of three takes", 10, 50, 5, {"cam A", "-cam B", "cam C"}, "10-50 by 5",
         {{"cam A", "", ""}, {"cam C", "", ""}}},
        {"a single frame", 7, 7, 1, {}, "7", {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        spy->clear();
        const Run run = runCommand("/projects/shot 01", "scène.c4d", c.first, c.last, c.step, c.takes);
        ASSERT_EQ(run.exitCode, 0) << run.output;
        EXPECT_NE(run.output.find("handed to the Vantorell Agent"), std::string::npos) << run.output;

        // Written aside and renamed: only the watch file is left.
        EXPECT_EQ(QDir(QString::fromStdString(settings)).entryList(QDir::Files | QDir::Hidden),
                  QStringList{"watchJob.json"});

        // Only the first case calls init, which throws when called twice. That case finds its file
        // already there and is announced within init; the later ones arrive through a folder
        // change, hence the wait.
        if (!watcher->is_watching()) watcher->init();
        ASSERT_TRUE(!spy->isEmpty() || spy->wait(10000));
        ASSERT_EQ(spy->count(), 1);
        const PluginJobOrError got = spy->at(0).at(0).value<PluginJobOrError>();
        ASSERT_TRUE(std::holds_alternative<PluginJob>(got)) << std::get<std::string>(got);
        const PluginJob &job = std::get<PluginJob>(got);
        EXPECT_EQ(job.renderapp, "Cinema4D 2024");
        EXPECT_TRUE(render_apps().contains(job.renderapp));
        EXPECT_EQ(job.scenefile, "/projects/shot 01/scène.c4d");
        EXPECT_EQ(job.framelist, c.framelist);
        EXPECT_EQ(job.subscenes, c.subscenes);
        EXPECT_FALSE(job.headless);
        EXPECT_FALSE(job.deletesourceafterupload);
        // Written back the agent's way, the record reads the same.
        EXPECT_EQ(PluginJob::from_dict(job.as_dict()), job);

        // Removes the file and re-arms the watcher. Without this the next case would find the old
        // job and get the "still busy" answer.
        watcher->delete_file();
    }
    EXPECT_FALSE(QFileInfo::exists(QString::fromStdString(dataHome + "/Vantorell/__pycache__")));
}

TEST_F(C4dPlugin, WaitsWhileTheAgentStillHoldsTheLastJob) {
    const std::string watchFile = settings + "/watchJob.json";
    // Names another version than the script would write, so an overwritten file could not pass for
    // the old one.
    write(watchFile, R"({"renderapp": "Cinema4D 2023", "scenefile": "/earlier.c4d"})");
    const Run run = runCommand("/projects", "next.c4d", 1, 10, 1);
    // A refusal also exits with 0, so only the message tells it from a handover.
    ASSERT_EQ(run.exitCode, 0) << run.output;
    EXPECT_NE(run.output.find("still busy"), std::string::npos) << run.output;
    EXPECT_EQ(testutil::readFile(QString::fromStdString(watchFile)),
              R"({"renderapp": "Cinema4D 2023", "scenefile": "/earlier.c4d"})");
    EXPECT_EQ(QDir(QString::fromStdString(settings)).entryList(QDir::Files | QDir::Hidden).size(), 1);
}

TEST_F(C4dPlugin, AnUnsavedSceneIsNotHandedOver) {
    const Run run = runCommand("", "", 1, 10, 1);
    ASSERT_EQ(run.exitCode, 0) << run.output;
    EXPECT_NE(run.output.find("Please save the scene"), std::string::npos) << run.output;
    EXPECT_TRUE(QDir(QString::fromStdString(settings)).isEmpty());
}

}  // namespace

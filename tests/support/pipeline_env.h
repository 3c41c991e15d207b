#pragma once
// A sandbox for the submission tests: the agent's folders, settings file, log
// and job queue in a temporary folder, HOME pointed there too, and a farm that
// answers as each test tells it.
#include "common/Vantorell.h"
#include "core/FarmSettings.h"
#include "core/Folders.h"
#include "core/AgentState.h"
#include "core/IniSettings.h"
#include "jobs/FarmRequests.h"
#include "jobs/JobQueue.h"
#include "jobs/PluginJobWatcher.h"
#include "jobs/SubmissionParts.h"
#include "jobs/JobSubmission.h"
#include "jobs/JobQueue.h"
#include "FakeFarmRequests.h"
#include "Sandbox.h"
#include "testutil.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

namespace pipeline_env {

using FakeFarm = testsupport::FakeFarmRequests;

class Sandbox : public ::testing::Test, public testsupport::Sandbox {
public:  // the table-driven tests reach in through lambdas
    const testutil::TempDir &tmp = dir;
    FakeFarm farm;
    // This test's farm settings: the built-in defaults unless it changes them.
    vantorell::FarmSettings farmSettings;
    std::shared_ptr<vantorell::JobQueue> jobQueue;
    vantorell::PluginJobWatcher watcher;  // never started: its file goes when a plug-in job is dealt with
    std::string ini, program, pluginProjects, home, work;

    // A real farm link instead of the fake one (a tractor on farmsim).
    vantorell::FarmRequests *farmLink = nullptr;

    // The output names the status table showed last.
    std::vector<std::string> shownOutputNames;
    // The account jobs are queued for and what the farm told.
    vantorell::AgentState state;

    // What the submission reaches: this test's queue, farm link, watch file,
    // shown names and farm settings; nothing counts as delivered.
    vantorell::SubmissionParts parts() {
        return {[this] { return jobQueue; },
                farmLink ? farmLink : &farm,
                [this] { watcher.delete_file(); },
                nullptr,
                [this] { return shownOutputNames; },
                &state,
                &farmSettings};
    }

    void mkdir(const std::string &p) const { ASSERT_TRUE(QDir().mkpath(QString::fromStdString(p))) << p; }
    std::string write(const std::string &p, const std::string &bytes = "x") const {
        QDir().mkpath(QFileInfo(QString::fromStdString(p)).path());
        testutil::writeFile(QString::fromStdString(p), bytes);
        return p;
    }
    static bool exists(const std::string &p) { return QFileInfo::exists(QString::fromStdString(p)); }

    std::string logText() const {
        std::string all;
        const QDir dir(QString::fromStdString(path("log")));
        for (const QString &f : dir.entryList(QDir::Files)) all += testutil::readFile(dir.filePath(f));
        return all;
    }

    // A logged-in artist who has submitted before: ID, e-mail, output folder, terms.
    void signInArtist() {
        state.setBareAgentGuid("abc123");
        vantorell::iniSettings().set_last_email("artist@example.com");
        vantorell::iniSettings().set_last_output_folder(path("out"));
        vantorell::iniSettings().setTosVersion("1");
    }

protected:
    void SetUp() override {
        using namespace vantorell;
        ini = path("agent");
        program = path("program");
        pluginProjects = ini + "/plugin_projects";
        home = path("home");
        work = path("work");
        for (const std::string &d : {ini, program, pluginProjects, home, work, path("log")}) mkdir(d);
        useHome(home);

        Folders f;
        f.ini = ini;
        f.log = path("log");
        f.incoming = ini + "/incoming";
        f.outgoing = ini + "/outgoing";
        f.program = program;
        f.versions = ini + "/versions";
        f.plugin_projects = pluginProjects;
        useFolders(f);
        useLogDir(path("log"));

        openSettings(ini + "/Vantorell Agent.ini");
        AgentState &g = state;
        jobQueue = std::make_shared<JobQueue>(ini);
        g.badEmailAddresses.clear();
        g.set_latest_farm_render_app_full_names({});
        g.pricingCaveat.clear();
    }

    void TearDown() override {
        using namespace vantorell;
        jobQueue.reset();
        state.set_latest_farm_render_app_full_names({});
        // The sandbox puts back the folders, the log folder and HOME.
    }
};

}  // namespace pipeline_env

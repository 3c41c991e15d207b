// The job status table at a studio's scale: 2,000 jobs. Prints the GUI-thread
// time of one refresh (rows in, sorted, applied to the model as changes,
// summed up and drawn) and the memory the tab adds, beside a bare QTableView
// over a QStandardItemModel filled with the same texts, measured in the same
// run. Also the time to make the rows' texts (done off the GUI thread by the
// tab) and of one scroll step. It leaves out the request, reading the reply
// and the worker thread's share: bench_jobtable_farm measures that whole path
// against the reference farm.
#include "core/FarmSettings.h"
#include "core/AgentState.h"
#include "core/IniSettings.h"
#include "jobs/JobRowData.h"
#include "tractor/Tractor.h"
#include "ui/jobstatus/JobStatusTab.h"
#include "ui/jobstatus/JobTableModel.h"
#include "ui/kit/Animator.h"
#include "ui/kit/Desktop.h"
#include "ui/kit/Images.h"

#include <QApplication>
#include <QDateTime>
#include <QElapsedTimer>
#include <QHeaderView>
#include <QScrollBar>
#include <QStandardItemModel>
#include <QTableView>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <malloc.h>

using namespace vantorell;

namespace {

constexpr int Jobs = 2000;
constexpr int Runs = 7;

// Heap in use: freed memory the allocator keeps does not count, so the two
// tables measured one after the other do not hide each other's use.
double residentMiB() {
    const struct mallinfo2 m = mallinfo2();
    return double(m.uordblks + m.hblkhd) / (1024.0 * 1024.0);
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

std::vector<Job> makeJobs(double now) {
    const char *states[] = {"rendering", "uploading", "suspended", "downloaded", "cancelled", "rendering", "merging"};
    const char *apps[] = {"maya 2024", "cinema4d r26", "blender 4.1", "modo 16"};
    std::vector<Job> jobs;
    for (int i = 0; i < Jobs; ++i) {
        const std::string account = i % 5 ? "11112222333344445555" : "99998888777766665555";
        nlohmann::ordered_json j = {
            {"jobname", "job" + std::to_string(100000 + i)},
            {"agentguid", account + "-studio"},
            {"destination", account + "-node" + std::to_string(i % 13)},
            {"starttime", (long long)now - i * 97},
            {"renderapp", apps[i % 4]},
            {"scenefile", "shots/sc" + std::to_string(i % 40) + "/main_v" + std::to_string(i % 9) + ".ma"},
            {"clientstate", states[i % 7]},
            {"progress", std::to_string(i % 101) + "%"},
            {"framecount", 100 + i % 150},
            {"output", i % 100},
            {"power", 0.8 + (i % 12) * 0.8},
            {"rateindex", i % 3},
            {"cost", 0.37 * (i % 50)},
            {"estimate", 1.5 * (i % 60)},
            {"budget", i % 4 ? "" : std::to_string(50 + i % 200)},
            {"sentmail", i % 7 == 2 ? "nooutput" : ""},
            {"etc", (long long)now + 60 * (i % 300)},
            {"hold", i % 11 == 0 ? (long long)now - 600 : 0LL},
            {"processor", i % 6 ? "CPU" : "GPU"},
            {"autopower", i % 9 == 0 ? 1 : 0},
        };
        jobs.push_back(Job::from_map(j));
    }
    return jobs;
}

void drawNow(QWidget *w) {
    w->repaint();
    QApplication::processEvents();
}

}  // namespace

int main(int argc, char **argv) {
    if (!getenv("QT_QPA_PLATFORM")) setenv("QT_QPA_PLATFORM", "offscreen", 1);
    QApplication app(argc, argv);
    QTemporaryDir dir;
    iniSettings().open(dir.filePath("Vantorell Agent.ini").toStdString());
    iniSettings().setHostName(std::string("studio"));
    AgentState state;
    state.setBareAgentGuid(std::string("11112222333344445555"));
    const double now = double(QDateTime::currentSecsSinceEpoch());
    const std::vector<Job> jobs = makeJobs(now);
    const FarmSettings farmSettings;
    const JobDisplayContext context = JobDisplayContext::fromAgent(state, farmSettings);

    // Making the texts (the tab does it on a worker thread).
    std::vector<double> makeMs;
    std::vector<JobRow> prepared;
    for (int r = 0; r < Runs; ++r) {
        QElapsedTimer t;
        t.start();
        std::vector<JobRow> rows;
        rows.reserve(jobs.size());
        for (const Job &j : jobs) rows.push_back(makeJobRow(j, context));
        makeMs.push_back(double(t.nsecsElapsed()) / 1e6);
        prepared = std::move(rows);
    }

    // The yardstick: a bare table over a standard item model, same texts.
    const double bareBefore = residentMiB();
    std::vector<double> bareMs;
    double bareAfter = 0;
    {
        QTableView view;
        view.resize(1400, 800);
        view.show();
        QApplication::processEvents();
        for (int r = 0; r < Runs; ++r) {
            QElapsedTimer t;
            t.start();
            auto *model = new QStandardItemModel(Jobs, JobColumnCount, &view);
            for (int row = 0; row < Jobs; ++row)
                for (int c = 0; c < JobColumnCount; ++c)
                    model->setItem(row, c, new QStandardItem(prepared[size_t(row)].data.text[c]));
            QAbstractItemModel *old = view.model();
            view.setModel(model);
            drawNow(&view);
            bareMs.push_back(double(t.nsecsElapsed()) / 1e6);
            if (old && old != model) delete old;
        }
        bareAfter = residentMiB();
    }

    // The tab: one refresh's GUI-thread work on prepared rows, drawn.
    const double tabBefore = residentMiB();
    Tractor offline{TractorSetup{}};  // never started
    Images pictures;
    Animator animator;
    DesktopCalls desktop = DesktopCalls::real();
    JobStatusTab tab(
        nullptr, [] { return false; }, offline, state, farmSettings, KitParts{pictures, animator, desktop});
    tab.resize(1400, 800);
    tab.show();
    QApplication::processEvents();
    std::vector<double> tabMs;
    for (int r = 0; r < Runs; ++r) {
        std::vector<JobRow> rows = prepared;                 // a fresh list each time, as from the farm
        if (r % 2) tab.clickHeader(ColCostConsumed, false);  // sorted some of the time
        QElapsedTimer t;
        t.start();
        tab.showRows(std::move(rows), context);
        drawNow(&tab);
        tabMs.push_back(double(t.nsecsElapsed()) / 1e6);
    }
    const double tabAfter = residentMiB();

    // One page of scrolling: only the rows that come into view are drawn.
    std::vector<double> scrollMs;
    for (int r = 0; r < Runs; ++r) {
        QElapsedTimer t;
        t.start();
        QScrollBar *bar = tab.table()->verticalScrollBar();
        bar->setValue(bar->value() + bar->pageStep());
        drawNow(tab.table());
        scrollMs.push_back(double(t.nsecsElapsed()) / 1e6);
    }

    const double bare = median(bareMs), ours = median(tabMs);
    std::printf("jobtable: %d jobs x %d columns, median of %d runs\n", Jobs, JobColumnCount, Runs);
    std::printf("  bare QTableView + QStandardItemModel fill and draw: %8.2f ms\n", bare);
    std::printf("  job status tab refresh, GUI thread only:          %8.2f ms  (%.2fx the bare table)\n", ours,
                ours / bare);
    std::printf("  making the rows' texts (worker thread):           %8.2f ms\n", median(makeMs));
    std::printf("  one page of scrolling, drawn:                     %8.2f ms\n", median(scrollMs));
    std::printf("  heap in use: bare table adds %.1f MiB, the tab adds %.1f MiB\n", bareAfter - bareBefore,
                tabAfter - tabBefore);
    return 0;
}

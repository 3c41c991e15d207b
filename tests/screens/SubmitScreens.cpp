// Drives the submit tab through a whole submission on the display it is given
// and saves each screen: the version grid, the analysis under way, the
// absolute-path and missing-file warnings, the form with cameras, one camera
// left out, several faults said under their fields at once, and the terms and
// expired-card popups. Run by scripts/screenshots.sh
// with a running reference farm:
//   vantorell-submit-screens OUTDIR FARMSIM STATEDIR WORKDIR
#include "core/Deployment.h"
#include "core/FarmSettings.h"
#include "core/Folders.h"
#include "core/AgentState.h"
#include "core/IniSettings.h"
#include "jobs/FarmRequests.h"
#include "jobs/JobQueue.h"
#include "tractor/Tractor.h"
#include "ui/kit/Desktop.h"
#include "ui/kit/Theme.h"
#include "ui/submit/AcceptTosPopup.h"
#include "ui/submit/JobSubmitTab.h"
#include "ui/window/Window.h"

#include "TestAgentParts.h"

#include <QAbstractButton>
#include <QApplication>
#include <QDialog>
#include <QDir>
#include <QElapsedTimer>
#include <QMessageBox>
#include <QProcess>
#include <QKeyEvent>
#include <QThread>

#include <cstdio>
#include <fstream>
#include <functional>

using namespace vantorell;

namespace {

// Filled from the command line at the start of main(). save() and ctl() read them, so neither may
// be called earlier.
QString outDir, farmsim, stateDir, workDir;

// The program never enters the application's own event loop, so painting, timers and queued
// signals advance only while events are pumped here or in a nested loop. It returns after at least
// ms milliseconds.
void pump(int ms = 150) {
    QElapsedTimer t;
    t.start();
    while (t.elapsed() < ms) {
        QApplication::processEvents(QEventLoop::AllEvents, 20);
        QThread::msleep(10);  // pictures, not checks: the kit's glides play out before each shot
    }
}

// Keeps the interface alive while waiting. The condition is tested once more at the end, so one
// that comes true during the last pump still counts as success.
bool waitFor(const std::function<bool()> &done, int ms = 60000) {
    QElapsedTimer t;
    t.start();
    while (!done() && t.elapsed() < ms) pump(20);
    return done();
}

void save(QWidget *w, const QString &name) {
    const QString path = outDir + "/" + name + ".png";
    w->grab().save(path);
    // The path is flushed at once, so it shows up as each picture is made even when the output
    // goes to a pipe.
    std::printf("%s\n", path.toLocal8Bit().constData());
    std::fflush(stdout);
}

// The window at the smallest size and at a large one.
void saveBoth(Window &w, const QString &name) {
    w.resize(1024, 768);
    // The new layout and any animation need time to settle before the picture is taken.
    pump(300);
    save(&w, name + "-1024x768");
    w.resize(1920, 1080);
    pump(300);
    save(&w, name + "-1920x1080");
    // Goes back to the small size, since later single pictures carry 1024x768 in their names
    // without resizing the window themselves.
    w.resize(1024, 768);
    pump(100);
}

// Sends one command to the running farm and waits up to 20 seconds for it to finish. Events are
// not processed meanwhile, so the window reacts only after the call.
void ctl(const QStringList &args) {
    QProcess p;
    p.start(farmsim, QStringList{"ctl", "--state", stateDir} + args);
    p.waitForFinished(20000);
}

void put(const QString &path, const QByteArray &bytes) {
    QDir().mkpath(QFileInfo(path).path());
    QFile f(path);
    f.open(QIODevice::WriteOnly);
    f.write(bytes);
}

}  // namespace

int main(int argc, char **argv) {
    QApplication app(argc, argv);
    applyKitTheme(app);  // as the agent's application does
    // Four arguments are needed besides the program's own name, hence 5.
    if (argc < 5) {
        std::fprintf(stderr, "usage: vantorell-submit-screens OUTDIR FARMSIM STATEDIR WORKDIR\n");
        return 2;
    }
    outDir = argv[1];
    farmsim = argv[2];
    stateDir = argv[3];
    workDir = argv[4];

    Folders f;
    f.ini = (workDir + "/agent").toStdString();
    f.log = (workDir + "/log").toStdString();
    f.incoming = f.ini + "/incoming";
    f.outgoing = f.ini + "/outgoing";
    f.program = (workDir + "/program").toStdString();
    f.versions = f.ini + "/versions";
    f.plugin_projects = f.ini + "/plugin_projects";
    for (const std::string &d : {f.ini, f.log, f.program}) QDir().mkpath(QString::fromStdString(d));
    // The global folders must point into the work folder before the settings and the queue are
    // opened, so that this run reads and writes its own files.
    folders() = f;
    setLogDir(f.log);
    iniSettings().open(f.ini + "/Vantorell Agent.ini");
    testsupport::TestAgentParts agent;
    // The ctl() calls for the account status further down name this same guid. If one changes, the
    // other has to follow.
    agent.state.setBareAgentGuid("12345678901234567890");
    // Terms 1 count as accepted from the start. Raising the farm's terms to 2 near the end is then
    // enough to bring up the terms popup.
    iniSettings().setTosVersion("1");
    iniSettings().set_last_email("artist@example.com");
    iniSettings().set_last_output_folder((workDir + "/renders").toStdString());
    QDir().mkpath(workDir + "/renders");
    loadFarmDefaults(agent.farmSettings, loadDeployment());
    // The submission's callback holds its own copy of this pointer, so the queue lives for as long
    // as that callback does.
    const auto queue = std::make_shared<JobQueue>(f.ini);
    agent.images.load();
    Tractor tractor(TractorSetup::fromAgent(agent.versions, agent.state));
    agent.farm = &tractor;
    // The submission keeps plain pointers to the tractor and to the agent's members. All of them
    // are locals of main() declared before the window, so they outlive it.
    agent.submission = {[queue] { return queue; }, &tractor, {}, nullptr, {}, &agent.state, &agent.farmSettings};
    tractor.start();
    // Submitting needs the farm, so the run stops here with an error if the agent is not online
    // within a minute.
    if (!waitFor([&agent] { return agent.state.isOnline(); })) {
        std::fprintf(stderr, "the farm did not answer\n");
        return 1;
    }

    // A Maya project: two cameras, a texture found, one missing, one
    // absolute path outside the project, and a scene large enough that the
    // analysis can be seen under way.
    const QString project = workDir + "/kitchen";
    put(project + "/workspace.mel", "workspace -fr \"images\" \"images\";\n");
    put(project + "/sourceimages/wood.png", QByteArray(20000, 'w'));
    put(workDir + "/elsewhere/hdri/sky.hdr", QByteArray(1000, 's'));
    QDir().mkpath(project + "/scenes");
    {
        // The inner scope closes the stream, so the whole scene is written out before the analysis
        // opens it.
        std::ofstream out((project + "/scenes/kitchen.ma").toStdString(), std::ios::binary);
        out << "//Maya ASCII 2020 scene\nrequires maya \"2020\";\n"
            << "createNode camera -s -n \"perspShape\" -p \"persp\";\n"
            << "createNode camera -n \"wideShape\" -p \"wide\";\n"
            << "createNode camera -n \"closeupShape\" -p \"closeup\";\n"
            << "createNode camera -n \"overheadShape\" -p \"overhead\";\n"
            << "createNode file -n \"wood\";\n\tsetAttr \".ftn\" -type \"string\" \"sourceimages/wood.png\";\n"
            << "createNode file -n \"tiles\";\n\tsetAttr \".ftn\" -type \"string\" \"sourceimages/tiles_4k.tif\";\n"
            << "createNode file -n \"sky\";\n\tsetAttr \".ftn\" -type \"string\" \""
            << (workDir + "/elsewhere/hdri/sky.hdr").toStdString() << "\";\n"
            << "createNode file -n \"chrome\";\n\tsetAttr \".ftn\" -type \"string\" "
               "\"C:/Users/ana/textures/chrome.exr\";\n";
        // One line is 62 bytes, a block has 20000 of them and 300 blocks are written: 6 million
        // lines, about 372 MB. Building the block once and writing it repeatedly avoids holding
        // the whole scene in memory.
        const std::string filler = "\tsetAttr \".pt[1234]\" -type \"float3\" 0.12345 6.78901 2.34567 ;\n";
        std::string block;
        for (int i = 0; i < 20000; ++i) block += filler;
        for (int i = 0; i < 300; ++i) out << block;
        // The last frame is set after the filler, so a reader gets to this value only after going
        // through the large middle part.
        out << "createNode renderGlobals -s -n \":defaultRenderGlobals\";\n\tsetAttr \".endFrame\" 24;\n";
    }

    Window w(agent.parts());
    w.move(0, 0);
    w.resize(1024, 768);
    w.show();
    JobSubmitTab *tab = &w.submitTab();
    w.showJobSubmit();
    const QString scene = project + "/scenes/kitchen.ma";
    // Replaces the file chooser, which would otherwise wait for a person. The scene is captured by
    // reference and must stay alive while this function is installed.
    tab->chooseSceneFiles = [&](QWidget *, const QString &, const QString &, const QString &, bool) {
        return QStringList{scene};
    };
    tab->chooseFolder = [](QWidget *, const QString &, const QString &) { return QString(); };

    // Boxes and dialogs are shown, saved, then answered.
    QString boxName = "box";
    // Maps a box's text to the caption of the button to press. An empty answer matches none of the
    // expected captions, so the box is closed and reported as Ok.
    std::function<QString(const QString &)> answer = [](const QString &) { return QString(); };
    // Stands in for QMessageBox::exec(). It reads boxName and answer by reference, so the steps
    // below can change either without installing a new handler.
    agent.desktop.execBox = [&](QMessageBox &box) {
        box.show();
        pump(400);
        save(&box, boxName);
        const QString wanted = answer(box.text());
        for (QAbstractButton *b : box.buttons())
            if (b->text() == wanted) {
                // Clicking makes the box itself report this button as the clicked one. A button
                // with a custom caption such as "Submit anyway" may have no standard code, in
                // which case Ok is returned.
                b->click();
                return box.standardButton(b) ? int(box.standardButton(b)) : int(QMessageBox::Ok);
            }
        box.close();
        return int(QMessageBox::Ok);
    };
    QString dialogName = "dialog";
    // Stays false throughout, so the popups for the terms and the expired card are pictured and
    // then declined.
    bool acceptDialog = false;
    agent.desktop.execDialog = [&](QDialog &d) {
        d.show();
        pump(400);
        save(&d, dialogName);
        if (acceptDialog)
            d.accept();
        else
            d.reject();
        return d.result();
    };

    pump(500);
    saveBoth(w, "submit-0-grid");

    // The analysis under way, then its warnings, then the form.
    answer = [](const QString &text) {
        if (text.startsWith("Warning: the scene file")) return QString("OK");
        if (text.startsWith("These files")) return QString("Submit anyway");
        return QString();
    };
    tab->selectRenderApp("Maya 2020");
    tab->start_submit();
    // Waits for the progress text as well as the page, so the picture shows an analysis that has
    // something to report.
    waitFor([&] { return tab->currentPage() == JobSubmitTab::AnalysisPage && tab->fileProgress->text().size() > 0; });
    pump(60);
    save(&w, "submit-2-analysis-1024x768");
    boxName = "submit-warning";
    // Wraps the earlier handler to give each warning its own file name. The handler is copied into
    // the capture before the assignment takes effect; a reference to it would make the wrapper
    // call itself without end.
    agent.desktop.execBox = [&, original = agent.desktop.execBox](QMessageBox &box) {
        if (box.text().startsWith("Warning"))
            boxName = "submit-warning-absolute-paths";
        else if (box.text().startsWith("These files"))
            boxName = "submit-warning-missing-files";
        return original(box);
    };
    // The warnings appear while this loop pumps events, and the handlers above answer them. The
    // form opens once both have been dealt with.
    if (!waitFor([&] { return tab->currentPage() == JobSubmitTab::FormPage; })) {
        std::fprintf(stderr, "the form did not open\n");
        return 1;
    }
    // The camera widgets are reached through a pointer that is tested before each use, since a
    // scene without cameras has none.
    if (tab->subscene_widgets) {
        // The master field holds the list for the whole job, and subs[1] gives the second camera a
        // list of its own, so the picture shows both cases.
        tab->subscene_widgets->frame_list.master->setText("1-24");
        tab->subscene_widgets->frame_list.subs[1]->setText("1-12");
        tab->subscene_widgets->output_stem.master->setText("kitchen");
    }
    tab->budgetEdit->setText("250");
    tab->extensionBox->setCurrentIndex(tab->extensionBox->findText("png", Qt::MatchStartsWith));
    pump(200);
    saveBoth(w, "submit-1-form-cameras");

    // A camera left out: the summary counts what is sent.
    if (tab->subscene_widgets) tab->subscene_widgets->take[1]->setChecked(false);
    pump(200);
    saveBoth(w, "submit-1-form-camera-skipped");

    // Several faults at once, each said under its field; Submit waits and says what is left.
    if (tab->subscene_widgets) tab->subscene_widgets->frame_list.subs[2]->setText("1-x");
    tab->emailEdit->setText("artist at example");
    tab->budgetEdit->setText("5.5");
    pump(200);
    saveBoth(w, "submit-1-form-problems");
    // Enter takes the keyboard to the first of them.
    tab->emailEdit->setFocus();
    QKeyEvent enter(QEvent::KeyPress, Qt::Key_Return, Qt::NoModifier);
    // sendEvent() delivers the key before it returns and does not take ownership, so an event on
    // the stack is fine.
    QApplication::sendEvent(tab->emailEdit, &enter);
    pump(400);
    save(&w, "submit-1-form-problem-focused-1024x768");
    // Leaves the form so that the next submission can start from the beginning.
    tab->cancelButton->click();
    pump(300);

    // A job without cameras: its frame list says how frames are written.
    const QString blend = workDir + "/shed/shed.blend";
    put(blend, "BLENDER scene\n");
    // From here on the chooser hands back the Blender scene. The Maya project is no longer used.
    tab->chooseSceneFiles = [&](QWidget *, const QString &, const QString &, const QString &, bool) {
        return QStringList{blend};
    };
    tab->selectRenderApp("Blender 4.2");
    tab->start_submit();
    if (waitFor([&] { return tab->currentPage() == JobSubmitTab::FormPage; })) {
        // "1-10" is a proper range and "12-x" is not, so one bad part is enough to make the whole
        // list a fault.
        tab->frameListEdit->setText("1-10,12-x");
        pump(200);
        saveBoth(w, "submit-1-form-frames-problem");
        tab->cancelButton->click();
        pump(300);
    }

    // Newer terms, then an expired card.
    ctl({"terms", "2"});
    dialogName = "submit-popup-terms";
    tab->start_submit();
    // The popup is pictured and declined inside this wait. Only when the attempt is over may the
    // farm's state be changed for the next one.
    waitFor([&] { return !tab->isSubmitting(); });
    ctl({"account-status", "12345678901234567890", "Credit", "Card", "Expired"});
    dialogName = "submit-popup-expired-card";
    tab->start_submit();
    waitFor([&] { return !tab->isSubmitting(); });
    // Puts the account and the terms back as they were, because the farm keeps running after this
    // program ends.
    ctl({"account-status", "12345678901234567890", "Active"});
    ctl({"terms", "1"});

    // The window is closed before the tractor stops, and join() then waits for it to finish while
    // the agent and queue it works with still exist.
    w.close();
    tractor.start_stopping();
    tractor.join();
    return 0;
}

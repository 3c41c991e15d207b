/*
 * Builds the settings drop-down row by row and writes each change to the settings file as soon as
 * it is made. Controls get their stored value before their signals are connected, so opening the
 * panel writes nothing back. Two choices reach further: run at startup is changed by a separate
 * elevated copy of the agent, and switching the GUID ends in a restart. After a change,
 * onLookChanged asks for a repaint and onContentsChanged tells that the panel's size may differ.
 */
#include "ui/window/SettingsPanel.h"

#include "common/Vantorell.h"
#include "core/FarmSettings.h"
#include "core/Folders.h"
#include "core/AgentState.h"
#include "core/IniSettings.h"
#include "core/platform/Platform.h"
#include "ui/kit/Desktop.h"
#include "ui/kit/Kit.h"
#include "ui/login/AllGuids.h"
#include "ui/login/GuidSwitchPopup.h"
#include "updates/RestartScheduler.h"

#include <QButtonGroup>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QImage>
#include <QImageReader>
#include <QPointer>
#include <QSignalBlocker>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>
#include <cfenv>
#include <climits>
#include <cmath>

namespace vantorell {

namespace {

bool isPc() { return platform::current().isPc(); }

const char *const TITLE = "Vantorell Agent";

// The widest a file or account name may show in the settings panel.
constexpr int MaxNameWidth = 170;

QString onOff(bool on) { return on ? QStringLiteral("on") : QStringLiteral("off"); }

}  // namespace

int finishedTimeoutHours(long long seconds) {
    // nearbyint follows the thread's current rounding mode, so the mode is set for this one call
    // and then put back.
    const int saved = std::fegetround();
    std::fesetround(FE_TONEAREST);
    // 5400 seconds are 1.5 hours and give 2; 9000 are 2.5 and also give 2, the even neighbour.
    // 90000 seconds are 25 hours and are cut to 24, and a negative timeout gives 0.
    const double hours = std::nearbyint(double(seconds) / 3600.0);
    std::fesetround(saved);
    return int(std::clamp(hours, 0.0, 24.0));
}

// ------------------------------------------------------------------ settings panel

int SettingsPanel::storedNightIntensity() {
    // The file may hold a number outside the slider's range: 15 comes out as 10, -3 as 0.
    return int(std::clamp(readOr([] { return iniSettings().nightModeIntensity(); }, 0LL), 0LL, 10LL));
}

// The farm, state, restart and GUID list are kept as references and must outlive the panel.
SettingsPanel::SettingsPanel(TractorInterface &farm, AgentState &state, RestartScheduler &restart, AllGuidsList &guids,
                             KitParts kit, bool proxyPasswordForThisRunOnly, QWidget *parent)
    : QWidget(parent), farm_(farm), state_(state), restart_(restart), guids_(guids), kit_(kit) {
    rows_ = new QVBoxLayout(this);
    rows_->setContentsMargins(8, 4, 8, 4);
    rows_->setSpacing(4);
    // The default result 0 is not above 32, so onRunAtStartupChanged takes it as "not started" and
    // sets the checkbox back.
    startElevatedSelfCopy = [](const std::string &) -> long long {
        log("Starting a copy of the agent with administrator rights is not available on this platform");
        return 0;
    };

    // Keep awake.
    keepAwake = new CheckBox(kit_.animator);
    // The setting says whether sleep is allowed, the checkbox whether the OS is kept awake, so the
    // value is inverted here and again in onKeepAwakeChanged.
    const bool awake = !iniSettings().allow_os_sleep_during_job_activity();
    keepAwake->setChecked(awake);
    keepAwake->setText(onOff(awake));
    connect(keepAwake, &QCheckBox::toggled, this,
            [this](bool checked) { underGuard([&] { onKeepAwakeChanged(checked); }); });
    addRow("Keep OS awake during job activity:", {keepAwake});

    // Date format.
    monthDay = new RadioButton(kit_.animator, "month/day");
    dayMonth = new RadioButton(kit_.animator, "day/month");
    // Radio buttons with the same parent exclude each other. The date and alert buttons all end up
    // in this panel, so without a group for each set, picking a date format would clear the alert
    // choice.
    auto *dates = new QButtonGroup(this);
    dates->addButton(monthDay);
    dates->addButton(dayMonth);
    (iniSettings().uiDateFormat() == "MM/DD" ? monthDay : dayMonth)->setChecked(true);
    // clicked, unlike toggled, is not emitted by setChecked, so only the user's choice is stored.
    // A stored format other than "MM/DD" shows as day/month and stays in the file until then.
    connect(monthDay, &QRadioButton::clicked, this, [] { underGuard([] { iniSettings().setUiDateFormat("MM/DD"); }); });
    connect(dayMonth, &QRadioButton::clicked, this, [] { underGuard([] { iniSettings().setUiDateFormat("DD/MM"); }); });
    addRow("Date format:", {monthDay, dayMonth});

    // Run at startup, a machine-wide setting of Windows.
    if (isPc()) {
        // On other platforms the pointer stays null, so onRunAtStartupChanged and
        // syncRunAtStartupFromRegistry may run only where this box exists.
        runAtStartup = new CheckBox(kit_.animator);
        const bool runs = doesRunAtStartup();
        runAtStartup->setChecked(runs);
        runAtStartup->setText(onOff(runs));
        connect(runAtStartup, &QCheckBox::toggled, this,
                [this](bool checked) { underGuard([&] { onRunAtStartupChanged(checked); }); });
        addRow("Run at startup:", {runAtStartup});
    }

    // Hours to show done jobs.
    finishedHours = new Slider(kit_.animator, Qt::Horizontal);
    finishedHours->setRange(0, 24);
    finishedHours->setSingleStep(1);
    finishedHours->setPageStep(4);
    finishedHours->setMinimumWidth(150);
    finishedCounter = new Label;
    finishedCounter->setMinimumWidth(15);
    finishedCounter->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    // The slider shows whole hours, but the stored seconds stay as they are until it moves: 5400
    // shows as 2, and moving to 3 stores 10800.
    const int hours = finishedTimeoutHours(readOr([] { return iniSettings().jobStatusFinishedTimeout(); }, 86400LL));
    finishedHours->setValue(hours);
    finishedCounter->setText(QString::number(hours));
    connect(finishedHours, &QSlider::valueChanged, this, [this](int value) {
        underGuard([&] {
            finishedCounter->setText(QString::number(value));
            iniSettings().setJobStatusFinishedTimeout((long long)value * 3600);
        });
    });
    addRow("Hours to show done jobs:", {finishedHours, finishedCounter});

    // Window notification alert.
    noteFeedbackOff = new RadioButton(kit_.animator, "off");
    noteFeedback10s = new RadioButton(kit_.animator, "10 seconds");
    noteFeedbackIndefinite = new RadioButton(kit_.animator, "indefinite");
    auto *feedback = new QButtonGroup(this);
    for (auto *b : {noteFeedbackOff, noteFeedback10s, noteFeedbackIndefinite}) feedback->addButton(b);
    // A value other than "off" and "10s" selects the indefinite button.
    const std::string current = iniSettings().osNoteFeedback();
    (current == "off"   ? noteFeedbackOff
     : current == "10s" ? noteFeedback10s
                        : noteFeedbackIndefinite)
        ->setChecked(true);
    const std::pair<RadioButton *, const char *> feedbackValues[] = {
        {noteFeedbackOff, "off"}, {noteFeedback10s, "10s"}, {noteFeedbackIndefinite, "indefinite"}};
    for (const auto &[button, value] : feedbackValues) {
        // Each lambda keeps its own copy of the value, since it runs long after the loop has
        // ended.
        const std::string stored = value;
        connect(button, &QRadioButton::clicked, this,
                [stored] { underGuard([&] { iniSettings().setOsNoteFeedback(stored); }); });
    }
    // The row's title label is handed back here because its tooltip, set further down, depends on
    // the platform.
    addRow("Window notification alert:", {noteFeedbackOff, noteFeedback10s, noteFeedbackIndefinite}, false,
           &noteFeedbackLabel);

    // Desktop notifications of job ends.
    desktopNotes = new CheckBox(kit_.animator);
    const bool notes = readOr([] { return iniSettings().desktopNotifications(); }, true);
    desktopNotes->setChecked(notes);
    desktopNotes->setText(onOff(notes));
    desktopNotes->setToolTip(
        "A desktop notification when a job's frames are all delivered, when a job fails or is "
        "cancelled by the farm, and when an upload cannot send every file");
    connect(desktopNotes, &QCheckBox::toggled, this, [this](bool checked) {
        underGuard([&] {
            desktopNotes->setText(onOff(checked));
            iniSettings().setDesktopNotifications(checked);
        });
    });
    addRow("Desktop notifications:", {desktopNotes});
    noteFeedbackLabel->setToolTip(
        isPc()      ? "Controls the window flashing in the taskbar when the agent receives a new notification"
        : hasDock() ? "Controls the window bouncing in the Dock when the agent receives a new notification"
                    : "Controls the window asking for attention in the taskbar when the agent receives a new "
                      "notification");

    // Background.
    backgroundName = new Label(backgroundText(iniSettings().customBg()));
    // Long names are cut short, never widen the panel past the window's edge.
    backgroundName->isElided = true;
    backgroundName->elide_mode = Qt::ElideMiddle;
    backgroundName->setMaximumWidth(MaxNameWidth);
    backgroundName->setToolTip(backgroundName->text());
    backgroundReset = new PushButton(kit_.animator, "Reset");
    backgroundSelect = new PushButton(kit_.animator, "Select");
    connect(backgroundReset, &QPushButton::clicked, this, [this] { underGuard([&] { resetBackground(); }); });
    connect(backgroundSelect, &QPushButton::clicked, this, [this] { underGuard([&] { selectBackground(); }); });
    addRow("Background:", {backgroundName, backgroundReset, backgroundSelect});

    // Night mode.
    nightIntensity = new Slider(kit_.animator, Qt::Horizontal);
    nightIntensity->setRange(0, 10);
    nightIntensity->setSingleStep(1);
    nightIntensity->setPageStep(2);
    nightIntensity->setMinimumWidth(150);
    nightIntensity->setValue(storedNightIntensity());
    connect(nightIntensity, &QSlider::valueChanged, this, [this](int value) {
        underGuard([&] {
            // Stored before the signal goes out, so a listener that calls storedNightIntensity()
            // reads the new value.
            iniSettings().setNightModeIntensity(value);
            emit onLookChanged();
        });
    });
    addRow("Night mode intensity:", {nightIntensity});

    // The proxy password, when no secret store keeps it.
    if (!iniSettings().socksProxyAddress().empty() && proxyPasswordForThisRunOnly) {
        proxyNotice = new Label("for this run only");
        proxyNotice->setToolTip(
            "This desktop has no secret store (keyring) to keep the proxy password in: enter it "
            "again after the agent restarts, its restarts after an update included.");
        addRow("Proxy password:", {proxyNotice});
    }

    // Account.
    guidName = new Label;
    guidName->isElided = true;
    guidName->setMaximumWidth(MaxNameWidth);
    guidSwitch = new PushButton(kit_.animator, "Switch");
    connect(guidSwitch, &QPushButton::clicked, this, [this] { underGuard([&] { switchGuid(); }); });
    // The stretch goes before the last control, which puts the Switch button at the right edge
    // while the name stays by its title.
    addRow("Active GUID: ", {guidName, guidSwitch}, true);
    // Fills in the name. The onContentsChanged it emits reaches no outside listener yet, as none
    // can connect before the constructor returns.
    refreshGuidName();
}

// Adds a titled row; the layout and its parent widget take ownership of the controls. The spare
// width goes to the end of the row, or before the last control when stretchBeforeLast is set.
void SettingsPanel::addRow(const QString &label, const QList<QWidget *> &controls, bool stretchBeforeLast,
                           QLabel **labelOut) {
    // A line separates a row from the one above, so the first row gets none.
    if (rows_->count()) rows_->addWidget(new HorizontalLine(1, "white"));
    auto *row = new QHBoxLayout;
    row->setContentsMargins(0, 4, 0, 4);
    row->setSpacing(6);
    auto *title = new Label(label);
    row->addWidget(title);
    for (int i = 0; i < controls.size(); ++i) {
        if (stretchBeforeLast && i == controls.size() - 1) row->addStretch(1);
        row->addWidget(controls[i]);
    }
    if (!stretchBeforeLast) row->addStretch(1);
    rows_->addLayout(row);
    if (labelOut) *labelOut = title;
}

QString SettingsPanel::backgroundText(const std::optional<std::string> &path) {
    if (!path || path->empty()) return "default";
    // Drops the folder and the last suffix only: "/pics/lake.old.png" shows as "lake.old".
    return QFileInfo(QString::fromStdString(*path)).completeBaseName();
}

void SettingsPanel::refreshGuidName() {
    guidName->setText(guids_.current_name());
    // The label may cut a long name short; the tooltip carries it in full.
    guidName->setToolTip(guidName->text());
    adjustSize();
    emit onContentsChanged();
}

void SettingsPanel::onKeepAwakeChanged(bool checked) {
    iniSettings().set_allow_os_sleep_during_job_activity(!checked);
    keepAwake->setText(onOff(checked));
    // Emitted after the setting is written, so listeners that read it back see the new value.
    emit state_.on_allow_os_sleep_during_job_activity_changed();
}

void SettingsPanel::onRunAtStartupChanged(bool checked) {
    runAtStartup->setText(onOff(checked));
    // Nothing needs to change when the system already agrees with the box, and no administrator
    // prompt is raised.
    if (doesRunAtStartup() == checked) return;
    bool started = false;
    try {
        const std::string program = platform::current().programPath();
        logf("Running copy of self to change run at startup \"{}\"", program);
        // The Windows shell launch reports success with a value above 32; lower values are error
        // codes. Success means only that the copy has started: its outcome is not awaited, and the
        // box keeps the state the user chose.
        if (startElevatedSelfCopy(program) > 32) {
            log("Self copy started successfully");
            started = true;
        } else {
            log("Self copy not started");
        }
    } catch (...) {
        logException(std::current_exception());
    }
    if (!started) {
        QPointer<SettingsPanel> alive(this);
        // The box is set back from the event loop, once the toggled signal that led here has
        // finished, instead of being changed again inside it.
        QTimer::singleShot(1, this, [alive] {
            if (alive) underGuard([&] { alive->syncRunAtStartupFromRegistry(); });
        });
    }
}

void SettingsPanel::syncRunAtStartupFromRegistry() {
    const bool runs = doesRunAtStartup();
    if (runAtStartup->isChecked() == runs) return;
    log("Resetting \"does run at startup\" checkbox UI to mirror actual state");
    // Without the block, setChecked would emit toggled and enter onRunAtStartupChanged again. That
    // handler also sets the text, so the text has to be set here by hand.
    const QSignalBlocker block(runAtStartup);
    runAtStartup->setChecked(runs);
    runAtStartup->setText(onOff(runs));
}

void SettingsPanel::resetBackground() {
    // An empty path stands for the built-in picture; backgroundText treats it like no path at all.
    iniSettings().setCustomBg(std::string());
    kit_.images.loadBuiltInBackground();
    backgroundName->setText("default");
    backgroundName->setToolTip(backgroundName->text());
    adjustSize();
    emit onLookChanged();
    emit onContentsChanged();
}

void SettingsPanel::selectBackground() {
    const std::optional<std::string> custom = iniSettings().customBg();
    // The dialog opens beside the current custom picture, or in the program folder when there is
    // none.
    const QString folder = custom && !custom->empty() ? QFileInfo(QString::fromStdString(*custom)).absolutePath()
                                                      : QString::fromStdString(folders().program);
    const QString chosen = kit_.desktop.getOpenFileName(window(), "Select image", folder);
    // An empty name means the dialog was cancelled; everything stays as it was.
    if (chosen.isEmpty()) return;
    QImageReader reader(chosen);
    // Applies the orientation stored in the image, so a photo taken sideways appears upright.
    reader.setAutoTransform(true);
    const QImage image = reader.read();
    // Tested before anything is changed, so a file that cannot be read leaves both the current
    // background and the stored path alone.
    if (image.isNull()) {
        logf("Could not load the selected image \"{}\": {}", chosen.toStdString(), reader.errorString().toStdString());
        auto box = makeMessageBox(TITLE, "Could not load the selected image", QMessageBox::Warning);
        showKitBox(kit_, *box);
        return;
    }
    // The new picture is in place before onLookChanged asks for the repaint.
    kit_.images.pixmapBg = QPixmap::fromImage(image);
    iniSettings().setCustomBg(chosen.toStdString());
    backgroundName->setText(backgroundText(chosen.toStdString()));
    backgroundName->setToolTip(backgroundName->text());
    adjustSize();
    emit onLookChanged();
    emit onContentsChanged();
}

void SettingsPanel::switchGuid() {
    // Copied out of the popup, which is destroyed at the end of the inner block, before the name
    // is refreshed and a restart can begin.
    QString restartGuid;
    {
        GuidSwitchPopup popup(farm_, guids_, kit_, window());
        kit_.desktop.execDialog(popup);
        restartGuid = popup.restart_guid;
    }
    // Done even when no restart follows, since the active name may have been changed in the popup.
    refreshGuidName();
    if (restartGuid.isEmpty()) return;
    log("Agent restarting now due to GUID switch");
    // The new GUID has to be set before the restart is asked for.
    state_.setBareAgentGuid(restartGuid.toStdString());
    restart_.restart_now(std::nullopt);
}

}  // namespace vantorell

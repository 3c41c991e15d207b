#pragma once
// The settings drop-down of the main window.
#include "ui/kit/Buttons.h"
#include "ui/kit/Fields.h"
#include "ui/kit/KitParts.h"
#include "ui/kit/Labels.h"
#include <QLabel>
#include <QList>
#include <QString>
#include <QWidget>
#include <functional>
#include <optional>
#include <string>

class QVBoxLayout;

namespace vantorell {

class AllGuidsList;
class AgentState;
class RestartScheduler;
class TractorInterface;

// The hours shown for a finished-job timeout in seconds: rounded to the
// nearest hour (a half to the even neighbour), within 0 to 24.
int finishedTimeoutHours(long long seconds);

// The settings drop-down.
class SettingsPanel : public QWidget {
    Q_OBJECT
public:
    // proxyPasswordForThisRunOnly: the secret store failed to keep the proxy
    // password, which then holds for this run only (the panel says so).
    SettingsPanel(TractorInterface &farm, AgentState &state, RestartScheduler &restart, AllGuidsList &guids,
                  KitParts kit, bool proxyPasswordForThisRunOnly, QWidget *parent = nullptr);

    CheckBox *keepAwake = nullptr;
    CheckBox *desktopNotes = nullptr;
    RadioButton *monthDay = nullptr;
    RadioButton *dayMonth = nullptr;
    CheckBox *runAtStartup = nullptr;  // Windows only
    Slider *finishedHours = nullptr;
    QLabel *finishedCounter = nullptr;
    QLabel *noteFeedbackLabel = nullptr;
    RadioButton *noteFeedbackOff = nullptr;
    RadioButton *noteFeedback10s = nullptr;
    RadioButton *noteFeedbackIndefinite = nullptr;
    Label *backgroundName = nullptr;
    PushButton *backgroundReset = nullptr;
    PushButton *backgroundSelect = nullptr;
    Slider *nightIntensity = nullptr;
    Label *guidName = nullptr;
    // Present when the proxy password cannot be kept past this run.
    QLabel *proxyNotice = nullptr;
    PushButton *guidSwitch = nullptr;

    // Starts a copy of the agent with "-toggleStartup" through the Windows
    // shell asking for administrator rights; the shell's result code. The
    // platform layer has no shell launch yet, so by default nothing starts.
    std::function<long long(const std::string &program)> startElevatedSelfCopy;

    void refreshGuidName();
    // The night mode intensity kept in the settings file, 0 to 10.
    static int storedNightIntensity();
    // The name shown for a background picture path ("default" for none).
    static QString backgroundText(const std::optional<std::string> &path);

    void onKeepAwakeChanged(bool checked);
    void onRunAtStartupChanged(bool checked);
    void resetBackground();
    void selectBackground();
    void switchGuid();

signals:
    // The background or the night mode changed: the window repaints.
    void onLookChanged();
    // The size of the panel may have changed.
    void onContentsChanged();

private:
    TractorInterface &farm_;
    AgentState &state_;
    RestartScheduler &restart_;
    AllGuidsList &guids_;
    const KitParts kit_;
    void addRow(const QString &label, const QList<QWidget *> &controls, bool stretchBeforeLast = false,
                QLabel **labelOut = nullptr);
    void syncRunAtStartupFromRegistry();
    QVBoxLayout *rows_ = nullptr;
};

}  // namespace vantorell

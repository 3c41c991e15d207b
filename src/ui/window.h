#pragma once
// The main window: the row of tab buttons over the stacked pages, the
// settings and notes panels dropping down from the top right corner, the
// night-mode veil, and the memory of the window's place and last page.
#include "ui/utils.h"
#include "updates/Notifications.h"

#include <QMainWindow>
#include <QMessageBox>
#include <QPointer>
#include <QTimer>

#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

class QButtonGroup;
class QStackedLayout;
class QVBoxLayout;

namespace vantorell {

class HomeTab;
class JobStatusTab;
class JobSubmitTab;
class PluginTab;
class RelaxTab;
struct PluginJob;

// How long ago a note was made, from whole seconds since then ("1 minute",
// "over 99 days"); a time in the future reads "0 seconds".
QString noteAgeText(double creationTime, double now);
// The icon of a "popup:" link's box: the link's own icon word when it has
// one, else the note's word when it names a box icon, else information.
QMessageBox::Icon popupIcon(const std::string &linkIconWord, const std::string &noteIconWord);
// The hours shown for a finished-job timeout in seconds: rounded to the
// nearest hour (a half to the even neighbour), within 0 to 24.
int finishedTimeoutHours(long long seconds);
// The stored window rectangle "left,top,width,height"; absent unless it is
// exactly four whole numbers with a positive size.
std::optional<QRect> parseWindowLocation(const std::string &text);
QString windowLocationText(const QRect &rect);

// A tab button: the kit's button with a larger font and rounded lower corners.
class TabButton : public PushButton {
    Q_OBJECT
public:
    TabButton(const QIcon &icon, const QString &text, QWidget *parent = nullptr);
};

// Holds a drop-down panel over a dark soft-edged box.
class ShadowContainer : public QWidget {
    Q_OBJECT
public:
    explicit ShadowContainer(QWidget *parent = nullptr);
    QLayout *innerLayout = nullptr;

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    QRect lastGeometry_;
};

// Dims the whole window; every mouse event passes through it.
class NightMode : public QWidget {
    Q_OBJECT
public:
    explicit NightMode(QWidget *parent = nullptr);
    int intensity() const { return intensity_; }
    void setIntensity(int intensity);
    // The veil's colour for an intensity of 0 to 10.
    static QColor veilColor(int intensity);

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    int intensity_ = 0;
};

// The tab row over the pages. A press that nothing on it took closes the panels.
class TabArea : public QWidget {
    Q_OBJECT
public:
    explicit TabArea(QWidget *parent = nullptr) : QWidget(parent) {}
    std::function<void()> onBarePress;

protected:
    void mousePressEvent(QMouseEvent *event) override;
};

// The window's central widget: lays out the overlay on every resize.
class WindowRoot : public QWidget {
    Q_OBJECT
public:
    explicit WindowRoot(QWidget *parent = nullptr) : QWidget(parent) {}
    std::function<void()> onResize;

protected:
    void resizeEvent(QResizeEvent *event) override;
};

// One note of the notes list.
class NoteRow : public QWidget {
    Q_OBJECT
public:
    NoteRow(const Notification &note, double now, QWidget *parent = nullptr);
    std::string noteId;
    double creationTime = 0;
    PushButton *button = nullptr;
    QLabel *messageLabel = nullptr;
    QLabel *ageLabel = nullptr;
    PushButton *ellipsis = nullptr;  // only for a note with extra links
    QWidget *gap = nullptr;          // in the ellipsis' place otherwise

protected:
    void enterEvent(QEvent *event) override;
    void leaveEvent(QEvent *event) override;
};

// The settings drop-down.
class SettingsPanel : public QWidget {
    Q_OBJECT
public:
    explicit SettingsPanel(QWidget *parent = nullptr);

    CheckBox *keepAwake = nullptr;
    RadioButton *monthDay = nullptr;
    RadioButton *dayMonth = nullptr;
    CheckBox *runAtStartup = nullptr;  // Windows only
    Slider *finishedHours = nullptr;
    QLabel *finishedCounter = nullptr;
    QLabel *noteFeedbackLabel = nullptr;
    RadioButton *noteFeedbackOff = nullptr;
    RadioButton *noteFeedback10s = nullptr;
    RadioButton *noteFeedbackIndefinite = nullptr;
    QLabel *backgroundName = nullptr;
    PushButton *backgroundReset = nullptr;
    PushButton *backgroundSelect = nullptr;
    Slider *nightIntensity = nullptr;
    QLabel *guidName = nullptr;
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
    void addRow(const QString &label, const QList<QWidget *> &controls, bool stretchBeforeLast = false,
                QLabel **labelOut = nullptr);
    void syncRunAtStartupFromRegistry();
    QVBoxLayout *rows_ = nullptr;
};

class Window : public QMainWindow {
    Q_OBJECT
public:
    static constexpr int HomeIndex = 0;
    static constexpr int SubmitIndex = 1;
    static constexpr int StatusIndex = 2;
    static constexpr int RelaxIndex = 3;

    explicit Window(bool showMinimized = false, QWidget *parent = nullptr);
    ~Window() override;

    bool relaxEnabled() const { return relaxTab != nullptr; }
    int pluginIndex() const { return relaxEnabled() ? 4 : 3; }
    int currentIndex() const;

    // The ignored argument lets them serve as click handlers.
    void showHome(bool = false);
    void showJobSubmit(bool = false);
    void showJobStatus(bool = false);
    void show_relax(bool = false);
    void show_plugins(bool = false);
    void cleanUp();
    // Shows the job status page with these jobs selected (after a submission).
    void selectJobs(const std::set<std::string> &names);

    // The settings drop-down, built the first time it is wanted: most
    // starts never open it.
    SettingsPanel &ensureSettingsPanel();
    void toggleSettingsPanel();
    void toggleNotesPanel();
    void closePanels();

    void buildNotesList();
    void markAllAsRead();
    void updateNoteAges();
    // Marks the note read and opens its main link (no link index) or one of its links.
    void openNote(const std::string &noteId, std::optional<size_t> linkIndex = std::nullopt);
    void openLink(const std::string &link, const UrlOptions &options, const std::string &noteIconWord);
    // The menu of a note's extra links, opened at its ellipsis button.
    Menu *openLinkMenu(const std::string &noteId);

    QString titleText() const;

    HomeTab *homeTab = nullptr;
    JobSubmitTab *jobSubmitTab = nullptr;
    JobStatusTab *jobStatusTab = nullptr;
    RelaxTab *relaxTab = nullptr;  // only when enable_relaxers
    PluginTab *pluginTab = nullptr;

    QWidget *tabRow = nullptr;
    TabButton *homeButton = nullptr;
    TabButton *submitButton = nullptr;
    TabButton *offlineTabButton = nullptr;
    TabButton *statusButton = nullptr;
    TabButton *relaxButton = nullptr;
    TabButton *pluginsButton = nullptr;

    QWidget *header = nullptr;
    PushButton *settingsButton = nullptr;
    PushButton *noteButton = nullptr;
    ShadowContainer *settingsContainer = nullptr;
    SettingsPanel *settingsPanel = nullptr;  // see ensureSettingsPanel
    ShadowContainer *notesContainer = nullptr;
    PushButton *markAllReadButton = nullptr;
    VScrollArea *notePanel = nullptr;
    std::vector<NoteRow *> noteRows;
    NightMode *nightMode = nullptr;
    TabArea *tabArea = nullptr;
    QTimer noteAgeTimer;

    // Called at each age refresh instead of the clock (tests); seconds since the epoch.
    std::function<double()> now;

signals:
    // The window is closing; cleanUp has run.
    void onClosed();

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;
    void paintEvent(QPaintEvent *event) override;
    void moveEvent(QMoveEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;
    void changeEvent(QEvent *event) override;
    void closeEvent(QCloseEvent *event) override;
    // A scene file dropped on the window starts a submission with it.
    void dragEnterEvent(QDragEnterEvent *event) override;
    void dropEvent(QDropEvent *event) override;

private:
    void buildTabs();
    void buildOverlay();
    void placeOverlay();
    void restoreGeometry();
    void restoreTab();
    void switchTo(int index);
    void storeGeometry();
    void applyOnlineState();
    void updateTitle();
    void updateNoteButton();
    void onSubmitDone(const std::set<std::string> &names);
    void onResubmit(const PluginJob &job);
    void showBox(const QString &text, QMessageBox::Icon icon, bool richText = false, int minWidth = 0);

    WindowRoot *root_ = nullptr;
    QStackedLayout *pages_ = nullptr;
    std::vector<std::pair<TabButton *, QWidget *>> tabs_;
    bool constructed_ = false;
};

}  // namespace vantorell

#pragma once
// The main window: the row of tab buttons over the stacked pages, the
// settings and notes panels dropping down from the top right corner, the
// night-mode veil, and the memory of the window's place and last page.
#include "ui/kit/Kit.h"
#include "ui/window/AgentParts.h"
#include "ui/window/NightMode.h"
#include "ui/window/NoteRow.h"
#include "ui/window/SettingsPanel.h"
#include "ui/window/ShadowContainer.h"
#include "updates/Notifications.h"

#include <QMainWindow>
#include <QMessageBox>
#include <QPointer>
#include <QTimer>

#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

class QButtonGroup;
class QHBoxLayout;
class QStackedLayout;
class QVBoxLayout;

namespace vantorell {

class HomeTab;
class JobStatusTab;
class JobSubmitTab;
class PluginTab;
struct PluginJob;

// The icon of a "popup:" link's box: the link's own icon word when it has
// one, else the note's word when it names a box icon, else information.
QMessageBox::Icon popupIcon(const std::string &linkIconWord, const std::string &noteIconWord);
// The stored window rectangle "left,top,width,height"; absent unless it is
// exactly four whole numbers with a positive size.
std::optional<QRect> parseWindowLocation(const std::string &text);
QString windowLocationText(const QRect &rect);

// A tab button: the kit's button with a larger font and rounded lower corners.
class TabButton : public PushButton {
    Q_OBJECT
public:
    TabButton(Animator &animator, const QIcon &icon, const QString &text, QWidget *parent = nullptr);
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

class Window : public QMainWindow {
    Q_OBJECT
public:
    static constexpr int HomeIndex = 0;
    static constexpr int SubmitIndex = 1;
    static constexpr int StatusIndex = 2;
    static constexpr int RelaxIndex = 3;

    explicit Window(AgentParts parts, bool showMinimized = false, QWidget *parent = nullptr);
    const AgentParts parts;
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

    // The submit and status pages, built on first use: null until then.
    JobSubmitTab &submitTab();
    JobStatusTab &statusTab();
    JobSubmitTab *builtSubmitTab() const { return jobSubmitTab; }
    JobStatusTab *builtStatusTab() const { return jobStatusTab; }

    HomeTab *homeTab = nullptr;
    QWidget *relaxTab = nullptr;  // only when enable_relaxers and the parts make one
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
    QVBoxLayout *tabAreaLayout_ = nullptr;
    QHBoxLayout *tabRowLayout_ = nullptr;
    // The least room between the tab row and the header's buttons.
    static constexpr int HeaderGap = 16;
    std::unique_ptr<ClockTimer> noteAgeTimer;
    // Moves and resizes are written once they stop: a drag sends dozens a
    // second, and each write of the settings file waits on the disk.
    static constexpr int GeometrySaveDelayMs = 700;
    std::unique_ptr<ClockTimer> geometrySaver;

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
    void hideEvent(QHideEvent *event) override;
    void changeEvent(QEvent *event) override;
    void closeEvent(QCloseEvent *event) override;
    // A scene file dropped on the window starts a submission with it.
    void dragEnterEvent(QDragEnterEvent *event) override;
    void dropEvent(QDropEvent *event) override;

public:
    // Whether closing the window would leave no way back to it (no tray icon,
    // no Dock); then the user is asked whether to quit or keep running.
    // Unset: never asked.
    std::function<bool()> closingLeavesNoWayBack;
    // Set when the agent itself closes the window (quit, restart): no question.
    bool closingForQuit = false;

private:
    // False when the user chose to quit or to cancel.
    bool agreeToClose();

private:
    JobSubmitTab *jobSubmitTab = nullptr;
    JobStatusTab *jobStatusTab = nullptr;
    // Puts a built page where its stand-in was.
    void placePage(int index, QWidget *page);
    void buildTabs();
    void buildOverlay();
    void placeOverlay();
    void restoreGeometry();
    void restoreTab();
    void switchTo(int index);
    void storeGeometry();
    // Writes a move or resize still waiting for geometrySaver.
    void storePendingGeometry();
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

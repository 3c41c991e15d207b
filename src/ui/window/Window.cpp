/*
 * Builds and runs the main window: a row of tab buttons over stacked pages, with floating header
 * buttons, two panels and a night-mode layer above them. A tab click goes through switchTo, which
 * builds the submit or status page on first use, shows it and stores its index for restoreTab to
 * read in the next window. What floats outside the layouts is positioned by placeOverlay after
 * changes of size, text or visibility. Moves and resizes start geometrySaver; hiding or destroying
 * the window writes what is still pending. A click on a note runs openNote, then openLink, which
 * picks the action by prefix.
 */
#include "ui/window/Window.h"

#include "common/Vantorell.h"
#include "core/FarmSettings.h"
#include "core/Folders.h"
#include "core/AgentState.h"
#include "core/IniSettings.h"
#include "core/platform/Platform.h"
#include "ui/login/AllGuids.h"
#include "ui/login/GuidSwitchPopup.h"
#include "ui/kit/Desktop.h"
#include "ui/home/HomeTab.h"
#include "ui/jobstatus/JobLogsPopup.h"
#include "ui/jobstatus/JobStatusTab.h"
#include "ui/submit/JobSubmitTab.h"
#include "ui/plugins/PluginTab.h"
#include "updates/LinkDecision.h"
#include "ui/window/OutsideLink.h"
#include "updates/RestartScheduler.h"

#include <QApplication>
#include <QButtonGroup>
#include <QCloseEvent>
#include <QDateTime>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFileInfo>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QImageReader>
#include <QMimeData>
#include <QScreen>
#include <QStackedLayout>
#include <QVBoxLayout>
#include <QWindow>

#include <algorithm>
#include <cfenv>
#include <climits>
#include <cmath>

namespace vantorell {

namespace {

const char *const TITLE = "Vantorell Agent";

bool isPc() { return platform::current().isPc(); }

// Events that count as the user being at the window.
bool isUserActivity(QEvent::Type type) {
    switch (type) {
    case QEvent::ApplicationActivate:
    case QEvent::Enter:
    case QEvent::FocusIn:
    case QEvent::Hide:
    case QEvent::HoverEnter:
    case QEvent::HoverLeave:
    case QEvent::HoverMove:
    case QEvent::KeyPress:
    case QEvent::KeyRelease:
    case QEvent::MouseButtonDblClick:
    case QEvent::MouseButtonPress:
    case QEvent::MouseButtonRelease:
    case QEvent::MouseMove:
    case QEvent::MouseTrackingChange:
    case QEvent::Move:
    case QEvent::NonClientAreaMouseButtonDblClick:
    case QEvent::NonClientAreaMouseButtonPress:
    case QEvent::NonClientAreaMouseButtonRelease:
    case QEvent::NonClientAreaMouseMove:
    case QEvent::Resize:
    case QEvent::Scroll:
    case QEvent::Show:
    case QEvent::TabletEnterProximity:
    case QEvent::TabletLeaveProximity:
    case QEvent::TabletMove:
    case QEvent::TabletPress:
    case QEvent::TabletRelease:
    case QEvent::TouchBegin:
    case QEvent::TouchCancel:
    case QEvent::TouchEnd:
    case QEvent::TouchUpdate:
    case QEvent::Wheel:
    case QEvent::WindowActivate: return true;
    default: return false;
    }
}

// Seconds with the milliseconds as a fraction: 1500 ms gives 1.5. It is the default for the
// window's replaceable clock, now, from which the note ages are reckoned.
double epochNow() { return double(QDateTime::currentMSecsSinceEpoch()) / 1000.0; }

}  // namespace

namespace {
// An unknown word gives no value rather than a default, because popupIcon falls back differently
// for a link's word and a note's word.
std::optional<QMessageBox::Icon> boxIconOf(const std::string &word) {
    if (word == "error") return QMessageBox::Critical;
    if (word == "warn") return QMessageBox::Warning;
    if (word == "info") return QMessageBox::Information;
    return std::nullopt;
}
}  // namespace

QMessageBox::Icon popupIcon(const std::string &linkIconWord, const std::string &noteIconWord) {
    // The note's word chiefly picks its picture in the list ("folder"); only
    // the words that name a box icon carry over to the box.
    if (!linkIconWord.empty()) return boxIconOf(linkIconWord).value_or(QMessageBox::NoIcon);
    // The link's word wins whenever there is one: link "folder" with note "error" gives no icon,
    // while an empty link word with note "folder" gives Information.
    return boxIconOf(noteIconWord).value_or(QMessageBox::Information);
}

// Takes exactly four whole numbers, left, top, width and height, with spaces allowed around them.
// "-1200, 40, 1280, 800" is valid, since a screen may lie left of the main one; three numbers, a
// word or a width of 0 give no rectangle.
std::optional<QRect> parseWindowLocation(const std::string &text) {
    const QStringList parts = QString::fromStdString(text).split(',');
    if (parts.size() != 4) return std::nullopt;
    int v[4];
    for (int i = 0; i < 4; ++i) {
        bool ok = false;
        v[i] = parts[i].trimmed().toInt(&ok);
        if (!ok) return std::nullopt;
    }
    if (v[2] <= 0 || v[3] <= 0) return std::nullopt;
    return QRect(v[0], v[1], v[2], v[3]);
}

// Writes width and height, not right and bottom, so that parseWindowLocation reads the same
// rectangle back.
QString windowLocationText(const QRect &r) {
    return QStringLiteral("%1,%2,%3,%4").arg(r.left()).arg(r.top()).arg(r.width()).arg(r.height());
}

// ------------------------------------------------------------------ pieces

TabButton::TabButton(Animator &animator, const QIcon &icon, const QString &text, QWidget *parent)
    : PushButton(animator, icon, text, parent) {
    setIconSize(QSize(25, 25));
    setStyleSheet(QStringLiteral("QPushButton { color: white; background-color: black; font-size: %1pt; "
                                 "border-top-left-radius: 0px; border-top-right-radius: 0px; "
                                 "border-bottom-left-radius: 5px; border-bottom-right-radius: 5px; padding: 10px; }")
                      .arg(isPc() ? 12 : 16));
}

// Reached by presses that no button or page has taken; the window uses it to close its panels.
void TabArea::mousePressEvent(QMouseEvent *event) {
    underGuard([&] {
        if (onBarePress) onBarePress();
    });
    // Left for the window.
    event->ignore();
}

// Children placed by hand do not follow a resize by themselves; the hook lets the window place
// them again. It is empty until the window sets it.
void WindowRoot::resizeEvent(QResizeEvent *event) {
    QWidget::resizeEvent(event);
    underGuard([&] {
        if (onResize) onResize();
    });
}

// ------------------------------------------------------------------ window

Window::Window(AgentParts agentParts, bool showMinimized, QWidget *parent)
    : QMainWindow(parent),
      parts(agentParts),
      noteAgeTimer(parts.clock->timer(
          [this] {
              // An exception is logged here and not passed on to the timer that called.
              try {
                  updateNoteAges();
              } catch (...) {
                  log("Error while updating note ages");
                  logException(std::current_exception());
              }
          },
          true)),
      geometrySaver(parts.clock->timer([this] { underGuard([&] { storeGeometry(); }); })) {
    // Each window object serves until its close and is then deleted, so nothing may keep a plain
    // pointer to it beyond onClosed.
    setAttribute(Qt::WA_DeleteOnClose);
    // The background picture covers the whole window: no plain fill under it
    // first, which costs a full-window pass at every repaint.
    setAttribute(Qt::WA_OpaquePaintEvent);
    // Opening the window counts as user activity, just as the events in eventFilter do.
    parts.restart.delay();
    updateTitle();
    // Must be set before buildNotesList below, which calls it.
    now = epochNow;

    root_ = new WindowRoot;
    setCentralWidget(root_);
    // The order sets the stacking: later children of root_ lie above earlier ones, so the header
    // and the panels come over the tabs and the night mode over both.
    buildTabs();
    buildOverlay();
    nightMode = new NightMode(root_);
    nightMode->setIntensity(SettingsPanel::storedNightIntensity());
    root_->onResize = [this] { placeOverlay(); };

    setMinimumSize(1024, 768);
    setAcceptDrops(true);
    // Place and tab are restored before the window is shown, so it does not first appear elsewhere
    // or on another page.
    restoreGeometry();
    restoreTab();
    if (showMinimized)
        this->showMinimized();
    else
        show();
    // The connections below report later changes only, so the state at the start is applied by
    // hand.
    applyOnlineState();

    connect(&parts.state, &AgentState::onIsOnlineChanged, this, [this] { underGuard([&] { applyOnlineState(); }); });
    connect(&parts.state, &AgentState::on_preventing_os_sleep_changed, this,
            [this] { underGuard([&] { updateTitle(); }); });
    connect(&parts.notes, &Notifications::onRefreshed, this, [this](bool) { underGuard([&] { buildNotesList(); }); });
    // Installed on the application, as input goes to the child widgets and the native window, not
    // just to this object. The destructor takes it off again.
    qApp->installEventFilter(this);

    // An interval of 0 or less becomes 1, and one beyond INT_MAX is cut to it, so that the cast to
    // int keeps its value.
    noteAgeTimer->start(int(std::clamp<long long>(parts.farmSettings.getInt("UpdateNoteAgeInterval"), 1, INT_MAX)));
    buildNotesList();
    // From here on storeGeometry also writes for a hidden window; before this, moves made during
    // construction are not stored unless the window is visible.
    constructed_ = true;
}

Window::~Window() {
    // A write still waiting must happen now, because its timer goes with the window.
    underGuard([&] { storePendingGeometry(); });
    // qApp is null if the application object was destroyed first.
    if (qApp) qApp->removeEventFilter(this);
}

void Window::buildTabs() {
    tabArea = new TabArea(root_);
    tabArea->onBarePress = [this] { closePanels(); };
    auto *fill = new QVBoxLayout(root_);
    fill->setContentsMargins(0, 0, 0, 0);
    fill->addWidget(tabArea);

    auto *area = new QVBoxLayout(tabArea);
    tabAreaLayout_ = area;
    area->setContentsMargins(0, 0, 0, 0);
    area->setSpacing(0);

    tabRow = new QWidget;
    auto *row = new QHBoxLayout(tabRow);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(0);

    homeTab = new HomeTab(parts);
    // The submit and status pages are built when first shown: the window's
    // first frame does not wait for them.
    if (iniSettings().enable_relaxers() && parts.relaxPage) relaxTab = parts.relaxPage();
    pluginTab = new PluginTab(parts.kit);

    homeButton = new TabButton(parts.kit.animator, parts.kit.images.iconHome, "Home");
    submitButton = new TabButton(parts.kit.animator, parts.kit.images.iconJobSubmit, "Submit job");
    // A sign rather than a tab: it is not in tabs_ and no click is connected. applyOnlineState
    // shows it in place of the submit button while offline.
    offlineTabButton =
        new TabButton(parts.kit.animator, parts.kit.images.iconOffline, "Agent currently running offline");
    offlineTabButton->setIsHot(true);
    statusButton = new TabButton(parts.kit.animator, parts.kit.images.iconJobStatus, "Job status");
    // relaxTab and relaxButton exist together or not at all, so the code below may test either of
    // them.
    if (relaxTab) relaxButton = new TabButton(parts.kit.animator, parts.kit.images.icon_relax, "Relax");
    pluginsButton = new TabButton(parts.kit.animator, parts.kit.images.icon_plugins, "Plugins");

    row->addWidget(homeButton);
    row->addSpacing(8);
    row->addWidget(submitButton);
    row->addWidget(offlineTabButton);
    row->addSpacing(8);
    row->addWidget(statusButton);
    if (relaxButton) {
        row->addSpacing(8);
        row->addWidget(relaxButton);
    }
    row->addSpacing(8);
    row->addWidget(pluginsButton);
    // The row has a host of its own: the room it leaves the header's buttons
    // must not narrow the pages below it.
    auto *rowHost = new QWidget;
    tabRowLayout_ = new QHBoxLayout(rowHost);
    tabRowLayout_->setContentsMargins(0, 0, 0, 0);
    tabRowLayout_->addStretch(1);
    tabRowLayout_->addWidget(tabRow);
    tabRowLayout_->addStretch(1);
    area->addWidget(rowHost, 0, Qt::AlignTop);

    auto *pagesHost = new QWidget;
    pages_ = new QStackedLayout(pagesHost);
    // The order here is the page order in pages_, and one index serves both, so the two must stay
    // in step. The bare widgets hold the places of the submit and status pages until placePage
    // swaps them. Plugins comes last: index 3 without a relax tab, 4 with one.
    tabs_ = {{homeButton, homeTab}, {submitButton, new QWidget}, {statusButton, new QWidget}};
    if (relaxTab) tabs_.push_back({relaxButton, relaxTab});
    tabs_.push_back({pluginsButton, pluginTab});
    for (auto &[button, page] : tabs_) pages_->addWidget(page);
    area->addWidget(pagesHost, 1);

    connect(homeButton, &QPushButton::clicked, this, [this] { underGuard([&] { showHome(); }); });
    connect(submitButton, &QPushButton::clicked, this, [this] { underGuard([&] { showJobSubmit(); }); });
    connect(statusButton, &QPushButton::clicked, this, [this] { underGuard([&] { showJobStatus(); }); });
    if (relaxButton) connect(relaxButton, &QPushButton::clicked, this, [this] { underGuard([&] { show_relax(); }); });
    connect(pluginsButton, &QPushButton::clicked, this, [this] { underGuard([&] { show_plugins(); }); });
}

void Window::buildOverlay() {
    // A child of root_ outside its layout, so it floats over the pages; placeOverlay gives it its
    // position. The two containers below work the same way.
    header = new QWidget(root_);
    auto *buttons = new QHBoxLayout(header);
    buttons->setContentsMargins(0, 0, 0, 0);
    buttons->setSpacing(5);
    settingsButton = new PushButton(parts.kit.animator, parts.kit.images.iconSettings, QString());
    settingsButton->setIconSize(QSize(25, 25));
    noteButton = new PushButton(parts.kit.animator, parts.kit.images.iconNote, QString());
    noteButton->setIconSize(QSize(25, 25));
    buttons->addWidget(settingsButton);
    buttons->addWidget(noteButton);

    settingsContainer = new ShadowContainer(root_);
    settingsContainer->hide();

    notesContainer = new ShadowContainer(root_);
    markAllReadButton = new PushButton(parts.kit.animator, "Mark all as read");
    notePanel = new VScrollArea(parts.farmSettings, 300, 400);
    notePanel->layout->setContentsMargins(0, 0, 0, 0);
    notePanel->layout->setSpacing(0);
    // The cast relies on ShadowContainer's inner layout being a QVBoxLayout; addSpacing is not in
    // the QLayout base class.
    auto *notes = static_cast<QVBoxLayout *>(notesContainer->innerLayout);
    notes->addWidget(markAllReadButton);
    notes->addSpacing(4);
    notes->addWidget(new HorizontalLine(1, "white"));
    notes->addWidget(notePanel);
    notesContainer->hide();

    connect(settingsButton, &QPushButton::clicked, this, [this] { underGuard([&] { toggleSettingsPanel(); }); });
    connect(noteButton, &QPushButton::clicked, this, [this] { underGuard([&] { toggleNotesPanel(); }); });
    connect(markAllReadButton, &QPushButton::clicked, this, [this] { underGuard([&] { markAllAsRead(); }); });
}

// Built when the panel is first opened and kept from then on, so its signals are connected once.
// Until then the night mode runs on the stored intensity.
SettingsPanel &Window::ensureSettingsPanel() {
    if (settingsPanel) return *settingsPanel;
    settingsPanel = new SettingsPanel(parts.farm, parts.state, parts.restart, parts.guids, parts.kit,
                                      iniSettings().isProxyPasswordForThisRunOnly());
    settingsContainer->innerLayout->addWidget(settingsPanel);
    // Takes the value straight from the control, so the night mode follows while the user is still
    // changing it.
    connect(settingsPanel, &SettingsPanel::onLookChanged, this, [this] {
        nightMode->setIntensity(settingsPanel->nightIntensity->value());
        update();
    });
    // New contents can change the panel's size, and its container is in no layout that would
    // adjust to it.
    connect(settingsPanel, &SettingsPanel::onContentsChanged, this, [this] { underGuard([&] { placeOverlay(); }); });
    return *settingsPanel;
}

// Places what no layout manages, measured from the right edge of root_. Call it after a change to
// the width of the header or the tab row or to a panel's visibility; otherwise things stay where
// they were.
void Window::placeOverlay() {
    // A call before the overlay is built does nothing.
    if (!root_ || !header || !notesContainer || !settingsContainer) return;
    const int w = root_->width();
    header->adjustSize();
    header->move(w - 5 - header->width(), 5);
    if (tabRow && tabRowLayout_) {
        // The centred tab row must clear the header's buttons: where it would
        // run under them, it moves left (a right margin twice the overlap).
        const int row = tabRow->sizeHint().width();
        // With w 1000 and a row of 800, the centred row ends at 900. If it must end by 880, the
        // overlap is 20 and the right margin 40: centred in the remaining 960, the row runs from
        // 80 to 880.
        const int overlap = (w + row) / 2 - (header->x() - HeaderGap);
        // The shift is at most the free room on the left, 100 in that example, which puts the row
        // at the left edge. The inner max keeps the upper bound from going negative when the row
        // is wider than the window, as std::clamp needs ordered bounds.
        const int shift = std::clamp(overlap, 0, std::max(0, (w - row) / 2));
        tabRowLayout_->setContentsMargins(0, 0, 2 * shift, 0);
    }
    // QRect::bottom() is the last row inside the rectangle, so 1 more is the first row below it;
    // the 20 is the gap.
    const int top = header->geometry().bottom() + 1 + 20;
    notesContainer->adjustSize();
    notesContainer->move(w - 5 - notesContainer->width(), top);
    settingsContainer->adjustSize();
    // With the notes showing, the settings stand 40 pixels to their left; otherwise they take the
    // right edge themselves.
    const int right = notesContainer->isVisible() ? notesContainer->x() - 40 : w - 5;
    settingsContainer->move(right - settingsContainer->width(), top);
    if (nightMode) {
        nightMode->setGeometry(root_->rect());
        // Raised last so that the layer also covers the header and the panels.
        nightMode->raise();
    }
}

// Answers -1 while there are no pages, which matches no tab.
int Window::currentIndex() const { return pages_ ? pages_->currentIndex() : -1; }

// Builds the page at the first request and returns the same one afterwards, so the signal is
// connected once. Callers may use it without showing the tab first.
JobSubmitTab &Window::submitTab() {
    if (!jobSubmitTab) {
        jobSubmitTab = new JobSubmitTab(parts.versions, parts.submission, parts.guids, parts.kit);
        placePage(SubmitIndex, jobSubmitTab);
        connect(jobSubmitTab, &JobSubmitTab::onSubmitDone, this,
                [this](const std::set<std::string> &names) { underGuard([&] { onSubmitDone(names); }); });
    }
    return *jobSubmitTab;
}

JobStatusTab &Window::statusTab() {
    if (!jobStatusTab) {
        jobStatusTab =
            new JobStatusTab(nullptr, {}, parts.farm, parts.state, parts.farmSettings, parts.kit, parts.clock);
        placePage(StatusIndex, jobStatusTab);
        connect(jobStatusTab, &JobStatusTab::on_resubmit_selected, this,
                [this](const PluginJob &job) { underGuard([&] { onResubmit(job); }); });
    }
    return *jobStatusTab;
}

// Swaps a placeholder for the real page at the same index. The new page goes in first, pushing the
// placeholder to index + 1; its removal then brings the later pages back to their old indexes.
void Window::placePage(int index, QWidget *page) {
    QWidget *stand = tabs_[size_t(index)].second;
    // Read before the swap, because inserting and removing move the layout's current index. If the
    // placeholder was on show, the new page has to be made current by hand.
    const bool current = pages_->currentIndex() == index;
    pages_->insertWidget(index, page);
    pages_->removeWidget(stand);
    delete stand;
    tabs_[size_t(index)].second = page;
    if (current) pages_->setCurrentIndex(index);
}

void Window::switchTo(int index) {
    // The real page is built before it becomes current, so the user does not see the placeholder.
    if (index == SubmitIndex) submitTab();
    if (index == StatusIndex) statusTab();
    for (int i = 0; i < int(tabs_.size()); ++i) tabs_[i].first->setIsSelected(i == index);
    pages_->setCurrentIndex(index);
    // Stored at every switch, including the one to the home page that going offline can cause.
    iniSettings().setWindowTab(index);
}

void Window::showHome(bool) { switchTo(HomeIndex); }
void Window::showJobSubmit(bool) { switchTo(SubmitIndex); }
void Window::showJobStatus(bool) { switchTo(StatusIndex); }
void Window::show_relax(bool) {
    if (relaxEnabled()) switchTo(RelaxIndex);
}
void Window::show_plugins(bool) { switchTo(pluginIndex()); }

// Pages that were not opened were not built and have nothing to clean up.
void Window::cleanUp() {
    if (jobStatusTab) jobStatusTab->cleanUp();
    if (jobSubmitTab) jobSubmitTab->clean_up();
}

void Window::restoreTab() {
    const auto text = iniSettings().getFromMainSection("AgentWindowTab");
    // No stored tab means home, settled before the value is read as a number.
    if (!text || *text == IniValue(std::string())) return showHome();
    const std::optional<int> stored = readOr([] { return iniSettings().windowTab(); }, std::optional<int>());
    if (!stored) return showHome();
    const int index = *stored;
    // The submit page is reopened when online; offline the same index falls through to the home
    // page at the end.
    if (index == SubmitIndex && parts.state.isOnline()) return showJobSubmit();
    if (index == StatusIndex) return showJobStatus();
    if (index == RelaxIndex && relaxEnabled()) return show_relax();
    if (index == pluginIndex()) return show_plugins();
    // Also the end for an index that belongs to no tab, such as one left by a window with more
    // tabs.
    showHome();
}

void Window::restoreGeometry() {
    const std::optional<std::string> location = iniSettings().windowLocation();
    if (!location) return;
    const std::optional<QRect> rect = parseWindowLocation(*location);
    if (!rect) {
        logf("Ignoring the stored window location \"{}\"", *location);
        return;
    }
    // A place on a screen that is gone keeps only its size.
    bool onScreen = false;
    // Overlapping one screen by a little is enough: a window left half over the edge comes back
    // where it was.
    for (QScreen *screen : QGuiApplication::screens())
        if (screen->availableGeometry().intersects(*rect)) onScreen = true;
    if (onScreen)
        setGeometry(*rect);
    else
        resize(rect->size());
    // Added after the normal rectangle is set, so that leaving the maximised state returns to that
    // rectangle. A missing value leaves the window unmaximised.
    if (iniSettings().windowMax() == std::optional<std::string>("True"))
        setWindowState(windowState() | Qt::WindowMaximized);
}

void Window::storeGeometry() {
    if (!constructed_ && !isVisible()) return;
    // Location and maximised flag belong together, so they are written as one batch. The batch is
    // finished on the error path too, or it would stay open for later writes.
    iniSettings().start_batch_update();
    try {
        // normalGeometry() is the rectangle outside the maximised and minimised states; geometry()
        // would store the full screen for a maximised window.
        iniSettings().setWindowLocation(windowLocationText(normalGeometry()).toStdString());
        iniSettings().setWindowMax(IniSettings::boolText(isMaximized()));
    } catch (...) {
        iniSettings().finish_batch_update();
        throw;
    }
    iniSettings().finish_batch_update();
}

void Window::storePendingGeometry() {
    // Without a waiting timer nothing has changed since the last write. Stopping it first keeps
    // the same geometry from being written twice.
    if (!geometrySaver->isActive()) return;
    geometrySaver->stop();
    storeGeometry();
}

void Window::moveEvent(QMoveEvent *event) {
    QMainWindow::moveEvent(event);
    // A drag sends a stream of these events, so the write is left to the timer.
    geometrySaver->start(GeometrySaveDelayMs);
}

void Window::resizeEvent(QResizeEvent *event) {
    QMainWindow::resizeEvent(event);
    geometrySaver->start(GeometrySaveDelayMs);
}

void Window::hideEvent(QHideEvent *event) {
    QMainWindow::hideEvent(event);
    underGuard([&] { storePendingGeometry(); });
}

void Window::changeEvent(QEvent *event) {
    QMainWindow::changeEvent(event);
    if (event->type() != QEvent::WindowStateChange) return;
    // Written with the moves and resizes the change brings: while it happens
    // the normal rectangle may not be settled yet.
    geometrySaver->start(GeometrySaveDelayMs);
    // The status page is told by hand whether it can be seen. It gets a show event when the window
    // is not minimised and the page is current, and a hide event otherwise, for instance when the
    // window is maximised with the home page open.
    underGuard([&] {
        if (!jobStatusTab) return;
        if (!isMinimized() && currentIndex() == StatusIndex) {
            QShowEvent shown;
            QCoreApplication::sendEvent(jobStatusTab, &shown);
        } else {
            QHideEvent hidden;
            QCoreApplication::sendEvent(jobStatusTab, &hidden);
        }
    });
}

bool Window::agreeToClose() {
    // Closes without a question during a quit, when no hook is set, or when the hook finds a way
    // back. UI sets the hook to report a desktop with neither tray icon nor Dock.
    if (closingForQuit || !closingLeavesNoWayBack || !closingLeavesNoWayBack()) return true;
    auto box = makeMessageBox(TITLE,
                              "This desktop has no tray icon to bring the window back. Quit the Vantorell Agent, or "
                              "keep it running without a window? While it runs, starting it again shows the window.",
                              QMessageBox::Question, QMessageBox::Yes | QMessageBox::No | QMessageBox::Cancel,
                              QMessageBox::No);
    box->button(QMessageBox::Yes)->setText("Quit");
    box->button(QMessageBox::No)->setText("Keep running");
    const int answer = showKitBox(parts.kit, *box);
    // Here No is the "Keep running" button: the window closes and the agent goes on without it.
    if (answer == QMessageBox::No) return true;
    // Quitting goes the way of the home tab's Quit, which closes the window itself.
    if (answer == QMessageBox::Yes)
        QTimer::singleShot(0, &parts.state, [&state = parts.state] { emit state.onQuitClicked(); });
    // Both Quit and Cancel refuse this close. After Quit the signal comes from the event loop once
    // closeEvent has returned, and it hangs on the agent's state, not on this window.
    return false;
}

void Window::closeEvent(QCloseEvent *event) {
    // Starts as true so that a question that fails with an exception does not leave a window that
    // cannot be closed.
    bool agreed = true;
    underGuard([&] { agreed = agreeToClose(); });
    if (!agreed) {
        event->ignore();
        return;
    }
    // Guarded by itself, so a failing page does not stop the close or the signal below.
    underGuard([&] { cleanUp(); });
    // UI drops its pointer in this signal, while the window still exists; the deletion follows
    // once the close is accepted.
    emit onClosed();
    event->accept();
}

bool Window::eventFilter(QObject *watched, QEvent *event) {
    if (isUserActivity(event->type())) {
        underGuard([&] {
            // Events from the system reach the native window handle first, so it counts as this
            // window too.
            bool ours = watched == this || watched == windowHandle();
            // Child widgets count through their top-level window. The isWidgetType test comes
            // first because the cast is valid for widgets only.
            if (!ours && watched->isWidgetType()) ours = static_cast<QWidget *>(watched)->window() == this;
            // ApplicationActivate goes to the application object, which neither test above would
            // recognise.
            if (ours || event->type() == QEvent::ApplicationActivate) parts.restart.delay();
        });
    }
    // The filter just looks on: false lets the event go on to its receiver.
    return false;
}

void Window::paintEvent(QPaintEvent *) {
    underGuard([&] {
        Painter p(this);
        // Qt clears nothing beforehand (WA_OpaquePaintEvent), so the whole window must be filled
        // here, with a plain colour if there is no picture.
        if (parts.kit.images.pixmapBg.isNull())
            p.painter.fillRect(rect(), palette().window());
        else
            p.fillBg(parts.kit.images.pixmapBg);
        // The buttons' rectangle is relative to the header, which lies inside root_; adding this
        // offset turns it into window coordinates for the painter.
        const QPoint headerAt = header->mapTo(this, QPoint(0, 0));
        if (auto buttons = calculateBoundingRect({settingsButton, noteButton})) {
            p.shadowColor = QColor(0, 0, 0, 70);
            p.burnIn(buttons->translated(headerAt));
        }
        QRect row(tabRow->mapTo(this, QPoint(0, 0)), tabRow->size());
        p.burnInFromTop(row);
    });
}

QString Window::titleText() const {
    return parts.state.preventing_os_sleep() ? QStringLiteral("Vantorell Agent (keeping OS awake)")
                                             : QStringLiteral("Vantorell Agent");
}

void Window::updateTitle() { setWindowTitle(titleText()); }

void Window::applyOnlineState() {
    const bool online = parts.state.isOnline();
    // The submit page is not kept open offline. This must come before its button disappears, and
    // coming online again does not switch back.
    if (!online && currentIndex() == SubmitIndex) showHome();
    offlineTabButton->setVisible(!online);
    submitButton->setVisible(online);
    placeOverlay();  // the tab row changed width
    update();
    setWindowIcon(online ? parts.kit.images.iconOnline : parts.kit.images.iconOffline);
}

// ------------------------------------------------------------------ panels

void Window::toggleSettingsPanel() {
    ensureSettingsPanel().refreshGuidName();
    // Read before anything changes; opening one panel hides the other, so the buttons show one at
    // a time.
    const bool open = !settingsContainer->isVisible();
    if (open) notesContainer->hide();
    settingsContainer->setVisible(open);
    // Comes after the visibility change, since the settings' position depends on whether the notes
    // are visible.
    placeOverlay();
}

void Window::toggleNotesPanel() {
    const bool open = !notesContainer->isVisible();
    if (open) settingsContainer->hide();
    notesContainer->setVisible(open);
    // Has to follow setVisible: updateNoteAges does nothing while the panel is hidden, so the
    // labels may be out of date by now.
    if (open) updateNoteAges();
    placeOverlay();
}

void Window::closePanels() {
    settingsContainer->hide();
    notesContainer->hide();
}

// ------------------------------------------------------------------ notes

void Window::buildNotesList() {
    // Rebuilds every row from the list. noteRows holds plain pointers to the rows being cleared,
    // so the two are emptied together.
    clearLayout(notePanel->layout);
    noteRows.clear();
    notePanel->layout->addItem(new QSpacerItem(0, 10, QSizePolicy::Minimum, QSizePolicy::Fixed));
    // Taken once, so that all rows are aged from the same moment.
    const double current = now();
    for (const Notification &note : parts.notes.list) {
        auto *row = new NoteRow(note, current, parts.kit);
        // The handlers keep a copy of the id and look the note up at the click, as the list may
        // have been replaced since the row was built.
        const std::string id = note.id;
        connect(row->button, &QPushButton::clicked, this, [this, id] { underGuard([&] { openNote(id); }); });
        if (row->ellipsis)
            connect(row->ellipsis, &QPushButton::clicked, this, [this, id] { underGuard([&] { openLinkMenu(id); }); });
        notePanel->layout->addWidget(row);
        noteRows.push_back(row);
    }
    // Takes up the spare height, so that a few rows stay at the top instead of spreading out.
    static_cast<QVBoxLayout *>(notePanel->layout)->addStretch(1);
    updateNoteButton();
}

void Window::updateNoteButton() {
    const auto unread = std::count_if(parts.notes.list.begin(), parts.notes.list.end(),
                                      [](const Notification &n) { return !n.isRead; });
    // Three unread notes show "3"; with none left the button shows its icon alone.
    noteButton->setText(unread ? QString::number(unread) : QString());
    noteButton->setIsHot(unread > 0);
    placeOverlay();  // the count changes the button's width
}

void Window::markAllAsRead() {
    bool changed = false;
    for (Notification &note : parts.notes.list) {
        if (note.isRead) continue;
        note.isRead = true;
        changed = true;
    }
    // With nothing unread there is no write to make and no list to rebuild.
    if (!changed) return;
    parts.notes.save();
    buildNotesList();
}

void Window::updateNoteAges() {
    // Labels nobody can see are left alone; opening the panel brings them up to date, and after a
    // minimised spell the next tick does.
    if (isMinimized() || !notesContainer->isVisible()) return;
    const double current = now();
    for (NoteRow *row : noteRows) {
        const QString text = noteAgeText(row->creationTime, current);
        // Unchanged text is not set again, which spares the label needless work at every tick.
        if (row->ageLabel->text() != text) row->ageLabel->setText(text);
    }
}

Menu *Window::openLinkMenu(const std::string &noteId) {
    auto found = std::find_if(parts.notes.list.begin(), parts.notes.list.end(),
                              [&](const Notification &n) { return n.id == noteId; });
    // The note can have gone from the list since its row was built; then there is no menu.
    if (found == parts.notes.list.end()) return nullptr;
    NoteRow *row = nullptr;
    for (NoteRow *r : noteRows)
        if (r->noteId == noteId) row = r;
    auto *menu = new Menu(this);
    // popup() returns at once, so the menu cannot be deleted here and deletes itself when closed.
    menu->setAttribute(Qt::WA_DeleteOnClose);
    // Actions keep the note's id and the link's position, not a reference into the list, which may
    // change while the menu is open.
    for (size_t i = 0; i < found->links.size(); ++i)
        menu->addBasicAction(QString::fromStdString(found->links[i].message), QString(),
                             [this, noteId, i] { openNote(noteId, i); });
    if (row && row->ellipsis) {
        // Top right corner of the menu at the button's centre.
        const QPoint centre = row->ellipsis->mapToGlobal(row->ellipsis->rect().center());
        // popup() takes the top left corner, so the menu's width is subtracted: a centre at x 900
        // and a menu of 200 start it at 700.
        menu->popup(centre - QPoint(menu->sizeHint().width(), 0));
    }
    return menu;
}

void Window::openNote(const std::string &noteId, std::optional<size_t> linkIndex) {
    auto found = std::find_if(parts.notes.list.begin(), parts.notes.list.end(),
                              [&](const Notification &n) { return n.id == noteId; });
    if (found == parts.notes.list.end()) return;
    // Marked and saved before the link is opened, so the note counts as read even if opening
    // fails.
    if (!found->isRead) {
        found->isRead = true;
        parts.notes.save();
        // The row is changed in place; rebuilding the list would replace the very button whose
        // click may be running this.
        for (NoteRow *row : noteRows)
            if (row->noteId == noteId) row->button->setIsHot(false);
        updateNoteButton();
    }
    // Copied: opening a link runs an event loop in which the list may be replaced.
    const Notification note = *found;
    if (!linkIndex) return openLink(note.url, note.urlOptions, note.icon);
    // The position comes from a menu made earlier, and the note may have fewer links by now.
    if (*linkIndex >= note.links.size()) return;
    const Link &link = note.links[*linkIndex];
    // A link brings its own address and options, but the note's icon word still serves when the
    // link has none.
    openLink(link.url, link.urlOptions, note.icon);
}

void Window::showBox(const QString &text, QMessageBox::Icon icon, bool richText, int minWidth) {
    auto box = makeMessageBox(TITLE, text, icon, QMessageBox::Ok, QMessageBox::Ok, richText, minWidth);
    // A popup note is the farm's text: its links take the one way out.
    routeMessageBoxLinks(*box, [this](const QString &address) { openOutsideAddress(parts.kit, address); });
    showKitBox(parts.kit, *box);
}

// Tries the agent's own prefixes first and hands other text to decide_link. Prefixes are matched
// exactly and at the very start, so "Status:" or a leading space does not count.
void Window::openLink(const std::string &link, const UrlOptions &options, const std::string &noteIconWord) {
    const QString text = QString::fromStdString(link);
    auto startsWith = [&](const char *prefix) { return text.startsWith(QLatin1String(prefix)); };
    // A note without a link is only read: opening it marks it read and nothing more.
    if (text.trimmed().isEmpty()) return;
    if (startsWith("logs:")) {
        JobLogsPopup popup(this, text.mid(5), parts.farm, parts.kit, parts.clock);
        parts.kit.desktop.execDialog(popup);
    } else if (startsWith("status:")) {
        std::set<std::string> names;
        // "status:job1, job2,," gives job1 and job2: empty parts are dropped and spaces trimmed.
        // The set also folds a name given twice into one.
        for (const QString &name : text.mid(7).split(',', Qt::SkipEmptyParts))
            if (!name.trimmed().isEmpty()) names.insert(name.trimmed().toStdString());
        showJobStatus();
        statusTab().tryToSelect(names);
    } else if (text.trimmed().isEmpty()) {
        // A note without a link: opening it has marked it read, and that is all.
    } else if (startsWith("popup:")) {
        QString body = text.mid(6);
        if (options.isMonospace) body = "<pre>" + body + "</pre>";
        // The box is told to treat the body as rich text, which is what makes the pre tags above
        // work.
        showBox(body, popupIcon(options.icon, noteIconWord), true, 800);
    } else {
        const LinkDecision d = decide_link(text);
        switch (d.kind) {
        case LinkDecision::Kind::Open: openOrExplain(parts.kit, d.url); break;
        case LinkDecision::Kind::ShowFolder:
            logf("Showing the folder of \"{}\"", d.path.toStdString());
            openOrExplain(parts.kit, d.url);
            break;
        // The message names the path that was looked for, or the link as written when there is no
        // path.
        case LinkDecision::Kind::Missing:
            showBox(
                "Cannot show the file or folder because it does not exist:\n\n" + (d.path.isEmpty() ? text : d.path),
                QMessageBox::Warning);
            break;
        case LinkDecision::Kind::Refused:
            showBox("Cannot open notification URL because of unknown format:\n\n" + text, QMessageBox::Warning);
            break;
        }
    }
}

// ------------------------------------------------------------------ submissions

void Window::selectJobs(const std::set<std::string> &names) {
    // Brings the status page up before the selection, building it if this is its first use.
    showJobStatus();
    statusTab().tryToSelect(names);
}

void Window::onSubmitDone(const std::set<std::string> &names) {
    selectJobs(names);
    emit parts.state.on_any_os_sleep_related_job_change();
}

void Window::dragEnterEvent(QDragEnterEvent *event) {
    // Accepted only if the drag carries at least one scene; otherwise Qt shows the drop as not
    // allowed and dropEvent is not called for it.
    underGuard([&] {
        if (event->mimeData() && !JobSubmitTab::droppedScenes(*event->mimeData()).empty())
            event->acceptProposedAction();
    });
}

void Window::dropEvent(QDropEvent *event) {
    underGuard([&] {
        if (!event->mimeData()) return;
        const std::vector<std::string> scenes = JobSubmitTab::droppedScenes(*event->mimeData());
        // The scenes are read afresh at the drop, and front() below needs a list that is not
        // empty.
        if (scenes.empty()) return;
        event->acceptProposedAction();
        showJobSubmit();
        // One scene per drop: the first goes to the submit page, the others are passed over.
        submitTab().submit_dropped_scene(scenes.front());
    });
}

void Window::onResubmit(const PluginJob &job) {
    // The page is shown first and then filled with the job, the same order UI::reset_to_plugin_job
    // uses.
    showJobSubmit();
    submitTab().reset_to_plugin_job(job);
    emit parts.state.on_any_os_sleep_related_job_change();
}

}  // namespace vantorell

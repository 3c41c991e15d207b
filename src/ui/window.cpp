/*
 * Builds and runs the agent's main window: a row of tab buttons above a stack of pages, with
 * header buttons, two drop-down panels and a dimming veil laid over them. The pages sit in
 * layouts, while the overlay pieces are free children of the root widget and are positioned by
 * hand whenever the root is resized or a panel changes. Choices in the settings panel go straight
 * into the ini settings, and signals then tell the window to repaint or re-place things.
 * Notifications are turned into rows that are looked up again by id when clicked, because the list
 * behind them can be replaced at any time. Geometry and the current tab are stored as they change
 * and restored during construction, before the window is shown.
 */
#include "ui/window.h"

#include "common/Vantorell.h"
#include "core/FarmSettings.h"
#include "core/Folders.h"
#include "core/Globals.h"
#include "core/IniSettings.h"
#include "core/platform/Platform.h"
#include "games/relaxTab.h"
#include "ui/AllGuids.h"
#include "ui/GuidSwitchPopup.h"
#include "ui/desktop.h"
#include "ui/homeTab.h"
#include "ui/jobLogsPopup.h"
#include "ui/jobStatusTab.h"
#include "ui/plugin_tab.h"
#include "ui/submit/JobSubmitTab.h"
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

// Heading of the message boxes; the window's own title comes from titleText, which can add a note
// about sleep.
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
        case QEvent::WindowActivate:
            return true;
        default:
            return false;
    }
}

// A stored setting that does not read (a damaged file) counts as missing.
template <typename F, typename T>
T readOr(F &&read, T fallback) {
    // Only SettingsValueError leads to the fallback. Any other exception from the read passes on
    // to the caller.
    try {
        return read();
    } catch (const SettingsValueError &e) {
        logf("Ignoring a damaged setting: {}", e.what());
        return fallback;
    }
}

QString onOff(bool on) { return on ? QStringLiteral("on") : QStringLiteral("off"); }

// Files the desktop's default handler would run rather than show.
bool isLaunchable(const QFileInfo &file) {
    // Entries are lower case and have no dot, because the lookup lowers suffix(), which is just
    // the part after the last dot: "notes.txt.EXE" is looked up as "exe". A new entry in capitals
    // would never match.
    static const QStringList kinds = {"exe", "com", "bat", "cmd", "msi", "msp", "scr", "pif", "cpl", "vbs", "vbe",
                                      "js", "jse", "wsf", "wsh", "ps1", "lnk", "url", "reg", "jar", "hta", "app",
                                      "command", "tool", "desktop", "sh", "pkg", "mpkg", "workflow"};
    if (kinds.contains(file.suffix().toLower())) return true;
    // Where isPc() is false, a program need not have a telling suffix, so the execute permission
    // counts as well. On a PC the suffix list decides alone.
    return !platform::current().isPc() && file.isExecutable();
}

// Seconds since the Unix epoch, with the milliseconds kept as a fraction. Note timestamps must be
// in the same unit, since noteAgeText subtracts one from the other.
double epochNow() { return double(QDateTime::currentMSecsSinceEpoch()) / 1000.0; }

}  // namespace

// ------------------------------------------------------------------ helpers

QString noteAgeText(double creationTime, double now) {
    // A note stamped ahead of the local clock gets age 0 and reads "0 seconds" instead of a
    // negative number. Each later step cuts off the remainder: 7199 seconds become 119 minutes and
    // then "1 hour", not 2.
    const long long d = std::max<long long>(0, (long long)std::floor(now - creationTime));
    if (d == 1) return "1 second";
    if (d < 60) return QStringLiteral("%1 seconds").arg(d);
    const long long m = d / 60;
    if (m == 1) return "1 minute";
    if (m < 60) return QStringLiteral("%1 minutes").arg(m);
    const long long h = m / 60;
    if (h == 1) return "1 hour";
    if (h < 24) return QStringLiteral("%1 hours").arg(h);
    const long long days = h / 24;
    if (days == 1) return "1 day";
    if (days < 100) return QStringLiteral("%1 days").arg(days);
    return "over 99 days";
}

namespace {
// Returns nothing for a word that names no box icon, so that popupIcon can choose a different
// fallback for the link's word than for the note's.
std::optional<QMessageBox::Icon> boxIconOf(const std::string &word) {
    if (word == "error") return QMessageBox::Critical;
    if (word == "warn") return QMessageBox::Warning;
    if (word == "info") return QMessageBox::Information;
    return std::nullopt;
}
}  // namespace

// A link word that is not empty decides alone, even if it is unknown: ("folder", "warn") gives no
// icon and does not fall through to the warning. With an empty link word the note's word is tried,
// and an unknown one ends as Information, so ("", "folder") gives Information.
QMessageBox::Icon popupIcon(const std::string &linkIconWord, const std::string &noteIconWord) {
    // The note's word chiefly picks its picture in the list ("folder"); only
    // the words that name a box icon carry over to the box.
    if (!linkIconWord.empty()) return boxIconOf(linkIconWord).value_or(QMessageBox::NoIcon);
    return boxIconOf(noteIconWord).value_or(QMessageBox::Information);
}

// Turns stored seconds into a position of the 0 to 24 hour slider. Halves go to the even
// neighbour: 5400 seconds are 1.5 hours and give 2, and 9000 seconds are 2.5 hours and also give
// 2. Negative values end at 0 and anything above 86400 at 24.
int finishedTimeoutHours(long long seconds) {
    // nearbyint follows the thread's current rounding mode, so the mode is set for this one call
    // and then put back; leaving it changed would affect other floating-point code on the thread.
    const int saved = std::fegetround();
    std::fesetround(FE_TONEAREST);
    const double hours = std::nearbyint(double(seconds) / 3600.0);
    std::fesetround(saved);
    return int(std::clamp(hours, 0.0, 24.0));
}

// Reads "left,top,width,height". Blanks around a number are accepted, but a wrong count, a part
// that is no integer, or a width or height of zero or less makes the whole text invalid. Left and
// top may be negative, as on a screen to the left of the primary one: "-1200,40,1024,768" is
// valid.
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

// Counterpart of parseWindowLocation: the order of the four numbers must stay the same in both, or
// stored locations stop restoring correctly.
QString windowLocationText(const QRect &r) {
    return QStringLiteral("%1,%2,%3,%4").arg(r.left()).arg(r.top()).arg(r.width()).arg(r.height());
}

// ------------------------------------------------------------------ pieces

TabButton::TabButton(const QIcon &icon, const QString &text, QWidget *parent) : PushButton(icon, text, parent) {
    setIconSize(QSize(25, 25));
    // Square top corners and rounded bottom ones make the button seem to hang from the window's
    // upper edge, where buildTabs puts the row without margins.
    setStyleSheet(QStringLiteral("QPushButton { color: white; background-color: black; font-size: %1pt; "
                                 "border-top-left-radius: 0px; border-top-right-radius: 0px; "
                                 "border-bottom-left-radius: 5px; border-bottom-right-radius: 5px; padding: 10px; }")
                      .arg(isPc() ? 12 : 16));
}

ShadowContainer::ShadowContainer(QWidget *parent) : QWidget(parent) {
    // This margin lies outside the layout's rectangle, which is the area paintEvent shades with a
    // radius of 20. It leaves room for the soft edge, because a widget cannot paint beyond its own
    // bounds.
    setContentsMargins(20, 20, 20, 20);
    auto *inner = new QVBoxLayout(this);
    inner->setContentsMargins(2, 2, 2, 2);
    inner->setSpacing(0);
    innerLayout = inner;
}

void ShadowContainer::paintEvent(QPaintEvent *) {
    underGuard([&] {
        QRect area = innerLayout->geometry();
        // While hidden and shown again the layout may not have been laid out yet.
        if (area.isEmpty())
            area = lastGeometry_;
        else
            lastGeometry_ = area;
        // No layout pass has given a size yet, neither now nor earlier, so there is nothing to
        // shade.
        if (area.isEmpty()) return;
        Painter p(this);
        p.radius = 20;
        p.shadowColor = QColor(0, 0, 0, 192);
        p.burnIn(area);
    });
}

NightMode::NightMode(QWidget *parent) : QWidget(parent) {
    // placeOverlay stretches the veil over the whole root and raises it to the top. Without this
    // attribute it would catch the mouse events meant for the widgets below.
    setAttribute(Qt::WA_TransparentForMouseEvents);
    setAttribute(Qt::WA_NoSystemBackground);
    setFocusPolicy(Qt::NoFocus);
}

void NightMode::setIntensity(int intensity) {
    // Out-of-range values are pulled to the nearest end, so 0 means no veil and 10 the darkest
    // one.
    intensity_ = std::clamp(intensity, 0, 10);
    update();
}

// Black with 13 alpha steps per level: level 5 gives 65, and level 10 gives 130 of 255, so even
// the strongest veil lets about half of the picture through.
QColor NightMode::veilColor(int intensity) { return QColor(0, 0, 0, std::clamp(intensity, 0, 10) * 13); }

void NightMode::paintEvent(QPaintEvent *) {
    underGuard([&] {
        if (!intensity_) return;
        QPainter painter(this);
        painter.fillRect(rect(), veilColor(intensity_));
    });
}

// Reached by presses that no child widget accepted, in other words clicks on bare background. The
// window uses the callback to close its open panels.
void TabArea::mousePressEvent(QMouseEvent *event) {
    underGuard([&] {
        if (onBarePress) onBarePress();
    });
    // Left for the window.
    event->ignore();
}

// The header, the panels and the veil are in no layout, so this callback is what makes them follow
// a change of size.
void WindowRoot::resizeEvent(QResizeEvent *event) {
    QWidget::resizeEvent(event);
    underGuard([&] {
        if (onResize) onResize();
    });
}

// ------------------------------------------------------------------ note row

NoteRow::NoteRow(const Notification &note, double now, QWidget *parent)
    : QWidget(parent), noteId(note.id), creationTime(note.timestamp) {
    // Any word other than "folder" and "warn", the empty one included, gets the info picture.
    const QPixmap &picture = note.icon == "folder" ? images().pixmapNoteFolder
                             : note.icon == "warn" ? images().pixmapNoteWarn
                                                   : images().pixmapNoteInfo;
    auto *row = new QHBoxLayout(this);
    row->setContentsMargins(10, 2, 10, 2);
    row->setSpacing(0);

    // The picture and the texts are labels laid out inside the button, so the whole note acts as
    // one large clickable area.
    button = new PushButton;
    auto *inside = new QHBoxLayout(button);
    inside->setContentsMargins(6, 6, 6, 6);
    inside->setSpacing(0);
    auto *pictureLabel = new QLabel;
    pictureLabel->setPixmap(picture);
    pictureLabel->setFixedSize(picture.size());
    // The label covers part of the button. Passing mouse events through keeps a click on the
    // picture a click on the button; the two text labels below do the same.
    pictureLabel->setAttribute(Qt::WA_TransparentForMouseEvents);
    inside->addWidget(pictureLabel, 0, Qt::AlignTop);
    inside->addSpacing(5);
    auto *texts = new QVBoxLayout;
    texts->setContentsMargins(0, 0, 0, 0);
    texts->setSpacing(0);
    messageLabel = new Label(QString::fromStdString(note.message));
    // Shows markup in a message as literal characters. Otherwise the label would guess the format
    // and could render the text as rich text.
    messageLabel->setTextFormat(Qt::PlainText);
    messageLabel->setWordWrap(true);
    messageLabel->setMinimumWidth(180);
    messageLabel->setAttribute(Qt::WA_TransparentForMouseEvents);
    QFont messageFont = messageLabel->font();
    if (isPc()) messageFont.setPointSize(messageFont.pointSize() + 1);
    messageLabel->setFont(messageFont);
    ageLabel = new QLabel(noteAgeText(note.timestamp, now));
    ageLabel->setStyleSheet("color: rgb(192, 192, 192); font-style: italic;");
    QFont ageFont = ageLabel->font();
    // pointSize() is -1 for a font sized in pixels, and setPointSize needs a positive number, so
    // the result is kept at 1 or more.
    ageFont.setPointSize(std::max(1, ageFont.pointSize() - (isPc() ? 1 : 2)));
    ageLabel->setFont(ageFont);
    ageLabel->setAttribute(Qt::WA_TransparentForMouseEvents);
    texts->addWidget(messageLabel);
    texts->addWidget(ageLabel);
    inside->addLayout(texts, 1);

    // The scroll area is 300 wide: what is left of it for the message.
    const int messageWidth = std::max(180, 300 - 8 - 20 - 5 - 25 - 12 - picture.width() - 5);
    // The height of a wrapped label depends on its width, which is not settled before layout, so
    // it is worked out for the expected width. A picture 40 wide leaves 300 - 8 - 20 - 5 - 25 - 12
    // - 40 - 5 = 185 for the message; one 60 wide would leave 165, and the label's minimum of 180
    // is used instead.
    const int textHeight = messageLabel->heightForWidth(messageWidth) + ageLabel->sizeHint().height();
    button->setMinimumHeight(std::max(picture.height() + 20, textHeight + (isPc() ? 25 : 30)));
    button->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    // Highlighting marks an unread note. openNote clears it on the existing row once the note has
    // been read.
    button->setIsHot(!note.isRead);
    row->addWidget(button, 1);
    row->addSpacing(5);
    if (!note.links.empty()) {
        ellipsis = new PushButton(images().iconNoteEllipses, QString());
        ellipsis->setIconSize(QSize(25, 25));
        ellipsis->setFixedSize(25, 25);
        // Keeps the 25 pixels reserved while the button is hidden. Without this the message would
        // change width and wrap anew each time the pointer enters or leaves the row.
        QSizePolicy keep = ellipsis->sizePolicy();
        keep.setRetainSizeWhenHidden(true);
        ellipsis->setSizePolicy(keep);
        ellipsis->hide();
        row->addWidget(ellipsis, 0, Qt::AlignVCenter);
    } else {
        // As wide as the link button, so that notes with and without links line up.
        gap = new QWidget;
        gap->setFixedWidth(25);
        row->addWidget(gap);
    }
}

// The link button shows only while the pointer is over the row. Notes without links have no such
// button, hence the null check here and in leaveEvent.
void NoteRow::enterEvent(QEvent *event) {
    underGuard([&] {
        if (ellipsis) ellipsis->show();
    });
    QWidget::enterEvent(event);
}

void NoteRow::leaveEvent(QEvent *event) {
    underGuard([&] {
        if (ellipsis) ellipsis->hide();
    });
    QWidget::leaveEvent(event);
}

// ------------------------------------------------------------------ settings panel

int SettingsPanel::storedNightIntensity() {
    // Needs no panel object, so the window can set its veil at startup although the panel itself
    // is built on first use. A damaged value counts as 0, and the range is enforced before
    // narrowing to int: 25 becomes 10.
    return int(std::clamp(readOr([] { return iniSettings().nightModeIntensity(); }, 0LL), 0LL, 10LL));
}

// Each control receives its stored value before its signal is connected. Connecting first would
// run the change handlers while the panel is still being filled, and some of them write settings.
SettingsPanel::SettingsPanel(QWidget *parent) : QWidget(parent) {
    rows_ = new QVBoxLayout(this);
    rows_->setContentsMargins(8, 4, 8, 4);
    rows_->setSpacing(4);
    // Default for platforms without an elevated start. Returning 0 counts as a failure in
    // onRunAtStartupChanged, which then sets the checkbox back to the real state.
    startElevatedSelfCopy = [](const std::string &) -> long long {
        log("Starting a copy of the agent with administrator rights is not available on this platform");
        return 0;
    };

    // Keep awake.
    keepAwake = new CheckBox;
    // The setting says that sleep is allowed while the checkbox says it is prevented, so the value
    // is inverted here and again in onKeepAwakeChanged.
    const bool awake = !iniSettings().allow_os_sleep_during_job_activity();
    keepAwake->setChecked(awake);
    keepAwake->setText(onOff(awake));
    connect(keepAwake, &QCheckBox::toggled, this, [this](bool checked) {
        underGuard([&] { onKeepAwakeChanged(checked); });
    });
    addRow("Keep OS awake during job activity:", {keepAwake});

    // Date format.
    monthDay = new RadioButton("month/day");
    dayMonth = new RadioButton("day/month");
    // Qt makes radio buttons with the same parent exclude each other, and all rows share this
    // panel as their parent. Separate groups keep a click on a date format from clearing the
    // choice of notification alert.
    auto *dates = new QButtonGroup(this);
    dates->addButton(monthDay);
    dates->addButton(dayMonth);
    (iniSettings().uiDateFormat() == "MM/DD" ? monthDay : dayMonth)->setChecked(true);
    connect(monthDay, &QRadioButton::clicked, this, [] { underGuard([] { iniSettings().setUiDateFormat("MM/DD"); }); });
    connect(dayMonth, &QRadioButton::clicked, this, [] { underGuard([] { iniSettings().setUiDateFormat("DD/MM"); }); });
    addRow("Date format:", {monthDay, dayMonth});

    // Run at startup, a machine-wide setting of Windows.
    if (isPc()) {
        runAtStartup = new CheckBox;
        // Asked from the system rather than from the ini file, as the setting belongs to the
        // machine and can change outside the agent.
        const bool runs = doesRunAtStartup();
        runAtStartup->setChecked(runs);
        runAtStartup->setText(onOff(runs));
        connect(runAtStartup, &QCheckBox::toggled, this, [this](bool checked) {
            underGuard([&] { onRunAtStartupChanged(checked); });
        });
        addRow("Run at startup:", {runAtStartup});
    }

    // Hours to show done jobs.
    finishedHours = new Slider(Qt::Horizontal);
    finishedHours->setRange(0, 24);
    finishedHours->setSingleStep(1);
    finishedHours->setPageStep(4);
    finishedHours->setMinimumWidth(150);
    finishedCounter = new Label;
    finishedCounter->setMinimumWidth(15);
    finishedCounter->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    // A damaged setting falls back to 86400 seconds, which is 24 hours and the slider's upper end.
    const int hours = finishedTimeoutHours(readOr([] { return iniSettings().jobStatusFinishedTimeout(); }, 86400LL));
    finishedHours->setValue(hours);
    finishedCounter->setText(QString::number(hours));
    connect(finishedHours, &QSlider::valueChanged, this, [this](int value) {
        underGuard([&] {
            finishedCounter->setText(QString::number(value));
            // Stored in seconds, so 3 on the slider is saved as 10800. A stored value between
            // whole hours stays as it is until the slider is moved.
            iniSettings().setJobStatusFinishedTimeout((long long)value * 3600);
        });
    });
    addRow("Hours to show done jobs:", {finishedHours, finishedCounter});

    // Window notification alert.
    noteFeedbackOff = new RadioButton("off");
    noteFeedback10s = new RadioButton("10 seconds");
    noteFeedbackIndefinite = new RadioButton("indefinite");
    auto *feedback = new QButtonGroup(this);
    for (auto *b : {noteFeedbackOff, noteFeedback10s, noteFeedbackIndefinite}) feedback->addButton(b);
    // Any stored value other than "off" and "10s" is shown as indefinite, so one of the three
    // buttons ends up checked.
    const std::string current = iniSettings().osNoteFeedback();
    (current == "off" ? noteFeedbackOff : current == "10s" ? noteFeedback10s : noteFeedbackIndefinite)
        ->setChecked(true);
    const std::pair<RadioButton *, const char *> feedbackValues[] = {
        {noteFeedbackOff, "off"}, {noteFeedback10s, "10s"}, {noteFeedbackIndefinite, "indefinite"}};
    for (const auto &[button, value] : feedbackValues) {
        // The connected lambda outlives this loop, so it takes its own copy of the value.
        const std::string stored = value;
        connect(button, &QRadioButton::clicked, this,
                [stored] { underGuard([&] { iniSettings().setOsNoteFeedback(stored); }); });
    }
    addRow("Window notification alert:", {noteFeedbackOff, noteFeedback10s, noteFeedbackIndefinite}, false,
           &noteFeedbackLabel);
    noteFeedbackLabel->setToolTip(
        isPc() ? "Controls the window flashing in the taskbar when the agent receives a new notification"
               : "Controls the window bouncing in the Dock when the agent receives a new notification");

    // Background.
    backgroundName = new Label(backgroundText(iniSettings().customBg()));
    backgroundReset = new PushButton("Reset");
    backgroundSelect = new PushButton("Select");
    connect(backgroundReset, &QPushButton::clicked, this, [this] { underGuard([&] { resetBackground(); }); });
    connect(backgroundSelect, &QPushButton::clicked, this, [this] { underGuard([&] { selectBackground(); }); });
    addRow("Background:", {backgroundName, backgroundReset, backgroundSelect});

    // Night mode.
    nightIntensity = new Slider(Qt::Horizontal);
    nightIntensity->setRange(0, 10);
    nightIntensity->setSingleStep(1);
    nightIntensity->setPageStep(2);
    nightIntensity->setMinimumWidth(150);
    nightIntensity->setValue(storedNightIntensity());
    connect(nightIntensity, &QSlider::valueChanged, this, [this](int value) {
        underGuard([&] {
            // Written before the signal goes out. The window's handler takes the level from the
            // slider, while a later start reads it from the setting.
            iniSettings().setNightModeIntensity(value);
            emit onLookChanged();
        });
    });
    addRow("Night mode intensity:", {nightIntensity});

    // Account.
    guidName = new Label;
    guidSwitch = new PushButton("Switch");
    connect(guidSwitch, &QPushButton::clicked, this, [this] { underGuard([&] { switchGuid(); }); });
    addRow("Active GUID: ", {guidName, guidSwitch}, true);
    // Comes last because it sets the text of the label created above and resizes the finished
    // panel.
    refreshGuidName();
}

// Adds one labelled line, with a separator above every line but the first. The spare width goes to
// the right end, or before the last control if stretchBeforeLast is set, which pushes that control
// to the right edge as with the Switch button. The label is handed out through labelOut when the
// caller needs it, for instance to attach a tooltip.
void SettingsPanel::addRow(const QString &label, const QList<QWidget *> &controls, bool stretchBeforeLast,
                           QLabel **labelOut) {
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

// A missing path and an empty one both mean the built-in background; resetBackground stores the
// empty one. Otherwise just the last suffix is dropped: "/pics/lake.old.png" reads "lake.old".
QString SettingsPanel::backgroundText(const std::optional<std::string> &path) {
    if (!path || path->empty()) return "default";
    return QFileInfo(QString::fromStdString(*path)).completeBaseName();
}

void SettingsPanel::refreshGuidName() {
    guidName->setText(AllGuids().current_name());
    // Names differ in length, so the panel takes its new size first and the signal then lets the
    // window align it to the right edge again.
    adjustSize();
    emit onContentsChanged();
}

void SettingsPanel::onKeepAwakeChanged(bool checked) {
    // Stored before the signal is sent, because the signal carries no value and a listener has to
    // read the setting.
    iniSettings().set_allow_os_sleep_during_job_activity(!checked);
    keepAwake->setText(onOff(checked));
    emit Globals().on_allow_os_sleep_during_job_activity_changed();
}

// Changing this setting is handed to an elevated copy of the program, so here the change is
// requested, not made. If no copy could be started, the checkbox is returned to what the system
// reports.
void SettingsPanel::onRunAtStartupChanged(bool checked) {
    runAtStartup->setText(onOff(checked));
    // The system is already in the requested state, so no elevated copy is needed.
    if (doesRunAtStartup() == checked) return;
    bool started = false;
    try {
        const std::string program = platform::current().programPath();
        logf("Running copy of self to change run at startup \"{}\"", program);
        // Results above 32 mean success, the convention of ShellExecute on Windows. The default
        // function's 0 therefore ends in the branch for a failed start.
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
        // The correction waits for the event loop, so the checkbox is not changed from within its
        // own toggled signal. The panel may be gone by then, which the guarded pointer detects.
        QPointer<SettingsPanel> alive(this);
        QTimer::singleShot(1, this, [alive] {
            if (alive) underGuard([&] { alive->syncRunAtStartupFromRegistry(); });
        });
    }
}

void SettingsPanel::syncRunAtStartupFromRegistry() {
    const bool runs = doesRunAtStartup();
    if (runAtStartup->isChecked() == runs) return;
    log("Resetting \"does run at startup\" checkbox UI to mirror actual state");
    // Without the blocker setChecked would emit toggled and run onRunAtStartupChanged for a change
    // the user did not make. Since that handler is skipped, the on/off text has to be set here as
    // well.
    const QSignalBlocker block(runAtStartup);
    runAtStartup->setChecked(runs);
    runAtStartup->setText(onOff(runs));
}

void SettingsPanel::resetBackground() {
    // An empty string stands for the absence of a custom image, both in backgroundText and when
    // the selection dialog picks its folder.
    iniSettings().setCustomBg(std::string());
    images().loadBuiltInBackground();
    backgroundName->setText("default");
    emit onLookChanged();
    emit onContentsChanged();
}

void SettingsPanel::selectBackground() {
    const std::optional<std::string> custom = iniSettings().customBg();
    // The dialog opens beside the present custom image, or in the program folder if there is none.
    const QString folder = custom && !custom->empty() ? QFileInfo(QString::fromStdString(*custom)).absolutePath()
                                                      : QString::fromStdString(folders().program);
    const QString chosen = desktop().getOpenFileName(window(), "Select image", folder);
    // An empty name means that the dialog was cancelled, and everything stays as it was.
    if (chosen.isEmpty()) return;
    QImageReader reader(chosen);
    // Applies the orientation recorded in the image file, so that photos taken with a turned
    // camera appear upright.
    reader.setAutoTransform(true);
    const QImage image = reader.read();
    // Checked before anything is changed: an unreadable file leaves both the present background
    // and the stored path untouched.
    if (image.isNull()) {
        logf("Could not load the selected image \"{}\": {}", chosen.toStdString(), reader.errorString().toStdString());
        auto box = makeMessageBox(TITLE, "Could not load the selected image", QMessageBox::Warning);
        desktop().execBox(*box);
        return;
    }
    // The picture is replaced before onLookChanged is sent, since the repaint that follows draws
    // from this pixmap.
    images().pixmapBg = QPixmap::fromImage(image);
    iniSettings().setCustomBg(chosen.toStdString());
    backgroundName->setText(backgroundText(chosen.toStdString()));
    emit onLookChanged();
    emit onContentsChanged();
}

void SettingsPanel::switchGuid() {
    QString restartGuid;
    {
        // The popup lives in a block of its own so that it is destroyed before the agent restarts;
        // only the chosen GUID is carried out.
        GuidSwitchPopup popup(window());
        desktop().execDialog(popup);
        restartGuid = popup.restart_guid;
    }
    refreshGuidName();
    // An empty GUID means that the dialog asked for no restart. The displayed name has been
    // refreshed by then in either case.
    if (restartGuid.isEmpty()) return;
    log("Agent restarting now due to GUID switch");
    // The new GUID must be set before the restart is requested.
    Globals().setBareAgentGuid(restartGuid.toStdString());
    Restart_Scheduler().restart_now(std::nullopt);
}

// ------------------------------------------------------------------ window

Window::Window(bool showMinimized, QWidget *parent) : QMainWindow(parent) {
    // Closing deletes the object, so a Window has to be created with new, and pointers to it end
    // with the close.
    setAttribute(Qt::WA_DeleteOnClose);
    Restart_Scheduler().delay();
    updateTitle();
    // The clock behind the note ages. It has to be set before buildNotesList, which calls it at
    // the end of this constructor.
    now = epochNow;

    root_ = new WindowRoot;
    setCentralWidget(root_);
    buildTabs();
    buildOverlay();
    nightMode = new NightMode(root_);
    nightMode->setIntensity(SettingsPanel::storedNightIntensity());
    // Connected only after the header, the containers and the veil exist, because placeOverlay
    // uses them.
    root_->onResize = [this] { placeOverlay(); };

    setMinimumSize(1024, 768);
    setAcceptDrops(true);
    // Runs while the window is still hidden and constructed_ is false, so the move and resize
    // events it causes do not overwrite the stored location.
    restoreGeometry();
    restoreTab();
    if (showMinimized)
        this->showMinimized();
    else
        show();
    // Needs the tabs and the restored index: it swaps the submit button for the offline one and
    // leaves the submit page if the agent is offline.
    applyOnlineState();

    connect(jobSubmitTab, &JobSubmitTab::onSubmitDone, this,
            [this](const std::set<std::string> &names) { underGuard([&] { onSubmitDone(names); }); });
    connect(jobStatusTab, &JobStatusTab::on_resubmit_selected, this,
            [this](const PluginJob &job) { underGuard([&] { onResubmit(job); }); });
    connect(&Globals(), &G::onIsOnlineChanged, this, [this] { underGuard([&] { applyOnlineState(); }); });
    connect(&Globals(), &G::on_preventing_os_sleep_changed, this, [this] { underGuard([&] { updateTitle(); }); });
    connect(&notifications(), &Notifications::onRefreshed, this, [this](bool) {
        underGuard([&] { buildNotesList(); });
    });
    // Installed on the application, not on the window, so that events sent to child widgets are
    // seen too. The destructor takes it off again.
    qApp->installEventFilter(this);

    // The timer takes an int of milliseconds. The lower bound of 1 matters because an interval of
    // 0 would fire on every pass of the event loop.
    noteAgeTimer.setInterval(int(std::clamp<long long>(farmSettings().getInt("UpdateNoteAgeInterval"), 1, INT_MAX)));
    connect(&noteAgeTimer, &QTimer::timeout, this, [this] {
        // A failure is logged here and does not leave the slot, so the timer goes on and tries
        // again at the next tick.
        try {
            updateNoteAges();
        } catch (...) {
            log("Error while updating note ages");
            logException(std::current_exception());
        }
    });
    noteAgeTimer.start();
    buildNotesList();
    // From here on storeGeometry also works while the window is not visible.
    constructed_ = true;
}

Window::~Window() {
    // qApp is null once the application object is gone, in which case there is no filter left to
    // remove.
    if (qApp) qApp->removeEventFilter(this);
}

void Window::buildTabs() {
    tabArea = new TabArea(root_);
    tabArea->onBarePress = [this] { closePanels(); };
    auto *fill = new QVBoxLayout(root_);
    fill->setContentsMargins(0, 0, 0, 0);
    fill->addWidget(tabArea);

    auto *area = new QVBoxLayout(tabArea);
    area->setContentsMargins(0, 0, 0, 0);
    area->setSpacing(0);

    tabRow = new QWidget;
    auto *row = new QHBoxLayout(tabRow);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(0);

    homeTab = new HomeTab;
    jobSubmitTab = new JobSubmitTab;
    jobStatusTab = new JobStatusTab;
    // Optional tab. Its button, its entry in tabs_ and its click handler are each made only if
    // this page exists.
    if (iniSettings().enable_relaxers()) relaxTab = new RelaxTab;
    pluginTab = new PluginTab;

    homeButton = new TabButton(images().iconHome, "Home");
    submitButton = new TabButton(images().iconJobSubmit, "Submit job");
    // Shares its place in the row with the submit button; applyOnlineState shows exactly one of
    // the two. It has no page and is therefore not in tabs_.
    offlineTabButton = new TabButton(images().iconOffline, "Agent currently running offline");
    offlineTabButton->setIsHot(true);
    statusButton = new TabButton(images().iconJobStatus, "Job status");
    if (relaxTab) relaxButton = new TabButton(images().icon_relax, "Relax");
    pluginsButton = new TabButton(images().icon_plugins, "Plugins");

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
    area->addWidget(tabRow, 0, Qt::AlignHCenter | Qt::AlignTop);

    auto *pagesHost = new QWidget;
    pages_ = new QStackedLayout(pagesHost);
    // The position in this list is also the page's index in the stack, and it must agree with
    // HomeIndex, SubmitIndex and the others. Plugins come last, so their index shifts with the
    // optional relax tab and is asked for through pluginIndex().
    tabs_ = {{homeButton, homeTab}, {submitButton, jobSubmitTab}, {statusButton, jobStatusTab}};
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

// The pieces made here are children of the root but in no layout. Being created after the tab
// area, they are stacked above it, and placeOverlay gives them their positions.
void Window::buildOverlay() {
    header = new QWidget(root_);
    auto *buttons = new QHBoxLayout(header);
    buttons->setContentsMargins(0, 0, 0, 0);
    buttons->setSpacing(5);
    settingsButton = new PushButton(images().iconSettings, QString());
    settingsButton->setIconSize(QSize(25, 25));
    noteButton = new PushButton(images().iconNote, QString());
    noteButton->setIconSize(QSize(25, 25));
    buttons->addWidget(settingsButton);
    buttons->addWidget(noteButton);

    settingsContainer = new ShadowContainer(root_);
    settingsContainer->hide();

    notesContainer = new ShadowContainer(root_);
    markAllReadButton = new PushButton("Mark all as read");
    // The width of 300 is also assumed in NoteRow when it computes the wrapped height of a
    // message; change both together.
    notePanel = new VScrollArea(300, 400);
    notePanel->layout->setContentsMargins(0, 0, 0, 0);
    notePanel->layout->setSpacing(0);
    // ShadowContainer creates this layout as a QVBoxLayout, which makes the cast valid. It is
    // needed for addSpacing.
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

// Builds the panel on first use and returns the same one afterwards, so its signals are connected
// just once. Code that needs the panel should come through here.
SettingsPanel &Window::ensureSettingsPanel() {
    if (settingsPanel) return *settingsPanel;
    settingsPanel = new SettingsPanel;
    settingsContainer->innerLayout->addWidget(settingsPanel);
    connect(settingsPanel, &SettingsPanel::onLookChanged, this, [this] {
        nightMode->setIntensity(settingsPanel->nightIntensity->value());
        update();
    });
    connect(settingsPanel, &SettingsPanel::onContentsChanged, this, [this] { underGuard([&] { placeOverlay(); }); });
    return *settingsPanel;
}

// Sizes the overlay pieces to their contents and aligns them to the right edge, 5 pixels in. It
// has to run after each change in size, content or panel visibility, since no layout does it.
void Window::placeOverlay() {
    if (!root_) return;
    const int w = root_->width();
    header->adjustSize();
    header->move(w - 5 - header->width(), 5);
    // QRect::bottom() is the last row inside the rectangle, hence the extra 1. A header at y 5
    // with height 35 has bottom 39, and the panels start at 39 + 1 + 20 = 60.
    const int top = header->geometry().bottom() + 1 + 20;
    notesContainer->adjustSize();
    notesContainer->move(w - 5 - notesContainer->width(), top);
    settingsContainer->adjustSize();
    // With the notes panel visible, the settings go 40 pixels to its left. In a root 1024 wide
    // with notes 350 wide, the notes start at 669 and the settings end at 629.
    const int right = notesContainer->isVisible() ? notesContainer->x() - 40 : w - 5;
    settingsContainer->move(right - settingsContainer->width(), top);
    // Raised last, so the veil also dims the header and an open panel.
    if (nightMode) {
        nightMode->setGeometry(root_->rect());
        nightMode->raise();
    }
}

// The -1 before the pages exist matches none of the tab indexes, so callers can compare without a
// check of their own.
int Window::currentIndex() const { return pages_ ? pages_->currentIndex() : -1; }

// Single path for changing tabs: it keeps the highlighted button, the visible page and the stored
// index in step. Setting the page directly would leave the other two behind.
void Window::switchTo(int index) {
    for (int i = 0; i < int(tabs_.size()); ++i) tabs_[i].first->setIsSelected(i == index);
    pages_->setCurrentIndex(index);
    iniSettings().setWindowTab(index);
}

void Window::showHome(bool) { switchTo(HomeIndex); }
void Window::showJobSubmit(bool) { switchTo(SubmitIndex); }
void Window::showJobStatus(bool) { switchTo(StatusIndex); }
void Window::show_relax(bool) {
    // When the relax page was not built, the plugins page takes that place in the stack, so the
    // index is used only if the tab is enabled.
    if (relaxEnabled()) switchTo(RelaxIndex);
}
void Window::show_plugins(bool) { switchTo(pluginIndex()); }

void Window::cleanUp() {
    jobStatusTab->cleanUp();
    jobSubmitTab->clean_up();
}

void Window::restoreTab() {
    // The raw entry is looked at first, so that a missing or empty one leads to the home tab
    // without being parsed as a number.
    const auto text = iniSettings().getFromMainSection("AgentWindowTab");
    if (!text || *text == IniValue(std::string())) return showHome();
    const std::optional<int> stored = readOr([] { return iniSettings().windowTab(); }, std::optional<int>());
    if (!stored) return showHome();
    const int index = *stored;
    // The submit page is reopened only when online. Offline, its index matches none of the checks
    // below and the home tab is shown.
    if (index == SubmitIndex && Globals().isOnline()) return showJobSubmit();
    if (index == StatusIndex) return showJobStatus();
    if (index == RelaxIndex && relaxEnabled()) return show_relax();
    if (index == pluginIndex()) return show_plugins();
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
    // Any overlap with the usable area of one screen is enough; the window need not fit
    // completely.
    for (QScreen *screen : QGuiApplication::screens())
        if (screen->availableGeometry().intersects(*rect)) onScreen = true;
    if (onScreen)
        setGeometry(*rect);
    else
        resize(rect->size());
    // Applied after the normal geometry, so leaving the maximized state returns to the restored
    // rectangle.
    if (iniSettings().windowMax() == std::optional<std::string>("True")) setWindowState(windowState() | Qt::WindowMaximized);
}

void Window::storeGeometry() {
    // Ignores the events that building and restoring cause before the window is first shown, as
    // they would replace the stored location with an interim one.
    if (!constructed_ && !isVisible()) return;
    iniSettings().start_batch_update();
    try {
        // The rectangle of the unmaximized state. Storing the current one would make a maximized
        // window come back at full-screen size after being restored down.
        iniSettings().setWindowLocation(windowLocationText(normalGeometry()).toStdString());
        iniSettings().setWindowMax(IniSettings::boolText(isMaximized()));
    } catch (...) {
        // The batch has to be closed on failure too, before the exception goes on; otherwise it
        // would stay open for later settings.
        iniSettings().finish_batch_update();
        throw;
    }
    iniSettings().finish_batch_update();
}

void Window::moveEvent(QMoveEvent *event) {
    QMainWindow::moveEvent(event);
    underGuard([&] { storeGeometry(); });
}

void Window::resizeEvent(QResizeEvent *event) {
    QMainWindow::resizeEvent(event);
    underGuard([&] { storeGeometry(); });
}

void Window::changeEvent(QEvent *event) {
    QMainWindow::changeEvent(event);
    if (event->type() != QEvent::WindowStateChange) return;
    underGuard([&] {
        storeGeometry();
        // The status tab counts as shown only while it is the current page of a window that is not
        // minimized; in other cases it is sent a hide event. sendEvent delivers at once, so the
        // events can live on the stack.
        if (!isMinimized() && currentIndex() == StatusIndex) {
            QShowEvent shown;
            QCoreApplication::sendEvent(jobStatusTab, &shown);
        } else {
            QHideEvent hidden;
            QCoreApplication::sendEvent(jobStatusTab, &hidden);
        }
    });
}

void Window::closeEvent(QCloseEvent *event) {
    // The tabs are cleaned up before onClosed is announced. Accepting the event then lets the
    // close go ahead, which also deletes the window.
    underGuard([&] { cleanUp(); });
    emit onClosed();
    event->accept();
}

// Postpones a scheduled restart while the user is active in this window. It merely watches:
// returning false lets the event go on to its receiver.
bool Window::eventFilter(QObject *watched, QEvent *event) {
    if (isUserActivity(event->type())) {
        underGuard([&] {
            // Input reaches the native window object first and the widget afterwards, so both
            // count as ours.
            bool ours = watched == this || watched == windowHandle();
            // The type is checked before the cast because the filter also sees objects that are no
            // widgets. A widget in another top-level window, such as a dialog, has a different
            // window() and does not count.
            if (!ours && watched->isWidgetType()) ours = static_cast<QWidget *>(watched)->window() == this;
            // ApplicationActivate is sent to the application object, not to a widget, so it is
            // accepted whatever the receiver.
            if (ours || event->type() == QEvent::ApplicationActivate) Restart_Scheduler().delay();
        });
    }
    return false;
}

void Window::paintEvent(QPaintEvent *) {
    underGuard([&] {
        Painter p(this);
        p.fillBg(images().pixmapBg);
        // The bounding rectangle of the two buttons is relative to the header, so it is shifted
        // into window coordinates before shading.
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
    return Globals().preventing_os_sleep() ? QStringLiteral("Vantorell Agent (keeping OS awake)")
                                           : QStringLiteral("Vantorell Agent");
}

void Window::updateTitle() { setWindowTitle(titleText()); }

void Window::applyOnlineState() {
    const bool online = Globals().isOnline();
    // Leaves the submit page before its button disappears. Coming back online shows the button
    // again but does not return to the page.
    if (!online && currentIndex() == SubmitIndex) showHome();
    offlineTabButton->setVisible(!online);
    submitButton->setVisible(online);
    update();
    setWindowIcon(online ? images().iconOnline : images().iconOffline);
}

// ------------------------------------------------------------------ panels

void Window::toggleSettingsPanel() {
    // The panel has to exist before its container is shown, and the account name is read anew at
    // each toggle.
    ensureSettingsPanel().refreshGuidName();
    const bool open = !settingsContainer->isVisible();
    if (open) notesContainer->hide();
    settingsContainer->setVisible(open);
    // Comes after the visibility changes, because the position of the settings depends on whether
    // the notes are visible.
    placeOverlay();
}

void Window::toggleNotesPanel() {
    const bool open = !notesContainer->isVisible();
    if (open) settingsContainer->hide();
    notesContainer->setVisible(open);
    // Must follow setVisible: updateNoteAges does nothing while the panel is hidden, so the ages
    // may be out of date on opening.
    if (open) updateNoteAges();
    placeOverlay();
}

void Window::closePanels() {
    settingsContainer->hide();
    notesContainer->hide();
}

// ------------------------------------------------------------------ notes

void Window::buildNotesList() {
    // noteRows holds plain pointers to the widgets of this layout, so the two are always emptied
    // together.
    clearLayout(notePanel->layout);
    noteRows.clear();
    notePanel->layout->addItem(new QSpacerItem(0, 10, QSizePolicy::Minimum, QSizePolicy::Fixed));
    // Read once, so that all rows are aged against the same moment.
    const double current = now();
    for (const Notification &note : notifications().list) {
        auto *row = new NoteRow(note, current);
        // The handlers keep a copy of the id instead of a reference to the note, because the list
        // may have been replaced by the time of the click.
        const std::string id = note.id;
        connect(row->button, &QPushButton::clicked, this, [this, id] { underGuard([&] { openNote(id); }); });
        if (row->ellipsis)
            connect(row->ellipsis, &QPushButton::clicked, this, [this, id] { underGuard([&] { openLinkMenu(id); }); });
        notePanel->layout->addWidget(row);
        noteRows.push_back(row);
    }
    static_cast<QVBoxLayout *>(notePanel->layout)->addStretch(1);
    updateNoteButton();
}

void Window::updateNoteButton() {
    const auto unread = std::count_if(notifications().list.begin(), notifications().list.end(),
                                      [](const Notification &n) { return !n.isRead; });
    // With nothing unread the button shows its icon alone, not a zero.
    noteButton->setText(unread ? QString::number(unread) : QString());
    noteButton->setIsHot(unread > 0);
}

void Window::markAllAsRead() {
    bool changed = false;
    for (Notification &note : notifications().list) {
        if (note.isRead) continue;
        note.isRead = true;
        changed = true;
    }
    // With no unread note there is nothing to save and no reason to rebuild the rows.
    if (!changed) return;
    notifications().save();
    buildNotesList();
}

void Window::updateNoteAges() {
    // Skips the work while nobody can see the ages; toggleNotesPanel brings them up to date on
    // opening.
    if (isMinimized() || !notesContainer->isVisible()) return;
    const double current = now();
    for (NoteRow *row : noteRows) {
        const QString text = noteAgeText(row->creationTime, current);
        // Sets the text only when it differs, since most ticks leave older notes unchanged and a
        // new text can trigger another layout pass.
        if (row->ageLabel->text() != text) row->ageLabel->setText(text);
    }
}

// Returns null if the note is no longer in the list. The menu deletes itself on closing, so the
// returned pointer is good only while it is open.
Menu *Window::openLinkMenu(const std::string &noteId) {
    auto found = std::find_if(notifications().list.begin(), notifications().list.end(),
                              [&](const Notification &n) { return n.id == noteId; });
    if (found == notifications().list.end()) return nullptr;
    NoteRow *row = nullptr;
    for (NoteRow *r : noteRows)
        if (r->noteId == noteId) row = r;
    auto *menu = new Menu(this);
    menu->setAttribute(Qt::WA_DeleteOnClose);
    // Each action keeps the id and the link's position, not the link itself. openNote looks both
    // up again and ignores those that no longer exist.
    for (size_t i = 0; i < found->links.size(); ++i)
        menu->addBasicAction(QString::fromStdString(found->links[i].message), QString(),
                             [this, noteId, i] { openNote(noteId, i); });
    if (row && row->ellipsis) {
        // Top right corner of the menu at the button's centre.
        const QPoint centre = row->ellipsis->mapToGlobal(row->ellipsis->rect().center());
        // popup() takes the top left corner, so the menu's width is subtracted to bring its right
        // edge to the button.
        menu->popup(centre - QPoint(menu->sizeHint().width(), 0));
    }
    return menu;
}

// Marks the note as read and saves that before opening anything. Without a link index the note's
// own address is opened, otherwise the link at that position.
void Window::openNote(const std::string &noteId, std::optional<size_t> linkIndex) {
    auto found = std::find_if(notifications().list.begin(), notifications().list.end(),
                              [&](const Notification &n) { return n.id == noteId; });
    if (found == notifications().list.end()) return;
    if (!found->isRead) {
        found->isRead = true;
        notifications().save();
        // Changes the existing row instead of rebuilding the list, which would replace the row
        // whose button may be handling this very click.
        for (NoteRow *row : noteRows)
            if (row->noteId == noteId) row->button->setIsHot(false);
        updateNoteButton();
    }
    // Copied: opening a link runs an event loop in which the list may be replaced.
    const Notification note = *found;
    if (!linkIndex) return openLink(note.url, note.urlOptions, note.icon);
    // The menu's index may be out of date if the note's links changed while it was open.
    if (*linkIndex >= note.links.size()) return;
    const Link &link = note.links[*linkIndex];
    openLink(link.url, link.urlOptions, note.icon);
}

void Window::showBox(const QString &text, QMessageBox::Icon icon, bool richText, int minWidth) {
    auto box = makeMessageBox(TITLE, text, icon, QMessageBox::Ok, QMessageBox::Ok, richText, minWidth);
    desktop().execBox(*box);
}

// Chooses the action by the prefix of the address, with upper and lower case distinguished. Text
// that fits no known prefix is shown in a warning box and not passed to the desktop.
void Window::openLink(const std::string &link, const UrlOptions &options, const std::string &noteIconWord) {
    const QString text = QString::fromStdString(link);
    auto startsWith = [&](const char *prefix) { return text.startsWith(QLatin1String(prefix)); };
    if (startsWith("logs:")) {
        JobLogsPopup popup(this, text.mid(5));
        desktop().execDialog(popup);
    } else if (startsWith("status:")) {
        std::set<std::string> names;
        // Empty and blank names are dropped, the rest trimmed, and the set removes duplicates:
        // "status:a, b,,a" selects a and b.
        for (const QString &name : text.mid(7).split(',', Qt::SkipEmptyParts))
            if (!name.trimmed().isEmpty()) names.insert(name.trimmed().toStdString());
        showJobStatus();
        jobStatusTab->tryToSelect(names);
    } else if (startsWith("http://") || startsWith("https://")) {
        desktop().openUrl(QUrl(text));
    } else if (startsWith("popup:")) {
        QString body = text.mid(6);
        // Rich text would otherwise run spaces and line breaks together; the pre element keeps
        // them and uses a fixed-width font.
        if (options.isMonospace) body = "<pre>" + body + "</pre>";
        showBox(body, popupIcon(options.icon, noteIconWord), true, 800);
    } else if (startsWith("file:///")) {
        // The local path as the desktop reads the address: on the macOS
        // family the slash after "file://" begins the path.
        const QString path = QUrl(text).toLocalFile();
        const QFileInfo info(path);
        if (path.isEmpty() || !info.exists()) {
            showBox("Cannot show the file or folder because it does not exist:\n\n" + (path.isEmpty() ? text.mid(8) : path),
                    QMessageBox::Warning);
        } else if (!info.isDir() && isLaunchable(info)) {
            // A note must not start programs: show where the file is instead.
            logf("Showing the folder of \"{}\" instead of starting it", path.toStdString());
            desktop().openUrl(QUrl::fromLocalFile(info.absolutePath()));
        } else {
            desktop().openUrl(QUrl(text));
        }
    } else {
        showBox("Cannot open notification URL because of unknown format:\n\n" + text, QMessageBox::Warning);
    }
}

// ------------------------------------------------------------------ submissions

void Window::selectJobs(const std::set<std::string> &names) {
    // The tab is shown before the jobs are selected in it.
    showJobStatus();
    jobStatusTab->tryToSelect(names);
}

void Window::onSubmitDone(const std::set<std::string> &names) {
    selectJobs(names);
    emit Globals().on_any_os_sleep_related_job_change();
}

void Window::dragEnterEvent(QDragEnterEvent *event) {
    underGuard([&] {
        // Qt delivers a drop only if the drag was accepted on entering, so drags without a usable
        // scene are turned down here.
        if (event->mimeData() && !JobSubmitTab::droppedScenes(*event->mimeData()).empty())
            event->acceptProposedAction();
    });
}

void Window::dropEvent(QDropEvent *event) {
    underGuard([&] {
        if (!event->mimeData()) return;
        // Extracted again because nothing is kept from the drag-enter event.
        const std::vector<std::string> scenes = JobSubmitTab::droppedScenes(*event->mimeData());
        if (scenes.empty()) return;
        event->acceptProposedAction();
        showJobSubmit();
        // One scene is taken per drop: with three files dropped, the first in the list goes to the
        // submit tab.
        jobSubmitTab->submit_dropped_scene(scenes.front());
    });
}

void Window::onResubmit(const PluginJob &job) {
    // The submit page is brought up first and then filled from the job, ready for the user to see.
    showJobSubmit();
    jobSubmitTab->reset_to_plugin_job(job);
    emit Globals().on_any_os_sleep_related_job_change();
}

}  // namespace vantorell

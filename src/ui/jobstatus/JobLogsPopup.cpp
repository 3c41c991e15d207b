/*
 * Shows a job's logs in tabs and keeps them current by polling the farm. The constructor builds
 * the widgets, restores the stored geometry and calls ask(); the answer reaches take(), which
 * starts the timer for the next ask(), so the interval runs from answer to request and requests
 * don't overlap. take() then shows either a message in a single label tab or the logs through
 * showLogs(). Closing the dialog clears listening_, after which a late answer is dropped. Find,
 * copy and save work on the tab that currentLog() returns and do nothing while a message is shown.
 */
#include "ui/jobstatus/JobLogsPopup.h"

#include "common/Vantorell.h"
#include "core/IniSettings.h"
#include "core/WorkQueue.h"
#include "ui/kit/Desktop.h"
#include "ui/kit/Images.h"
#include "ui/kit/Kit.h"

#include <QApplication>
#include <QClipboard>
#include <QDir>
#include <QFontDatabase>
#include <QHBoxLayout>
#include <QLabel>
#include <QPlainTextEdit>
#include <QRegularExpression>
#include <QSaveFile>
#include <QScrollBar>
#include <QShortcut>
#include <QStringList>
#include <QTabWidget>
#include <QTextCursor>
#include <QVBoxLayout>

namespace vantorell {

namespace {

// Counted from the arrival of an answer, so a slow farm is asked less often.
constexpr int RefreshMs = 4000;

// Replaces a log's text keeping the reader's place: at the end it follows
// the new lines, elsewhere it stays where it was.
void replaceKeepingPlace(QPlainTextEdit *view, const QString &text) {
    // Setting the same text again would still drop the reader's selection and cursor, so an
    // unchanged log is left alone.
    if (view->toPlainText() == text) return;
    QScrollBar *bar = view->verticalScrollBar();
    // Read before setPlainText(), which changes the scroll range and moves the bar.
    const bool atEnd = bar->value() >= bar->maximum();
    const int value = bar->value();
    const int across = view->horizontalScrollBar()->value();
    view->setPlainText(text);
    bar->setValue(atEnd ? bar->maximum() : value);
    view->horizontalScrollBar()->setValue(across);
}

}  // namespace

// clock_ is declared before refresh_ in the class, so it is already set when the timer is made
// from it. The parameter itself has been moved from by then, which is why clock_ is used.
JobLogsPopup::JobLogsPopup(QWidget *parent, const QString &name, TractorInterface &farm, KitParts kit,
                           std::shared_ptr<Clock> clock)
    : QDialog(parent),
      jobName(name),
      farm_(farm),
      kit_(kit),
      clock_(std::move(clock)),
      refresh_(clock_->timer([this] { underGuard([&] { ask(); }); })),
      refreshMs_(RefreshMs) {
    setWindowFlags(Qt::Dialog | Qt::WindowSystemMenuHint | Qt::WindowTitleHint | Qt::WindowMaximizeButtonHint |
                   Qt::WindowCloseButtonHint);
    setWindowTitle("Vantorell Job Logs for " + name);
    setWindowIcon(kit_.images.iconOnline);
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(25, 25, 25, 25);
    auto *note =
        new QLabel("The number of logs displayed does not typically equal the number of machines rendering the job");
    QFont big = note->font();
    big.setPointSizeF(big.pointSizeF() + 4);
    note->setFont(big);
    note->setAlignment(Qt::AlignCenter);
    note->setWordWrap(true);
    layout->addWidget(note);
    layout->addSpacing(15);
    tabs_ = new QTabWidget;
    layout->addWidget(tabs_, 1);

    auto *tools = new QHBoxLayout;
    find_ = new LineEdit(kit_.animator);
    find_->setObjectName("logFindField");
    find_->setPlaceholderText("Find in this log (Ctrl+F)");
    find_->setClearButtonEnabled(true);
    tools->addWidget(find_, 1);
    auto *next = new PushButton(kit_.animator, "Find Next");
    tools->addWidget(next);
    status_ = new QLabel;
    status_->setObjectName("logStatusLine");
    status_->setStyleSheet("color: #b8b8b8;");
    tools->addWidget(status_, 1);
    auto *copy = new PushButton(kit_.animator, "Copy");
    auto *save = new PushButton(kit_.animator, "Save...");
    tools->addWidget(copy);
    tools->addWidget(save);
    layout->addLayout(tools);
    connect(find_, &QLineEdit::returnPressed, this, [this] { underGuard([&] { findNext(); }); });
    connect(next, &QPushButton::clicked, this, [this] { underGuard([&] { findNext(); }); });
    connect(copy, &QPushButton::clicked, this, [this] { underGuard([&] { copyLog(); }); });
    connect(save, &QPushButton::clicked, this, [this] { underGuard([&] { saveLog(); }); });
    auto *findKey = new QShortcut(QKeySequence::Find, this);
    connect(findKey, &QShortcut::activated, this, [this] {
        find_->setFocus();
        find_->selectAll();
    });

    // Fills the tabs until the first answer; it needs tabs_ to exist already.
    showMessage("  Retrieving logs from farm...");
    setMinimumSize(560, 260);
    resize(900, 600);
    // Unreadable settings are logged and cost no more than the stored place: the popup then opens
    // at the size set above.
    try {
        if (const auto location = iniSettings().jobLogsLocation()) {
            // The text is "left,top,width,height" as storeGeometry() writes it. Anything other
            // than four whole numbers is ignored, and the size is raised to the minimum:
            // "100,80,300,200" opens at 100,80 with 560 by 260.
            const QStringList parts = QString::fromStdString(*location).split(',');
            if (parts.size() == 4) {
                bool ok[4];
                const int l = parts[0].toInt(&ok[0]), t = parts[1].toInt(&ok[1]), w = parts[2].toInt(&ok[2]),
                          h = parts[3].toInt(&ok[3]);
                if (ok[0] && ok[1] && ok[2] && ok[3]) setGeometry(l, t, std::max(w, 560), std::max(h, 260));
            }
        }
        if (iniSettings().jobLogsMax() == std::optional<std::string>("True")) setWindowState(Qt::WindowMaximized);
    } catch (...) {
        logException(std::current_exception());
    }
    // Until here storeGeometry() returns at once, so placing the window can't write half-restored
    // values over the stored ones.
    restoring_ = false;
    setWindowModality(Qt::ApplicationModal);
    logf("Starting to get logs for job {}", name.toStdString());
    ask();
}

JobLogsPopup::~JobLogsPopup() { stopListening(); }

void JobLogsPopup::ask() {
    // asking_ allows one request at a time. take() clears it, and the flag is set before send(),
    // so an answer delivered at once would still find the right state.
    if (!listening_ || asking_) return;
    asking_ = true;
    farm_.send(request::SliceLogs{jobName.toStdString()}, this,
               [this](FarmResult<request::SliceLogs::Reply> logs) { take(logs); });
}

void JobLogsPopup::stopListening() {
    listening_ = false;
    refresh_->stop();
}

// Accepting, rejecting and closing the dialog all end here, so polling stops as soon as it closes
// and not when it is destroyed.
void JobLogsPopup::done(int result) {
    stopListening();
    QDialog::done(result);
}

void JobLogsPopup::showMessage(const QString &text) {
    tabs_->clear();
    // A label, not a text view, makes currentLog() return null; that is how the other methods tell
    // a message from a log.
    auto *label = new QLabel(text);
    label->setAlignment(Qt::AlignCenter);
    tabs_->addTab(label, QString());
}

QPlainTextEdit *JobLogsPopup::currentLog() const { return qobject_cast<QPlainTextEdit *>(tabs_->currentWidget()); }

void JobLogsPopup::take(const FarmResult<request::SliceLogs::Reply> &logs) {
    // Cleared before the listening test, so the flag is right even when the answer itself is
    // dropped.
    asking_ = false;
    if (!listening()) return;
    // A failed answer counts too. The first answer alone is logged, and only a failure on the
    // first one replaces the tabs with a message.
    const bool first = answers_++ == 0;
    const std::string job = jobName.toStdString();
    // The next look follows every answer, failed or not, while the popup is open.
    refresh_->start(refreshMs_);
    if (!logs) {
        if (first) {
            logf("Failed to get logs for job {}", job);
            return showMessage("Unable to retrieve logs at this time.");
        }
        // The logs shown stay; a quiet line says they may be behind.
        status_->setText(QString("The farm did not answer; shown as of %1").arg(lastUpdated_.toString("hh:mm:ss")));
        return;
    }
    lastUpdated_ = clock_->now().time();
    status_->setText(QString("Updated %1").arg(lastUpdated_.toString("hh:mm:ss")));
    // An empty answer replaces whatever the tabs held, including logs from earlier answers.
    if (logs->empty()) {
        if (first) logf("There are no logs for job {}", job);
        return showMessage("No frames are currently rendering.");
    }
    showLogs(*logs);
    if (first) {
        std::string titles;
        for (int i = 0; i < tabs_->count(); ++i)
            titles += (titles.empty() ? "'" : ", '") + tabs_->tabText(i).toStdString() + "'";
        logf("Succeeded getting logs for job {}, slices: [{}]", job, titles);
    }
}

// Updates the tabs in three passes: set or add one per slice, remove those whose title is no
// longer in the answer, then select the reader's tab again. If that tab is gone, the tab widget's
// own choice stands.
void JobLogsPopup::showLogs(const request::SliceLogs::Reply &logs) {
    // Tabs are kept by title, so a refresh changes only what changed and the
    // reader stays on the tab they chose.
    const QString current = currentLog() ? tabs_->tabText(tabs_->currentIndex()) : QString();
    // No current log means that a message tab is showing; it has to go before log tabs are added.
    if (!currentLog()) tabs_->clear();
    QFont mono = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    mono.setStyleHint(QFont::Monospace);
    QStringList titles;
    for (const SliceLog &slice : logs) {
        // A slice without its own title and with frames "12" becomes "  Frame 12  ".
        const QString title = slice.ui_tab_title ? QString::fromStdString(*slice.ui_tab_title)
                                                 : "  Frame " + QString::fromStdString(slice.frames) + "  ";
        titles << title;
        // Slices with the same title share one tab, which ends up holding the output of the later
        // one.
        int at = -1;
        for (int i = 0; i < tabs_->count() && at < 0; ++i)
            if (tabs_->tabText(i) == title) at = i;
        if (at >= 0) {
            if (auto *view = qobject_cast<QPlainTextEdit *>(tabs_->widget(at)))
                replaceKeepingPlace(view, QString::fromStdString(slice.output));
            continue;
        }
        auto *view = new QPlainTextEdit;
        view->setReadOnly(true);
        view->setFont(mono);
        view->setLineWrapMode(QPlainTextEdit::NoWrap);
        view->setPlainText(QString::fromStdString(slice.output));
        tabs_->addTab(view, title);
    }
    // Runs backwards because removing a tab shifts the index of those after it. removeTab()
    // doesn't delete the page, hence deleteLater().
    for (int i = tabs_->count() - 1; i >= 0; --i)
        if (!titles.contains(tabs_->tabText(i))) {
            QWidget *gone = tabs_->widget(i);
            tabs_->removeTab(i);
            gone->deleteLater();
        }
    for (int i = 0; i < tabs_->count(); ++i)
        if (tabs_->tabText(i) == current) tabs_->setCurrentIndex(i);
}

bool JobLogsPopup::findNext() {
    QPlainTextEdit *view = currentLog();
    const QString text = find_->text();
    if (!view || text.isEmpty()) return false;
    // Searches forward from the cursor, and a hit becomes the selection, so the next call goes on
    // behind it.
    if (view->find(text)) return true;
    // From the top again.
    QTextCursor start = view->textCursor();
    // When the second search fails as well, the cursor stays here at the start of the log.
    start.movePosition(QTextCursor::Start);
    view->setTextCursor(start);
    const bool found = view->find(text);
    status_->setText(found ? QString() : QString("\"%1\" is not in this log").arg(text));
    return found;
}

void JobLogsPopup::copyLog() {
    if (QPlainTextEdit *view = currentLog()) {
        QString selected = view->textCursor().selectedText();
        // Qt separates the lines of a selection with U+2029, which other programs would not show
        // as a line break.
        selected.replace(QChar::ParagraphSeparator, '\n');
        QApplication::clipboard()->setText(selected.isEmpty() ? view->toPlainText() : selected);
        status_->setText(selected.isEmpty() ? "The whole log is copied" : "The selection is copied");
    }
}

void JobLogsPopup::saveLog() {
    QPlainTextEdit *view = currentLog();
    if (!view) return;
    QString tab = tabs_->tabText(tabs_->currentIndex()).trimmed();
    // Each run of other characters becomes one dash, so for a job "shot" the tab "  Frame 12  "
    // suggests "shot-Frame-12.log".
    tab.replace(QRegularExpression("[^A-Za-z0-9_.-]+"), "-");
    const QString suggested = QDir::home().filePath(jobName + "-" + tab + ".log");
    const QString path = kit_.desktop.getSaveFileName(this, "Save Log", suggested);
    if (path.isEmpty()) return;
    // Taken here because widgets may be read only on the GUI thread; it also fixes the content,
    // whatever a refresh does to the tab meanwhile.
    const QByteArray bytes = view->toPlainText().toUtf8();
    status_->setText("Saving...");
    offGuiThread<bool>(
        this,
        [path, bytes] {
            // QSaveFile writes to a temporary file that replaces the target on commit(), so a
            // failed or short write leaves an existing file as it was.
            QSaveFile file(path);
            return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size() && file.commit();
        },
        [this, path](std::optional<bool> ok, std::exception_ptr) {
            // An exception in the worker leaves ok empty, which is reported like a failed write.
            status_->setText(ok && *ok ? "Saved to " + QDir::toNativeSeparators(path)
                                       : "Could not save to " + QDir::toNativeSeparators(path));
        });
}

void JobLogsPopup::storeGeometry() {
    if (restoring_) return;
    underGuard([&] {
        // The normal geometry is the unmaximized one, so a maximized window still remembers the
        // size it returns to.
        const QRect g = normalGeometry().isValid() ? normalGeometry() : geometry();
        iniSettings().setJobLogsLocation(
            QString("%1,%2,%3,%4").arg(g.left()).arg(g.top()).arg(g.width()).arg(g.height()).toStdString());
        iniSettings().setJobLogsMax(std::string(isMaximized() ? "True" : "False"));
    });
}

void JobLogsPopup::moveEvent(QMoveEvent *event) {
    QDialog::moveEvent(event);
    // Moves while maximized say nothing about the normal place. The switch itself is stored by
    // changeEvent().
    if (!isMaximized()) storeGeometry();
}

void JobLogsPopup::resizeEvent(QResizeEvent *event) {
    QDialog::resizeEvent(event);
    if (!isMaximized()) storeGeometry();
}

void JobLogsPopup::changeEvent(QEvent *event) {
    QDialog::changeEvent(event);
    // Runs for a maximized window too, and this is how "True" gets stored.
    if (event->type() == QEvent::WindowStateChange) storeGeometry();
}

}  // namespace vantorell

// The settings form of the submit tab (page 1): building it, filling it from
// a submission, the field handlers and submitting.
#include "common/Vantorell.h"
#include "core/AgentState.h"
#include "core/platform/Platform.h"
#include "jobs/JobAnalysis.h"
#include "jobs/JobSubmission.h"
#include "jobs/RenderApp.h"
#include "ui/login/AllGuids.h"
#include "ui/kit/Desktop.h"
#include "core/WorkQueue.h"
#include "ui/submit/JobSubmitTab.h"
#include "jobs/JobBuilder.h"
#include "ui/kit/PowerWidget.h"

#include <QApplication>
#include <QDialog>
#include <QDir>
#include <QFileInfo>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QIntValidator>
#include <QLabel>
#include <QPlainTextEdit>
#include <QScrollBar>
#include <QStackedLayout>
#include <QVBoxLayout>

#include <thread>

namespace vantorell {

namespace {

// Qt reads the bytes as UTF-8, and s() below writes UTF-8 back, so a name with accents survives
// the round trip between the submission and the fields.
QString q(const std::string &text) { return QString::fromStdString(text); }
// Blanks at both ends are dropped, so " 1-10 " is stored as "1-10". The resolution and budget
// handlers do not go through here: they store the text just as it stands in the field.
std::string s(const QString &text) { return text.trimmed().toStdString(); }

const char *FramePlaceholder = "e.g.: \"1-10, 15\", \"10 to 200 by 5\"";
// Problem lines: orange, readable on the form's dark panel.
const char *ProblemStyle = "color: #ffb347;";

// The label is made without a parent. The layout it is added to gives it one, and from then on the
// widget tree owns it.
QLabel *title(const QString &text) {
    auto *label = new BoldLabel(text);
    label->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    return label;
}

}  // namespace

// Builds the page's fixed widgets without reading the submission's values; fillForm() puts those
// in later. The signal connections come last, because their handlers reach across to other fields
// and all of those must exist by then.
void JobSubmitTab::buildFormPage() {
    formPage = new QWidget;
    auto *pageLayout = new QVBoxLayout(formPage);
    pageLayout->setContentsMargins(0, 0, 0, 0);
    // At the smallest window a form with every problem said is taller than
    // the page: it scrolls rather than squeezing its rows into each other.
    auto *scroll = new VScrollArea(submission_.requireFarmSettings());
    pageLayout->addWidget(scroll);
    // The tab has its own paintEvent, so a scroll asks the tab itself to repaint, not just the
    // content that moved.
    connect(scroll->verticalScrollBar(), &QScrollBar::valueChanged, this, [this] { update(); });
    auto *outer = static_cast<QVBoxLayout *>(scroll->layout);
    outer->setContentsMargins(0, 0, 0, 0);
    // This stretch and the one added after formBlock share the spare height, which keeps the form
    // in the middle of a tall page.
    outer->addStretch();
    formBlock = new QWidget;
    auto *column = new QVBoxLayout(formBlock);
    // 28 above and below, not 35: at the smallest window a job without
    // cameras then fits with room for its problem lines.
    column->setContentsMargins(35, 28, 35, 28);
    column->setSpacing(8);

    auto *top = new QHBoxLayout;
    top->setSpacing(12);
    auto *gridHost = new QWidget;
    // The width is fixed so that long paths and problem texts wrap or are cut inside the column
    // instead of pushing the camera table aside.
    gridHost->setFixedWidth(480);
    formGrid_ = new QGridLayout(gridHost);
    formGrid_->setContentsMargins(0, 0, 0, 0);
    formGrid_->setSpacing(8);
    // Column 0 is the title, 1 the separator line and 2 the editor; the editor takes the width
    // that is left over.
    formGrid_->setColumnStretch(2, 1);
    int row = 0;
    // `key` is the editor a row is shown and hidden by, when `cell` holds more.
    auto addRow = [&](QLabel *rowTitle, QWidget *cell, QWidget *key = nullptr) {
        auto *line = new VerticalLine(1, "lightgray");
        formGrid_->addWidget(rowTitle, row, 0);
        formGrid_->addWidget(line, row, 1);
        formGrid_->addWidget(cell, row, 2);
        // fillForm() hides and shows a row through this map, looking it up by its editor. A row
        // that is not registered under the right editor would leave its title and line standing.
        rows_[key ? key : cell] = {rowTitle, line};
        // With a key, the cell is a host around the editor and must be hidden too. For the frame
        // list, hiding just the LineEdit would leave the reserved height of its problem line as a
        // gap in the form.
        if (key) rows_[key].push_back(cell);
        ++row;
    };
    // A cell with its problem line under it. The line keeps its room while
    // empty, so that nothing moves when a problem is said; `reserved` false
    // for the last row, whose words push only the buttons below.
    auto withProblem = [](QWidget *editor, QLabel *&problem, const char *name, bool reserved = true) {
        auto *host = new QWidget;
        auto *l = new QVBoxLayout(host);
        l->setContentsMargins(0, 0, 0, 0);
        l->setSpacing(2);
        l->addWidget(editor);
        // `problem` is a reference to the member pointer, so this assignment is what sets
        // frameListProblem, giProblem and the others. They are null until their row is built.
        problem = new QLabel;
        problem->setObjectName(name);
        problem->setWordWrap(true);
        problem->setStyleSheet(ProblemStyle);
        QFont small = problem->font();
        small.setPointSizeF(small.pointSizeF() - 1);
        problem->setFont(small);
        // The minimum is one line of the smaller font, not a limit: a text that wraps to two lines
        // still makes the row grow.
        if (reserved)
            problem->setMinimumHeight(problem->fontMetrics().height());
        else
            problem->hide();
        l->addWidget(problem);
        return host;
    };
    // A null entry in the list stands for a stretch. {renderOrderBox, nullptr} thus keeps the box
    // at its own width on the left, with the empty space to its right.
    auto hbox = [](std::initializer_list<QWidget *> widgets, int spacing = 6) {
        auto *host = new QWidget;
        auto *l = new QHBoxLayout(host);
        l->setContentsMargins(0, 0, 0, 0);
        l->setSpacing(spacing);
        for (QWidget *w : widgets)
            if (w)
                l->addWidget(w);
            else
                l->addStretch();
        return host;
    };

    guidTitle = title("Active GUID");
    guidName = new BoldLabel;
    // The same colour for title and name sets the account row apart from the rest; fillForm()
    // shows the row only when there is more than one valid account.
    for (QLabel *l : {guidTitle, guidName}) l->setStyleSheet("color: rgb(221, 66, 0);");
    addRow(guidTitle, guidName);
    renderAppLabel = new Label;
    addRow(title("Render App"), renderAppLabel);
    sceneLabel = new Label;
    // The member is declared as a QLabel, but the object made just above is a Label, so the static
    // cast holds. Should another class be created here, the cast has to change with it.
    static_cast<Label *>(sceneLabel)->isElided = true;
    // Cutting on the left keeps the end of the path, where the file name is.
    static_cast<Label *>(sceneLabel)->elide_mode = Qt::ElideLeft;
    addRow(title("Scene File"), sceneLabel);
    frameListTitle = title("Frame List");
    frameListEdit = new LineEdit(kit_.animator);
    frameListEdit->setPlaceholderText(FramePlaceholder);
    // The LineEdit is passed as key because the cell is the host that withProblem() returns;
    // fillForm() asks for the row by frameListEdit.
    addRow(frameListTitle, withProblem(frameListEdit, frameListProblem, "frameListProblem"), frameListEdit);
    giTitle = title("GI Frame List");
    giFrameListEdit = new LineEdit(kit_.animator);
    giFrameListEdit->setPlaceholderText(FramePlaceholder);
    addRow(giTitle, withProblem(giFrameListEdit, giProblem, "giProblem"), giFrameListEdit);
    renderOrderBox = new ComboBox(kit_.animator);
    // The order of the entries matters: fillForm() and onAutoPowerChanged() select by the integer
    // value of RenderOrder. The words matter as well, since the change handler turns them back
    // into an order with renderOrderFromName().
    renderOrderBox->addItems({"random", "sequential"});
    renderOrderBox->setToolTip(
        "Use random to make the budget goal and total job cost estimate more accurate during the course of the job.");
    addRow(title("Render Order"), hbox({renderOrderBox, nullptr}));
    horzEdit = new LineEdit(kit_.animator);
    vertEdit = new LineEdit(kit_.animator);
    horzEdit->setPlaceholderText("Horizontal");
    vertEdit->setPlaceholderText("Vertical");
    // The validator keeps letters out but does not guarantee the range. A blank field or a 5 on
    // the way to 50 counts as unfinished input, still fires textChanged and reaches the
    // submission, so the range has to be judged by the form's checks.
    for (LineEdit *e : {horzEdit, vertEdit}) e->setValidator(new QIntValidator(10, 20000, e));
    auto *times = new BoldLabel(" x ");
    addRow(title("Output Resolution"),
           withProblem(hbox({horzEdit, times, vertEdit}), resolutionProblem, "resolutionProblem"));
    extraOutputBox = new CheckBox(kit_.animator);
    addRow(title("Extra Output"), extraOutputBox);
    // Power 0.0 and the CPU flag are just starting values; fillForm() sets the processor kind,
    // rate and power of the chosen application.
    powerWidget = new PowerWidget(nullptr, 0.0, true, q(state_.pricingCaveat), &kit_.animator);
    addRow(title("Power Level"), powerWidget);
    // Money is never filtered per keystroke: a filter that drops the point
    // would turn 5.5 into 55. What is wrong is said beside the field instead.
    budgetEdit = new LineEdit(kit_.animator);
    budgetEdit->setPlaceholderText("a whole US dollar value or blank");
    autoPowerBox = new CheckBox(kit_.animator, "Auto-power");
    autoPowerBox->setToolTip("Check to maximize power within budget constraint");
    addRow(title("Budget"), withProblem(hbox({budgetEdit, autoPowerBox}, 10), budgetProblem, "budgetProblem"));

    // Folder, subfolder, file name, extension and full path form a small grid of their own. To the
    // outer form they are one row with one shared problem line.
    auto *output = new QWidget;
    auto *og = new QGridLayout(output);
    og->setContentsMargins(0, 0, 0, 0);
    og->setSpacing(5);
    og->setColumnStretch(1, 1);
    outputRootLabel = new Label;
    outputRootLabel->isElided = true;
    outputRootLabel->elide_mode = Qt::ElideLeft;
    outputRootLabel->setMinimumWidth(100);
    folderButton = new IconButton(kit_.animator, 24, 24, "images/note_folder.svg");
    folderButton->setToolTip("Choose output root folder");
    og->addWidget(title("Folder"), 0, 0);
    og->addWidget(hbox({outputRootLabel, folderButton}), 0, 1);
    subfolderEdit = new LineEdit(kit_.animator);
    subfolderEdit->setMinimumWidth(200);
    subfolderEdit->setPlaceholderText("click the \"?\" for help");
    subfolderHelpButton = new PushButton(kit_.animator, "?");
    subfolderHelpButton->setFixedWidth(28);
    og->addWidget(title("Subfolder"), 1, 0);
    og->addWidget(hbox({subfolderEdit, subfolderHelpButton}), 1, 1);
    fileNameTitle = title("File name");
    fileNameEdit = new LineEdit(kit_.animator);
    fileNameEdit->setMinimumWidth(200);
    og->addWidget(fileNameTitle, 2, 0);
    og->addWidget(fileNameEdit, 2, 1);
    extensionBox = new ComboBox(kit_.animator);
    extensionBox->setSizeAdjustPolicy(QComboBox::AdjustToContents);
    extensionBox->setToolTip(SubmitFormRules::TileNoteTip);
    tileNote = new Label(SubmitFormRules::TileNote);
    tileNote->setToolTip(SubmitFormRules::TileNoteTip);
    tileNote->setStyleSheet("color: #c8c8c8;");
    // Hidden until fillForm() finds that the extension list has formats the note applies to.
    tileNote->hide();
    og->addWidget(title("Extension"), 3, 0);
    og->addWidget(hbox({extensionBox, tileNote, nullptr}), 3, 1);
    fullPathLabel = new Label;
    fullPathLabel->isElided = true;
    fullPathLabel->elide_mode = Qt::ElideLeft;
    fullPathLabel->setMinimumWidth(100);
    og->addWidget(title("Full path"), 4, 0);
    og->addWidget(fullPathLabel, 4, 1);
    addRow(title("Output"), withProblem(output, outputProblem, "outputProblem"));

    previousOutputLabel = new Label;
    includeFilesButton = new PushButton(kit_.animator, "Include files");
    // The message over its button: beside it, a long count would be cut.
    auto *previous = new QWidget;
    auto *previousColumn = new QVBoxLayout(previous);
    previousColumn->setContentsMargins(0, 0, 0, 0);
    previousColumn->setSpacing(4);
    previousColumn->addWidget(previousOutputLabel);
    previousColumn->addWidget(includeFilesButton, 0, Qt::AlignLeft);
    addRow(title("Previous Job Output"), previous);
    emailEdit = new LineEdit(kit_.animator);
    emailEdit->setToolTip("Used only for error or completion notifications for this job");
    // As the last row, its problem line takes no room while empty; refreshProblems() therefore has
    // to show and hide this label, which it does not do for the other lines.
    addRow(title("Email"), withProblem(emailEdit, emailProblem, "emailProblem", false));

    top->addWidget(gridHost);
    subsceneSeparator = new VerticalLine(1, "lightgray");
    top->addWidget(subsceneSeparator);
    subsceneTable = new QWidget;
    // The grid stays empty here. fillForm() builds its content for each submission, because the
    // number of cameras differs.
    subsceneGrid_ = new QGridLayout(subsceneTable);
    subsceneGrid_->setContentsMargins(0, 0, 0, 0);
    subsceneGrid_->setSpacing(4);
    top->addWidget(subsceneTable, 0, Qt::AlignVCenter);
    column->addLayout(top);
    column->addWidget(new HorizontalLine(1, "lightgray"));
    summaryLabel = new QLabel;
    summaryLabel->setObjectName("submissionSummary");
    summaryLabel->setAlignment(Qt::AlignCenter);
    summaryLabel->setWordWrap(true);
    column->addWidget(summaryLabel);

    auto *buttons = new QHBoxLayout;
    cancelButton = new PushButton(kit_.animator, "Cancel");
    submitButton = new PushButton(kit_.animator, "Submit");
    for (PushButton *b : {cancelButton, submitButton}) {
        QFont f = b->font();
        f.setPointSizeF(f.pointSizeF() + 4);
        b->setFont(f);
        b->setMinimumWidth(120);
    }
    submitButton->setDefault(true);
    submitButton->setAutoDefault(true);
    buttons->addStretch();
    buttons->addWidget(cancelButton);
    buttons->addStretch();
    buttons->addWidget(submitButton);
    buttons->addStretch();
    column->addLayout(buttons);
    submitProgress = new Label;
    submitProgress->setAlignment(Qt::AlignCenter);
    column->addWidget(submitProgress);
    outer->addWidget(formBlock, 0, Qt::AlignHCenter);
    outer->addStretch();

    // Field handlers: each writes into the submission at once.
    auto guarded = [this](auto f) {
        return [this, f](auto &&...args) {
            underGuard([&] {
                if (!submit_job || filling_) return;
                f(args...);
                refreshProblems();
            });
        };
    };
    connect(frameListEdit, &QLineEdit::textChanged, this, guarded([this](const QString &t) {
                submit_job->frame_list = s(t);
                // The text and its processed form are kept side by side and must change together.
                // The resolution fields follow, because the answer of needs_resolution() is asked
                // for again after each change of frames.
                submit_job->processed_frame_list.update(submit_job->frame_list);
                updateResolutionState();
            }));
    connect(giFrameListEdit, &QLineEdit::textChanged, this, guarded([this](const QString &t) {
                submit_job->gi_frame_list = s(t);
                submit_job->processed_gi_frame_list.update(submit_job->gi_frame_list);
            }));
    connect(renderOrderBox, &QComboBox::currentTextChanged, this, guarded([this](const QString &t) {
                // A text that renderOrderFromName() does not know leaves the order as it was.
                if (auto order = renderOrderFromName(t.toStdString())) submit_job->render_order = *order;
            }));
    connect(horzEdit, &QLineEdit::textChanged, this,
            guarded([this](const QString &t) { submit_job->horz_resolution = t.toStdString(); }));
    connect(vertEdit, &QLineEdit::textChanged, this,
            guarded([this](const QString &t) { submit_job->vert_resolution = t.toStdString(); }));
    connect(extraOutputBox, &QCheckBox::toggled, this,
            guarded([this](bool on) { submit_job->should_download_extra = on; }));
    connect(powerWidget, &PowerWidget::on_value_changed, this, guarded([this](double p) { submit_job->power = p; }));
    connect(budgetEdit, &QLineEdit::textChanged, this, guarded([this](const QString &t) { onBudgetChanged(t); }));
    connect(autoPowerBox, &QCheckBox::toggled, this, guarded([this](bool on) { onAutoPowerChanged(on); }));
    connect(emailEdit, &QLineEdit::textChanged, this, guarded([this](const QString &t) { submit_job->email = s(t); }));
    connect(fileNameEdit, &QLineEdit::textChanged, this, guarded([this](const QString &t) {
                submit_job->output_name = s(t);
                updateFullPath();
            }));
    // Emptying and refilling the box in fillForm() also moves the index, to -1 in between;
    // filling_ keeps those changes out of the submission.
    connect(extensionBox, QOverload<int>::of(&QComboBox::currentIndexChanged), this, guarded([this](int i) {
                submit_job->output_format = SubmitFormRules::formatOfEntry(i, extensionBox->itemText(i));
                updateFullPath();
            }));
    connect(subfolderEdit, &QLineEdit::textChanged, this, guarded([this](const QString &t) {
                // The order counts: the raw text is stored first, update_subfolder() then works on
                // the submission, and only after that can the full path be shown correctly.
                submit_job->raw_subfolder = s(t);
                update_subfolder(*submit_job);
                updateFullPath();
                update();
            }));
    // The buttons are connected without the `guarded` wrapper, so no refreshProblems() follows a
    // click by itself.
    connect(folderButton, &QPushButton::clicked, this, [this] { underGuard([&] { chooseOutputRoot(); }); });
    connect(subfolderHelpButton, &QPushButton::clicked, this, [this] { underGuard([&] { showSubfolderHelp(); }); });
    connect(includeFilesButton, &QPushButton::clicked, this, [this] { underGuard([&] { includeSkippedFiles(); }); });
    connect(cancelButton, &QPushButton::clicked, this, [this] { underGuard([&] { _cancel_submit(); }); });
    connect(submitButton, &QPushButton::clicked, this, [this] { underGuard([&] { _try_submit(); }); });
}

// Copies the submission into the widgets. submit_job and its render_app must be set, as both are
// dereferenced at once. The camera table is rebuilt on each call, while the other widgets are
// reused, so each of them has to be set or hidden here or it would still show the previous job.
void JobSubmitTab::fillForm() {
    SubmitJobStage2 &job = *submit_job;
    const RenderApp &app = *job.render_app;
    // While this is true the change handlers return early. Without it, setting the first field
    // would write half-filled values back into the submission.
    filling_ = true;
    // The destructor clears the flag on every way out, an exception included. A flag left at true
    // would make the form ignore all later typing.
    struct Done {
        bool &flag;
        ~Done() { flag = false; }
    } done{filling_};

    auto showRow = [this](QWidget *editor, bool visible) {
        editor->setVisible(visible);
        // For an editor that was never registered, the lookup yields an empty list and just the
        // editor itself changes.
        for (QWidget *w : rows_[editor]) w->setVisible(visible);
    };
    // With a single valid account there is nothing to confuse, so the account row is shown from
    // two on.
    const bool severalGuids = guids_.valid_count() > 1;
    guidName->setText(guids_.current_name());
    showRow(guidName, severalGuids);
    renderAppLabel->setText(q(app.fullName));
    sceneLabel->setText(q(job.scene_relative_pathname()));
    sceneLabel->setToolTip(q(job.scene_path));

    clearLayout(subsceneGrid_);
    // The old table is being thrown away, so the pointers into it go too. With cameraProblem null,
    // problemLabel() gives null for the camera line and refreshProblems() skips it.
    subscene_widgets.reset();
    cameraProblem = nullptr;
    const bool hasSubscenes = !job.subscenes.empty();
    if (hasSubscenes) {
        // With cameras, frames and file names are edited in the table, so the single fields for
        // them are hidden. The last row of the table takes their place as the default for the
        // whole job.
        showRow(frameListEdit, false);
        showRow(giFrameListEdit, false);
        fileNameTitle->hide();
        fileNameEdit->hide();
        subsceneSeparator->show();
        subsceneTable->show();
        SubsceneWidgets w;
        // Column 0 holds each camera's box: unticked, it makes no job.
        subsceneGrid_->addWidget(new BoldLabel("Frame list"), 0, 2);
        subsceneGrid_->addWidget(new BoldLabel("Output file name"), 0, 3);
        int r = 1;
        // Makes one cell of the table. For a camera the placeholder is the job-wide value: with a
        // default of "1-10", a camera with a blank frame list shows a grey 1-10.
        auto editor = [this](const QString &text, const QString &placeholder, bool enabled) {
            auto *e = new LineEdit(kit_.animator, text);
            e->setMinimumWidth(150);
            e->setPlaceholderText(placeholder);
            e->setEnabled(enabled);
            return e;
        };
        // When the application takes no output name, the name column stays visible but disabled,
        // for cameras and default alike.
        const bool needName = app.need_output_name;
        for (std::size_t i = 0; i < job.subscenes.size(); ++i) {
            const SubmitJobSubscene &sub = job.subscenes[i];
            auto *take = new CheckBox(kit_.animator);
            // Set before the signal is connected, so this does not run the handler.
            take->setChecked(!sub.skipped);
            take->setToolTip(QStringLiteral("Render %1 (untick to leave it out)").arg(q(sub.name)));
            auto *name = new Label(q(sub.name));
            name->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
            // Long camera names are cut, not the table: the whole name is in the tip.
            name->isElided = true;
            name->elide_mode = Qt::ElideLeft;
            name->setMaximumWidth(120);
            name->setToolTip(q(sub.name));
            auto *frames = editor(q(sub.frame_list), q(job.frame_list), !sub.skipped);
            auto *stem = editor(q(sub.output_name), q(job.output_name), needName && !sub.skipped);
            subsceneGrid_->addWidget(take, r, 0);
            subsceneGrid_->addWidget(name, r, 1);
            subsceneGrid_->addWidget(frames, r, 2);
            subsceneGrid_->addWidget(stem, r, 3);
            ++r;
            w.take.push_back(take);
            w.frame_list.subs.push_back(frames);
            w.output_stem.subs.push_back(stem);
            // The handler keeps the index and not the reference `sub`, because the list belongs to
            // the submission and may be gone or different when the signal comes. The index is
            // checked against the current list each time for the same reason.
            connect(take, &QCheckBox::toggled, this, [this, i, frames, stem, needName](bool on) {
                underGuard([&] {
                    if (!submit_job || filling_ || i >= submit_job->subscenes.size()) return;
                    // The box says what is rendered and the field says what is left out, hence the
                    // negation. The texts of an unticked camera stay in its disabled editors and
                    // are back in use when it is ticked again.
                    submit_job->subscenes[i].skipped = !on;
                    frames->setEnabled(on);
                    // Ticking the camera must not unlock a name the application does not take.
                    stem->setEnabled(on && needName);
                    refreshProblems();
                });
            });
            connect(frames, &QLineEdit::textChanged, this, [this, i](const QString &t) {
                underGuard([&] {
                    if (!submit_job || filling_ || i >= submit_job->subscenes.size()) return;
                    submit_job->subscenes[i].frame_list = s(t);
                    // As with the job's own frame list, the processed form is updated right after
                    // the text, before the resolution state and the problems are worked out from
                    // it.
                    submit_job->subscenes[i].processed_frame_list.update(submit_job->subscenes[i].frame_list);
                    updateResolutionState();
                    refreshProblems();
                });
            });
            connect(stem, &QLineEdit::textChanged, this, [this, i](const QString &t) {
                underGuard([&] {
                    if (!submit_job || filling_ || i >= submit_job->subscenes.size()) return;
                    submit_job->subscenes[i].output_name = s(t);
                    updateFullPath();
                    refreshProblems();
                });
            });
        }
        // Each camera has taken one row from row 1 on. With three cameras the line lands in row 4,
        // the defaults in row 5 and the problem text in row 6.
        subsceneGrid_->addWidget(new HorizontalLine(1, "lightgray"), r++, 0, 1, 4);
        auto *all = new BoldLabel(QStringLiteral("Default for all %1").arg(q(app.plural_subscene_name())));
        all->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
        all->setWordWrap(true);
        all->setMaximumWidth(140);
        // The default row edits the submission's own frame_list and output_name, the same two
        // values that the single fields edit in a job without cameras.
        w.frame_list.master = editor(q(job.frame_list), FramePlaceholder, true);
        w.output_stem.master = editor(q(job.output_name), {}, needName);
        subsceneGrid_->addWidget(all, r, 0, 1, 2);
        subsceneGrid_->addWidget(w.frame_list.master, r, 2);
        subsceneGrid_->addWidget(w.output_stem.master, r, 3);
        ++r;
        cameraProblem = new QLabel;
        cameraProblem->setObjectName("cameraProblem");
        cameraProblem->setWordWrap(true);
        cameraProblem->setStyleSheet(ProblemStyle);
        // Takes the reduced size that withProblem() gave the resolution line, so that all problem
        // texts look alike.
        cameraProblem->setFont(resolutionProblem->font());
        cameraProblem->setMinimumHeight(cameraProblem->fontMetrics().height());
        subsceneGrid_->addWidget(cameraProblem, r, 0, 1, 4);
        connect(w.frame_list.master, &QLineEdit::textChanged, this, [this](const QString &t) {
            underGuard([&] {
                if (!submit_job || filling_) return;
                submit_job->frame_list = s(t);
                submit_job->processed_frame_list.update(submit_job->frame_list);
                updateResolutionState();
                // Only the placeholders follow the default. A camera that has its own text keeps
                // it, and its field looks unchanged.
                for (LineEdit *e : subscene_widgets->frame_list.subs) e->setPlaceholderText(t.trimmed());
                refreshProblems();
            });
        });
        connect(w.output_stem.master, &QLineEdit::textChanged, this, [this](const QString &t) {
            underGuard([&] {
                if (!submit_job || filling_) return;
                submit_job->output_name = s(t);
                for (LineEdit *e : subscene_widgets->output_stem.subs) e->setPlaceholderText(t.trimmed());
                updateFullPath();
                refreshProblems();
            });
        });
        // Stored once the table is complete. The two default handlers above read this member when
        // they run, not when they are connected, so they find the full lists.
        subscene_widgets = w;
    } else {
        showRow(frameListEdit, true);
        fileNameTitle->show();
        fileNameEdit->show();
        subsceneSeparator->hide();
        subsceneTable->hide();
        frameListEdit->setText(q(job.frame_list));
        // For an application that allows several scenes, the frame list is shown but cannot be
        // edited.
        frameListEdit->setEnabled(!app.allow_multiple_scenes);
        // With a GI pass there are two frame lists on the form, so this one is named more exactly.
        frameListTitle->setText(job.may_have_gi_pass ? "Render Frame List" : "Frame List");
        showRow(giFrameListEdit, job.may_have_gi_pass);
        giFrameListEdit->setText(q(job.gi_frame_list));
    }

    horzEdit->setText(q(job.horz_resolution));
    vertEdit->setText(q(job.vert_resolution));
    // Needed here explicitly, because the handlers that would otherwise call it are held back by
    // filling_.
    updateResolutionState();

    powerWidget->setIsCpu(!app.is_always_gpu);
    powerWidget->setRateIndex(app.rate_index_default);
    powerWidget->update_footnote(q(state_.pricingCaveat));
    powerWidget->setPower(job.power.value_or(0.0));
    // Read back so that the submission holds what the slider shows, even when the job came without
    // a power. The widget's own signal cannot do this while the form is being filled.
    job.power = powerWidget->power();

    budgetEdit->setText(q(job.budget));
    autoPowerBox->setChecked(job.is_autopower.value_or(false));
    // Auto-power works within a budget, so its box can be used only when there is one.
    // onBudgetChanged() keeps the same rule while the user types.
    autoPowerBox->setEnabled(!job.budget.empty());

    const ExtraOutputBox extra = SubmitFormRules::extraOutputBox(job);
    extraOutputBox->setText(extra.text);
    extraOutputBox->setChecked(extra.checked);
    extraOutputBox->setEnabled(extra.enabled);

    // A job with no order of its own shows entry 0, "random". The submission keeps default_,
    // because the change handler is held back during filling. Other orders use their enum value as
    // the index.
    renderOrderBox->setCurrentIndex(job.render_order == RenderOrder::default_ ? 0 : int(job.render_order));
    // Auto-power fixes the order to random, so the choice is locked for as long as it is on;
    // onAutoPowerChanged() does the same for later changes.
    renderOrderBox->setEnabled(!job.is_autopower.value_or(false));

    emailEdit->setText(q(job.email));
    outputRootLabel->setText(q(job.output_folder_path.value_or("")));
    outputRootLabel->setToolTip(outputRootLabel->text());
    subfolderEdit->setText(q(job.raw_subfolder));
    // For a job without a name the scene's stem is shown as a suggestion. Showing it does not
    // store it: output_name changes when the user edits the field.
    fileNameEdit->setText(q(job.output_name.empty() ? job.scene_stem_as_output_name() : job.output_name));
    fileNameEdit->setEnabled(app.need_output_name);

    const ExtensionList ext = SubmitFormRules::extensionList(job);
    // The entries depend on the job, so those of the previous submission are removed before the
    // new ones are added and selected.
    extensionBox->clear();
    extensionBox->addItems(ext.entries);
    extensionBox->setCurrentIndex(ext.selected);
    extensionBox->setEnabled(ext.enabled);
    tileNote->setVisible(ext.tileable);
    extensionBox->setMinimumWidth(extensionBox->sizeHint().width() + 5);

    updateFullPath();
    // Clears what was said about the previous job's folder; the button stays off until there are
    // skipped files to offer.
    previousOutputLabel->clear();
    includeFilesButton->setEnabled(false);
    submitProgress->clear();

    // Keyboard order, top to bottom, then the subscene table, then the buttons.
    std::vector<QWidget *> order = {frameListEdit, giFrameListEdit, renderOrderBox,        horzEdit,
                                    vertEdit,      extraOutputBox,  powerWidget->slider(), budgetEdit,
                                    autoPowerBox,  folderButton,    subfolderEdit,         subfolderHelpButton,
                                    fileNameEdit,  extensionBox,    includeFilesButton,    emailEdit};
    // The table is walked column by column: all boxes, then the cameras' frame lists and their
    // default, then the names and theirs. Tab thus goes down through the same kind of field.
    if (subscene_widgets) {
        for (CheckBox *b : subscene_widgets->take) order.push_back(b);
        for (LineEdit *e : subscene_widgets->frame_list.subs) order.push_back(e);
        order.push_back(subscene_widgets->frame_list.master);
        for (LineEdit *e : subscene_widgets->output_stem.subs) order.push_back(e);
        order.push_back(subscene_widgets->output_stem.master);
    }
    order.push_back(cancelButton);
    order.push_back(submitButton);
    // Each call links one neighbouring pair, so the calls must run from front to back. Comparing i
    // + 1 with the size avoids subtracting from an unsigned number.
    for (std::size_t i = 0; i + 1 < order.size(); ++i) QWidget::setTabOrder(order[i], order[i + 1]);
    // Does not check filling_, so a freshly filled form shows its problems and the right state of
    // Submit before the first keystroke.
    refreshProblems();
}

// Maps a problem line to its label. The result may be null, for cameras when the job has no table,
// and callers must check for it.
QLabel *JobSubmitTab::problemLabel(ProblemLine line) const {
    switch (line) {
    case ProblemLine::frames: return frameListProblem;
    case ProblemLine::gi_frames: return giProblem;
    case ProblemLine::resolution: return resolutionProblem;
    case ProblemLine::budget: return budgetProblem;
    case ProblemLine::output: return outputProblem;
    case ProblemLine::email: return emailProblem;
    case ProblemLine::cameras: return cameraProblem;
    }
    return nullptr;
}

void JobSubmitTab::refreshProblems() {
    // Until the submission has its subfolder anchor, the output path cannot be judged, so nothing
    // is marked and the button keeps its state.
    if (!submit_job || !submit_job->subfolder_anchor_path) return;
    // All problems are worked out anew from the submission, not from the widgets. A handler must
    // therefore store its value before this runs.
    const FormProblems problems = SubmitFormRules::formProblems(*submit_job, state_, submission_.requireFarmSettings());
    for (ProblemLine line : {ProblemLine::frames, ProblemLine::gi_frames, ProblemLine::resolution, ProblemLine::budget,
                             ProblemLine::output, ProblemLine::email, ProblemLine::cameras}) {
        QLabel *label = problemLabel(line);
        if (!label) continue;
        // Starts empty, so a line with no problem now also loses the text it showed before.
        QString text;
        for (const auto &[l, shown] : problems.lines)
            if (l == line) text = shown;
        // The budget's own words say what to type instead (no cents, at most seven digits).
        if (line == ProblemLine::budget && !text.isEmpty())
            if (const auto own = budgetEntryProblem(submit_job->budget)) text = q(*own);
        // Set even when empty; that is how a solved problem disappears.
        label->setText(text);
        if (label == emailProblem) label->setVisible(!text.isEmpty());
    }
    std::vector<LineEdit *> editors = {frameListEdit, giFrameListEdit, horzEdit,     vertEdit,
                                       budgetEdit,    subfolderEdit,   fileNameEdit, emailEdit};
    if (subscene_widgets)
        for (const SubsceneLineEditField *f : {&subscene_widgets->frame_list, &subscene_widgets->output_stem}) {
            editors.insert(editors.end(), f->subs.begin(), f->subs.end());
            editors.push_back(f->master);
        }
    // Collected first and compared afterwards, so that each editor gets a definite yes or no and
    // old marks are removed. A target without an editor adds a null entry, which matches none of
    // them.
    std::set<QWidget *> marked;
    for (const FieldTarget &target : problems.marked) marked.insert(editorFor(target));
    for (LineEdit *e : editors) e->setProblem(marked.count(e) > 0);

    // Kept for _try_submit(), which moves the keyboard there when Submit is disabled.
    firstProblem_ = problems.first;
    // A running request blocks the button too, otherwise a keystroke during the wait would enable
    // it again and allow a second submission of the same job.
    submitButton->setEnabled(!problems.blocksSubmit && !waiting_);
    submitButton->setToolTip(problems.submitTip);
    summaryLabel->setText(q(submission_summary(*submit_job)));
}

// Called by every handler that changes a frame list, and by fillForm(). The resolution texts are
// kept when the fields are disabled, so they are still there if the need comes back.
void JobSubmitTab::updateResolutionState() {
    if (!submit_job) return;
    const bool needed = submit_job->needs_resolution();
    horzEdit->setEnabled(needed);
    vertEdit->setEnabled(needed);
    // Room for its words only while a resolution is asked for.
    resolutionProblem->setVisible(needed);
}

void JobSubmitTab::updateFullPath() {
    if (!submit_job) return;
    const QString text = SubmitFormRules::fullOutputPath(*submit_job, platform::current().pathSeparator());
    fullPathLabel->setText(text);
    fullPathLabel->setToolTip(text);
}

// Keeps the rule that auto-power needs a budget. Typing 100 makes the box usable; deleting it
// again unticks the box and disables it.
void JobSubmitTab::onBudgetChanged(const QString &text) {
    submit_job->budget = text.toStdString();
    if (!submit_job->budget.empty()) {
        autoPowerBox->setEnabled(true);
        return;
    }
    // Unticking comes first because it fires the toggled signal, and through it
    // onAutoPowerChanged() clears is_autopower and unlocks the render order. Disabling alone would
    // leave all of that switched on.
    if (autoPowerBox->isChecked()) autoPowerBox->setChecked(false);
    autoPowerBox->setEnabled(false);
}

void JobSubmitTab::onAutoPowerChanged(bool on) {
    submit_job->is_autopower = on;
    // Changing the index runs the render order handler, which stores random in the submission.
    // Switching auto-power off later unlocks the box but does not bring the earlier order back.
    if (on) renderOrderBox->setCurrentIndex(int(RenderOrder::random));
    renderOrderBox->setEnabled(!on);
}

void JobSubmitTab::chooseOutputRoot() {
    const QString start = q(submit_job->output_folder_path.value_or(""));
    QString chosen = chooseFolder(window(), "Choose output root folder", start);
    if (window()) window()->activateWindow();
    // An empty answer means the dialog was cancelled. The submission is checked again because it
    // may have ended while the dialog was open.
    if (chosen.isEmpty() || !submit_job) return;
    // Qt writes paths with "/"; on Windows this turns them into backslashes before the path is
    // stored and shown.
    chosen = QDir::toNativeSeparators(chosen);
    submit_job->output_folder_path = chosen.toStdString();
    outputRootLabel->setText(chosen);
    outputRootLabel->setToolTip(chosen);
    // Runs after the new root is in the submission and before the full path is shown, since each
    // step builds on the one before.
    update_subfolder(*submit_job);
    updateFullPath();
}

void JobSubmitTab::showSubfolderHelp() {
    auto *dialog = new QDialog(window());
    // show() at the end returns at once, so the dialog must outlive this function. It lives on the
    // heap and deletes itself when closed.
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->setWindowTitle("Vantorell Output Subfolder Help");
    dialog->setWindowModality(Qt::ApplicationModal);
    auto *column = new QVBoxLayout(dialog);
    column->setContentsMargins(25, 25, 25, 25);
    column->setSpacing(10);
    auto big = [](const QString &text) {
        auto *l = new QLabel(text);
        l->setWordWrap(true);
        l->setAlignment(Qt::AlignCenter);
        QFont f = l->font();
        f.setPointSizeF(f.pointSizeF() + 2);
        l->setFont(f);
        return l;
    };
    auto table = [](const QString &left, const QString &right, const std::vector<std::pair<QString, QString>> &rows) {
        auto *host = new QWidget;
        auto *g = new QGridLayout(host);
        g->setHorizontalSpacing(20);
        auto *a = new QLabel(left), *b = new QLabel(right);
        QFont bold = a->font();
        bold.setBold(true);
        a->setFont(bold);
        b->setFont(bold);
        g->addWidget(a, 0, 0);
        g->addWidget(b, 0, 1);
        int r = 1;
        for (const auto &[x, y] : rows) {
            g->addWidget(new QLabel(x), r, 0);
            // The row number moves on here, after both cells are placed; moving it at the first
            // cell would put the description one row too low.
            g->addWidget(new QLabel(y), r++, 1);
        }
        return host;
    };
    column->addWidget(
        big("Tired of creating and selecting a new output folder every job? Subfolders automate much "
            "of that tedium. Here are some examples:"));
    // Examples in this system's own way of writing paths.
    const QString sep = QString(QChar(platform::current().pathSeparator()));
    QWidget *examples =
        table("Subfolder", "Description",
              {{"<scene><attempt>", "One new folder per attempt at a scene, e.g. myScene02"},
               {"<user>" + sep + "<day>-<month>-<year>", "A folder per artist and day, e.g. bob" + sep + "12-04-2019"},
               {"<scene>" + sep + "<attempt>", "A folder per scene with one per attempt, e.g. myScene" + sep + "08"},
               {"." + sep + "Vantorell output", "Always the same folder inside the job folder"}});
    column->addWidget(examples);
    auto *line = new QFrame;
    line->setFrameShape(QFrame::HLine);
    line->setStyleSheet("color: black;");
    column->addWidget(line);
    column->addWidget(
        big(QString("If your subfolder starts with %1 the path will be relative to the job folder, "
                    "not the chosen output root folder. Here is the full reference for replaceable terms:")
                .arg(sep == "/" ? "\"./\"" : "\".\\\" or \"./\"")));
    column->addWidget(table("Term", "Replacement",
                            {{"<attempt>", "A two-digit automatically incrementing number starting at 01"},
                             {"<day>", "Today's day as two digits (e.g., 01, 06, 24)"},
                             {"<machine>", "The computer name submitting the job"},
                             {"<month>", "Today's month as two digits (e.g., 03, 09, 11)"},
                             {"<scene>", "The name of the job's scene file"},
                             {"<user>", "The OS user name submitting the job"},
                             {"<year>", "Today's year as four digits"}}),
                      0, Qt::AlignHCenter);
    auto *ok = new QPushButton("OK");
    ok->setDefault(true);
    column->addWidget(ok, 0, Qt::AlignHCenter);
    connect(ok, &QPushButton::clicked, dialog, &QDialog::accept);
    // The 50 is the left and right margin of 25 each, so the examples fit without wrapping. The
    // width has to be fixed before the height is asked for, because the wrapped texts get taller
    // as the dialog gets narrower.
    dialog->setFixedWidth(examples->sizeHint().width() + 50);
    dialog->setFixedHeight(dialog->sizeHint().height());
    dialog->show();
}

// Shows the files held back as earlier downloads and, on Yes, moves them into the upload. It needs
// a submission whose folder analysis exists, because the lists and sizes it changes belong to that
// analysis.
void JobSubmitTab::includeSkippedFiles() {
    JobAnalysis &a = *submit_job->folder_analyzer;
    QDialog dialog(window());
    dialog.setWindowTitle("Vantorell Upload");
    dialog.setWindowModality(Qt::ApplicationModal);
    dialog.setMinimumSize(800, 200);
    auto *column = new QVBoxLayout(&dialog);
    column->setContentsMargins(25, 25, 25, 25);
    auto *list = new QPlainTextEdit;
    list->setReadOnly(true);
    QStringList paths;
    for (const FileInfo &f : a.skipped_file_info_list()) paths << q(f.full_pathname);
    list->setPlainText(paths.join('\n'));
    column->addWidget(list);
    column->addSpacing(15);
    auto *question = new QLabel(
        "The above files have been excluded from upload because they were previously downloaded. Are these files "
        "critical to the job?");
    question->setWordWrap(true);
    question->setAlignment(Qt::AlignCenter);
    QFont f = question->font();
    f.setPointSizeF(f.pointSizeF() + 4);
    question->setFont(f);
    column->addWidget(question);
    column->addSpacing(15);
    auto *row = new QHBoxLayout;
    row->setSpacing(15);
    auto *yes = new QPushButton("Yes"), *no = new QPushButton("No");
    // Enter answers No, so files are added to the upload only by a deliberate choice.
    no->setDefault(true);
    row->addStretch();
    row->addWidget(yes);
    row->addWidget(no);
    row->addStretch();
    column->addLayout(row);
    connect(yes, &QPushButton::clicked, &dialog, &QDialog::accept);
    connect(no, &QPushButton::clicked, &dialog, &QDialog::reject);
    // The test for submit_job comes before `a` is used again: the analysis was reached through the
    // submission, which may have ended while the dialog was open.
    if (kit_.desktop.execDialog(dialog) != QDialog::Accepted || !submit_job) return;
    auto &files = a.file_info_list();
    auto &skipped = a.skipped_file_info_list();
    // The entries are copied over before the skipped list is cleared further down; the other way
    // round there would be nothing left to copy.
    files.insert(files.end(), skipped.begin(), skipped.end());
    // List and size are separate values and must move together. With 300 in the job and 50
    // skipped, the job becomes 350 and the skipped size 0. The skipped size is read here, so it
    // can be reset only afterwards.
    a.set_job_size(a.job_size() + a.skipped_job_size());
    skipped.clear();
    a.set_skipped_job_size(0);
    // There is nothing left to include, so the button goes off until another job has skipped
    // files.
    includeFilesButton->setEnabled(false);
    submitProgress->setText(SubmitFormRules::jobSizeText(a.job_size()));
    previousOutputLabel->setText(SubmitFormRules::skippedMessage(0, 0));
}

// ------------------------------------------------------------------ submitting

QWidget *JobSubmitTab::editorFor(const FieldTarget &target) const {
    // Finds the cell for a camera, or the default row when the index names none. With three
    // cameras, index 1 gives the second editor, and -1 or 3 gives the default. Without a table the
    // answer is null.
    auto indexed = [&](const std::optional<SubsceneWidgets> &w, bool frames) -> QWidget * {
        if (!w) return nullptr;
        const SubsceneLineEditField &field = frames ? w->frame_list : w->output_stem;
        // The sign is tested before the conversion, since a negative index turned into size_t
        // would become a huge number.
        if (target.index >= 0 && std::size_t(target.index) < field.subs.size())
            return field.subs[std::size_t(target.index)];
        return field.master;
    };
    switch (target.field) {
    case FormField::frame_list: return frameListEdit;
    case FormField::gi_frame_list: return giFrameListEdit;
    case FormField::subscene_frame_list: return indexed(subscene_widgets, true);
    // The job-wide value has two possible editors: the default row when there is a table,
    // otherwise the single field. The master output name further down works the same way.
    case FormField::master_frame_list: return subscene_widgets ? subscene_widgets->frame_list.master : frameListEdit;
    case FormField::budget: return budgetEdit;
    case FormField::email: return emailEdit;
    case FormField::horz_resolution: return horzEdit;
    case FormField::vert_resolution: return vertEdit;
    case FormField::output_subfolder: return subfolderEdit;
    case FormField::file_name: return fileNameEdit;
    case FormField::subscene_output_name: return indexed(subscene_widgets, false);
    case FormField::master_output_name: return subscene_widgets ? subscene_widgets->output_stem.master : fileNameEdit;
    case FormField::none: break;
    }
    return nullptr;
}

void JobSubmitTab::focusField(QWidget *editor) {
    // editorFor() returns null for a problem without a field; the keyboard then stays where it is.
    if (!editor) return;
    editor->setFocus(Qt::OtherFocusReason);
    // With the whole text selected, the next keystroke replaces the wrong value.
    if (auto *line = qobject_cast<QLineEdit *>(editor)) line->selectAll();
}

// Runs for the button and for Enter. It first uses the state refreshProblems() leaves on the
// button, then asks get_validation_error() for a final word, and queues at once for a single job
// or after fetching more job numbers for several.
void JobSubmitTab::_try_submit() {
    if (!submit_job || waiting_) return;
    // Judged again here because the last result may be older than the submission, for example
    // after a new output folder was chosen.
    refreshProblems();
    if (!submitButton->isEnabled()) {
        // Every problem is already said beside its field: Enter takes the keyboard to the first.
        if (firstProblem_) focusField(editorFor(*firstProblem_));
        return;
    }
    try {
        // A second check, after the one for the form; its result is a single problem, told in a
        // message box rather than beside a field.
        const std::optional<ValidationError> problem =
            get_validation_error(*submit_job, state_, submission_.requireFarmSettings());
        if (problem) {
            // Without a source there is no field to point at, so the message is all the user gets.
            if (!problem->source) {
                error(q(problem->message));
                return;
            }
            // The one problem the user may overrule: a blank GI list is fine when the cache file
            // is already in the folder. Yes goes on to the queueing below, while the other
            // answers, closing the box included, return to the field.
            if (SubmitFormRules::asksAboutGiCache(*problem, *submit_job)) {
                const int answer = showBox(
                    "You have entered no frame or frame range for the GI pass. The job must contain the pre-rendered "
                    "GI cache file to render correctly. Do you have that file in the job folder?",
                    QMessageBox::Warning, QMessageBox::Yes | QMessageBox::No, QMessageBox::No);
                if (answer != QMessageBox::Yes) {
                    focusField(giFrameListEdit);
                    return;
                }
            } else {
                error(q(problem->message));
                focusField(editorFor(SubmitFormRules::fieldFor(*problem, !submit_job->subscenes.empty())));
                return;
            }
        }
        // Counts the jobs this submission will make, which with cameras can be more than one.
        const std::size_t jobs = queued_job_count(*submit_job);
        if (jobs <= 1) {
            queue(std::nullopt);
            return;
        }
        // Numbers for the other cameras come from the farm: wait for them elsewhere.
        submitButton->setEnabled(false);
        // Cancel is locked as well while the farm is asked. The callback must unlock it whatever
        // the outcome, or the user could not leave the form.
        cancelButton->setEnabled(false);
        submitProgress->setText("Asking the farm for job numbers...");
        // From here waiting_ keeps refreshProblems() from enabling Submit and makes a repeated
        // Enter return at the top of this function.
        setWaiting(true, {});
        // Remembered by value, so that the callback can tell whether it still belongs to the step
        // that asked.
        const int generation = generation_;
        // The submission already has one number, so four jobs ask for three more.
        const int extra = int(jobs - 1);
        offGuiThread<std::vector<std::string>>(
            this, [extra, farm = &submission_.farm()] { return farm->get_job_numbers(extra); },
            [this, generation](std::optional<std::vector<std::string>> numbers, std::exception_ptr failure) {
                // Comes before refreshProblems(), which would otherwise still see waiting_ and
                // leave Submit disabled.
                setWaiting(false);
                cancelButton->setEnabled(true);
                refreshProblems();
                // Checked only after the buttons are restored: a late answer must not queue
                // anything, but it must still end the waiting.
                if (generation != generation_ || !submit_job) return;
                if (failure) logException(failure);
                // A failed request passes an empty list, not nullopt. That keeps two cases apart
                // for add_to_job_queue(): nullopt means that no more numbers were needed, an empty
                // list that they were asked for and did not come.
                queue(numbers.value_or(std::vector<std::string>{}));
            });
    } catch (const std::exception &e) {
        logf("Exception while submitting job: {}", e.what());
        logException(std::current_exception());
        showBox(QStringLiteral("The job could not be submitted: %1").arg(q(e.what())), QMessageBox::Warning,
                QMessageBox::Ok, QMessageBox::Ok, 0, false, "Vantorell Error");
    }
}

// Hands the submission to the job queue and closes the form. submit_job must be set.
// `more_numbers` is nullopt when a single job is queued.
void JobSubmitTab::queue(std::optional<std::vector<std::string>> more_numbers) {
    // A try of its own, because this also runs from the callback that delivers the job numbers,
    // later than the one in _try_submit().
    try {
        const QueueResult result = add_to_job_queue(submission_, *submit_job, more_numbers);
        // A string in the result is a refusal: it is shown and the submission is cancelled.
        // Otherwise the result holds the names of the queued jobs.
        if (const auto *message = std::get_if<std::string>(&result)) {
            error(q(*message));
            _cancel_submit();
            return;
        }
        const std::set<std::string> names = std::get<std::set<std::string>>(result);
        // Taken as a copy, so the name does not depend on the submission, which is ended below.
        const std::string fullName = submit_job->render_app->fullName;
        // The jobs are already queued here. Without this inner try, a failure to save the defaults
        // would reach the outer handler and tell the user that the job could not be submitted.
        try {
            save_defaults(*submit_job);
        } catch (...) {
            logException(std::current_exception());
        }
        setSelected(fullName);
        plugin_job_.reset();  // queued: the watch file went with it
        _end_submit();
        // Sent last, so whoever listens finds the submission already ended. The names are a local
        // copy and do not depend on it.
        emit onSubmitDone(names);
    } catch (const std::exception &e) {
        logf("Exception while submitting job: {}", e.what());
        logException(std::current_exception());
        // When queueing throws, neither _cancel_submit() nor _end_submit() has been called, so the
        // form keeps its content and the user can try again.
        showBox(QStringLiteral("The job could not be submitted: %1").arg(q(e.what())), QMessageBox::Warning,
                QMessageBox::Ok, QMessageBox::Ok, 0, false, "Vantorell Error");
    }
}

}  // namespace vantorell

#pragma once
// The "Submit job" tab: page 0 chooses the application version and starts a
// submission, page 2 shows the job folder analysis while it runs, page 1 is
// the settings form. It holds at most one submission at a time. Waiting for
// the farm and reading the scene happen on worker threads; the GUI thread
// only polls and shows.
#include "jobs/SubmissionParts.h"
#include "jobs/JobBuilder.h"
#include "jobs/PluginJob.h"
#include "ui/submit/SubmitFormRules.h"
#include "ui/kit/Kit.h"

#include <QTimer>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

class QButtonGroup;
class QGridLayout;
class QStackedLayout;
class QMimeData;

class QLabel;

namespace vantorell {

class AllGuidsList;
class Versions;

class PowerWidget;
struct RenderApp;

// The editors of the subscene table: one for the whole job, one per subscene.
struct SubsceneLineEditField {
    LineEdit *master = nullptr;
    std::vector<LineEdit *> subs;
};
struct SubsceneWidgets {
    SubsceneLineEditField frame_list;
    SubsceneLineEditField output_stem;
    std::vector<CheckBox *> take;  // ticked: the camera or take is rendered
};

class JobSubmitTab : public QWidget {
    Q_OBJECT
public:
    static constexpr int ChoosePage = 0, FormPage = 1, AnalysisPage = 2;
    static constexpr int AnalysisPollMs = 66;

    // The saved IDs say which account a job goes to when there are several.
    JobSubmitTab(const Versions &versions, SubmissionParts submission, const AllGuidsList &guids, KitParts kit,
                 QWidget *parent = nullptr);
    ~JobSubmitTab() override;

    void clean_up();
    // A job from the plug-in that is not headless.
    void reset_to_plugin_job(const PluginJob &plugin_job);
    // Starts a submission of a scene the user dropped on the window; false
    // when no application takes files of its kind.
    bool submit_dropped_scene(const std::string &path);
    // The scene files among dropped data (local files of a catalogue extension).
    static std::vector<std::string> droppedScenes(const QMimeData &data);

    // "Choose scene file", or a second click on the selected version.
    void start_submit();

    int currentPage() const;
    bool isSubmitting() const { return submit_job != nullptr || waiting_; }
    const std::string &selectedRenderApp() const { return selected_render_app_full_name; }
    void selectRenderApp(const std::string &full_name);

    std::string selected_render_app_full_name;
    std::unique_ptr<SubmitJobStage2> submit_job;
    QTimer analysisTimer;

    // Page 0.
    QWidget *choosePage = nullptr;
    QWidget *chooseBlock = nullptr;
    QButtonGroup *versionGroup = nullptr;
    std::map<std::string, RadioButton *> versionButtons;  // by full name
    QLabel *versionLink = nullptr;
    QLabel *preparationLink = nullptr;
    PushButton *chooseButton = nullptr;
    QLabel *chooseStatus = nullptr;  // "Contacting the farm..." while waiting

    // Page 2.
    QWidget *analysisPage = nullptr;
    QWidget *analysisBlock = nullptr;
    QLabel *sceneProgress = nullptr;
    QLabel *fileProgress = nullptr;
    QLabel *pathProgress = nullptr;
    PushButton *skipButton = nullptr;
    PushButton *analysisCancelButton = nullptr;

    // Page 1.
    QWidget *formPage = nullptr;
    QWidget *formBlock = nullptr;
    QLabel *guidTitle = nullptr, *guidName = nullptr;
    QLabel *renderAppLabel = nullptr, *sceneLabel = nullptr;
    QLabel *frameListTitle = nullptr;
    LineEdit *frameListEdit = nullptr;
    QLabel *giTitle = nullptr;
    LineEdit *giFrameListEdit = nullptr;
    ComboBox *renderOrderBox = nullptr;
    LineEdit *horzEdit = nullptr, *vertEdit = nullptr;
    CheckBox *extraOutputBox = nullptr;
    PowerWidget *powerWidget = nullptr;
    LineEdit *budgetEdit = nullptr;
    CheckBox *autoPowerBox = nullptr;
    // What is wrong, under each field, as the user types.
    QLabel *budgetProblem = nullptr;
    QLabel *frameListProblem = nullptr, *giProblem = nullptr, *resolutionProblem = nullptr;
    QLabel *outputProblem = nullptr, *emailProblem = nullptr;
    QLabel *cameraProblem = nullptr;  // under the camera table, when there is one
    QLabel *summaryLabel = nullptr;   // jobs, frames and what is known of the cost
    Label *outputRootLabel = nullptr;
    QPushButton *folderButton = nullptr;
    LineEdit *subfolderEdit = nullptr;
    PushButton *subfolderHelpButton = nullptr;
    QLabel *fileNameTitle = nullptr;
    LineEdit *fileNameEdit = nullptr;
    ComboBox *extensionBox = nullptr;
    QLabel *tileNote = nullptr;  // says what the "*" after a format means
    Label *fullPathLabel = nullptr;
    QLabel *previousOutputLabel = nullptr;
    PushButton *includeFilesButton = nullptr;
    LineEdit *emailEdit = nullptr;
    QWidget *subsceneSeparator = nullptr;
    QWidget *subsceneTable = nullptr;
    std::optional<SubsceneWidgets> subscene_widgets;
    PushButton *cancelButton = nullptr;
    PushButton *submitButton = nullptr;
    QLabel *submitProgress = nullptr;

    // The desktop's dialogs, replaceable by tests.
    std::function<QStringList(QWidget *parent, const QString &caption, const QString &folder, const QString &filter,
                              bool several)>
        chooseSceneFiles;
    std::function<QString(QWidget *parent, const QString &caption, const QString &folder)> chooseFolder;

    // The editor a validation problem points at.
    QWidget *editorFor(const FieldTarget &target) const;
    QLabel *problemLabel(ProblemLine line) const;

signals:
    // A submission queued these jobs.
    void onSubmitDone(const std::set<std::string> &names);

protected:
    void paintEvent(QPaintEvent *event) override;
    // Enter chooses the scene on the first page and submits on the form.
    void keyPressEvent(QKeyEvent *event) override;

private:
    const Versions &versions_;
    const AllGuidsList &guids_;
    const KitParts kit_;
    const SubmissionParts submission_;
    // The submission's: the account and what the farm told.
    AgentState &state_;
    void buildChoosePage();
    void buildAnalysisPage();
    void buildFormPage();
    void updateVersionButtons();
    void setSelected(const std::string &full_name);
    void updateLinks();
    void setWaiting(bool waiting, const QString &status = {});

    // Job number, asynchronously; `then` gets the number (empty: none).
    void tryGetJobName(const std::string &full_name, std::function<void(const std::string &)> then);
    void chooseSceneFile(const std::string &job_name, const std::optional<std::string> &preset);
    void _process_submit_job(const SubmitJobStage1 &stage1, std::optional<PluginJob> plugin_job);
    void fillForm();
    void updateAnalysis();
    void analysisFinished();
    void _cancel_submit();
    void _end_submit();
    void _try_submit();
    void queue(std::optional<std::vector<std::string>> more_numbers);
    void focusField(QWidget *editor);

    // Marks the fields, says what is wrong and what the submission makes,
    // and lets Submit go only when nothing blocks it.
    void refreshProblems();
    void updateResolutionState();
    void updateFullPath();
    void onBudgetChanged(const QString &text);
    void onAutoPowerChanged(bool on);
    void chooseOutputRoot();
    void showSubfolderHelp();
    void includeSkippedFiles();

    int showBox(const QString &text, QMessageBox::Icon icon, QMessageBox::StandardButtons buttons,
                QMessageBox::StandardButton defaultButton, int minWidth = 0, bool richText = false,
                const QString &title = "Vantorell");
    void error(const QString &text, int minWidth = 0, bool richText = false);

    QStackedLayout *stack_ = nullptr;
    QGridLayout *formGrid_ = nullptr;
    QGridLayout *subsceneGrid_ = nullptr;
    std::map<QWidget *, std::vector<QWidget *>> rows_;  // editor -> its row's title and separator
    std::vector<std::string> suggestion_;
    QMetaObject::Connection appsConnection_;
    bool waiting_ = false;                 // a worker is busy for this tab
    int generation_ = 0;                   // results of an abandoned step are dropped
    std::optional<PluginJob> plugin_job_;  // the plug-in job behind the submission
    bool filling_ = false;                 // the form is being filled: editors do not write back
    bool acceptedAbsPaths_ = false;
    std::optional<FieldTarget> firstProblem_;  // where Enter goes while Submit is blocked
};

}  // namespace vantorell

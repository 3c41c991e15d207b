#pragma once
// What the submit tab shows and decides, without any widget: the version
// grid's order and first choice, the progress and warning texts, the output
// extension list, the full output path, and which field a validation problem
// belongs to. The tab's widgets only display these.
#include "jobs/JobBuilder.h"

#include <QString>
#include <QStringList>

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace vantorell {

struct RenderApp;
class RenderAppCatalogue;
class JobAnalysis;
class AgentState;
class FarmSettings;

// One row of the version grid: a family and its versions, newest first.
struct VersionRow {
    std::string family;
    std::vector<const RenderApp *> versions;
};

// The fields of the settings form a problem can point at.
enum class FormField {
    none,
    frame_list,
    gi_frame_list,
    subscene_frame_list,  // with an index
    master_frame_list,
    budget,
    email,
    horz_resolution,
    vert_resolution,
    output_subfolder,
    file_name,
    subscene_output_name,  // with an index
    master_output_name,
};

struct FieldTarget {
    FormField field = FormField::none;
    int index = -1;
    bool operator==(const FieldTarget &o) const { return field == o.field && index == o.index; }
};

// Where the form says what is wrong: one line of words under each of these.
enum class ProblemLine { frames, gi_frames, resolution, budget, output, email, cameras };

// What the form shows for the job's problems, as the user types.
struct FormProblems {
    std::vector<std::pair<ProblemLine, QString>> lines;  // in the order of the checks
    std::vector<FieldTarget> marked;                     // the editors to mark
    bool blocksSubmit = false;                           // some problem must be fixed first
    QString submitTip;                                   // Submit's tooltip: what is left to do
    std::optional<FieldTarget> first;                    // where Enter takes the keyboard
};

// The extra-output check box as the form sets it for a job.
struct ExtraOutputBox {
    QString text;
    bool checked = false;
    bool enabled = false;
};

// The output extension list: its entries and which one is selected.
struct ExtensionList {
    QStringList entries;  // ChooseFormat first when the application has formats
    int selected = 0;
    bool enabled = false;
    bool tileable = false;  // some entry carries the "*" of a format that may be tiled
};

class SubmitFormRules {
public:
    // The path line's extension while no format is known.
    static constexpr const char *NoFormat = "ext";
    // The extension list's first entry: no format chosen yet (refused at submit).
    static constexpr const char *ChooseFormat = "choose a format";
    // Its only entry for an application whose format the scene sets.
    static constexpr const char *SceneFormat = "as set in the scene";
    // Beside the list when a format in it carries a "*" (short: the row is
    // narrow at the smallest window); its tooltip says it in full.
    static constexpr const char *TileNote = "* tileable";
    static constexpr const char *TileNoteTip = "Formats marked with a * may be tiled when rendering a still image.";
    static constexpr int ListedPaths = 10;

    // Families sorted by name, each with its versions, newest first.
    static std::vector<VersionRow> versionRows(const RenderAppCatalogue &catalogue);
    // The version selected when the tab opens: the remembered one when it is
    // in the catalogue and supported, else the first supported button in grid
    // order, else the first button.
    static std::string initialVersion(const std::vector<VersionRow> &rows, const std::string &remembered,
                                      const std::function<bool(const std::string &)> &supported);

    // The scene dialog's filter: "(*.lxo *.lpk)".
    static QString sceneFileFilter(const RenderApp &app);

    // Page 2's lines.
    static QString fileProgressText(bool done, std::size_t files, long long size, std::size_t skippedFiles,
                                    long long skippedSize);
    static QString pathProgressText(bool done, double progress);

    // The first ten entries, one per line, and "and {} more" for the rest.
    static QString listedPaths(const std::vector<std::string> &sorted, int shown = ListedPaths);
    static QString absolutePathWarning(std::vector<std::string> paths);
    static QString missingReferenceWarning(const std::vector<std::string> &missing);
    static QString notRegularWarning(std::vector<std::string> paths);
    static QString badRelativePathError(std::vector<std::string> paths);
    static QString badFileNameError(const std::vector<std::string> &names, const std::string &invalidCharacters);
    static QString badFolderNameError(const std::vector<std::string> &folders);

    // "Skipping upload of 3 files (2 KB)".
    static QString skippedMessage(std::size_t count, long long size);
    static QString jobSizeText(long long size);

    static ExtraOutputBox extraOutputBox(const SubmitJobStage2 &job);
    static ExtensionList extensionList(const SubmitJobStage2 &job);
    // The format an extension entry stands for ("" for position 0).
    static std::string formatOfEntry(int index, const QString &entry);

    // The full path line: folder, stem, "****." and the format or "ext".
    static QString fullOutputPath(const SubmitJobStage2 &job, char separator);

    // Where the keyboard goes for a validation problem.
    static FieldTarget fieldFor(const ValidationError &error, bool hasSubscenes);
    // Which line a problem is said on.
    static ProblemLine lineFor(const FieldTarget &target, bool hasSubscenes);
    // Every problem of the job, sorted onto the form's lines. A GI list with
    // no frame is said but does not block: Submit asks about the GI cache.
    static FormProblems formProblems(const SubmitJobStage2 &job, const AgentState &state, const FarmSettings &farm);

    // The GI question instead of an error: a GI problem while the GI list
    // gives no frame at all.
    static bool asksAboutGiCache(const ValidationError &error, const SubmitJobStage2 &job);
};

}  // namespace vantorell

#pragma once
// The submission pipeline: from a named application version and scene to a
// fully described, validated job ready to be queued. Plain functions over two
// records: the first stage (what is known before the scene is read) and the
// second stage (everything the submit form shows and edits). The window and
// the headless plug-in path run the same steps in the same order. All of it
// runs on the GUI thread.
#include "common/Error.h"
#include "jobs/FarmRequests.h"
#include "jobs/PluginJob.h"

#include <QDate>
#include <QString>

#include <memory>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

namespace vantorell {

struct RenderApp;
class AgentState;
class FarmSettings;
class JobAnalysis;
class DeliveredOutput;

enum class PreregisterJobResult {
    farm_unavailable = 0,
    tos_check_failed = 1,
    account_not_activated = 2,
    account_invalid = 3,
    account_suspended = 4,
    agent_upgrade_required = 5,
    credit_card_expired = 6,
    unknown_error = 7,
    unsupported_render_app = 8,
    success = 9,
};

// The order the farm renders frames in; the numbers are the positions in the
// submit form's list. `default_` (no order chosen) never reaches a queued job.
enum class RenderOrder { random = 0, sequential = 1, default_ = 2 };
// "random", "sequential"; "default" for the unchosen order.
std::string renderOrderName(RenderOrder order);
// The order a job or the settings file names; absent for anything else.
std::optional<RenderOrder> renderOrderFromName(const std::string &name);

enum class ValidationErrorSource {
    output_subfolder = 0,
    render_frame_list = 1,
    gi_frame_list = 2,
    subscene_render_frame_list = 3,
    budget = 4,
    email = 5,
    output_stem = 6,
    horz_resolution = 7,
    vert_resolution = 8,
    output_format = 9,
};

// A failure of the submission that carries a message for the user.
class SubmitJobError : public VantorellError {
public:
    using VantorellError::VantorellError;
    const char *typeName() const override { return "SubmitJobError"; }
};

// A frame-list text as parsed, at most MaxFramesPerJob frames.
struct ProcessedFrameList {
    long long count = 0;  // distinct frames
    std::string error;    // "" when the text is valid

    void update(const std::string &text);
    static ProcessedFrameList from_frame_list(const std::string &text);
    ProcessedFrameList copy() const { return *this; }
};

struct SubmitJobStage1 {
    const RenderApp *render_app = nullptr;  // a catalogue entry; the catalogue outlives every job
    bool is_from_plugin = false;
    std::string frame_list;
    std::string output_name;
    std::string output_format;
    bool delete_source_after_upload = false;
    std::string job_name;         // the preregistered job number
    std::string root_path;        // the job root folder
    std::string scene_path;       // for multi-file jobs a pattern with one "*"
    std::string main_scene_path;  // the one scene file that is read and searched
    std::vector<PluginSubscene> subscenes;
};

// One camera or take of a job.
struct SubmitJobSubscene {
    std::string name;
    std::string frame_list;  // "" means the job's frame list applies
    ProcessedFrameList processed_frame_list;
    std::string output_name;  // "" means the job's output name applies
    bool skipped = false;     // the user left this camera or take out: no job
};

// What the scene parser found; every field optional.
struct SceneParseResult {
    std::optional<double> sampling_level;
    std::optional<std::string> horz_resolution;
    std::optional<std::string> vert_resolution;
    std::optional<std::string> output_name;
    std::optional<std::string> output_format;
    std::optional<bool> may_have_gi_pass;
    std::optional<std::string> render_engine;
    std::optional<std::string> frame_list;
    std::vector<std::string> cameras;  // in the scene's order
};

struct SubmitJobStage2 {
    const RenderApp *render_app = nullptr;
    bool is_from_plugin = false;
    std::string frame_list;
    std::string output_name;
    std::string output_format;
    bool delete_source_after_upload = false;
    std::string job_name;
    std::string root_path;
    std::string scene_path;
    std::string main_scene_path;

    std::vector<SubmitJobSubscene> subscenes;  // empty or at least two
    std::string horz_resolution;
    std::string vert_resolution;
    double sampling_level = 0.0;
    std::string render_engine;
    bool may_have_gi_pass = false;
    std::string raw_subfolder;  // as typed, terms unexpanded
    std::vector<std::string> subfolder_errors;
    std::optional<std::string> subfolder_anchor_path;  // where this job's frames go
    std::string gi_frame_list;
    std::optional<bool> is_autopower;
    std::string budget;  // whole US dollars, or "" for none
    ProcessedFrameList processed_frame_list;
    ProcessedFrameList processed_gi_frame_list;
    std::optional<bool> should_download_extra;
    std::optional<std::string> output_folder_path;  // the chosen output root folder
    std::shared_ptr<JobAnalysis> folder_analyzer;
    RenderOrder render_order = RenderOrder::default_;
    std::string email;  // addresses separated by ";"
    std::optional<double> power;

    // The scene's file name without extension, trailing "*" removed.
    std::string scene_stem_as_output_name() const;
    // The scene path relative to the job root.
    std::string scene_relative_pathname() const;
    // A still (one frame in the job or some subscene) of an application that
    // needs the output resolution.
    bool needs_resolution() const;
    // The subscene makes a job: not skipped, and it or the job has frames.
    bool renders(const SubmitJobSubscene &subscene) const;
};

// The part of `file_name` that stands for the first "*" of `pattern`; "" when
// the name does not fit the pattern (or the pattern has no "*").
std::string wildmatch(const std::string &pattern, const std::string &file_name);

// Several scene files chosen together, one per frame: a pattern path with one
// "*" and the frame numbers, or an error text.
struct ScenePathAndFrames {
    std::string error;  // "" on success
    std::string scene_path;
    std::set<long long> frames;
};
ScenePathAndFrames determine_scene_path_and_frame_numbers(const std::vector<std::string> &paths);

// The first file in the pattern's folder that matches one of the frames; the
// path itself when it has no "*". Throws SubmitJobError when none matches.
std::string determine_first_matching_path(const std::string &path, const std::set<long long> &frames);

struct PreregisterOutcome {
    PreregisterJobResult result = PreregisterJobResult::farm_unavailable;
    std::string job_number;
    std::string message;
};

// Checks the account with the farm and reserves a job number. Stores what the
// farm told (pricing caveat, terms version, applications) in `state`, and the
// power levels.
PreregisterOutcome preregister(FarmRequests &farm, AgentState &state, const std::string &full_name);
// The same in two steps, so that a window can wait for the farm elsewhere:
// the request alone (any thread; absent on no or a garbled answer), then
// what it means for this job (GUI thread: it stores what the farm told).
std::optional<JobPreregistration> ask_preregistration(FarmRequests &farm);
PreregisterOutcome preregister_outcome(AgentState &state, const std::string &full_name,
                                       const std::optional<JobPreregistration> &answer);
// The command line's name for the second step.
inline PreregisterOutcome preregister_with_answer(AgentState &state, const std::string &full_name,
                                                  const std::optional<JobPreregistration> &answer) {
    return preregister_outcome(state, full_name, answer);
}

// The scene's folder (its parent for applications with a scene subfolder);
// for Maya the nearest of the three folders above holding "workspace.mel".
std::string determine_job_root_path(const std::string &full_name, const std::string &scene_path);

// The path is, or lies inside, the agent's program or settings folder and not
// inside the plug-in projects folder.
bool is_path_inside_agent(const std::string &path);
// A job root that would take far more than a project: a file-system root, the
// home folder or a folder that holds it. Callers refuse it.
bool is_too_broad_for_job_root(const std::string &path);

// A plug-in's job as a first stage, or the message why it cannot be one.
// Who handed the job over: its refusals name the plug-in only for the plug-in's.
enum class JobOrigin { Plugin, CommandLine };
std::variant<SubmitJobStage1, std::string> process_plugin_job(const PluginJob &plugin_job,
                                                              JobOrigin origin = JobOrigin::Plugin);

// Reads the scene with the application's parser. Throws SubmitJobError.
SceneParseResult parse_scene(const SubmitJobStage1 &stage1);
// Reads the scene, builds the second stage and starts the job folder
// analysis, which leaves out what `delivered` names (null: nothing). Throws
// SubmitJobError.
SubmitJobStage2 create_submit_job_stage2(const SubmitJobStage1 &stage1, const FarmSettings &farm,
                                         const DeliveredOutput *delivered = nullptr);

// Expands `raw_subfolder` into `subfolder_anchor_path`, with the date of
// `today`. Needs `output_folder_path`.
void update_subfolder(SubmitJobStage2 &stage2, const QDate &today);
void update_subfolder(SubmitJobStage2 &stage2);

// Fills what is still unset from the remembered settings.
void default_submit_job_fields(SubmitJobStage2 &stage2);
// Remembers the choices for next time, in one write of the settings file.
void save_defaults(const SubmitJobStage2 &stage2);

struct ValidationError {
    std::string message;
    std::optional<ValidationErrorSource> source;
    std::optional<int> subscene_index;

    bool operator==(const ValidationError &o) const {
        return message == o.message && source == o.source && subscene_index == o.subscene_index;
    }
};
// The first problem of the job, or absent when it may be queued (`state`
// knows the addresses the farm refuses). Creates the output folder when it is
// missing. Needs `subfolder_anchor_path`.
std::optional<ValidationError> get_validation_error(const SubmitJobStage2 &stage2, const AgentState &state,
                                                    const FarmSettings &farm);
// Every problem of the job at once, at most one per field, in the order of
// the checks above (so the first is the one get_validation_error gives, when
// the output folder can be made). Makes no folder: the form asks this at
// every keystroke.
std::vector<ValidationError> get_validation_errors(const SubmitJobStage2 &stage2, const AgentState &state,
                                                   const FarmSettings &farm);

// The words shown beside the field a problem belongs to: its message, with
// the camera or take it is about and, for a frame list, how one is written.
std::string shown_problem(const SubmitJobStage2 &stage2, const ValidationError &error);
// An example of the frame-list notation: numbers, ranges and a step.
inline constexpr const char *FrameListExample = "1-10,15,20-30:2";

// The problem of one output file name prefix; absent when fine (or empty).
// `invalidCharacters`: the farm's "JobBuilderInvalidCharacters".
std::optional<std::string> output_name_error(const std::string &name, const std::string &invalidCharacters);

namespace submission_paths {
// A path in the form used for containment tests: absolute and cleaned, with
// links resolved in its longest existing part, so neither "x/.." nor a link
// can make a folder look like another.
QString comparable(const std::string &path);
// `path` is `folder` or lies inside it; false when either is empty.
bool isSameOrInside(const std::string &path, const std::string &folder);
}  // namespace submission_paths

// "2 GB", "1 KB", "0 bytes": the largest unit reached, rounded up.
std::string prettySize(long long bytes);

// What is wrong with a budget as typed: nothing for "" (no budget) or whole
// US dollars from 1 to 9999999 (blanks around allowed); else the words that
// say what to type. The farm takes whole dollars, so "5.5" is refused, never
// read as 55 or 5.
std::optional<std::string> budgetEntryProblem(const std::string &text);

}  // namespace vantorell

/*
 * Picks the render app for a scene and takes a command-line job from preregistration to the queue.
 * start() builds the job in stage2_, the caller can poll analysis_done() while the files are
 * examined, and finish() checks the findings and queues the job. Failures come back as a
 * SubmitRefusal holding a message and the name of the field at fault, which is empty when no
 * single field is to blame.
 */
#include "jobs/CommandLineSubmission.h"
#include "common/Text.h"

#include "common/Vantorell.h"
#include "jobs/JobAnalysis.h"
#include "jobs/JobSubmission.h"
#include "jobs/RenderApp.h"

#include <QFileInfo>

#include <algorithm>
#include <map>

namespace vantorell {

namespace {

std::string extensionOf(const std::string &scene) {
    // Only the part after the last dot counts: "shot.v2.abc" gives ".abc". A name without a suffix
    // gives an empty string, not a lone dot.
    const QString suffix = QFileInfo(QString::fromStdString(scene)).suffix();
    return suffix.isEmpty() ? std::string() : "." + suffix.toStdString();
}

// An exact comparison, so the app's list must hold the dot and the same letter case.
bool opens(const RenderApp &app, const std::string &extension) {
    return std::find(app.extensions.begin(), app.extensions.end(), extension) != app.extensions.end();
}

// The newest version of a family that opens the extension.
const RenderApp *newestOf(const std::string &family, const std::string &extension) {
    // Stays null when no version of the family opens the extension. Among equal version numbers
    // the first one found is kept.
    const RenderApp *best = nullptr;
    for (const RenderApp *app : render_apps().family(family))
        if (opens(*app, extension) && (!best || app->versionNumber > best->versionNumber)) best = app;
    return best;
}

}  // namespace

// An explicit request is either met or refused, never replaced by another family. Without one, the
// remembered app is tried first, then the only family that opens the scene; several candidates are
// refused rather than guessed at.
std::variant<std::string, SubmitRefusal> choose_render_app(const std::string &scene, const std::string &requested,
                                                           const std::string &remembered) {
    const std::string extension = extensionOf(scene);
    if (!requested.empty()) {
        const std::string wanted = asciiLower(requested);
        // Full names are tried before family names, so naming an exact version pins it: if that
        // version cannot open the scene, the answer is a refusal and not a different version.
        for (const RenderApp &app : render_apps())
            if (asciiLower(app.fullName) == wanted) {
                if (!opens(app, extension))
                    return SubmitRefusal{
                        "The render app \"" + app.fullName + "\" does not open \"" + extension + "\" scenes.", "app"};
                return app.fullName;
            }
        for (const RenderApp &app : render_apps())
            if (asciiLower(app.appName) == wanted) {
                // A family name stands for its newest version that opens this scene, which need
                // not be the newest version of all.
                if (const RenderApp *newest = newestOf(app.appName, extension)) return newest->fullName;
                return SubmitRefusal{"No version of " + app.appName + " opens \"" + extension + "\" scenes.", "app"};
            }
        return SubmitRefusal{"Unknown render app \"" + requested + "\".", "app"};
    }
    // A remembered app that is unknown or does not open this scene is passed over silently, since
    // the user did not ask for it this time.
    if (const RenderApp *last = render_apps().find(remembered); last && opens(*last, extension)) return last->fullName;
    std::vector<std::string> families;
    // Collects each family once, however many of its versions open the extension.
    for (const RenderApp &app : render_apps())
        if (opens(app, extension) && std::find(families.begin(), families.end(), app.appName) == families.end())
            families.push_back(app.appName);
    // The family is listed because one of its versions opens the extension, so newestOf() finds
    // one here.
    if (families.size() == 1) return newestOf(families[0], extension)->fullName;
    if (families.empty())
        return SubmitRefusal{"No render app opens \"" + (extension.empty() ? scene : extension) + "\" scenes.", "app"};
    std::string list;
    for (const std::string &f : families) list += (list.empty() ? "" : ", ") + f;
    return SubmitRefusal{"Several render apps open \"" + extension + "\" scenes (" + list + "): choose one.", "app"};
}

std::string validation_field_name(ValidationErrorSource source) {
    switch (source) {
    case ValidationErrorSource::output_subfolder: return "output";
    case ValidationErrorSource::render_frame_list: return "frames";
    case ValidationErrorSource::gi_frame_list: return "gi_frames";
    case ValidationErrorSource::subscene_render_frame_list: return "subscene_frames";
    case ValidationErrorSource::budget: return "budget";
    case ValidationErrorSource::email: return "email";
    case ValidationErrorSource::output_stem: return "output_name";
    case ValidationErrorSource::horz_resolution: return "hres";
    case ValidationErrorSource::vert_resolution: return "vres";
    case ValidationErrorSource::output_format: return "output_format";
    }
    // Reached only for a value outside the enumerators; the empty name means no particular field.
    return "";
}

CommandLineSubmission::CommandLineSubmission(CommandLineJob job, SubmissionParts parts)
    : job_(std::move(job)), parts_(std::move(parts)) {}

CommandLineSubmission::~CommandLineSubmission() = default;

// Returns nothing on success. stage2_ is filled only at the very end, so when a first start is
// refused or throws, finish() still reports that the submission was not started.
std::optional<SubmitRefusal> CommandLineSubmission::start(const std::optional<JobPreregistration> &answer) {
    try {
        const PreregisterOutcome prereg = preregister_with_answer(parts_.requireState(), job_.app, answer);
        // The farm's refusal (account, terms, application): reported as such.
        if (prereg.result != PreregisterJobResult::success) return SubmitRefusal{prereg.message, "account"};

        // The command-line job is put in the plug-in's form so that it goes through
        // process_plugin_job() too.
        PluginJob asked;
        asked.renderapp = job_.app;
        asked.scenefile = job_.scene;
        asked.framelist = job_.frames;
        asked.outputname = job_.outputName;
        asked.outputformat = job_.outputFormat;
        asked.headless = true;
        auto processed = process_plugin_job(asked, JobOrigin::CommandLine);
        if (auto *error = std::get_if<std::string>(&processed)) return SubmitRefusal{*error, "scene"};
        // A reference into processed, so the changes below are what the next stage is built from.
        SubmitJobStage1 &stage1 = std::get<SubmitJobStage1>(processed);
        // Not the plug-in's job: the watch file stays with whoever wrote it.
        stage1.is_from_plugin = false;
        stage1.job_name = prereg.job_number;

        SubmitJobStage2 stage2 = create_submit_job_stage2(stage1, parts_.requireFarmSettings(), parts_.delivered);
        // Only values given on the command line replace those stage 2 came with; an empty folder
        // or e-mail, or an absent power, leaves them as they are.
        if (!job_.outputFolder.empty()) stage2.output_folder_path = job_.outputFolder;
        if (job_.power) stage2.power = *job_.power;
        if (!job_.email.empty()) stage2.email = job_.email;
        // Runs after the replacements above, so it works on the values the user gave.
        default_submit_job_fields(stage2);
        stage2_ = std::move(stage2);
        return std::nullopt;
    } catch (const std::exception &e) {
        // A SubmitJobError is passed on as a plain refusal; other exceptions are logged as well.
        if (!dynamic_cast<const SubmitJobError *>(&e)) logException(std::current_exception());
        return SubmitRefusal{e.what(), ""};
    }
}

bool CommandLineSubmission::analysis_done() const {
    // With nothing to wait for, the answer is true, so a caller that polls does not wait forever.
    if (!stage2_ || !stage2_->folder_analyzer) return true;
    return stage2_->folder_analyzer->is_find_files_done() && stage2_->folder_analyzer->is_abs_path_find_done();
}

std::variant<std::set<std::string>, SubmitRefusal> CommandLineSubmission::finish() {
    if (!stage2_) return SubmitRefusal{"The submission was not started.", ""};
    try {
        SubmitJobStage2 &stage2 = *stage2_;
        JobAnalysis &analysis = *stage2.folder_analyzer;
        // Waits for the analysis to end, so the lists below are complete even if the caller did
        // not poll analysis_done() first.
        analysis.join();
        // The checks run in order and the first one that fails is the only one reported.
        if (!analysis.abs_path_list().empty())
            return SubmitRefusal{"Scene has absolute paths (should only have relative paths)", "scene"};
        if (!analysis.bad_rel_path_list().empty())
            return SubmitRefusal{"Could not find the relative paths to all the files in the job", "scene"};
        if (!analysis.bad_file_name_list().empty())
            return SubmitRefusal{
                "File or files must be renamed to avoid special characters not representable on the farm", "scene"};
        if (!analysis.bad_folder_name_set().empty())
            return SubmitRefusal{
                "Folder or folders must be renamed to avoid trailing spaces not representable on the farm", "scene"};
        if (auto error = get_validation_error(stage2, parts_.requireState(), parts_.requireFarmSettings()))
            return SubmitRefusal{error->message, error->source ? validation_field_name(*error->source) : ""};

        QueueResult queued = add_to_job_queue(parts_, stage2);
        if (auto *error = std::get_if<std::string>(&queued)) return SubmitRefusal{*error, ""};
        const auto &names = std::get<std::set<std::string>>(queued);
        std::string list;
        for (const std::string &n : names) list += (list.empty() ? "" : ", ") + n;
        logf("Submitted {} from the command line", list);
        // Set only once the job is queued, so a refusal leaves the earlier list unchanged.
        leftOut_ = analysis.not_regular_list();
        return names;
    } catch (const std::exception &e) {
        if (!dynamic_cast<const SubmitJobError *>(&e)) logException(std::current_exception());
        return SubmitRefusal{e.what(), ""};
    }
}

}  // namespace vantorell

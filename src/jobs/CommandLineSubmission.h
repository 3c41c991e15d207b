#pragma once
// A job submitted from a script or terminal: the headless plug-in path's
// preregistration, scene reading, folder-analysis checks, validation and
// queue, cut into steps so that the waits (the farm's answer, the folder
// walk) happen off the GUI thread. Unlike a plug-in job it owns no watch
// file, leaves no broken job in the queue and does not change what the
// window proposes next time: the caller gets every refusal as data.
#include "jobs/SubmissionParts.h"
#include "jobs/FarmRequests.h"
#include "jobs/JobBuilder.h"

#include <optional>
#include <set>
#include <vector>
#include <string>
#include <variant>

namespace vantorell {

struct CommandLineJob {
    std::string scene;         // absolute path of the scene file
    std::string app;           // full name; empty: chosen from the scene
    std::string frames;        // frame list; empty: the scene's
    std::string outputFolder;  // empty: the remembered one
    std::string outputName;    // empty: the scene's or the remembered one
    std::string outputFormat;  // empty: the scene's or the remembered one
    std::string email;         // empty: the remembered one
    std::optional<double> power;
};

struct SubmitRefusal {
    std::string message;
    std::string field;  // the form field it concerns ("frames", "email", ...), "" when none
    bool operator==(const SubmitRefusal &o) const { return message == o.message && field == o.field; }
};

// The application for a scene. A requested name may be a full name or a
// family ("Blender": its newest version); any case. Without one, the
// remembered application when it opens this kind of scene, else the newest
// version of the one family that does.
std::variant<std::string, SubmitRefusal> choose_render_app(const std::string &scene, const std::string &requested,
                                                           const std::string &remembered);

// The field name a validation source is reported under.
std::string validation_field_name(ValidationErrorSource source);

class CommandLineSubmission {
public:
    // `job.app` must be a full name of the catalogue (choose_render_app).
    CommandLineSubmission(CommandLineJob job, SubmissionParts parts);
    ~CommandLineSubmission();
    CommandLineSubmission(const CommandLineSubmission &) = delete;
    CommandLineSubmission &operator=(const CommandLineSubmission &) = delete;

    // With the farm's answer to preregistration (absent: none came): checks
    // the account, reads the scene and starts the folder analysis. GUI thread.
    std::optional<SubmitRefusal> start(const std::optional<JobPreregistration> &answer);
    // True once both parts of the folder analysis have ended.
    bool analysis_done() const;
    // After the analysis: its checks, validation, then the queue. GUI thread.
    std::variant<std::set<std::string>, SubmitRefusal> finish();

    const CommandLineJob &job() const { return job_; }
    // After a finish that queued the job: what the folder analysis left out
    // because it is no regular file (relative paths).
    const std::vector<std::string> &leftOut() const { return leftOut_; }

private:
    CommandLineJob job_;
    SubmissionParts parts_;
    std::optional<SubmitJobStage2> stage2_;
    std::vector<std::string> leftOut_;
};

}  // namespace vantorell

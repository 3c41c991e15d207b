/*
 * Takes a render job from a chosen scene to a form that is ready to submit. process_plugin_job
 * checks a plug-in or command-line job and fills a SubmitJobStage1; create_submit_job_stage2
 * merges that with what the scene parser finds into a SubmitJobStage2. default_submit_job_fields
 * then fills the blanks from the saved settings, and the validation functions report what the user
 * still has to correct. Validation throws unless update_subfolder has set the subfolder anchor,
 * and update_subfolder in turn needs an output folder. Preregistration runs beside this path: it
 * copies the farm's answer into the shared AgentState and decides whether the account, terms and
 * render app allow a job.
 */
#include "jobs/JobBuilder.h"
#include "common/Text.h"

#include "common/FrameList.h"
#include "common/PowerLevels.h"
#include "common/Vantorell.h"
#include "core/Folders.h"
#include "core/AgentState.h"
#include "core/IniSettings.h"
#include "core/FarmSettings.h"
#include "core/platform/Platform.h"
#include "jobs/FarmRequests.h"
#include "jobs/JobAnalysis.h"
#include "jobs/RenderApp.h"

#include <QDir>
#include <QFileInfo>
#include <QRegularExpression>

#include <algorithm>
#include <cctype>
#include <stdexcept>

namespace vantorell {

namespace {

platform::Platform &os() { return platform::current(); }

bool isFile(const std::string &path) { return os().exists(path) && !os().isDir(path); }

// Empty text counts as not digits. Callers rely on this, because wildmatch returns an empty string
// for a failed match and std::stoll throws when it is given no digits.
bool allDigits(const std::string &text) {
    return !text.empty() && std::all_of(text.begin(), text.end(), [](unsigned char c) { return c >= '0' && c <= '9'; });
}

// Splits a file name like Python's splitext: the extension starts at the last
// dot, and dots leading the name never start one.
std::pair<std::string, std::string> splitExt(const std::string &fileName) {
    const size_t firstNonDot = fileName.find_first_not_of('.');
    // A name made only of dots has no extension. With ".config" the first non-dot is at 1 and the
    // last dot at 0, so line by line the dot is too early and the whole name is the stem;
    // "shot.0001.ma" gives "shot.0001" and ".ma", with the dot kept in the extension.
    if (firstNonDot == std::string::npos) return {fileName, ""};
    const size_t dot = fileName.rfind('.');
    if (dot == std::string::npos || dot < firstNonDot) return {fileName, ""};
    return {fileName.substr(0, dot), fileName.substr(dot)};
}

std::string trim(const std::string &text) {
    const size_t b = text.find_first_not_of(" \t\r\n\f\v");
    // Text of nothing but whitespace has to leave here, since substr with npos as its start would
    // throw.
    if (b == std::string::npos) return "";
    const size_t e = text.find_last_not_of(" \t\r\n\f\v");
    return text.substr(b, e - b + 1);
}

using submission_paths::isSameOrInside;

// A settings value that cannot be read serves as its fallback.
template <typename F, typename T>
auto setting(F read, T fallback) -> decltype(read()) {
    // The result has the type that read returns, so the fallback must convert to it. Only
    // exceptions derived from std::exception are absorbed; anything else still reaches the caller.
    try {
        return read();
    } catch (const std::exception &e) {
        logf("Could not read a setting: {}", e.what());
        return fallback;
    }
}

std::string twoDigits(int n) { return fmt::format("{:02d}", n); }

std::string frameSetText(const std::set<long long> &frames) {
    std::string text = "{";
    // The text holds just the opening brace before the first frame, so a size above 1 means a
    // separator is due: frames 1 and 2 give "{1, 2}".
    for (long long f : frames) text += (text.size() > 1 ? ", " : "") + std::to_string(f);
    return text + "}";
}

std::optional<double> parseNumber(const std::string &text) {
    const std::string t = trim(text);
    if (t.empty()) return std::nullopt;
    bool ok = false;
    const double value = QString::fromStdString(t).toDouble(&ok);
    if (!ok) return std::nullopt;
    return value;
}

const QRegularExpression &emailPattern() {
    static const QRegularExpression re(
        R"(^\s*[A-Za-z0-9._%+-]+@[A-Za-z0-9.-]+\.[A-Za-z]{2,}\s*(?:;\s*[A-Za-z0-9._%+-]+@[A-Za-z0-9.-]+\.[A-Za-z]{2,}\s*)*$)");
    return re;
}

// Resolution text as a number, or absent when it does not fit (the caller
// has already checked that it is all digits).
long long resolutionValue(const std::string &digits) {
    // Nine digits always fit in a long long, so std::stoll cannot overflow. Longer text becomes
    // -1, which falls below the lower bound of 10 in get_validation_errors and is reported as out
    // of range.
    if (digits.size() > 9) return -1;
    return std::stoll(digits);
}

}  // namespace

// --- paths -----------------------------------------------------------------

namespace submission_paths {

// Gives two spellings of one location the same text, so that paths can be compared as strings. The
// path need not exist: if "/link" points to "/data" and "new/out" is not there yet,
// "/link/new/out" becomes "/data/new/out".
QString comparable(const std::string &path) {
    QString absolute = QDir::cleanPath(QFileInfo(QString::fromStdString(path)).absoluteFilePath());
    // Resolve the longest part that exists, then put the rest back on.
    QString existing = absolute, rest;
    while (!existing.isEmpty()) {
        // canonicalFilePath resolves symbolic links but returns empty for a path that does not
        // exist, which is the signal to go one level up.
        const QString canonical = QFileInfo(existing).canonicalFilePath();
        if (!canonical.isEmpty()) {
            absolute = rest.isEmpty() ? canonical : QDir::cleanPath(canonical + "/" + rest);
            break;
        }
        const int slash = existing.lastIndexOf('/');
        if (slash < 0) break;
        // The name cut off goes in front of what was cut earlier, so the missing part keeps its
        // order: first "out", then "new/out".
        rest = existing.mid(slash + 1) + (rest.isEmpty() ? "" : "/" + rest);
        existing = slash == 0 ? QStringLiteral("/") : existing.left(slash);
        // A root that cannot be resolved must end the loop. Cutting "/" at its slash gives "/"
        // again, so the walk would otherwise never finish.
        if (existing == "/" && QFileInfo(existing).canonicalFilePath().isEmpty()) break;
    }
    // Lower case makes paths that differ only in letter case compare equal on PC. The result is
    // for comparing, not for showing or opening.
    if (os().isPc()) absolute = absolute.toLower();
    return absolute;
}

bool isSameOrInside(const std::string &path, const std::string &folder) {
    if (path.empty() || folder.empty()) return false;
    const QString p = comparable(path);
    QString f = comparable(folder);
    if (p == f) return true;
    // The closing slash keeps the match on a folder boundary: "/data/job2" starts with "/data/job"
    // but not with "/data/job/". A root folder already ends in a slash and must not get a second
    // one.
    if (!f.endsWith('/')) f += '/';
    return p.startsWith(f);
}

}  // namespace submission_paths

// --- small records ---------------------------------------------------------

std::string renderOrderName(RenderOrder order) {
    switch (order) {
    case RenderOrder::random: return "random";
    case RenderOrder::sequential: return "sequential";
    case RenderOrder::default_: return "default";
    }
    return "default";
}

// Not the full inverse of renderOrderName: "default" gives no value, as does unknown text, so
// default_submit_job_fields then leaves the order as it is.
std::optional<RenderOrder> renderOrderFromName(const std::string &name) {
    if (name == "random") return RenderOrder::random;
    if (name == "sequential") return RenderOrder::sequential;
    return std::nullopt;
}

void ProcessedFrameList::update(const std::string &text) {
    // Count and error come from the same parse, so they always describe the same text. An empty
    // error means that the parser reported none, and MaxFramesPerJob is passed to it as the limit.
    const LosarResult result = losar_to_set_checked(text, MaxFramesPerJob);
    count = static_cast<long long>(result.frames.size());
    error = result.error.value_or("");
}

ProcessedFrameList ProcessedFrameList::from_frame_list(const std::string &text) {
    ProcessedFrameList list;
    list.update(text);
    return list;
}

std::string SubmitJobStage2::scene_stem_as_output_name() const {
    // For a scene sequence scene_path holds a pattern, and the stars at the end of its stem must
    // not reach an output name: "shot_*.ma" gives "shot_".
    std::string stem = splitExt(os().baseName(scene_path)).first;
    while (!stem.empty() && stem.back() == '*') stem.pop_back();
    return stem;
}

std::string SubmitJobStage2::scene_relative_pathname() const {
    // The result uses forward slashes and starts with "../" if the scene lies outside the root
    // folder.
    return QDir(QString::fromStdString(root_path)).relativeFilePath(QString::fromStdString(scene_path)).toStdString();
}

bool SubmitJobStage2::needs_resolution() const {
    if (!render_app || !render_app->need_resolution) return false;
    // A count of exactly one frame means a still. It is enough that the job's own list or one
    // subscene's list has a single frame.
    if (processed_frame_list.count == 1) return true;
    return std::any_of(subscenes.begin(), subscenes.end(),
                       [](const SubmitJobSubscene &s) { return s.processed_frame_list.count == 1; });
}

bool SubmitJobStage2::renders(const SubmitJobSubscene &subscene) const {
    // A subscene with no frames of its own takes the job's frame list, so it renders if either
    // text is filled in. Only the text is looked at here; whether it parses is a matter for
    // validation.
    return !subscene.skipped && (!subscene.frame_list.empty() || !frame_list.empty());
}

// --- scene path and frames ---------------------------------------------------

std::string wildmatch(const std::string &pattern, const std::string &file_name) {
    // Returns what the first star stands for; later stars are literal text. "shot_*.ma" against
    // "shot_0012.ma" gives "0012". An empty result means either no match or a star that matched
    // nothing, and the callers reject both through allDigits.
    const size_t star = pattern.find('*');
    if (star == std::string::npos) return "";
    const std::string prefix = pattern.substr(0, star);
    const std::string suffix = pattern.substr(star + 1);
    // The prefix and suffix may not share characters: "aba" is too short for "ab*ba", although it
    // both starts with "ab" and ends with "ba". Without this test the length in the final substr
    // would wrap below zero.
    if (file_name.size() < prefix.size() + suffix.size()) return "";
    if (file_name.compare(0, prefix.size(), prefix) != 0) return "";
    if (file_name.compare(file_name.size() - suffix.size(), suffix.size(), suffix) != 0) return "";
    return file_name.substr(prefix.size(), file_name.size() - prefix.size() - suffix.size());
}

// The result holds an error text, a path and the frames, with an empty error meaning success. For
// "shot_0001.ma" and "shot_0002.ma" the path is "shot_*.ma" in the first file's folder and the
// frames are {1, 2}.
ScenePathAndFrames determine_scene_path_and_frame_numbers(const std::vector<std::string> &paths) {
    static const char *NoPattern = "Unable to discern pattern in selected scene files.";
    // A single file is a plain scene even if its name ends in digits, so it keeps its real path
    // and gets no frames.
    if (paths.size() == 1) return {"", paths.front(), {}};
    if (paths.empty()) return {NoPattern, "", {}};

    const std::string &first = paths.front();
    // The first file alone sets the pattern: the digits at the end of its stem become the star,
    // and the other names must then fit. Without such digits the star matches nothing in the first
    // name, so the selection is refused.
    auto [stem, ext] = splitExt(os().baseName(first));
    while (!stem.empty() && std::isdigit(static_cast<unsigned char>(stem.back()))) stem.pop_back();
    const std::string pattern = stem + "*" + ext;

    std::set<long long> frames;
    for (const std::string &path : paths) {
        const std::string middle = wildmatch(pattern, os().baseName(path));
        // More digits than a frame number can have is no frame number either.
        if (!allDigits(middle) || middle.size() > 15) return {NoPattern, "", {}};
        frames.insert(std::stoll(middle));
    }
    return {"", os().joinPath(os().dirName(first), pattern), std::move(frames)};
}

// Turns a sequence pattern into one real file. It takes the first match in the order in which the
// folder is listed, which need not be the lowest frame, and a path without a star comes back
// without a look at the disk.
std::string determine_first_matching_path(const std::string &path, const std::set<long long> &frames) {
    const std::string pattern = os().baseName(path);
    if (pattern.find('*') == std::string::npos) return path;
    const std::string folder = os().dirName(path);
    if (auto entries = os().listDir(folder)) {
        for (const platform::DirEntry &entry : *entries) {
            const std::string middle = wildmatch(pattern, entry.name);
            // The length test comes before std::stoll, so a file with a very long number is passed
            // over and cannot raise an overflow exception.
            if (allDigits(middle) && middle.size() <= 15 && frames.count(std::stoll(middle)))
                return os().joinPath(folder, entry.name);
        }
    }
    // Reached when the folder cannot be listed as well as when none of its files carries a wanted
    // frame.
    throw SubmitJobError(fmt::format("Could not find a matching file for \"{}\" from {}", path, frameSetText(frames)));
}

// --- preregistration ---------------------------------------------------------

std::optional<JobPreregistration> ask_preregistration(FarmRequests &farm) {
    try {
        return farm.preregister_job();
    } catch (const std::exception &) {
        // A garbled answer is as good as none; the trace goes to the log.
        logException(std::current_exception());
    }
    return std::nullopt;
}

PreregisterOutcome preregister(FarmRequests &farm, AgentState &state, const std::string &full_name) {
    return preregister_outcome(state, full_name, ask_preregistration(farm));
}

// Works on an answer already fetched, with no network call of its own. No answer changes nothing
// in the state and gives farm_unavailable.
PreregisterOutcome preregister_outcome(AgentState &g, const std::string &full_name,
                                       const std::optional<JobPreregistration> &answer) {
    using R = PreregisterJobResult;
    if (!answer)
        return {R::farm_unavailable, "", "Sorry, we are temporarily unable to reach the farm. Please try again later."};

    // The farm's news is stored before the account is judged, so a refused account still leaves
    // the price note, terms version, app names and power levels up to date. The app names also
    // have to be in place before the support check near the end.
    g.pricingCaveat = answer->pricing_caveat;
    const std::optional<double> farmTos = parseNumber(answer->tos_ver);
    if (farmTos)
        g.latest_known_tos_version = *farmTos;
    else
        logf("The farm's terms of service version \"{}\" is not a number", answer->tos_ver);
    g.set_latest_farm_render_app_full_names(answer->render_app_full_names);
    // An empty list keeps the power levels in use. A list that setPowerLevels rejects is logged
    // and does not stop the job.
    if (!answer->power_levels.empty()) {
        try {
            setPowerLevels(answer->power_levels);
        } catch (const std::exception &) {
            logException(std::current_exception());
        }
    }

    const AccountStatusValue &status = answer->account_status;
    // The status is a variant: either a known AccountStatus or some other value from the farm.
    // Anything but a known Active ends in a refusal, and a value without a case of its own gets
    // the general message with its text.
    const auto *known = std::get_if<AccountStatus>(&status);
    if (!known || *known != AccountStatus::Active) {
        if (known) {
            switch (*known) {
            case AccountStatus::NotActivated:
                return {R::account_not_activated, "",
                        "Sorry, your account has not been activated yet.  Please contact support if you feel this is "
                        "in error."};
            case AccountStatus::Invalid:
                return {R::account_invalid, "",
                        "Sorry, your account does not exist in our systems.  Please contact support if you feel this "
                        "is in error."};
            case AccountStatus::Suspended:
                return {R::account_suspended, "",
                        "Sorry, your account is suspended.  Please contact support for assistance."};
            case AccountStatus::Upgrade:
                return {R::agent_upgrade_required, "",
                        "Your agent must be upgraded to the current version before you can submit a job."};
            case AccountStatus::CreditCardExpired:
                return {R::credit_card_expired, "",
                        "Sorry, your credit card has expired. Please update your information in our billing system."};
            case AccountStatus::Active: break;
            }
        }
        return {R::unknown_error, "",
                fmt::format("Sorry, we are unable to start your job (status={}). Please try again later.",
                            account_status_text(status))};
    }

    // A farm version we cannot read cannot be compared; the farm still checks
    // the terms when the job registers.
    const double accepted = setting([] { return iniSettings().tosVersion(); }, 0.0);
    if (farmTos && accepted < *farmTos) {
        logf("The farm asks for Terms of Service version {} and version {:g} was accepted here", answer->tos_ver,
             accepted);
        // Unlike the other refusals, this one passes the job number on, as the user can still
        // accept the terms.
        return {R::tos_check_failed, answer->job_number,
                "Sorry, you will need to accept the updated Terms of Service within the UI."};
    }

    if (!g.is_render_app_supported(full_name))
        return {R::unsupported_render_app, "",
                fmt::format("Sorry, the render app \"{}\" is not currently supported on the farm.  Please contact "
                            "support if you feel this is in error.",
                            full_name)};

    return {R::success, answer->job_number, ""};
}

// --- job root ----------------------------------------------------------------

std::string determine_job_root_path(const std::string &full_name, const std::string &scene_path) {
    const RenderApp &app = render_apps().at(full_name);
    std::string root = os().dirName(scene_path);
    // When sceneSubdir is set, scenes sit one level below the project, so the root is the folder
    // above the scene's own.
    if (app.sceneSubdir) root = os().dirName(root);
    if (app.appName == "Maya") {
        std::string folder = root;
        // Looks for workspace.mel in up to three folders above the root, and the nearest one that
        // has it wins. From "/p/show/scenes" it tries "/p/show", "/p" and "/". If none has it, the
        // root found above stands.
        for (int i = 0; i < 3; ++i) {
            const std::string parent = os().dirName(folder);
            // At the top of a disk the parent is empty or the folder itself, so there is nothing
            // further to search.
            if (parent.empty() || parent == folder) break;
            folder = parent;
            if (isFile(os().joinPath(folder, "workspace.mel"))) return folder;
        }
    }
    return root;
}

bool is_path_inside_agent(const std::string &path) {
    const Folders &f = folders();
    // This exception has to come first: the plug-in projects folder is allowed even if it lies
    // within the program or settings folder.
    if (isSameOrInside(path, f.plugin_projects)) return false;
    return isSameOrInside(path, f.program) || isSameOrInside(path, f.ini);
}

bool is_too_broad_for_job_root(const std::string &path) {
    if (path.empty()) return true;
    // Asked of the resolved path, so a link that leads to the root of a disk is caught as well. An
    // empty path was already refused above.
    if (QDir(submission_paths::comparable(path)).isRoot()) return true;
    // The home folder, or a folder holding it: everything the user has would go.
    const std::string home = os().homeDir();
    // The arguments are in reverse of the usual order, asking whether home lies inside the path.
    // With home "/home/u", both "/home/u" and "/home" are too broad, while "/home/u/project" is
    // fine.
    return !home.empty() && isSameOrInside(home, path);
}

// Returns either a filled stage one or a message for the user. The checks build on each other: the
// app must be known before its extensions are read, and the job root is worked out only for a
// scene that exists and fits the app.
std::variant<SubmitJobStage1, std::string> process_plugin_job(const PluginJob &plugin_job, JobOrigin origin) {
    // The plug-in's words name the plug-in; a command-line job is told as such.
    const bool plugin = origin == JobOrigin::Plugin;
    const RenderApp *app = render_apps().find(plugin_job.renderapp);
    if (!app)
        return fmt::format(plugin ? "Picked up job from plugin with invalid or unknown render app \"{}\""
                                  : "Unknown render app \"{}\"",
                           plugin_job.renderapp);
    if (!isFile(plugin_job.scenefile))
        return (plugin ? "Picked up job from plugin with missing scene file:\n\n"
                       : "The scene file does not exist:\n\n") +
               plugin_job.scenefile;
    // The extension keeps its dot, so the app's list must hold entries such as ".ma". The
    // comparison is exact, including letter case.
    const std::string ext = splitExt(os().baseName(plugin_job.scenefile)).second;
    if (std::find(app->extensions.begin(), app->extensions.end(), ext) == app->extensions.end())
        return fmt::format(plugin ? "Picked up job from plugin with scene file not formatted for the render app:\n\n"
                                    "App: {}\nScene: {}"
                                  : "The render app does not open this scene file:\n\nApp: {}\nScene: {}",
                           app->fullName, plugin_job.scenefile);
    const std::string root = determine_job_root_path(app->fullName, plugin_job.scenefile);
    if (is_path_inside_agent(root))
        return std::string(plugin ? "Picked up job from plugin with root folder inside the agent's program or ini paths"
                                  : "The job folder is inside the agent's program or settings folder");
    if (is_too_broad_for_job_root(root))
        return fmt::format(
            "{} \"{}\", a home folder or a whole disk: everything in it would be uploaded. Please move "
            "the scene into a project folder of its own and submit it again.",
            plugin ? "Picked up job from plugin whose job folder would be" : "The job folder would be", root);

    SubmitJobStage1 stage1;
    stage1.render_app = app;
    // Set for command-line jobs too. The origin only chooses the wording of the messages above.
    stage1.is_from_plugin = true;
    stage1.frame_list = plugin_job.framelist;
    stage1.output_name = plugin_job.outputname;
    stage1.output_format = plugin_job.outputformat;
    stage1.delete_source_after_upload = plugin_job.deletesourceafterupload;
    stage1.root_path = root;
    stage1.scene_path = plugin_job.scenefile;
    // A job of this kind names one real file, so both scene paths are the same.
    stage1.main_scene_path = plugin_job.scenefile;
    stage1.subscenes = plugin_job.subscenes;
    return stage1;
}

// --- scene and second stage --------------------------------------------------

SceneParseResult parse_scene(const SubmitJobStage1 &stage1) {
    SceneParseResult result;
    // An app without a parser is normal: each finding stays absent and the later steps use their
    // fallbacks.
    if (!stage1.render_app || !stage1.render_app->scenefile_parser) return result;
    SceneFindings findings;
    // Whatever the parser throws goes to the log in detail, and the caller gets one SubmitJobError
    // with a message fit for the user.
    try {
        findings = stage1.render_app->scenefile_parser(stage1.main_scene_path);
    } catch (...) {
        log("Exception while analyzing scene file:");
        logException(std::current_exception());
        throw SubmitJobError("There was a problem analyzing the scene file. Please contact support");
    }
    // A sampling level that is not a number is treated as not found, so it does not fail the whole
    // parse.
    if (auto level = findingText(findings, "sampling_level")) result.sampling_level = parseNumber(*level);
    result.horz_resolution = findingText(findings, "hres");
    result.vert_resolution = findingText(findings, "vres");
    result.output_name = findingText(findings, "outputname");
    result.output_format = findingText(findings, "outputformat");
    result.may_have_gi_pass = findingFlag(findings, "gipass");
    result.render_engine = findingText(findings, "rendereng");
    result.frame_list = findingText(findings, "framelist");
    if (auto cameras = findingList(findings, "camera")) result.cameras = *cameras;
    return result;
}

// Where both have a value, what stage one brings wins over what the scene file says. Missing
// values become blanks or zeros here, and default_submit_job_fields fills some of them later.
SubmitJobStage2 create_submit_job_stage2(const SubmitJobStage1 &stage1, const FarmSettings &farm,
                                         const DeliveredOutput *delivered) {
    if (!stage1.render_app) throw std::logic_error("A job needs a render app");
    const RenderApp &app = *stage1.render_app;
    const SceneParseResult scene = parse_scene(stage1);

    // Subscenes named by the job replace the cameras found in the scene; the two lists are never
    // mixed.
    std::vector<PluginSubscene> subscenes = stage1.subscenes;
    if (subscenes.empty())
        for (const std::string &camera : scene.cameras) subscenes.push_back(PluginSubscene{camera, "", ""});
    // A lone camera or take is no choice: the job is submitted whole.
    if (subscenes.size() < 2) subscenes.clear();
    // Tested after short lists were dropped, so a scene with a single camera never trips it. The
    // features named here cannot be combined with subscenes, and such a mix is an error in the
    // caller or the app table, hence a logic_error.
    if (!subscenes.empty() && (scene.may_have_gi_pass.value_or(false) || app.need_resolution || app.extra_output ||
                               app.allow_multiple_scenes))
        throw std::logic_error("Subscenes are not possible for render app " + app.fullName);

    SubmitJobStage2 s;
    s.render_app = stage1.render_app;
    s.is_from_plugin = stage1.is_from_plugin;
    s.delete_source_after_upload = stage1.delete_source_after_upload;
    s.job_name = stage1.job_name;
    s.root_path = stage1.root_path;
    s.scene_path = stage1.scene_path;
    s.main_scene_path = stage1.main_scene_path;
    for (const PluginSubscene &p : subscenes)
        s.subscenes.push_back(
            SubmitJobSubscene{p.name, p.framelist, ProcessedFrameList::from_frame_list(p.framelist), p.outputname});

    const std::string sceneFormat = scene.output_format.value_or("");
    // An app without a format list takes any format. Otherwise the job's format and then the
    // scene's must be on the list; if neither is, the field is left alone and
    // default_submit_job_fields may fill it from the last used format.
    if (app.output_formats.empty())
        s.output_format = !stage1.output_format.empty() ? stage1.output_format : sceneFormat;
    else if (app.contains_output_format(stage1.output_format))
        s.output_format = stage1.output_format;
    else if (app.contains_output_format(sceneFormat))
        s.output_format = sceneFormat;

    s.frame_list = !stage1.frame_list.empty() ? stage1.frame_list : scene.frame_list.value_or("");
    s.processed_frame_list = ProcessedFrameList::from_frame_list(s.frame_list);
    // The GI pass starts with the same frames as the main render, so both lists agree until one is
    // edited.
    s.gi_frame_list = s.frame_list;
    s.processed_gi_frame_list = s.processed_frame_list.copy();

    if (!stage1.output_name.empty()) {
        s.output_name = stage1.output_name;
    } else if (scene.output_name) {
        // Dots at the end of a name found in the scene are dropped, so "beauty." becomes "beauty".
        // A name given by the job is kept exactly as it came.
        s.output_name = *scene.output_name;
        while (!s.output_name.empty() && s.output_name.back() == '.') s.output_name.pop_back();
    }

    s.horz_resolution = scene.horz_resolution.value_or("");
    s.vert_resolution = scene.vert_resolution.value_or("");
    s.sampling_level = scene.sampling_level.value_or(0.0);
    s.render_engine = scene.render_engine.value_or("");
    s.may_have_gi_pass = scene.may_have_gi_pass.value_or(false);

    // Built last because it takes the root and main scene path from the fields filled above.
    s.folder_analyzer =
        std::make_shared<JobAnalysis>(s.root_path, s.main_scene_path, farm.getString("JobBuilderInvalidCharacters"),
                                      app.appName == "Maya", delivered, sceneReferenceKind(app.appName));
    return s;
}

// --- subfolder and defaults --------------------------------------------------

void update_subfolder(SubmitJobStage2 &s) { update_subfolder(s, QDate::currentDate()); }

// Expands the raw subfolder text into a full path and collects problems in subfolder_errors. The
// anchor path is set even when there are errors, since validation needs it to run. The date is a
// parameter, so the caller can fix which day the date terms stand for.
void update_subfolder(SubmitJobStage2 &s, const QDate &today) {
    if (!s.output_folder_path) throw std::logic_error("The output subfolder needs an output folder");
    // Errors of an earlier run must go first, or a corrected subfolder would still be reported as
    // wrong.
    s.subfolder_errors.clear();

    std::string rest = s.raw_subfolder;
    std::string anchor;
    // A leading "./" or ".\" puts the subfolder under the job's root; any other text goes under
    // the output folder.
    if (rest.rfind("./", 0) == 0 || rest.rfind(".\\", 0) == 0) {
        anchor = s.root_path;
        rest.erase(0, 2);
    } else {
        anchor = *s.output_folder_path;
    }

    std::vector<std::string> pieces;
    std::string piece;
    for (char c : rest) {
        if (c == '/' || c == '\\') {
            // Empty pieces are skipped, so "a//b/" gives "a" and "b", and a slash at the front
            // does not make the path absolute.
            if (!piece.empty()) pieces.push_back(std::move(piece));
            // A moved-from string has unspecified content, so it must be cleared before more
            // characters are added.
            piece.clear();
        } else {
            piece += c;
        }
    }
    if (!piece.empty()) pieces.push_back(std::move(piece));

    int attempts = 0;
    // Records the error and puts the term back in its brackets, so the user still sees it in the
    // resulting path.
    auto unknown = [&](const std::string &term) {
        s.subfolder_errors.push_back(fmt::format("Could not recognize subfolder term \"{}\"", term));
        return "<" + term + ">";
    };
    for (const std::string &p : pieces) {
        std::string expanded;
        size_t i = 0;
        // Copies plain text up to each "<" and then replaces the term. The text was split at
        // slashes before this, so a term cannot reach across two folders.
        while (i < p.size()) {
            const size_t open = p.find('<', i);
            if (open == std::string::npos) {
                expanded += p.substr(i);
                break;
            }
            expanded += p.substr(i, open - i);
            // A missing ">" lets the term run to the end of the piece, so "<day" works like
            // "<day>".
            const size_t close = p.find('>', open + 1);
            const std::string term =
                p.substr(open + 1, close == std::string::npos ? std::string::npos : close - open - 1);
            i = close == std::string::npos ? p.size() : close + 1;

            // Terms are known by their first letter in either case, so "<D>" and "<day>" are the
            // same; "m" needs a second letter to tell "mo" from "ma". On day 7 of month 3,
            // "<mo><d>" becomes "0307". An empty "<>" gives a null character and ends up as
            // unknown.
            const std::string key = asciiLower(term);
            const char first = key.empty() ? '\0' : key[0];
            const char second = key.size() > 1 ? key[1] : '\0';
            if (first == 'd') {
                expanded += twoDigits(today.day());
            } else if (first == 'm' && second == 'o') {
                expanded += twoDigits(today.month());
            } else if (first == 'm' && second == 'a') {
                expanded += setting([] { return iniSettings().hostName(); }, std::optional<std::string>()).value_or("");
            } else if (first == 'y') {
                expanded += fmt::format("{:04d}", today.year());
            } else if (first == 's') {
                expanded += s.scene_stem_as_output_name();
            } else if (first == 'a') {
                // Complains at exactly the second term, so a third does not repeat the message.
                // The placeholder stays in the text because a free number can only be found once
                // the whole path is known.
                if (++attempts == 2) s.subfolder_errors.push_back("Only one <attempt> subfolder term allowed");
                expanded += "<attempt>";
            } else if (first == 'u') {
                expanded += setting([] { return iniSettings().userName(); }, std::optional<std::string>()).value_or("");
            } else {
                expanded += unknown(term);
            }
        }
        anchor = os().joinPath(anchor, expanded);
    }

    // Looks for two dots anywhere in the path text, so a name like "a..b" is refused as well as a
    // step to the parent folder.
    const bool hasDoublePeriods = anchor.find("..") != std::string::npos;
    // Takes the lowest number from 01 to 99 for which the complete path does not exist. For
    // "v<attempt>/img", an existing "v01/img" leads to "v02/img". With two or more terms the error
    // is already recorded and the placeholders stay.
    if (attempts == 1) {
        bool found = false;
        for (int n = 1; n <= 99 && !found; ++n) {
            std::string candidate = anchor;
            // Nine is the length of "<attempt>". The digits put in cannot form a new placeholder,
            // so the loop ends.
            for (size_t at; (at = candidate.find("<attempt>")) != std::string::npos;)
                candidate.replace(at, 9, twoDigits(n));
            bool exists = true;
            try {
                exists = os().exists(candidate);
            } catch (const std::exception &) {
                // If the disk cannot answer for this number, it is not known to be free, so the
                // next one is tried.
                continue;
            }
            if (!exists) {
                anchor = candidate;
                found = true;
            }
        }
        if (!found) s.subfolder_errors.push_back("Could not find a unique subfolder attempt number");
    }
    if (hasDoublePeriods) s.subfolder_errors.push_back("Double periods (\"..\") are not allowed in subfolders");
    s.subfolder_anchor_path = anchor;
}

// Fills only what is still blank, so values from the job or the scene are not overwritten. A
// setting that cannot be read falls back to a neutral value and does not stop the submission.
void default_submit_job_fields(SubmitJobStage2 &s) {
    IniSettings &ini = iniSettings();
    const RenderApp &app = *s.render_app;
    if (!s.power) s.power = setting([&] { return ini.last_power(); }, 0.0);
    if (s.budget.empty()) s.budget = setting([&] { return ini.last_budget(); }, std::string());
    if (!s.is_autopower) s.is_autopower = setting([&] { return ini.last_autopower(); }, std::optional<bool>());
    if (!s.should_download_extra)
        s.should_download_extra =
            setting([&] { return ini.last_download_flm(); }, std::optional<bool>()).value_or(false);
    if (s.render_order == RenderOrder::default_) {
        if (auto order = renderOrderFromName(setting([&] { return ini.last_render_order(); }, std::string())))
            s.render_order = *order;
    }
    if (s.email.empty()) s.email = setting([&] { return ini.last_email(); }, std::string());
    // Tries the last used folder, then the configured default, then the home folder. This must
    // come before the subfolder step, as update_subfolder throws without an output folder.
    if (!s.output_folder_path) {
        std::string folder = setting([&] { return ini.last_output_folder(); }, std::string());
        if (folder.empty())
            folder = setting([&] { return ini.defaultOutputDir(); }, std::optional<std::string>()).value_or("");
        if (folder.empty()) folder = os().homeDir();
        s.output_folder_path = folder;
    }
    if (!s.subfolder_anchor_path) {
        s.raw_subfolder = setting([&] { return ini.output_subfolder(); }, std::string());
        update_subfolder(s);
    }
    if (s.output_name.empty() && app.need_output_name) {
        s.output_name = setting([&] { return ini.last_output_name(); }, std::string());
        if (s.output_name.empty()) s.output_name = s.scene_stem_as_output_name();
    }
    if (s.output_format.empty()) {
        const std::string last = setting([&] { return ini.last_output_format(); }, std::string());
        // The last format may have been saved for a different app, so it is used only if this app
        // offers it.
        if (app.contains_output_format(last)) s.output_format = last;
    }
}

void save_defaults(const SubmitJobStage2 &s) {
    if (!s.output_folder_path) throw std::logic_error("Saving the submit defaults needs an output folder");
    const RenderApp &app = *s.render_app;
    IniSettings &ini = iniSettings();
    // The writes are grouped into one batch, which has to be finished on both ways out; if a write
    // throws, the batch is closed before the exception goes on.
    ini.start_batch_update();
    try {
        // A job whose sources are deleted after upload does not become the remembered job folder.
        // In the same way, fields that are absent or do not apply to this app leave the stored
        // setting as it was.
        if (!s.delete_source_after_upload) ini.set_last_job_folder(s.root_path);
        ini.set_last_render_app(app.fullName);
        if (s.power) ini.set_last_power(*s.power);
        ini.set_last_email(s.email);
        ini.set_last_budget(s.budget);
        ini.set_last_output_folder(*s.output_folder_path);
        if (app.need_output_name) ini.set_last_output_name(s.output_name);
        if (!app.output_formats.empty()) ini.set_last_output_format(s.output_format);
        if (s.is_autopower) ini.set_last_autopower(s.is_autopower);
        if (app.extra_output) ini.set_last_download_flm(s.should_download_extra);
        if (s.render_order != RenderOrder::default_) ini.set_last_render_order(renderOrderName(s.render_order));
        // Stores the text as typed, not the expanded path, so date and attempt terms are worked
        // out afresh for the next job.
        ini.set_output_subfolder(s.raw_subfolder);
    } catch (...) {
        ini.finish_batch_update();
        throw;
    }
    ini.finish_batch_update();
}

// --- validation --------------------------------------------------------------

std::optional<std::string> output_name_error(const std::string &name, const std::string &invalidCharacters) {
    // An empty name is no error here, because a subscene may rely on the job's name;
    // get_validation_errors decides when a name is required.
    if (name.empty()) return std::nullopt;
    const QString text = QString::fromStdString(name);
    static const QRegularExpression printfPattern(R"(%\d*d)");
    // Sees a dot followed by three to five characters at the end as an extension: "beauty.exr" is
    // refused, "beauty.v2" passes.
    static const QRegularExpression extensionPattern(R"(\..{3,5}$)");
    const QRegularExpressionMatch printf = printfPattern.match(text);
    if (printf.hasMatch())
        return fmt::format("You do not have to include \"{}\" in the output file name: only the prefix.",
                           printf.captured(0).toStdString());
    if (extensionPattern.match(text).hasMatch())
        return std::string("You do not have to include an extension in the output file name: only the prefix.");
    // In UTF-8, any character beyond ASCII has bytes of 0x80 and up. The lambda takes unsigned
    // char because plain char may be signed, and then the comparison would never be true.
    if (std::any_of(name.begin(), name.end(), [](unsigned char c) { return c >= 0x80; }))
        return std::string("Only ASCII characters may be used in the output file name.");
    if (name.find_first_of("\\/") != std::string::npos)
        return std::string("Output file name may not contain \"\\\" or \"/\"");
    if (name.find('&') != std::string::npos) return std::string("Output file name may not contain \"&\"");
    if (!valid_filename(name, invalidCharacters))
        return "Output file name may not contain any of the following characters:  " + invalidCharacters;
    return std::nullopt;
}

// The order of the checks matters twice: the first problem added for a field hides later ones, and
// get_validation_error shows only the front of the list.
std::vector<ValidationError> get_validation_errors(const SubmitJobStage2 &s, const AgentState &state,
                                                   const FarmSettings &farm) {
    using Src = ValidationErrorSource;
    if (!s.subfolder_anchor_path) throw std::logic_error("Validation needs the output subfolder");
    const RenderApp &app = *s.render_app;
    const std::string &anchor = *s.subfolder_anchor_path;

    // One problem per field: the first check that fails it is the one the user must fix first.
    std::vector<ValidationError> found;
    auto add = [&found](std::string message, std::optional<Src> source, std::optional<int> index = std::nullopt) {
        // Problems with the same source and subscene index count as one field. Those without a
        // source are told apart by message, so both forbidden folders below can be reported.
        for (const ValidationError &e : found)
            if (e.source == source && e.subscene_index == index && (source || e.message == message)) return;
        found.push_back(ValidationError{std::move(message), source, index});
    };

    // Joined into one message, since a second entry for the same field would be dropped.
    if (!s.subfolder_errors.empty()) {
        std::string joined;
        for (const std::string &e : s.subfolder_errors) joined += (joined.empty() ? "" : "\n") + e;
        add(joined, Src::output_subfolder);
    }

    for (const std::string &folder : {folders().ini, folders().program})
        if (isSameOrInside(anchor, folder))
            add(fmt::format("You cannot send output frames into this folder: {}", folder), std::nullopt);

    if (app.need_output_name) {
        static const char *ChooseName = "You must choose an output file name.";
        const std::string invalidCharacters = farm.getString("JobBuilderInvalidCharacters");
        if (auto e = output_name_error(s.output_name, invalidCharacters)) add(*e, Src::output_stem);
        if (s.subscenes.empty() && s.output_name.empty()) add(ChooseName, Src::output_stem);
        for (size_t i = 0; i < s.subscenes.size(); ++i) {
            const SubmitJobSubscene &sub = s.subscenes[i];
            if (sub.skipped) continue;
            if (auto e = output_name_error(sub.output_name, invalidCharacters))
                add(*e, Src::output_stem, static_cast<int>(i));
            // A subscene may borrow the job's output name, so this is a problem only when both are
            // blank and the subscene will in fact render.
            if (s.renders(sub) && sub.output_name.empty() && s.output_name.empty())
                add(ChooseName, Src::output_stem, static_cast<int>(i));
        }
    }

    if (!emailPattern().match(QString::fromStdString(s.email)).hasMatch())
        add("You must enter a valid email address or multiple addresses separated by semicolons.", Src::email);

    if (!s.budget.empty()) {
        const std::string digits = trim(s.budget);
        // Text of zeros alone has no character other than '0' and is refused, so "000" fails while
        // "0050" passes.
        if (!allDigits(digits) || digits.find_first_not_of('0') == std::string::npos)
            add("You must enter a positive number in the budget field or leave it blank.", Src::budget);
    }

    if (!app.output_formats.empty() && !app.contains_output_format(s.output_format))
        add("You must select a valid output file extension", Src::output_format);

    // Parse errors come before the missing-frames checks below. An unreadable list may also count
    // no frames, and the user should then see what is wrong with the text.
    if (!s.processed_frame_list.error.empty()) add(s.processed_frame_list.error, Src::render_frame_list);
    if (s.may_have_gi_pass && !s.processed_gi_frame_list.error.empty())
        add(s.processed_gi_frame_list.error, Src::gi_frame_list);
    for (size_t i = 0; i < s.subscenes.size(); ++i)
        if (!s.subscenes[i].skipped && !s.subscenes[i].processed_frame_list.error.empty())
            add(s.subscenes[i].processed_frame_list.error, Src::subscene_render_frame_list, static_cast<int>(i));

    if (!s.subscenes.empty()) {
        std::optional<int> firstTaken;
        // Frames in the job's own list count for all subscenes, so one filled list is enough.
        // Skipped subscenes add nothing.
        bool anyFrames = s.processed_frame_list.count > 0;
        for (size_t i = 0; i < s.subscenes.size(); ++i) {
            if (s.subscenes[i].skipped) continue;
            if (!firstTaken) firstTaken = static_cast<int>(i);
            anyFrames = anyFrames || s.subscenes[i].processed_frame_list.count > 0;
        }
        // With everything skipped there is no subscene in use to attach the message to, so it goes
        // to the first one.
        if (!firstTaken)
            add(fmt::format("Choose at least one {} to render", app.subscene_name()), Src::subscene_render_frame_list,
                0);
        else if (!anyFrames)
            add(fmt::format("You must enter a frame or frame range for at least one {}", app.subscene_name()),
                Src::subscene_render_frame_list, *firstTaken);
    } else {
        if (s.processed_frame_list.count == 0) add("You must enter a frame or frame range", Src::render_frame_list);
        if (s.may_have_gi_pass && s.processed_gi_frame_list.count == 0)
            add("You must enter a frame or frame range for the GI Pass", Src::gi_frame_list);
    }

    if (s.needs_resolution()) {
        static const char *Still =
            "Since you are rendering a still, please enter the final output resolution defined in your scene.";
        if (!allDigits(s.horz_resolution)) add(Still, Src::horz_resolution);
        if (!allDigits(s.vert_resolution)) add(Still, Src::vert_resolution);
        // The range is checked only for text that is all digits; anything else already has the
        // message above. That keeps the value safe to convert.
        if (allDigits(s.horz_resolution)) {
            const long long h = resolutionValue(s.horz_resolution);
            if (h < 10 || h > 20000)
                add("You must enter a horizontal resolution between 10 and 20000.", Src::horz_resolution);
        }
        if (allDigits(s.vert_resolution)) {
            const long long v = resolutionValue(s.vert_resolution);
            if (v < 10 || v > 20000)
                add("You must enter a vertical resolution between 10 and 20000.", Src::vert_resolution);
        }
    }

    std::vector<std::string> refused;
    {
        const std::set<std::string> &bad = state.badEmailAddresses;
        size_t start = 0;
        // Using "<=" lets the last address through, and stepping past its end stops the loop:
        // "a;b" has size 3, so start goes 0, 2, 4.
        while (start <= s.email.size()) {
            size_t end = s.email.find(';', start);
            if (end == std::string::npos) end = s.email.size();
            // Addresses are compared in lower case, so badEmailAddresses must hold them in lower
            // case to match.
            const std::string address = asciiLower(trim(s.email.substr(start, end - start)));
            if (bad.count(address)) refused.push_back(address);
            start = end + 1;
        }
    }
    if (refused.size() == 1)
        add("You may not use this email address because the farm cannot send to it: " + refused.front(), Src::email);
    if (refused.size() > 1) {
        std::string text = "You may not use these email addresses because the farm cannot send to them:";
        for (const std::string &a : refused) text += "\n" + a;
        add(text, Src::email);
    }
    return found;
}

// The output folder is created only when there are no other problems, so a rejected job leaves no
// empty folder behind. A folder that cannot be made is reported against the subfolder field.
std::optional<ValidationError> get_validation_error(const SubmitJobStage2 &s, const AgentState &state,
                                                    const FarmSettings &farm) {
    const std::vector<ValidationError> problems = get_validation_errors(s, state, farm);
    if (!problems.empty()) return problems.front();
    const std::string &anchor = *s.subfolder_anchor_path;
    if (!os().isDir(anchor) && !os().makeDirs(anchor))
        return ValidationError{fmt::format("Could not create selected output directory: {}", anchor),
                               ValidationErrorSource::output_subfolder, std::nullopt};
    return std::nullopt;
}

std::string shown_problem(const SubmitJobStage2 &s, const ValidationError &e) {
    using Src = ValidationErrorSource;
    std::string text = e.message;
    const bool frameList = e.source == Src::render_frame_list || e.source == Src::gi_frame_list ||
                           e.source == Src::subscene_render_frame_list;
    // These tests depend on how messages begin, here and for "You must enter a frame" in
    // get_validation_errors. If either wording changes, the hint with the frame example no longer
    // appears.
    const bool unreadable = text.rfind("Invalid range: ", 0) == 0;
    if (frameList && (unreadable || text.rfind("You must enter a frame", 0) == 0))
        text += fmt::format("{}Write frames as {}", unreadable ? ". " : ": ", FrameListExample);
    // A camera's own problem names the camera; the "at least one" messages are about all of them.
    const bool ownField = e.source == Src::output_stem || (e.source == Src::subscene_render_frame_list && unreadable);
    // The index is checked against the list before use; a negative one turns into a huge unsigned
    // number and fails the same test. A bad range on camera "cam1" then reads "Camera cam1:
    // Invalid range: ...".
    if (ownField && e.subscene_index && std::size_t(*e.subscene_index) < s.subscenes.size() && s.render_app) {
        std::string kind = s.render_app->subscene_name();
        if (!kind.empty()) kind[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(kind[0])));
        text = fmt::format("{} {}: {}", kind, s.subscenes[std::size_t(*e.subscene_index)].name, text);
    }
    return text;
}

std::string prettySize(long long bytes) {
    struct Unit {
        long long size;
        const char *name;
    };
    static constexpr Unit Units[] = {{1073741824LL, "GB"}, {1048576LL, "MB"}, {1024LL, "KB"}};
    // Goes from the largest unit down and rounds up, so a size is never understated: 1536 bytes is
    // 1 KB with a remainder and shows as "2 KB". Sizes under 1024 stay in bytes.
    for (const Unit &u : Units)
        if (bytes >= u.size) return fmt::format("{} {}", bytes / u.size + (bytes % u.size ? 1 : 0), u.name);
    return fmt::format("{} bytes", bytes);
}

std::optional<std::string> budgetEntryProblem(const std::string &text) {
    const std::string digits = trim(text);
    if (digits.empty()) return std::nullopt;
    const bool whole = allDigits(digits) && digits.find_first_not_of('0') != std::string::npos;
    // Leading zeros do not count towards the limit of seven digits, so "0000000050" is simply 50
    // and is accepted.
    const std::string significant = whole ? digits.substr(digits.find_first_not_of('0')) : std::string();
    if (whole && significant.size() <= 7) return std::nullopt;
    if (whole) return "A budget is at most US $9999999.";
    // Text that starts with a digit and has a point or comma, such as "12.50", gets the hint about
    // cents. ".5" and "0" get the general message below.
    if (digits.find_first_of(".,") != std::string::npos && allDigits(std::string(1, digits.front())))
        return "Whole US dollars only: the farm takes no cents.";
    return "Enter whole US dollars (1 to 9999999), or leave it blank for no budget.";
}

}  // namespace vantorell

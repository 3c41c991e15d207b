/*
 * Turns the state of a submit job into the texts, list contents and field choices of the submit
 * form, holding no state of its own: each method works from its arguments and returns a fresh
 * value. The path warnings build their text on one shared shortener, which cuts a long list after
 * a fixed number of entries. Validation runs in a chain: an error is first mapped to the field it
 * concerns, that field is mapped to a line of the form, and the results are gathered with the
 * decision whether submitting is blocked. The extension list and the reading of its entries are a
 * pair, and must agree on the placeholder at position 0 and on the star suffix.
 */
#include "ui/submit/SubmitFormRules.h"

#include "common/Vantorell.h"
#include "jobs/RenderApp.h"

#include <algorithm>
#include <cmath>

namespace vantorell {

namespace {

QString q(const std::string &text) { return QString::fromStdString(text); }

// Orders by Qt's case folding, so "EXR" comes before "jpg", which plain byte order would also
// give, but "exr" and "EXR" count as equal here.
bool caseInsensitiveLess(const std::string &a, const std::string &b) {
    return QString::compare(q(a), q(b), Qt::CaseInsensitive) < 0;
}

}  // namespace

// The rows keep pointers to the catalogue's elements, not copies, so they can be used only while
// the catalogue lives and its elements stay where they are.
std::vector<VersionRow> SubmitFormRules::versionRows(const RenderAppCatalogue &catalogue) {
    std::vector<VersionRow> rows;
    for (const RenderApp &app : catalogue) {
        auto it = std::find_if(rows.begin(), rows.end(), [&](const VersionRow &r) { return r.family == app.appName; });
        if (it == rows.end()) {
            rows.push_back({app.appName, {}});
            // The push_back may have moved the rows to new storage, which invalidates the old
            // iterator, so it is taken again before use.
            it = rows.end() - 1;
        }
        it->versions.push_back(&app);
    }
    std::sort(rows.begin(), rows.end(), [](const VersionRow &a, const VersionRow &b) { return a.family < b.family; });
    // The stable sort leaves entries with the same version number in catalogue order, so the grid
    // does not shuffle them between calls.
    for (VersionRow &r : rows)
        std::stable_sort(r.versions.begin(), r.versions.end(),
                         [](const RenderApp *a, const RenderApp *b) { return a->versionNumber > b->versionNumber; });
    return rows;
}

// One walk in grid order collects both fallbacks and checks that the remembered name still exists.
// The order comes from the rows as given, so they must already be sorted. With no rows the result
// is an empty string; when nothing is supported, the first name is returned even so.
std::string SubmitFormRules::initialVersion(const std::vector<VersionRow> &rows, const std::string &remembered,
                                            const std::function<bool(const std::string &)> &supported) {
    std::string first, firstSupported;
    bool rememberedKnown = false;
    for (const VersionRow &r : rows)
        for (const RenderApp *app : r.versions) {
            if (first.empty()) first = app->fullName;
            if (firstSupported.empty() && supported(app->fullName)) firstSupported = app->fullName;
            if (app->fullName == remembered) rememberedKnown = true;
        }
    if (rememberedKnown && supported(remembered)) return remembered;
    return firstSupported.empty() ? first : firstSupported;
}

// The star is put straight before each extension, so the extensions must bring their own dot:
// ".lxo" and ".lpk" give "(*.lxo *.lpk)".
QString SubmitFormRules::sceneFileFilter(const RenderApp &app) {
    QStringList parts;
    for (const std::string &ext : app.extensions) parts << "*" + q(ext);
    return "(" + parts.join(' ') + ")";
}

QString SubmitFormRules::fileProgressText(bool done, std::size_t files, long long size, std::size_t skippedFiles,
                                          long long skippedSize) {
    const QString format = done ? QStringLiteral("Job has %1 files totalling %2 (skipping %3 files totalling %4)")
                                : QStringLiteral("Found %1 files totalling %2 (skipping %3 files totalling %4)...");
    // Each arg call fills the lowest-numbered marker still left, so the calls must keep the order
    // count, size, skipped count, skipped size.
    return format.arg(files).arg(q(prettySize(size))).arg(skippedFiles).arg(q(prettySize(skippedSize)));
}

QString SubmitFormRules::pathProgressText(bool done, double progress) {
    if (done) return QStringLiteral("Absolute path analysis finished");
    // Values outside 0 to 1 are held to the ends before rounding to the nearest whole percent:
    // 0.256 gives 26 and 1.2 gives 100. From 0.995 up the text can read 100% while done is still
    // false.
    const int percent = int(std::lround(std::clamp(progress, 0.0, 1.0) * 100.0));
    return QStringLiteral("Absolute path analysis %1% done").arg(percent);
}

// The entries are taken in the order given, without sorting. With 12 paths and a limit of 10, ten
// lines are followed by "and 2 more"; with exactly 10 no such line is added, and an empty list
// gives an empty text.
QString SubmitFormRules::listedPaths(const std::vector<std::string> &sorted, int shown) {
    QStringList lines;
    for (std::size_t i = 0; i < sorted.size() && i < std::size_t(shown); ++i) lines << q(sorted[i]);
    if (sorted.size() > std::size_t(shown)) lines << QStringLiteral("and %1 more").arg(sorted.size() - shown);
    return lines.join('\n');
}

QString SubmitFormRules::absolutePathWarning(std::vector<std::string> paths) {
    // The by-value copy is sorted before the list is cut, so the order in which paths were found
    // does not decide which ones are shown.
    std::sort(paths.begin(), paths.end());
    return QStringLiteral(
               "Warning: the scene file appears to contain references to the following files. These files must be "
               "moved to the scene file folder or one of its subfolders prior to job submission. Additionally, the "
               "scene file itself must be updated to use relative pathing to find each external file in its new "
               "location. Failure to take these steps before submitting this job will likely return unexpected "
               "results or errors.\n\nPress 'Cancel' now to fix this, or 'OK' to continue anyway.\n\n") +
           listedPaths(paths);
}

// The list is used in the caller's order, which therefore decides which entries are shown before
// the cut.
QString SubmitFormRules::missingReferenceWarning(const std::vector<std::string> &missing) {
    return QStringLiteral("These files are used by the scene but cannot be found:\n\n") + listedPaths(missing) +
           QStringLiteral(
               "\n\nThe farm will render without them. Press 'Go back' to fix this, or 'Submit anyway' "
               "to continue.");
}

QString SubmitFormRules::notRegularWarning(std::vector<std::string> paths) {
    std::sort(paths.begin(), paths.end());
    return QStringLiteral(
               "These are not regular files (named pipes, sockets or devices) and are left out of the "
               "job:\n\n") +
           listedPaths(paths);
}

QString SubmitFormRules::badRelativePathError(std::vector<std::string> paths) {
    std::sort(paths.begin(), paths.end());
    return QStringLiteral(
               "This job contains the following file(s) whose relative path from the root job folder cannot be "
               "ascertained.\n\n") +
           listedPaths(paths);
}

// Every name is listed, without the cut used for paths, since each one has to be renamed. The
// marker is filled before the names are appended, so a "%1" inside a file name stays as it is.
QString SubmitFormRules::badFileNameError(const std::vector<std::string> &names, const std::string &invalidCharacters) {
    QStringList lines;
    for (const std::string &n : names) lines << q(n);
    return QStringLiteral(
               "This job contains the following file(s) whose names cannot be represented on the farm. They must be "
               "renamed to exclude the following characters:  %1\n\n")
               .arg(q(invalidCharacters)) +
           lines.join('\n');
}

QString SubmitFormRules::badFolderNameError(const std::vector<std::string> &folders) {
    QStringList lines;
    for (const std::string &f : folders) lines << q(f);
    return QStringLiteral(
               "This job contains the following folder(s) whose names cannot be represented on the farm. They must "
               "be renamed to exclude the trailing space:\n\n") +
           lines.join('\n');
}

QString SubmitFormRules::skippedMessage(std::size_t count, long long size) {
    const auto [n, word] = plural(static_cast<long long>(count), "file");
    return QStringLiteral("Skipping upload of %1 %2 (%3)").arg(n).arg(q(word)).arg(q(prettySize(size)));
}

QString SubmitFormRules::jobSizeText(long long size) { return "Job size is " + q(prettySize(size)); }

// Needs a job whose render_app is set, as it is dereferenced unchecked. The application is tested
// first, so its text wins when the frame count would rule the box out too.
ExtraOutputBox SubmitFormRules::extraOutputBox(const SubmitJobStage2 &job) {
    const RenderApp &app = *job.render_app;
    if (!app.extra_output) return {QStringLiteral("not available with %1").arg(q(app.fullName)), false, false};
    // The list must parse without an error and give exactly one frame; an empty or faulty list
    // therefore gets the same text as a long one.
    if (job.processed_frame_list.count != 1 || !job.processed_frame_list.error.empty())
        return {QStringLiteral("not available with multi-frame jobs"), false, false};
    return {q(*app.extra_output), job.should_download_extra.value_or(false), true};
}

ExtensionList SubmitFormRules::extensionList(const SubmitJobStage2 &job) {
    const RenderApp &app = *job.render_app;
    ExtensionList list;
    // Without formats of its own the application gets a single entry, and enabled keeps its
    // default of false, so the list only informs.
    if (app.output_formats.empty()) {
        list.entries << (job.output_format.empty() ? QString(SceneFormat) : q(job.output_format));
        return list;
    }
    std::vector<std::string> formats = app.output_formats;
    std::stable_sort(formats.begin(), formats.end(), caseInsensitiveLess);
    list.entries << ChooseFormat;
    for (std::size_t i = 0; i < formats.size(); ++i) {
        QString entry = q(formats[i]);
        if (format_is_tileable(app.fullName, formats[i])) {
            entry += '*';
            list.tileable = true;
        }
        list.entries << entry;
        // The placeholder holds position 0, so a format's position is its index plus one. With
        // "png", "EXR" and "jpg" sorted to EXR, jpg, png, a job format of "PNG" matches index 2
        // and selects 3. Without a match the selection stays on the placeholder.
        if (!job.output_format.empty() &&
            QString::compare(q(formats[i]), q(job.output_format), Qt::CaseInsensitive) == 0)
            list.selected = int(i) + 1;
    }
    list.enabled = true;
    return list;
}

// Undoes what extensionList adds: one trailing star is removed. Position 0 covers both the
// placeholder and the lone entry of a disabled list, and a negative index, Qt's value for no
// selection, also gives an empty format.
std::string SubmitFormRules::formatOfEntry(int index, const QString &entry) {
    if (index <= 0) return "";
    QString text = entry;
    if (text.endsWith('*')) text.chop(1);
    return text.toStdString();
}

// The first subscene with an output name supplies the stem, then the job's own name, then the name
// derived from the scene. For the folder, a subfolder anchor that is set wins over the output
// folder, even when it is empty. With '/' as separator, "/out", "shot" and "exr" give
// "/out/shot****.exr".
QString SubmitFormRules::fullOutputPath(const SubmitJobStage2 &job, char separator) {
    std::string stem;
    for (const SubmitJobSubscene &s : job.subscenes)
        if (!s.output_name.empty()) {
            stem = s.output_name;
            break;
        }
    if (stem.empty()) stem = job.output_name;
    if (stem.empty()) stem = job.scene_stem_as_output_name();
    std::string folder = job.subfolder_anchor_path.value_or(job.output_folder_path.value_or(""));
    // An empty folder gets no separator, which would turn the bare name into a path from the root.
    // A closing '/' is accepted whatever the separator is, so "D:/out/" is not given a second one.
    if (!folder.empty() && folder.back() != separator && folder.back() != '/') folder += separator;
    return q(folder + stem) + "****." + (job.output_format.empty() ? QString(NoFormat) : q(job.output_format));
}

// An error without a source, or one with no field to mark, gives the default target with field
// none. Frame list and output name errors move to the master fields once the job has subscenes, so
// the flag must describe the same job as the error.
FieldTarget SubmitFormRules::fieldFor(const ValidationError &error, bool hasSubscenes) {
    if (!error.source) return {};
    switch (*error.source) {
    case ValidationErrorSource::output_subfolder: return {FormField::output_subfolder};
    case ValidationErrorSource::render_frame_list:
        return {hasSubscenes ? FormField::master_frame_list : FormField::frame_list};
    case ValidationErrorSource::gi_frame_list: return {FormField::gi_frame_list};
    case ValidationErrorSource::subscene_render_frame_list:
        return {FormField::subscene_frame_list, error.subscene_index.value_or(0)};
    case ValidationErrorSource::budget: return {FormField::budget};
    case ValidationErrorSource::email: return {FormField::email};
    case ValidationErrorSource::horz_resolution: return {FormField::horz_resolution};
    case ValidationErrorSource::vert_resolution: return {FormField::vert_resolution};
    case ValidationErrorSource::output_format: return {};  // a list: nothing to mark in it
    case ValidationErrorSource::output_stem:
        if (!hasSubscenes) return {FormField::file_name};
        if (error.subscene_index) return {FormField::subscene_output_name, *error.subscene_index};
        return {FormField::master_output_name};
    }
    return {};
}

// Fields without a line of their own, and the none target as well, end on the output line, so an
// error that fits no field is still shown somewhere.
ProblemLine SubmitFormRules::lineFor(const FieldTarget &target, bool hasSubscenes) {
    switch (target.field) {
    case FormField::frame_list: return ProblemLine::frames;
    case FormField::gi_frame_list: return ProblemLine::gi_frames;
    case FormField::master_frame_list: return hasSubscenes ? ProblemLine::cameras : ProblemLine::frames;
    case FormField::subscene_frame_list:
    case FormField::subscene_output_name:
    case FormField::master_output_name: return ProblemLine::cameras;
    case FormField::budget: return ProblemLine::budget;
    case FormField::email: return ProblemLine::email;
    case FormField::horz_resolution:
    case FormField::vert_resolution: return ProblemLine::resolution;
    case FormField::output_subfolder:
    case FormField::file_name:
    case FormField::none: break;
    }
    // The output format and a refused output folder have no editor of their own.
    return ProblemLine::output;
}

FormProblems SubmitFormRules::formProblems(const SubmitJobStage2 &job, const AgentState &state,
                                           const FarmSettings &farm) {
    FormProblems out;
    const bool hasSubscenes = !job.subscenes.empty();
    QStringList left;
    for (const ValidationError &e : get_validation_errors(job, state, farm)) {
        const FieldTarget target = fieldFor(e, hasSubscenes);
        const ProblemLine line = lineFor(target, hasSubscenes);
        const QString shown = QString::fromStdString(shown_problem(job, e));
        // Problems sharing a line are joined in its text, and a new line is appended at the end,
        // which keeps the order of the checks. Bad horizontal and vertical resolutions thus make
        // one resolution line with two texts, but two marked fields and two tooltip entries.
        auto same = std::find_if(out.lines.begin(), out.lines.end(), [&](const auto &l) { return l.first == line; });
        if (same == out.lines.end())
            out.lines.emplace_back(line, shown);
        else
            same->second += "\n" + shown;
        if (target.field != FormField::none) out.marked.push_back(target);
        // This must come after the line and the mark are recorded and before the blocking part:
        // the GI problem is then visible on the form, yet is absent from the tooltip, does not
        // block, and is not offered as the first field.
        if (asksAboutGiCache(e, job)) continue;
        out.blocksSubmit = true;
        left << "- " + shown;
        // Only the first blocking problem that has a field is kept, so this can stay empty
        // although submitting is blocked, for example when just the output format is refused.
        if (!out.first && target.field != FormField::none) out.first = target;
    }
    if (out.blocksSubmit) out.submitTip = "Left to do before submitting:\n" + left.join('\n');
    return out;
}

// An error without a source compares unequal and gives false. A GI list that is refused but still
// yields frames is also false, and so blocks like other errors.
bool SubmitFormRules::asksAboutGiCache(const ValidationError &error, const SubmitJobStage2 &job) {
    return error.source == ValidationErrorSource::gi_frame_list && job.processed_gi_frame_list.count == 0;
}

}  // namespace vantorell

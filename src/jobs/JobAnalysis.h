#pragma once
// The job folder analysis: before a job is queued, one thread walks the job
// root for the files to upload (setting aside output the farm delivered
// earlier and flagging names the farm cannot represent) while another
// searches the scene for quoted absolute paths to files on this machine,
// which would not resolve on the farm. While reading the scene the searcher
// also collects the files the scene refers to and, at the end, lists those
// that lead to no file. The submit form polls the progress.
#include "jobs/DeliveredOutput.h"
#include "jobs/SceneReferences.h"

#include <atomic>
#include <cstddef>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace vantorell {

// One file of the job folder (not the job queue's `jobqueue::FileInfo`).
struct FileInfo {
    std::string name;                 // file name without its extension
    std::string lower_ext;            // ".png"; "" when there is none
    std::string full_name;            // file name with extension
    std::string rel_pathname;         // relative to the job root, platform separators
    std::string full_pathname;        // long-path form on Windows
    long long size = 0;               // 0 when the status cannot be read
    double last_modified_time = 0.0;  // seconds since the epoch; 0.0 likewise

    bool operator==(const FileInfo &o) const {
        return name == o.name && lower_ext == o.lower_ext && full_name == o.full_name &&
               rel_pathname == o.rel_pathname && full_pathname == o.full_pathname && size == o.size &&
               last_modified_time == o.last_modified_time;
    }
};

// False when the text holds one of `invalidCharacters` (the farm setting
// "JobBuilderInvalidCharacters").
bool valid_filename(const std::string &text, const std::string &invalidCharacters);

// The Windows long-path form ("\\?\C:\x", "\\?\UNC\srv\share\x"); other
// platforms get the path back unchanged. Follows `platform::current()`.
std::string correct_too_long_file_path(const std::string &path);

// Splits a byte stream into lines without their "\n" (a "\r" before it
// stays). A line refers to the reader's buffer and is valid until the next
// call. The buffer grows to hold the longest line; it grows geometrically so
// that a scene made of one huge line costs linear time, not quadratic.
class ByteLines {
public:
    // Fills up to `capacity` bytes at `buffer`; 0 ends the input.
    using Reader = std::function<std::size_t(char *buffer, std::size_t capacity)>;
    static constexpr std::size_t InitialBuffer = 16384;
    static constexpr std::size_t GrowthStep = 4096;  // the least a full buffer grows by

    explicit ByteLines(Reader read);
    // The next line, false at the end. `consumed` (optional) receives the
    // number of input bytes up to and including this line.
    bool next(std::string_view &line, long long *consumed = nullptr);

private:
    Reader read_;
    std::vector<char> buffer_;
    std::size_t start_ = 0;    // first byte of the unfinished rest
    std::size_t held_ = 0;     // end of the bytes held
    std::size_t scanned_ = 0;  // bytes before this offset hold no "\n"
    long long consumed_ = 0;
    bool ended_ = false;
};

// All lines of a byte stream, for callers that want them at once.
std::vector<std::string> generate_byte_lines(const ByteLines::Reader &read);

// The quoted absolute paths in some bytes, as the scene search captures them
// (without the quotes and one trailing backslash). `windows` picks the rules;
// `text` applies the line-search form of the pattern to UTF-8 text (on macOS
// characters U+0080..U+00FF end a path, later ones do not).
std::vector<std::string> find_quoted_abs_paths(std::string_view bytes, bool windows, bool text);

class JobAnalysis {
public:
    // Starts both searches at once. Names holding one of `invalid_characters`
    // (the farm's "JobBuilderInvalidCharacters") are listed as bad. `tracker`
    // (null: nothing counts as delivered) must outlive the analysis.
    // `references` picks which file references of the scene are collected
    // and checked.
    JobAnalysis(std::string job_root, std::string scene_path, std::string invalid_characters,
                bool process_scene_by_lines = false, const DeliveredOutput *tracker = nullptr,
                SceneReferenceKind references = SceneReferenceKind::none);
    // Stops the scene search and the walk early and waits for both, so a
    // dropped analysis never outlives its data nor holds up the agent's exit.
    ~JobAnalysis();
    JobAnalysis(const JobAnalysis &) = delete;
    JobAnalysis &operator=(const JobAnalysis &) = delete;

    // Waits until both threads have finished.
    void join();

    const std::string &job_root() const { return job_root_; }
    const std::string &scene_path() const { return scene_path_; }
    bool process_scene_by_lines() const { return by_lines_; }

    // Safe to poll from any thread while the searches run.
    bool is_find_files_done() const { return find_files_done_.load(std::memory_order_acquire); }
    bool is_abs_path_find_done() const { return abs_path_done_.load(std::memory_order_acquire); }
    double abs_path_progress() const { return abs_path_progress_.load(std::memory_order_relaxed); }
    long long job_size() const { return job_size_.load(std::memory_order_relaxed); }
    long long skipped_job_size() const { return skipped_job_size_.load(std::memory_order_relaxed); }
    std::size_t file_count() const { return file_count_.load(std::memory_order_relaxed); }
    std::size_t skipped_file_count() const { return skipped_file_count_.load(std::memory_order_relaxed); }
    std::size_t abs_path_count() const { return abs_path_count_.load(std::memory_order_relaxed); }
    bool should_skip_abs_path_check() const { return skip_.load(std::memory_order_relaxed); }
    void set_should_skip_abs_path_check(bool skip = true) { skip_.store(skip, std::memory_order_relaxed); }

    // The results. Empty until the matching done flag is set; after both are
    // set the owner may change them (the submit form moves skipped files into
    // the upload list) and should keep the sizes in step.
    std::vector<FileInfo> &file_info_list() { return file_info_list_; }
    std::vector<FileInfo> &skipped_file_info_list() { return skipped_file_info_list_; }
    std::vector<std::string> &bad_rel_path_list() { return bad_rel_path_list_; }
    std::vector<std::string> &bad_file_name_list() { return bad_file_name_list_; }
    std::set<std::string> &bad_folder_name_set() { return bad_folder_name_set_; }
    std::vector<std::string> &abs_path_list() { return abs_path_list_; }
    // Relative paths of what the walk left out because it is no regular
    // file after following links (named pipes, sockets, devices).
    const std::vector<std::string> &not_regular_list() const { return not_regular_list_; }
    // The scene's file references (as the scene writes them) that lead to no
    // file, sorted; and how many distinct references were checked. Set with
    // the absolute-path search's done flag; partial when that was skipped.
    const std::vector<std::string> &missing_reference_list() const { return missing_reference_list_; }
    std::size_t reference_count() const { return reference_count_; }
    SceneReferenceKind reference_kind() const { return references_; }
    void set_job_size(long long size) { job_size_.store(size, std::memory_order_relaxed); }
    void set_skipped_job_size(long long size) { skipped_job_size_.store(size, std::memory_order_relaxed); }

private:
    void findFiles();
    void findAbsPaths();
    void searchChunks(std::vector<std::string> &found, std::set<std::string> &seen, long long total);
    void searchLines(std::vector<std::string> &found, std::set<std::string> &seen, long long total,
                     SceneReferenceCollector *collector);
    void consider(const std::string &path, std::vector<std::string> &found, std::set<std::string> &seen);
    // On a thread of its own beside the search: the collector's pass over
    // the scene costs the search nothing while a core is free.
    void findReferences();
    void checkReferences(const SceneReferenceCollector &collector, const std::set<std::string> &knownFiles);

    const std::string job_root_;
    const std::string scene_path_;
    const std::string invalid_characters_;
    const bool by_lines_;
    const SceneReferenceKind references_;
    const DeliveredOutput *tracker_;
    std::vector<std::string> excluded_;  // settings folder, program folder

    std::atomic<bool> find_files_done_{false};
    std::atomic<bool> abs_path_done_{false};
    std::atomic<bool> skip_{false};
    std::atomic<bool> stop_walk_{false};  // only when the analysis is dropped
    std::atomic<double> abs_path_progress_{0.0};
    std::atomic<long long> job_size_{0};
    std::atomic<long long> skipped_job_size_{0};
    std::atomic<std::size_t> file_count_{0};
    std::atomic<std::size_t> skipped_file_count_{0};
    std::atomic<std::size_t> abs_path_count_{0};

    std::vector<FileInfo> file_info_list_;
    std::vector<FileInfo> skipped_file_info_list_;
    std::vector<std::string> bad_rel_path_list_;
    std::vector<std::string> bad_file_name_list_;
    std::set<std::string> bad_folder_name_set_;
    std::vector<std::string> abs_path_list_;
    std::vector<std::string> not_regular_list_;
    std::vector<std::string> missing_reference_list_;
    std::size_t reference_count_ = 0;

    std::thread walker_;
    std::thread searcher_;
};

}  // namespace vantorell

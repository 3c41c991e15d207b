#pragma once
// What the simulated farm remembers between runs: accounts, job numbers, jobs
// and their corral files, all kept in the state folder.
#include <nlohmann/json.hpp>

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace vantorell::farmsim {

using Json = nlohmann::ordered_json;

// Job names become folder names: letters, digits, "_", "-" and "." (not leading).
bool safeJobName(const std::string &name);
// A wire name ("dir\file.ext") as a relative path with "/" separators; absent
// for names that are empty, absolute, carry a drive, "." or ".." components
// or control characters, so nothing lands outside the job's folder.
std::optional<std::string> wireToRelative(const std::string &wire);

class FarmState {
public:
    explicit FarmState(std::string dir);

    const std::string &dir() const { return dir_; }
    // "Active" for 20 to 25 digits unless accounts.json names another status;
    // "Invalid" for anything else.
    std::string accountStatus(const std::string &account) const;
    // Records a status for the account in accounts.json ("Credit Card Expired", "Active", ...).
    void setAccountStatus(const std::string &account, const std::string &status);

    // The version of the terms of service the farm currently asks agents to
    // accept; "1" until changed.
    std::string termsVersion() const;
    void setTermsVersion(const std::string &version);

    std::vector<long long> newJobNumbers(int count);

    // Adds or replaces a job from its registration record; false for an unusable name.
    // `save` false: the caller saves once after a batch (a long list would be
    // written out again for every job).
    bool registerJob(const Json &record, const std::string &account, bool save = true);
    void save() const;
    bool hasJob(const std::string &name) const;
    std::optional<Json> job(const std::string &name) const;
    // Changes a job under the lock and saves; false when there is no such job.
    bool updateJob(const std::string &name, const std::function<void(Json &)> &change);
    // As updateJob, but the save may wait for the next flush (the render
    // loop's many small steps on jobs that make no files).
    bool updateJobQuietly(const std::string &name, const std::function<void(Json &)> &change);
    // Writes what quiet updates left unsaved.
    void flush();
    // Adds `count` jobs to the account in the given states (cycled), for
    // screens and benchmarks; they render without files. Their names.
    std::vector<std::string> addJobs(const std::string &account, int count, const std::vector<std::string> &states,
                                     const std::string &host, const std::string &processor,
                                     double secondsPerFrame);

    // Accounts of one customer see each other's jobs in their job lists and
    // may cancel them and read their logs; other changes stay the owner's.
    void linkAccounts(const std::string &a, const std::string &b);
    bool linked(const std::string &account, const std::string &other) const;
    std::vector<std::string> jobNames(const std::optional<std::string> &account = std::nullopt) const;

    // The job list object (load summaries and rows) of an account's jobs.
    Json jobList(const std::string &account, double includeFinishedWithinSeconds) const;
    // Job name -> output folder for the account's jobs.
    Json outputFolders(const std::string &account) const;

    // Where the job's uploaded files live.
    std::string corralFolder(const std::string &job) const;
    std::string outputFolder(const std::string &job) const;

    // The 24-value row of one job record. A record's "raw" object names
    // columns whose values go out exactly as given, faulty or not.
    static Json jobRow(const Json &record);

    // Answers to "information2" items given exactly as ordered through the
    // control socket (a value, or absent to leave the item out); in memory only.
    void overrideInformation(const std::string &item, std::optional<Json> value);
    void applyInformationOverrides(Json &info) const;
    void resetInformationOverrides();

    // The next `count` requests with this keyword go unanswered, as a farm
    // that loses them would; in memory only.
    void ignoreRequests(const std::string &keyword, int count);
    // True (and one fewer to go) when this request is to go unanswered.
    bool takeIgnoredRequest(const std::string &keyword);

private:
    void load();
    void saveLocked() const;

    bool linkedLocked(const std::string &account, const std::string &other) const;

    std::string dir_;
    mutable std::mutex mutex_;
    mutable bool dirty_ = false;
    Json links_ = Json::object();  // account -> list of linked accounts
    Json jobs_ = Json::object();
    Json informationOverrides_ = Json::object();
    std::vector<std::string> informationDropped_;
    std::map<std::string, int> ignoredRequests_;
    long long nextJobNumber_ = 100;
    std::string termsVersion_ = "1";
};

// Writes a file through a temporary and a rename.
void writeFileAtomically(const std::string &path, const std::string &bytes);
std::string readWholeFile(const std::string &path);

}  // namespace vantorell::farmsim

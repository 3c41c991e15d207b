#pragma once
// What the simulated farm remembers between runs: accounts, job numbers, jobs
// and their corral files, all kept in the state folder.
#include <nlohmann/json.hpp>

#include <functional>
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
    bool registerJob(const Json &record, const std::string &account);
    bool hasJob(const std::string &name) const;
    std::optional<Json> job(const std::string &name) const;
    // Changes a job under the lock and saves; false when there is no such job.
    bool updateJob(const std::string &name, const std::function<void(Json &)> &change);
    std::vector<std::string> jobNames(const std::optional<std::string> &account = std::nullopt) const;

    // The job list object (load summaries and rows) of an account's jobs.
    Json jobList(const std::string &account, double includeFinishedWithinSeconds) const;
    // Job name -> output folder for the account's jobs.
    Json outputFolders(const std::string &account) const;

    // Where the job's uploaded files live.
    std::string corralFolder(const std::string &job) const;
    std::string outputFolder(const std::string &job) const;

    // The 24-value row of one job record.
    static Json jobRow(const Json &record);

private:
    void load();
    void saveLocked() const;

    std::string dir_;
    mutable std::mutex mutex_;
    Json jobs_ = Json::object();
    long long nextJobNumber_ = 100;
    std::string termsVersion_ = "1";
};

// Writes a file through a temporary and a rename.
void writeFileAtomically(const std::string &path, const std::string &bytes);
std::string readWholeFile(const std::string &path);

}  // namespace vantorell::farmsim

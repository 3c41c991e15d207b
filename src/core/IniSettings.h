#pragma once
// The local settings file "Vantorell Agent.ini": one accessor per key, each
// with its default and coercion. Every change is written to disk at once
// unless a batch is open. The SOCKS password lives in the OS secret store.
#include "common/Error.h"
#include "core/IniFile.h"

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

namespace vantorell {

// A stored value the key's coercion cannot convert (an integer key holding letters).
class SettingsValueError : public VantorellError {
public:
    using VantorellError::VantorellError;
    const char *typeName() const override { return "SettingsValueError"; }
};

void logDamagedSetting(const SettingsValueError &e);

// A stored setting that does not read (a damaged file) counts as missing:
// `read()`, or `fallback` after a line in the log.
template <typename F, typename T>
T readOr(F &&read, T fallback) {
    try {
        return read();
    } catch (const SettingsValueError &e) {
        logDamagedSetting(e);
        return fallback;
    }
}

// A nested section: key to text.
using IniDict = std::map<std::string, std::string>;
// What the main section holds under a key.
using IniValue = std::variant<std::string, IniList, IniDict>;

class IniSettings {
public:
    IniSettings() = default;
    IniSettings(const IniSettings &) = delete;
    IniSettings &operator=(const IniSettings &) = delete;

    // Parses the file, or starts empty when it does not exist; adds an empty
    // main section when there is none. Writes nothing. Throws IniParseError.
    void open(const std::string &path);
    bool isOpen() const;
    const std::string &path() const { return path_; }
    // From now on the file is written by a thread of its own, the latest
    // content only, so that no setter waits on the disk (the agent's GUI
    // thread sets many). A failed write is then logged, not thrown.
    void writeBehind();
    // Returns once everything set so far is written; at once without writeBehind.
    void flush();

    // The key's value in "Main", or the default when missing; "None" reads as absent.
    std::optional<IniValue> getFromMainSection(const std::string &key,
                                               const std::optional<IniValue> &fallback = std::nullopt) const;
    // Stores the value when it differs (absent removes the key) and, unless a
    // batch is open, writes the file. Throws IniWriteError when writing fails.
    void setInMainSection(const std::string &key, const std::optional<IniValue> &value);

    void start_batch_update();
    // Ends the batch and writes the file once, changed or not.
    void finish_batch_update();
    bool is_batching() const;

    // --- one accessor per key -------------------------------------------
    std::optional<std::string> agentGuid() const;
    void setAgentGuid(const std::optional<std::string> &value);
    std::optional<std::string> hostName() const;
    void setHostName(const std::optional<std::string> &value);
    std::optional<std::string> userName() const;
    void setUserName(const std::optional<std::string> &value);
    // Terms-of-service version last accepted; absent reads as 0.
    double tosVersion() const;
    void setTosVersion(const std::optional<std::string> &value);
    std::optional<IniDict> jobDisplayChunk() const;
    void setJobDisplayChunk(const std::optional<IniDict> &value);
    std::optional<std::string> defaultOutputDir() const;
    std::optional<int> windowTab() const;
    void setWindowTab(const std::optional<int> &value);
    std::optional<std::string> windowLocation() const;
    void setWindowLocation(const std::optional<std::string> &value);
    std::optional<std::string> windowMax() const;
    void setWindowMax(const std::optional<std::string> &value);
    std::optional<std::string> jobLogsLocation() const;
    void setJobLogsLocation(const std::optional<std::string> &value);
    std::optional<std::string> jobLogsMax() const;
    void setJobLogsMax(const std::optional<std::string> &value);
    long long jobStatusFinishedTimeout() const;
    void setJobStatusFinishedTimeout(long long value);
    std::string uiDateFormat() const;
    void setUiDateFormat(const std::string &value);
    std::string osNoteFeedback() const;
    void setOsNoteFeedback(const std::string &value);
    std::optional<std::string> customBg() const;
    void setCustomBg(const std::optional<std::string> &value);
    long long nightModeIntensity() const;
    void setNightModeIntensity(long long value);
    std::string socksProxyAddress() const;
    void setSocksProxyAddress(const std::string &value);
    long long socksProxyPort() const;
    void setSocksProxyPort(long long value);
    std::string socksProxyUsername() const;
    void setSocksProxyUsername(const std::string &value);
    // Kept in the OS secret store; a plain value left in the file by older
    // versions is read, and removed when the password is next written. An
    // unreachable store is logged and reads as empty.
    std::string socksProxyPassword() const;
    void setSocksProxyPassword(const std::string &value);
    // True once the secret store failed to read or keep the password: it then
    // holds for this run only and must be entered again after every restart,
    // the agent's own restarts included. Logged the first time.
    bool isProxyPasswordForThisRunOnly() const;
    // Seconds replacing every farm request's time-out when present and non-zero.
    std::optional<double> timeout() const;
    // JSON list text; "[]" when missing.
    std::string all_guids() const;
    void set_all_guids(const std::string &json);
    long long job_summary_line_max() const;
    void set_job_summary_line_max(long long value);
    std::string output_subfolder() const;
    void set_output_subfolder(const std::string &value);
    bool run_offline() const;
    void set_run_offline(bool value);
    // JSON object text, absent when missing.
    std::optional<std::string> game_data() const;
    void set_game_data(const std::optional<std::string> &json);
    bool enable_relaxers() const;
    void set_enable_relaxers(bool value);
    std::string last_job_folder() const;
    void set_last_job_folder(const std::string &value);
    std::string last_render_app() const;
    void set_last_render_app(const std::string &value);
    double last_power() const;
    void set_last_power(double value);
    std::string last_email() const;
    void set_last_email(const std::string &value);
    std::string last_budget() const;
    void set_last_budget(const std::string &value);
    std::string last_output_folder() const;
    void set_last_output_folder(const std::string &value);
    std::string last_output_name() const;
    void set_last_output_name(const std::string &value);
    std::string last_output_format() const;
    void set_last_output_format(const std::string &value);
    std::optional<bool> last_autopower() const;
    void set_last_autopower(const std::optional<bool> &value);
    std::optional<bool> last_download_flm() const;
    void set_last_download_flm(const std::optional<bool> &value);
    std::string last_render_order() const;
    void set_last_render_order(const std::string &value);
    // JSON object text; "{}" when missing.
    std::string plugins() const;
    void set_plugins(const std::string &json);
    // Three states in the file; a missing value reads as false.
    bool allow_os_sleep_during_job_activity() const;
    void set_allow_os_sleep_during_job_activity(const std::optional<bool> &value);
    // Desktop notifications of finished, failed and cancelled jobs; on when missing.
    bool desktopNotifications() const;
    void setDesktopNotifications(bool on);

    // Where the password is kept: the store's service name (tests use their own).
    void setSecretServiceName(const std::string &service);
    // Forgets the password read from the store (tests).
    void forgetCachedSecret();

    // The text forms values are stored in.
    static std::string boolText(bool value) { return value ? "True" : "False"; }
    static std::string realText(double value);

private:
    std::optional<std::string> text(const std::string &key) const;
    std::string textOr(const std::string &key, const std::string &fallback, bool emptyIsMissing = false) const;
    long long integer(const std::string &key, long long fallback, bool emptyIsMissing = false) const;
    double real(const std::string &key, double fallback) const;
    std::optional<bool> flag3(const std::string &key) const;
    bool flag2(const std::string &key) const;
    void setText(const std::string &key, const std::optional<std::string> &value);
    void writeLocked();

    mutable std::recursive_mutex mutex_;
    std::optional<IniFile> file_;
    std::string path_;
    bool batching_ = false;
    struct Writer;
    std::shared_ptr<Writer> writer_;  // set by writeBehind
    std::string secretService_ = "Vantorell Agent";
    mutable std::optional<std::string> secretCache_;
    mutable bool secretStoreFailed_ = false;
    void noteSecretStoreFailed() const;
};

// The process-wide settings.
IniSettings &iniSettings();

}  // namespace vantorell

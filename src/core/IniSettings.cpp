/*
 * Holds the agent's settings in memory as one parsed INI file and turns the texts of its main
 * section into typed values. Getters go through `getFromMainSection` and the coercions after it;
 * setters end in `setInMainSection`, which drops unchanged values and otherwise calls
 * `writeLocked`, unless a batch is open. `writeLocked` saves at once or, after `writeBehind`,
 * hands the text to a thread of its own. `open` has to come first for anything to reach the disk.
 * `mutex_` guards the file, the batch flag and the cached secret. The proxy password takes another
 * road: it lives in the secret store, reached on the application's thread.
 */
#include "core/IniSettings.h"

#include "common/Vantorell.h"

#include "core/WorkQueue.h"
#include "core/secretstore/KeychainModule.h"

#include <QCoreApplication>
#include <QLibrary>
#include <QThread>

#include <charconv>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

namespace vantorell {

void logDamagedSetting(const SettingsValueError &e) { logf("Ignoring a damaged setting: {}", e.what()); }

namespace {

const char *const MAIN = "Main";
const char *const PASSWORD_KEY = "socksProxyPassword";
// A secret store that does not answer (a locked keyring waiting for a prompt)
// must not hang the agent.
const int SECRET_STORE_WAIT_MS = 15000;

// The result is a view into the argument, so the text behind it has to outlive it. For " 42\t",
// `b` is 1 and `e` is 2, which gives a length of 2 and "42". A text of blanks alone gives an empty
// view.
std::string_view trimmed(std::string_view s) {
    const char *blanks = " \t\r\n\v\f";
    size_t b = s.find_first_not_of(blanks);
    if (b == std::string_view::npos) return {};
    size_t e = s.find_last_not_of(blanks);
    return s.substr(b, e - b + 1);
}

// The whole text has to be a number: "12abc" stops before the end and "1.5" stops at the point, so
// both give nothing, as does a value too large for long long. A leading plus is cut off first
// because `std::from_chars` does not accept one.
std::optional<long long> parseInteger(std::string_view s) {
    s = trimmed(s);
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    long long v = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (s.empty() || ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
    return v;
}

// Works like `parseInteger`, for fractions and exponents. `std::from_chars` ignores the locale, so
// the decimal sign is a point on every machine and "0,8" gives nothing.
std::optional<double> parseReal(std::string_view s) {
    s = trimmed(s);
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    double v = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (s.empty() || ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
    return v;
}

// `IniScalar` knows texts and lists only, while `IniValue` can also hold a dictionary, so the
// alternative is unpacked and wrapped again.
IniValue valueOf(const IniScalar &scalar) {
    if (auto t = std::get_if<std::string>(&scalar)) return *t;
    return std::get<IniList>(scalar);
}

// Takes the plain values of one section; sub-sections nested in it are left out. Dictionary values
// are texts, so a list such as {"1", "2"} becomes "1,2".
IniDict dictOf(const IniSection &section) {
    IniDict dict;
    for (const auto &key : section.scalarKeys()) {
        const IniScalar &v = *section.scalar(key);
        if (auto t = std::get_if<std::string>(&v)) {
            dict[key] = *t;
        } else {
            std::string joined;
            for (const auto &item : std::get<IniList>(v)) joined += (joined.empty() ? "" : ",") + item;
            dict[key] = joined;
        }
    }
    return dict;
}

// ------------------------------------------------------------- secret store

struct SecretAnswer {
    // Starts as a failure, so a request that ends before the store has answered, for instance
    // because the module did not load, is never taken for a success.
    keychain::Status status = keychain::Failed;
    std::string errorText;
    std::string data;
};

struct SecretRequest {
    keychain::Operation operation;
    std::string service;
    std::string value;
};

// The secret store's module, loaded once; null with the reason when it cannot be.
keychain::RunFunction secretStoreModule(std::string &whyNot) {
    using Loaded = std::pair<keychain::RunFunction, std::string>;
    // A local static is initialised once even when several threads arrive together. A failure is
    // remembered like a success: the module is not looked for again in this process, and later
    // calls get the same reason.
    static const Loaded loaded = []() -> Loaded {
        QString file = qEnvironmentVariable(keychain::ModuleEnvironment);
        if (file.isEmpty())
            file = QCoreApplication::applicationDirPath() + "/" + QString::fromLatin1(keychain::ModuleFileName);
        // Never unloaded: Qt keeps objects of the module's for the process's life.
        static QLibrary *lib = nullptr;
        lib = new QLibrary(file);
        // `resolve` loads the library when needed and gives null both for a file that cannot be
        // loaded and for a symbol that is not in it, so one test covers both.
        auto run = reinterpret_cast<keychain::RunFunction>(lib->resolve(keychain::RunSymbol));
        if (!run) return {nullptr, "the secret store module could not be loaded: " + lib->errorString().toStdString()};
        return {run, std::string()};
    }();
    whyNot = loaded.second;
    return loaded.first;
}

// Runs a request to its end in a local event loop. QtKeychain queues its jobs
// through one object on the application's thread, so requests are only ever
// run there; other threads hand theirs over and wait.
SecretAnswer runSecretRequestHere(const SecretRequest &request) {
    // The callback gets a pointer to this local variable, so `run` must have made its last use of
    // it before it returns. That is why the request has to run to its end here.
    SecretAnswer answer;
    keychain::RunFunction run = secretStoreModule(answer.errorText);
    if (!run) return answer;
    // The lambda captures nothing, because only then does it convert to a plain function pointer;
    // the answer travels through `context` instead. Both texts are copied into strings at once, so
    // the module's buffers need to last only for the call, but neither pointer may be null.
    run(
        request.operation, request.service.c_str(), PASSWORD_KEY, request.value.c_str(), SECRET_STORE_WAIT_MS,
        [](void *context, int status, const char *errorText, const char *data) {
            auto *a = static_cast<SecretAnswer *>(context);
            a->status = static_cast<keychain::Status>(status);
            a->errorText = errorText;
            a->data = data;
        },
        &answer);
    return answer;
}

// Can be called from any thread. Without an application object there is no thread to run the
// request on, and the answer is a failure with a reason.
SecretAnswer runSecretRequest(SecretRequest request) {
    QCoreApplication *app = QCoreApplication::instance();
    if (!app) {
        SecretAnswer answer;
        answer.errorText = "no Qt application";
        return answer;
    }
    // On the application's own thread the request has to run directly. Posting it and then waiting
    // would block the very thread that should run it, until the time-out.
    if (QThread::currentThread() == app->thread()) return runSecretRequestHere(request);

    struct Handover {
        std::mutex mutex;
        std::condition_variable done;
        std::optional<SecretAnswer> answer;
    };
    // Shared ownership, because the waiting thread may give up and return before the posted
    // request runs. The late request then still finds a mutex and a place for its answer.
    auto handover = std::make_shared<Handover>();
    postToMainThread([handover, request] {
        // Runs before the lock is taken, so the waiting thread can wake up at its time-out even
        // while the store is still busy.
        SecretAnswer answer = runSecretRequestHere(request);
        std::lock_guard lock(handover->mutex);
        handover->answer = std::move(answer);
        handover->done.notify_all();
    });
    std::unique_lock lock(handover->mutex);
    // The application's thread may be busy; never wait for it forever.
    if (!handover->done.wait_for(lock, std::chrono::milliseconds(2 * SECRET_STORE_WAIT_MS),
                                 [&] { return handover->answer.has_value(); })) {
        SecretAnswer answer;
        answer.errorText = "the application's thread did not run the secret store request";
        return answer;
    }
    return *handover->answer;
}

}  // namespace

// ------------------------------------------------------------- file and batches

void IniSettings::open(const std::string &path) {
    // Loaded before the lock is taken and before any member changes, so a parse error thrown here
    // leaves the settings as they were. On success the file replaces whatever had been set in
    // memory earlier.
    IniFile file = IniFile::load(path);
    if (!file.root().section(MAIN)) file.root().ensureSection(MAIN);
    std::lock_guard lock(mutex_);
    file_ = std::move(file);
    path_ = path;
    batching_ = false;
}

bool IniSettings::isOpen() const {
    std::lock_guard lock(mutex_);
    // Both tests are needed: a setter used before `open` creates `file_` in memory while the path
    // is still empty.
    return file_.has_value() && !path_.empty();
}

// The fallback serves only for a key that is absent or when there is no main section. A stored
// text "None" means that no value is set and gives an empty result even when a fallback was
// passed.
std::optional<IniValue> IniSettings::getFromMainSection(const std::string &key,
                                                        const std::optional<IniValue> &fallback) const {
    std::lock_guard lock(mutex_);
    const IniSection *main = file_ ? file_->root().section(MAIN) : nullptr;
    if (!main) return fallback;
    if (const IniScalar *scalar = main->scalar(key)) {
        if (auto t = std::get_if<std::string>(scalar); t && *t == "None") return std::nullopt;
        return valueOf(*scalar);
    }
    if (const IniSection *section = main->section(key)) return dictOf(*section);
    return fallback;
}

// An empty `value` removes the key. The new value is in memory when this returns; whether it is
// also on disk depends on the batch and on the writer thread.
void IniSettings::setInMainSection(const std::string &key, const std::optional<IniValue> &value) {
    std::lock_guard lock(mutex_);
    // Saves a write of the whole file when nothing changes. `getFromMainSection` locks `mutex_` a
    // second time on this thread, so the mutex has to be a recursive one; with a plain mutex this
    // line would block.
    if (getFromMainSection(key) == value) return;
    if (!file_) file_.emplace();
    IniSection &main = file_->root().ensureSection(MAIN);
    if (!value) {
        main.remove(key);
    } else if (auto dict = std::get_if<IniDict>(&*value)) {
        // Keep the section (and its comments); bring its keys in line.
        if (main.scalar(key)) main.remove(key);
        IniSection &section = main.ensureSection(key);
        // `scalarKeys` returns a copy, so removing while looping is allowed. If the section has
        // keys a and b and the dictionary has b and c, a is removed here, then b is replaced in
        // place and c is appended.
        for (const auto &old : section.scalarKeys())
            if (!dict->count(old)) section.remove(old);
        for (const auto &[k, v] : *dict) section.setScalar(k, v);
    } else if (auto t = std::get_if<std::string>(&*value)) {
        main.setScalar(key, *t);
    } else {
        main.setScalar(key, std::get<IniList>(*value));
    }
    // In a batch the change stays in memory until `finish_batch_update` writes everything at once.
    if (!batching_) writeLocked();
}

void IniSettings::start_batch_update() {
    std::lock_guard lock(mutex_);
    batching_ = true;
}

// Batches do not nest: the flag is a plain bool, so the first finish ends the batch however many
// starts came before. The file is written even if nothing was changed.
void IniSettings::finish_batch_update() {
    std::lock_guard lock(mutex_);
    batching_ = false;
    writeLocked();
}

bool IniSettings::is_batching() const {
    std::lock_guard lock(mutex_);
    return batching_;
}

// One thread writing the latest text it was given; texts given meanwhile
// replace each other.
struct IniSettings::Writer {
    std::mutex mutex;
    std::condition_variable changed;
    std::optional<std::pair<std::string, std::string>> pending;  // path, text
    bool writing = false;
    bool stopping = false;
    // Declared last on purpose: members are initialised in order of declaration, and `run` uses
    // the mutex, the condition and the flags as soon as the thread starts.
    std::thread thread;

    Writer() : thread([this] { run(); }) {}
    // Waits for the thread, which first writes a text that is still pending. The lock has to be
    // released before `join`, since `run` needs it to go on.
    ~Writer() {
        {
            std::lock_guard lock(mutex);
            stopping = true;
        }
        changed.notify_all();
        thread.join();
    }
    // Never waits for the disk, only for the short lock. With texts A, B and C posted while A is
    // being written, B is replaced by C and the file is written twice.
    void post(const std::string &path, std::string text) {
        {
            std::lock_guard lock(mutex);
            pending.emplace(path, std::move(text));
        }
        changed.notify_all();
    }
    void flush() {
        std::unique_lock lock(mutex);
        // Both conditions count: `run` empties `pending` before it starts writing, so an empty
        // `pending` alone does not mean that the text is on disk.
        changed.wait(lock, [&] { return !pending && !writing; });
    }
    void run() {
        std::unique_lock lock(mutex);
        for (;;) {
            // Wakes up for a new text or for the end. A pending text is looked at before
            // `stopping`, so the last one posted is still written.
            changed.wait(lock, [&] { return stopping || pending; });
            if (!pending) return;  // stopping, with everything written
            auto [path, text] = std::move(*pending);
            pending.reset();
            // Set under the same lock that emptied `pending`, so `flush` can never see a moment in
            // which neither is set although a text is still to be written.
            writing = true;
            lock.unlock();
            try {
                IniFile::saveText(path, text);
            } catch (...) {
                // An exception that left the thread function would end the whole process, so a
                // failed save is logged and the thread goes on with the next text.
                logException(std::current_exception());
            }
            lock.lock();
            writing = false;
            changed.notify_all();
        }
    }
};

// From here on, setters no longer wait for the disk, and a failed save is logged by the thread
// instead of being thrown at the setter's caller. A second call keeps the existing thread.
void IniSettings::writeBehind() {
    std::lock_guard lock(mutex_);
    if (!writer_) writer_ = std::make_shared<Writer>();
}

// Needed before the process is replaced or killed, because then no destructor runs to write the
// pending text. The pointer is copied so that `mutex_` is free during the wait and other threads
// can go on using settings.
void IniSettings::flush() {
    std::shared_ptr<Writer> writer;
    {
        std::lock_guard lock(mutex_);
        writer = writer_;
    }
    if (writer) writer->flush();
}

// The caller must hold `mutex_`. The text is made under that lock in both cases, so the writer
// thread gets a finished copy and never touches `file_`.
void IniSettings::writeLocked() {
    // Before start-up opens the file, changes live in memory only.
    if (!file_ || path_.empty()) return;
    if (writer_)
        writer_->post(path_, file_->serialize());
    else
        file_->save(path_);
}

// ------------------------------------------------------------- coercions

std::string IniSettings::realText(double value) {
    // Makes sure that the text reads as a fraction: "1" becomes "1.0". The characters searched for
    // keep "0.8", "1e+20", "inf" and "nan" as they are.
    std::string text = fmt::format("{}", value);
    if (text.find_first_of(".enai") == std::string::npos) text += ".0";
    return text;
}

// A missing key, a stored "None" and a sub-section under this name all give nothing.
std::optional<std::string> IniSettings::text(const std::string &key) const {
    auto v = getFromMainSection(key);
    if (!v) return std::nullopt;
    if (auto t = std::get_if<std::string>(&*v)) return *t;
    if (auto list = std::get_if<IniList>(&*v)) {
        // A hand-edited value with bare commas: take it as the text it was.
        std::string joined;
        for (size_t i = 0; i < list->size(); ++i) joined += (i ? "," : "") + (*list)[i];
        return joined;
    }
    return std::nullopt;
}

std::string IniSettings::textOr(const std::string &key, const std::string &fallback, bool emptyIsMissing) const {
    auto t = text(key);
    if (!t || (emptyIsMissing && t->empty())) return fallback;
    return *t;
}

// With `emptyIsMissing`, a value of blanks alone also counts as missing and gives the fallback;
// without it, an empty text throws like any other text that is not an integer. The fallback never
// hides a damaged value, so callers have to expect SettingsValueError.
long long IniSettings::integer(const std::string &key, long long fallback, bool emptyIsMissing) const {
    auto t = text(key);
    if (!t || (emptyIsMissing && trimmed(*t).empty())) return fallback;
    auto v = parseInteger(*t);
    if (!v) throw SettingsValueError(fmt::format("Setting {} is not an integer: \"{}\"", key, *t));
    return *v;
}

double IniSettings::real(const std::string &key, double fallback) const {
    auto t = text(key);
    if (!t) return fallback;
    auto v = parseReal(*t);
    if (!v) throw SettingsValueError(fmt::format("Setting {} is not a number: \"{}\"", key, *t));
    return *v;
}

// Three outcomes: nothing for a missing key or "None", true for exactly "True", and false for the
// rest, including "true", "1", a list or a sub-section.
std::optional<bool> IniSettings::flag3(const std::string &key) const {
    auto v = getFromMainSection(key);
    if (!v) return std::nullopt;
    auto t = std::get_if<std::string>(&*v);
    return t && *t == "True";
}

bool IniSettings::flag2(const std::string &key) const { return flag3(key).value_or(false); }

// An empty optional removes the key from the file, while an empty string is stored as a value.
void IniSettings::setText(const std::string &key, const std::optional<std::string> &value) {
    setInMainSection(key, value ? std::optional<IniValue>(*value) : std::nullopt);
}

// ------------------------------------------------------------- the keys

std::optional<std::string> IniSettings::agentGuid() const { return text("AgentGUID"); }
void IniSettings::setAgentGuid(const std::optional<std::string> &value) { setText("AgentGUID", value); }
std::optional<std::string> IniSettings::hostName() const { return text("hostname"); }
void IniSettings::setHostName(const std::optional<std::string> &value) { setText("hostname", value); }
std::optional<std::string> IniSettings::userName() const { return text("userName"); }
void IniSettings::setUserName(const std::optional<std::string> &value) { setText("userName", value); }
double IniSettings::tosVersion() const { return real("tosver", 0.0); }
// The text is stored without being parsed. One that is not a number shows up only when
// `tosVersion` reads it and throws.
void IniSettings::setTosVersion(const std::optional<std::string> &value) { setText("tosver", value); }

// Gives nothing also when the key holds a plain text or a list instead of a section.
std::optional<IniDict> IniSettings::jobDisplayChunk() const {
    auto v = getFromMainSection("JobDisplay");
    if (!v) return std::nullopt;
    if (auto d = std::get_if<IniDict>(&*v)) return *d;
    return std::nullopt;
}
// Replaces the whole dictionary: keys that are not in `value` disappear from the section.
void IniSettings::setJobDisplayChunk(const std::optional<IniDict> &value) {
    setInMainSection("JobDisplay", value ? std::optional<IniValue>(*value) : std::nullopt);
}

std::optional<std::string> IniSettings::defaultOutputDir() const { return text("defaultoutputdir"); }

std::optional<int> IniSettings::windowTab() const {
    auto t = text("AgentWindowTab");
    if (!t) return std::nullopt;
    auto v = parseInteger(*t);
    // Checked before the cast, so that a value such as 3000000000 is reported as damaged and not
    // squeezed into an int.
    if (!v || *v < INT32_MIN || *v > INT32_MAX)
        throw SettingsValueError(fmt::format("Setting AgentWindowTab is not an integer: \"{}\"", *t));
    return int(*v);
}
void IniSettings::setWindowTab(const std::optional<int> &value) {
    setText("AgentWindowTab", value ? std::optional<std::string>(std::to_string(*value)) : std::nullopt);
}

std::optional<std::string> IniSettings::windowLocation() const { return text("AgentWindowLocation"); }
void IniSettings::setWindowLocation(const std::optional<std::string> &value) { setText("AgentWindowLocation", value); }
std::optional<std::string> IniSettings::windowMax() const { return text("AgentWindowMax"); }
void IniSettings::setWindowMax(const std::optional<std::string> &value) { setText("AgentWindowMax", value); }
std::optional<std::string> IniSettings::jobLogsLocation() const { return text("JobLogsLocation"); }
void IniSettings::setJobLogsLocation(const std::optional<std::string> &value) { setText("JobLogsLocation", value); }
std::optional<std::string> IniSettings::jobLogsMax() const { return text("JobLogsMax"); }
void IniSettings::setJobLogsMax(const std::optional<std::string> &value) { setText("JobLogsMax", value); }

long long IniSettings::jobStatusFinishedTimeout() const { return integer("JobStatusFinishedTimeout", 86400); }
void IniSettings::setJobStatusFinishedTimeout(long long value) {
    setText("JobStatusFinishedTimeout", std::to_string(value));
}

std::string IniSettings::uiDateFormat() const { return textOr("uiDateFormat", "MM/DD", true); }
void IniSettings::setUiDateFormat(const std::string &value) { setText("uiDateFormat", value); }
std::string IniSettings::osNoteFeedback() const { return textOr("osNoteFeedback", "indefinite", true); }
void IniSettings::setOsNoteFeedback(const std::string &value) { setText("osNoteFeedback", value); }
std::optional<std::string> IniSettings::customBg() const { return text("customBg"); }
void IniSettings::setCustomBg(const std::optional<std::string> &value) { setText("customBg", value); }
long long IniSettings::nightModeIntensity() const { return integer("nightModeIntensity", 0); }
void IniSettings::setNightModeIntensity(long long value) { setText("nightModeIntensity", std::to_string(value)); }

std::string IniSettings::socksProxyAddress() const { return textOr("socksProxyAddress", ""); }
void IniSettings::setSocksProxyAddress(const std::string &value) { setText("socksProxyAddress", value); }
// An emptied entry in the file counts as missing and gives 0, where `integer` would otherwise
// throw.
long long IniSettings::socksProxyPort() const { return integer("socksProxyPort", 0, true); }
void IniSettings::setSocksProxyPort(long long value) { setText("socksProxyPort", std::to_string(value)); }
std::string IniSettings::socksProxyUsername() const { return textOr("socksProxyUsername", ""); }
void IniSettings::setSocksProxyUsername(const std::string &value) { setText("socksProxyUsername", value); }

std::string IniSettings::socksProxyPassword() const {
    std::string service;
    {
        std::lock_guard lock(mutex_);
        // The cache is an optional, so an empty password is also a remembered answer and the store
        // is not asked again for it.
        if (secretCache_) return *secretCache_;
        service = secretService_;
    }
    // The store is asked without holding the lock: its event loop may run
    // other handlers that read settings.
    SecretAnswer answer = runSecretRequest({keychain::Read, service, std::string()});
    std::string password;
    if (answer.status == keychain::Ok) {
        password = answer.data;
    } else {
        // NotFound is the ordinary case of no password stored and is not logged. Both cases go on
        // to the copy in the file.
        if (answer.status != keychain::NotFound) {
            logf("Could not read the SOCKS proxy password from the secret store: {}", answer.errorText);
            noteSecretStoreFailed();
        }
        // An older installation kept it in the file.
        password = textOr(PASSWORD_KEY, "");
    }
    std::lock_guard lock(mutex_);
    // The lock was free while the store was asked, so another thread may have read or set the
    // password meanwhile. What is already cached wins; otherwise an old answer would overwrite a
    // newly set password. The result of a failed read is kept too, which spares each later read
    // another wait.
    if (!secretCache_) secretCache_ = password;
    return *secretCache_;
}

// An empty value removes the entry from the store. As in the getter, the store is asked without
// holding `mutex_`.
void IniSettings::setSocksProxyPassword(const std::string &value) {
    std::string service;
    {
        std::lock_guard lock(mutex_);
        service = secretService_;
    }
    SecretAnswer answer = runSecretRequest({value.empty() ? keychain::Remove : keychain::Write, service, value});
    {
        std::lock_guard lock(mutex_);
        // Done whatever the store answered, so the new password is used in this run even if it
        // could not be stored.
        secretCache_ = value;
    }
    // Removing an entry that was not there also counts as success, as the store then holds
    // nothing, which is what was asked for.
    if (answer.status == keychain::Ok || (value.empty() && answer.status == keychain::NotFound)) {
        // Stored safely: a plain copy left by older versions goes.
        setText(PASSWORD_KEY, std::nullopt);
    } else {
        // Never fall back to the file in clear; the value holds for this run.
        logf("Could not store the SOCKS proxy password in the secret store: {}", answer.errorText);
        noteSecretStoreFailed();
    }
}

void IniSettings::noteSecretStoreFailed() const {
    {
        std::lock_guard lock(mutex_);
        // Later failures return here, so the message below appears once. The lock ends before
        // logging.
        if (secretStoreFailed_) return;
        secretStoreFailed_ = true;
    }
    log("No secret store is available, so the SOCKS proxy password is kept for this run only: it has to be "
        "entered again after every restart of the agent");
}

bool IniSettings::isProxyPasswordForThisRunOnly() const {
    std::lock_guard lock(mutex_);
    return secretStoreFailed_;
}

void IniSettings::setSecretServiceName(const std::string &service) {
    std::lock_guard lock(mutex_);
    secretService_ = service;
    // The cached password belongs to the former service name, so the next read has to ask the
    // store again.
    secretCache_.reset();
}

void IniSettings::forgetCachedSecret() {
    std::lock_guard lock(mutex_);
    secretCache_.reset();
}

// Unlike `real`, this has no fallback: a missing value stays visible to the caller, who decides
// what applies then. A text that is not a number throws.
std::optional<double> IniSettings::timeout() const {
    auto t = text("timeout");
    if (!t) return std::nullopt;
    auto v = parseReal(*t);
    if (!v) throw SettingsValueError(fmt::format("Setting timeout is not a number: \"{}\"", *t));
    return *v;
}

// The value is JSON kept as plain text and not parsed here; a missing key gives the text of an
// empty array.
std::string IniSettings::all_guids() const { return textOr("all_guids", "[]"); }
void IniSettings::set_all_guids(const std::string &json) { setText("all_guids", json); }
long long IniSettings::job_summary_line_max() const { return integer("job_summary_line_max", 0); }
void IniSettings::set_job_summary_line_max(long long value) { setText("job_summary_line_max", std::to_string(value)); }
std::string IniSettings::output_subfolder() const { return textOr("output_subfolder", ""); }
void IniSettings::set_output_subfolder(const std::string &value) { setText("output_subfolder", value); }
bool IniSettings::run_offline() const { return flag2("run_offline"); }
void IniSettings::set_run_offline(bool value) { setText("run_offline", boolText(value)); }
std::optional<std::string> IniSettings::game_data() const { return text("game_data"); }
void IniSettings::set_game_data(const std::optional<std::string> &json) { setText("game_data", json); }
bool IniSettings::enable_relaxers() const { return flag2("enable_relaxers"); }
void IniSettings::set_enable_relaxers(bool value) { setText("enable_relaxers", boolText(value)); }
std::string IniSettings::last_job_folder() const { return textOr("lastjobfolder", ""); }
void IniSettings::set_last_job_folder(const std::string &value) { setText("lastjobfolder", value); }
std::string IniSettings::last_render_app() const { return textOr("lastrenderapp", ""); }
void IniSettings::set_last_render_app(const std::string &value) { setText("lastrenderapp", value); }
double IniSettings::last_power() const { return real("lastpower", 0.8); }
// `realText` keeps the point, so 1 is stored as "1.0", which `real` reads back as the same number.
void IniSettings::set_last_power(double value) { setText("lastpower", realText(value)); }
std::string IniSettings::last_email() const { return textOr("lastemail", ""); }
void IniSettings::set_last_email(const std::string &value) { setText("lastemail", value); }
std::string IniSettings::last_budget() const { return textOr("lastbudget", ""); }
void IniSettings::set_last_budget(const std::string &value) { setText("lastbudget", value); }
std::string IniSettings::last_output_folder() const { return textOr("lastoutputfolder", ""); }
void IniSettings::set_last_output_folder(const std::string &value) { setText("lastoutputfolder", value); }
std::string IniSettings::last_output_name() const { return textOr("lastoutputname", ""); }
void IniSettings::set_last_output_name(const std::string &value) { setText("lastoutputname", value); }
std::string IniSettings::last_output_format() const { return textOr("lastoutputformat", ""); }
void IniSettings::set_last_output_format(const std::string &value) { setText("lastoutputformat", value); }

// Keeps a choice not yet made apart from false: setting an empty optional removes the key, and the
// getter then gives nothing.
std::optional<bool> IniSettings::last_autopower() const { return flag3("lastautopower"); }
void IniSettings::set_last_autopower(const std::optional<bool> &value) {
    setText("lastautopower", value ? std::optional<std::string>(boolText(*value)) : std::nullopt);
}
std::optional<bool> IniSettings::last_download_flm() const { return flag3("lastdownloadflm"); }
void IniSettings::set_last_download_flm(const std::optional<bool> &value) {
    setText("lastdownloadflm", value ? std::optional<std::string>(boolText(*value)) : std::nullopt);
}

std::string IniSettings::last_render_order() const { return textOr("lastrenderorder", ""); }
void IniSettings::set_last_render_order(const std::string &value) { setText("lastrenderorder", value); }
std::string IniSettings::plugins() const { return textOr("plugins", "{}"); }
void IniSettings::set_plugins(const std::string &json) { setText("plugins", json); }

bool IniSettings::allow_os_sleep_during_job_activity() const {
    return flag3("allow_os_sleep_during_job_activity").value_or(false);
}
void IniSettings::set_allow_os_sleep_during_job_activity(const std::optional<bool> &value) {
    setText("allow_os_sleep_during_job_activity", value ? std::optional<std::string>(boolText(*value)) : std::nullopt);
}

// On unless the file says otherwise: a missing key gives true, but a present value other than
// "True" turns notifications off.
bool IniSettings::desktopNotifications() const { return flag3("desktopNotifications").value_or(true); }
void IniSettings::setDesktopNotifications(bool on) { setText("desktopNotifications", boolText(on)); }

IniSettings &iniSettings() {
    // Built at the first call, by one thread only. At a normal end of the process its destructor
    // lets go of the writer, whose own destructor writes what is still pending.
    static IniSettings settings;
    return settings;
}

}  // namespace vantorell

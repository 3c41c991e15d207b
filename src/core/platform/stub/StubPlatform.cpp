/*
 * Plays an operating system in memory. A path is first brought to its stored form by normal() and
 * then looked up in the tables of a Machine, which several instances can share to act as several
 * processes. Methods that read or change those tables take the Machine's mutex, while helpers
 * named Locked expect it to be held already, because a std::mutex cannot be taken twice by one
 * thread. Locks and events handed out share ownership of the Machine and withdraw their entry when
 * destroyed. Settings and counters belong to a single instance.
 */
#include "core/platform/stub/StubPlatform.h"

#include <algorithm>

namespace vantorell::platform {

namespace {

// The lock lasts as long as this object: tryInstanceLock enters the path in flocked before
// building it, and the destructor takes the path out. The locked file itself stays.
class StubFlock : public InstanceLock {
public:
    StubFlock(std::shared_ptr<StubPlatform::Machine> m, std::string path) : m_(std::move(m)), path_(std::move(path)) {}
    ~StubFlock() override {
        // Takes the mutex itself, so a lock must not be destroyed by a thread that already holds
        // it.
        std::lock_guard<std::mutex> g(m_->mutex);
        m_->flocked.erase(path_);
    }

private:
    std::shared_ptr<StubPlatform::Machine> m_;
    std::string path_;
};

// One open handle to a named event. createNamedEvent has already counted it, and existed_ keeps
// the answer of that moment, whatever other handles do later.
class StubEvent : public NamedEvent {
public:
    StubEvent(std::shared_ptr<StubPlatform::Machine> m, std::string name, bool existed)
        : m_(std::move(m)), name_(std::move(name)), existed_(existed) {}
    ~StubEvent() override {
        std::lock_guard<std::mutex> g(m_->mutex);
        // With two handles the count goes 2, 1 and the name stays; the second destructor reaches 0
        // and erases it, so the next creation counts as the first again.
        if (--m_->events[name_] <= 0) m_->events.erase(name_);
    }
    bool alreadyExisted() const override { return existed_; }

private:
    std::shared_ptr<StubPlatform::Machine> m_;
    std::string name_;
    bool existed_;
};

}  // namespace

StubPlatform::StubPlatform(char sep) : StubPlatform(sep, std::make_shared<Machine>()) {}

// Only the home string follows the separator; no such folder is added to the machine.
StubPlatform::StubPlatform(char sep, std::shared_ptr<Machine> machine)
    : separator(sep), home(sep == '/' ? "/home/artist" : "C:\\Users\\artist"), machine_(std::move(machine)) {}

std::unique_ptr<StubPlatform> StubPlatform::anotherProcess() const {
    // Plain new, because the constructor that takes a machine is private and std::make_unique
    // could not call it. From here on both instances see each other's file changes, but not each
    // other's changes of settings.
    std::unique_ptr<StubPlatform> p(new StubPlatform(separator, machine_));
    p->envVars = envVars;
    p->home = home;
    p->host = host;
    p->user = user;
    p->description = description;
    p->program = program;
    p->longNames = longNames;
    p->commandHandler = commandHandler;
    return p;
}

// With the Windows rules "C:/work/out/" becomes "C:\work\out"; with "/" as separator a backslash
// is an ordinary character. A root keeps its separator. Doubled separators inside the path, "."
// and ".." stay as they are, so such spellings name different entries.
std::string StubPlatform::normal(const std::string &path) const {
    std::string p = path;
    if (separator == '\\') std::replace(p.begin(), p.end(), '/', '\\');
    while (p.size() > 1 && p.back() == separator && !isRoot(p)) p.pop_back();
    return p;
}

// Under the Windows rules both "C:\" and the bare "C:" count as roots, whatever the character
// before the colon.
bool StubPlatform::isRoot(const std::string &p) const {
    if (separator == '/') return p == "/";
    return (p.size() == 3 && p[1] == ':' && p[2] == '\\') || (p.size() == 2 && p[1] == ':');
}

// A root exists without being entered in dirs.
bool StubPlatform::dirLocked(const std::string &p) const {
    return isRoot(p) || machine_->dirs.count(p) > 0;
}

// Works up to the nearest existing ancestor, then creates folders on the way back down. A folder
// that is already there succeeds even inside a read-only one; a file in the way at any level makes
// the whole call fail.
bool StubPlatform::makeDirsLocked(const std::string &p) {
    if (p.empty()) return false;
    if (dirLocked(p)) return true;
    if (machine_->files.count(p)) return false;
    std::string parent = dirName(p);
    // An empty parent, or one equal to the path itself, ends the climb; without this test the
    // recursion might not stop.
    if (!parent.empty() && parent != p) {
        if (!makeDirsLocked(normal(parent))) return false;
        if (machine_->readOnly.count(normal(parent))) return false;
    }
    machine_->dirs.insert(p);
    return true;
}

void StubPlatform::addDir(const std::string &path) {
    std::lock_guard<std::mutex> g(machine_->mutex);
    makeDirsLocked(normal(path));
}

void StubPlatform::addFile(const std::string &path, const std::string &bytes) {
    std::lock_guard<std::mutex> g(machine_->mutex);
    std::string p = normal(path);
    makeDirsLocked(normal(dirName(p)));
    // Stored without asking readOnly, so a test can plant a file in a folder where writeFile would
    // refuse.
    machine_->files[p] = bytes;
}

// The mark is kept by path apart from dirs, so it can be set before the folder exists.
void StubPlatform::setWritable(const std::string &folder, bool writable) {
    std::lock_guard<std::mutex> g(machine_->mutex);
    if (writable) machine_->readOnly.erase(normal(folder));
    else machine_->readOnly.insert(normal(folder));
}

// Only readFile obeys this mark; exists, isFile and fileContent still see the file.
void StubPlatform::setReadable(const std::string &file, bool readable) {
    std::lock_guard<std::mutex> g(machine_->mutex);
    if (readable) machine_->unreadable.erase(normal(file));
    else machine_->unreadable.insert(normal(file));
}

std::optional<std::string> StubPlatform::fileContent(const std::string &path) const {
    std::lock_guard<std::mutex> g(machine_->mutex);
    auto it = machine_->files.find(normal(path));
    if (it == machine_->files.end()) return std::nullopt;
    return it->second;
}

bool StubPlatform::isFile(const std::string &path) const {
    std::lock_guard<std::mutex> g(machine_->mutex);
    return machine_->files.count(normal(path)) > 0;
}

bool StubPlatform::flockHeld(const std::string &path) const {
    std::lock_guard<std::mutex> g(machine_->mutex);
    return machine_->flocked.count(normal(path)) > 0;
}

// Event names are compared exactly as given, without passing through normal().
int StubPlatform::namedEventHandles(const std::string &name) const {
    std::lock_guard<std::mutex> g(machine_->mutex);
    auto it = machine_->events.find(name);
    return it == machine_->events.end() ? 0 : it->second;
}

std::vector<std::string> StubPlatform::listAll() const {
    std::lock_guard<std::mutex> g(machine_->mutex);
    std::vector<std::string> all(machine_->dirs.begin(), machine_->dirs.end());
    for (const auto &f : machine_->files) all.push_back(f.first);
    std::sort(all.begin(), all.end());
    return all;
}

std::optional<std::string> StubPlatform::env(const std::string &name) const {
    auto it = envVars.find(name);
    if (it == envVars.end()) return std::nullopt;
    return it->second;
}

bool StubPlatform::exists(const std::string &path) const {
    std::lock_guard<std::mutex> g(machine_->mutex);
    std::string p = normal(path);
    return dirLocked(p) || machine_->files.count(p) > 0;
}

bool StubPlatform::isExecutableFile(const std::string &path) const {
    std::lock_guard<std::mutex> g(machine_->mutex);
    const std::string p = normal(path);
    return machine_->files.count(p) > 0 && machine_->notExecutable.count(p) == 0;
}

void StubPlatform::setExecutable(const std::string &file, bool executable) {
    std::lock_guard<std::mutex> g(machine_->mutex);
    if (executable)
        machine_->notExecutable.erase(normal(file));
    else
        machine_->notExecutable.insert(normal(file));
}

bool StubPlatform::isDir(const std::string &path) const {
    std::lock_guard<std::mutex> g(machine_->mutex);
    return dirLocked(normal(path));
}

bool StubPlatform::makeDirs(const std::string &path) {
    std::lock_guard<std::mutex> g(machine_->mutex);
    return makeDirsLocked(normal(path));
}

bool StubPlatform::writeFile(const std::string &path, const std::string &bytes) {
    std::lock_guard<std::mutex> g(machine_->mutex);
    std::string p = normal(path);
    std::string parent = normal(dirName(p));
    // Unlike addFile this makes no parents: the folder must exist and be writable, even for
    // overwriting a file, and a folder of the same name blocks the write.
    if (parent.empty() || !dirLocked(parent) || machine_->readOnly.count(parent) || dirLocked(p)) return false;
    machine_->files[p] = bytes;
    return true;
}

bool StubPlatform::removeFile(const std::string &path) {
    std::lock_guard<std::mutex> g(machine_->mutex);
    std::string p = normal(path);
    if (!machine_->files.count(p) || machine_->readOnly.count(normal(dirName(p)))) return false;
    machine_->files.erase(p);
    return true;
}

// Looks up the path exactly as given, without normal(), so the key must match it character for
// character.
std::string StubPlatform::longPathName(const std::string &path) const {
    auto it = longNames.find(path);
    return it == longNames.end() ? path : it->second;
}

std::optional<std::string> StubPlatform::readFile(const std::string &path) const {
    std::lock_guard<std::mutex> g(machine_->mutex);
    std::string p = normal(path);
    auto it = machine_->files.find(p);
    if (it == machine_->files.end() || machine_->unreadable.count(p)) return std::nullopt;
    return it->second;
}

// A missing folder gives nullopt, an empty one an empty list. Only direct children are listed,
// folders before files.
std::optional<std::vector<DirEntry>> StubPlatform::listDir(const std::string &path) const {
    std::lock_guard<std::mutex> g(machine_->mutex);
    std::string p = normal(path);
    if (!dirLocked(p)) return std::nullopt;
    std::vector<DirEntry> out;
    // The test d != p keeps a folder from being listed as its own child.
    for (const auto &d : machine_->dirs)
        if (d != p && normal(dirName(d)) == p) out.push_back({baseName(d), true, false});
    for (const auto &f : machine_->files)
        if (normal(dirName(f.first)) == p) out.push_back({baseName(f.first), false, false});
    return out;
}

bool StubPlatform::removeTree(const std::string &path) {
    std::lock_guard<std::mutex> g(machine_->mutex);
    std::string p = normal(path);
    if (isRoot(p)) return false;
    // The separator belongs to the prefix: removing "/a/b" takes "/a/b/c" but leaves "/a/bc".
    std::string prefix = p + separator;
    auto under = [&](const std::string &x) { return x == p || x.compare(0, prefix.size(), prefix) == 0; };
    // erase returns the following iterator; advancing the erased one would be undefined.
    for (auto it = machine_->files.begin(); it != machine_->files.end();)
        it = under(it->first) ? machine_->files.erase(it) : std::next(it);
    for (auto it = machine_->dirs.begin(); it != machine_->dirs.end();)
        it = under(*it) ? machine_->dirs.erase(it) : std::next(it);
    return true;
}

int StubPlatform::runCommand(const std::string &prog, const std::vector<std::string> &args) {
    std::vector<std::string> call{prog};
    call.insert(call.end(), args.begin(), args.end());
    // Recorded before the handler runs, so a handler that looks at commands finds its own call
    // last.
    commands.push_back(call);
    return commandHandler ? commandHandler(prog, args) : 0;
}

std::unique_ptr<NamedEvent> StubPlatform::createNamedEvent(const std::string &name) {
    std::lock_guard<std::mutex> g(machine_->mutex);
    ++namedEventAttempts;
    // The first creation finds 0 and reports a new event, leaving 1; the second finds 1 and
    // reports an existing one.
    bool existed = machine_->events[name]++ > 0;
    return std::make_unique<StubEvent>(machine_, name, existed);
}

std::unique_ptr<InstanceLock> StubPlatform::tryInstanceLock(const std::string &settingsFolder) {
    std::lock_guard<std::mutex> g(machine_->mutex);
    ++instanceLockAttempts;
    std::string folder = normal(settingsFolder);
    std::string pid = normal(joinPath(folder, "pid"));
    if (!dirLocked(folder)) return nullptr;
    // A read-only folder prevents creating the pid file, but one that is already there can still
    // be locked.
    if (!machine_->files.count(pid) && machine_->readOnly.count(folder)) return nullptr;
    machine_->files[pid].clear();
    // insert reports false when the path is already locked, by this instance or by another on the
    // same machine.
    if (!machine_->flocked.insert(pid).second) return nullptr;
    return std::make_unique<StubFlock>(machine_, pid);
}

// The call is counted even when told to fail, and a failure leaves keepAwakeHeld as it was.
bool StubPlatform::keepAwakeHold() {
    ++keepAwakeHoldCalls;
    if (keepAwakeFails) return false;
    keepAwakeHeld = true;
    return true;
}

bool StubPlatform::keepAwakeRelease() {
    ++keepAwakeReleaseCalls;
    if (keepAwakeFails) return false;
    keepAwakeHeld = false;
    return true;
}

}  // namespace vantorell::platform

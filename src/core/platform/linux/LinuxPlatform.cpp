/*
 * Answers the Platform questions with POSIX calls and std::filesystem, for the most part asking
 * the system afresh on each call. Keep-awake is what has state: keepAwakeHold starts a helper
 * process and stores its pid and pipe ends under awakeMutex_, and keepAwakeRelease or the
 * destructor ends it. Both runCommand and the helper get their arguments from argvOf and are
 * reaped through waitFor.
 */
#include "core/platform/linux/LinuxPlatform.h"

#include <QString>
#include <QSysInfo>

#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <filesystem>

extern char **environ;

namespace vantorell::platform {

namespace fs = std::filesystem;

namespace {

// Holds the "pid" file open with its flock; closing the descriptor releases it.
class FlockLock : public InstanceLock {
public:
    explicit FlockLock(int fd) : fd_(fd) {}
    ~FlockLock() override { ::close(fd_); }

private:
    int fd_;
};

// The pointers lead into the strings of `args`, which must stay alive and unchanged until the
// spawn is done. The closing null marks the end of the list for exec.
std::vector<char *> argvOf(std::vector<std::string> &args) {
    std::vector<char *> argv;
    for (auto &a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    return argv;
}

// A signal handled during the wait interrupts it with EINTR; without the retry the child would
// stay unreaped.
pid_t waitFor(pid_t pid, int *status) {
    pid_t r;
    do r = ::waitpid(pid, status, 0);
    while (r < 0 && errno == EINTR);
    return r;
}

}  // namespace

LinuxPlatform::~LinuxPlatform() { keepAwakeRelease(); }

std::optional<std::string> LinuxPlatform::env(const std::string &name) const {
    const char *v = std::getenv(name.c_str());
    if (!v) return std::nullopt;
    return std::string(v);
}

std::string LinuxPlatform::homeDir() const {
    // A HOME that is set but empty counts as unset.
    if (auto home = env("HOME"); home && !home->empty()) return *home;
    if (const passwd *pw = ::getpwuid(::getuid()); pw && pw->pw_dir) return pw->pw_dir;
    return "/";
}

std::string LinuxPlatform::hostName() const {
    // A truncated name may come without its terminator; the zeroed buffer, with its last byte
    // withheld from the call, supplies one.
    char buf[HOST_NAME_MAX + 1] = {};
    if (::gethostname(buf, sizeof buf - 1) != 0) return {};
    return buf;
}

std::string LinuxPlatform::userName() const {
    if (const passwd *pw = ::getpwuid(::geteuid()); pw && pw->pw_name) return pw->pw_name;
    for (const char *name : {"LOGNAME", "USER"})
        if (auto v = env(name); v && !v->empty()) return *v;
    return {};
}

std::string LinuxPlatform::platformDescription() const {
    utsname u{};
    std::string text;
    if (::uname(&u) == 0) text = std::string(u.sysname) + "-" + u.release + "-" + u.machine;
    const std::string pretty = QSysInfo::prettyProductName().toStdString();
    if (!pretty.empty()) text += (text.empty() ? "" : "-with-") + pretty;
    return text;
}

std::string LinuxPlatform::programPath() const {
    std::error_code ec;
    fs::path p = fs::read_symlink("/proc/self/exe", ec);
    return ec ? std::string() : p.string();
}

bool LinuxPlatform::exists(const std::string &path) const {
    // stat follows links, so a link whose target is gone does not exist by this answer.
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
}

bool LinuxPlatform::isExecutableFile(const std::string &path) const {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

bool LinuxPlatform::isDir(const std::string &path) const {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool LinuxPlatform::makeDirs(const std::string &path) {
    std::error_code ec;
    fs::create_directories(path, ec);
    // The folder itself decides, not the error code: one that was already there is a success.
    return isDir(path);
}

bool LinuxPlatform::writeFile(const std::string &path, const std::string &bytes) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) return false;
    const char *p = bytes.data();
    size_t left = bytes.size();
    bool ok = true;
    while (left > 0) {
        ssize_t n = ::write(fd, p, left);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            ok = false;
            break;
        }
        // write may take less than it was offered: if 4 of 10 bytes go, p moves on by 4 and 6 are
        // left for the next round.
        p += n;
        left -= size_t(n);
    }
    // close comes first in the test so that it runs even after a failed write; an error it reports
    // also makes the result false.
    return ::close(fd) == 0 && ok;
}

bool LinuxPlatform::removeFile(const std::string &path) { return ::unlink(path.c_str()) == 0; }

std::optional<std::string> LinuxPlatform::readFile(const std::string &path) const {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    std::string out;
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            ::close(fd);
            // What was read so far is dropped, so a caller never takes part of a file for the
            // whole.
            return std::nullopt;
        }
        if (n == 0) break;
        out.append(buf, size_t(n));
    }
    ::close(fd);
    return out;
}

std::optional<std::vector<DirEntry>> LinuxPlatform::listDir(const std::string &path) const {
    std::error_code ec;
    fs::directory_iterator it(path, ec), end;
    if (ec) return std::nullopt;
    std::vector<DirEntry> entries;
    for (; it != end; it.increment(ec)) {
        if (ec) return std::nullopt;
        DirEntry e;
        e.name = it->path().filename().string();
        // Kept apart from ec: an entry that cannot be queried stays in the list with its flags
        // false instead of failing the listing.
        std::error_code ec2;
        e.isSymlink = it->is_symlink(ec2);
        // is_directory follows links, so a link to a folder has to be ruled out first.
        e.isDir = !e.isSymlink && it->is_directory(ec2);
        entries.push_back(std::move(e));
    }
    // A failed increment makes the iterator equal to end, which leaves the loop before the check
    // inside it; the error is caught here.
    if (ec) return std::nullopt;
    return entries;
}

bool LinuxPlatform::removeTree(const std::string &path) {
    std::error_code ec;
    fs::remove_all(path, ec);
    struct stat st;
    // Judged by what is left: a path that was missing from the start gives true, and an error
    // other than ENOENT does not prove it gone. lstat also sees a dangling link.
    return ::lstat(path.c_str(), &st) != 0 && errno == ENOENT;
}

std::string LinuxPlatform::findOnPath(const std::string &program) {
    if (program.find('/') != std::string::npos) return ::access(program.c_str(), X_OK) == 0 ? program : "";
    const char *path = std::getenv("PATH");
    if (!path) return {};
    std::string all = path;
    size_t start = 0;
    // The bound includes size() so that an empty last element is looked at: for "a:" the second
    // round starts at 2, finds "" and searches the current folder.
    while (start <= all.size()) {
        size_t colon = all.find(':', start);
        if (colon == std::string::npos) colon = all.size();
        std::string dir = all.substr(start, colon - start);
        if (dir.empty()) dir = ".";
        std::string candidate = dir + "/" + program;
        struct stat st;
        if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0)
            return candidate;
        start = colon + 1;
    }
    return {};
}

int LinuxPlatform::runCommand(const std::string &program, const std::vector<std::string> &args) {
    std::vector<std::string> all{program};
    all.insert(all.end(), args.begin(), args.end());
    auto argv = argvOf(all);
    pid_t pid = 0;
    if (::posix_spawnp(&pid, program.c_str(), nullptr, nullptr, argv.data(), environ) != 0) return -1;
    int status = 0;
    if (waitFor(pid, &status) != pid) return -1;
    // A program ended by a signal has no exit status and gives -1.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::unique_ptr<InstanceLock> LinuxPlatform::tryInstanceLock(const std::string &settingsFolder) {
    // Close-on-exec: a process image that replaces this one must not inherit
    // the lock, or it could never take its own.
    const std::string path = joinPath(settingsFolder, "pid");
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return nullptr;
    // Only the flock counts, not the file's presence, since the file stays behind after release.
    // LOCK_NB fails at once when another holds it; the waiting is left to the caller.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        ::close(fd);
        return nullptr;
    }
    return std::make_unique<FlockLock>(fd);
}

bool LinuxPlatform::lowerThreadPriority() {
    // Linux keeps the nice value per thread, so the thread id limits the change to the caller.
    const auto tid = static_cast<id_t>(::syscall(SYS_gettid));
    // -1 is also a valid nice value, so only errno, cleared beforehand, can tell it from a
    // failure.
    errno = 0;
    const int now = ::getpriority(PRIO_PROCESS, tid);
    if (now == -1 && errno != 0) return false;
    return ::setpriority(PRIO_PROCESS, tid, std::min(19, now + BackgroundNiceStep)) == 0;
}

bool LinuxPlatform::keepAwakeHold() {
    std::lock_guard<std::mutex> guard(awakeMutex_);
    // Holds are not counted: a second one changes nothing, and a single release ends it.
    if (awakePid_ > 0) return true;

    std::vector<std::string> args;
    std::string program = findOnPath("caffeinate");
    if (!program.empty()) {
        args = {program};
    } else {
        program = findOnPath("systemd-inhibit");
        if (program.empty()) return false;
        // cat waits on the pipe given as its standard input. Should this process die, the write
        // end closes, cat reads end of file and exits, and the inhibitor ends with it.
        args = {program, "--what=idle:sleep", "--who=Vantorell Agent",
                "--why=Render jobs of this user are under way on the farm", "--mode=block", "cat"};
    }

    int in[2], out[2];
    // Close-on-exec keeps the write end out of the helper and other spawned programs; a copy there
    // would hold off the end of file. The dup2 copies below do not carry the flag.
    if (::pipe2(in, O_CLOEXEC) != 0) return false;
    if (::pipe2(out, O_CLOEXEC) != 0) {
        ::close(in[0]);
        ::close(in[1]);
        return false;
    }
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawnattr_init(&attr);
    // Own process group, so that release ends the inhibitor's command too.
    posix_spawnattr_setpgroup(&attr, 0);
    // Ignored signals stay ignored across exec, and so does the blocked mask cleared below. Either
    // could keep the SIGTERM sent on release from ending the helper.
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGTERM);
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attr, &none);
    // The attributes set above take effect only when their flags are given.
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

    auto argv = argvOf(args);
    pid_t pid = 0;
    int rc = ::posix_spawn(&pid, program.c_str(), &actions, &attr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    ::close(in[0]);
    ::close(out[1]);
    if (rc != 0) {
        ::close(in[1]);
        ::close(out[0]);
        return false;
    }
    awakePid_ = pid;
    awakeStdin_ = in[1];
    // Kept open until the helper is reaped, so that its output has somewhere to go and does not
    // raise SIGPIPE.
    awakeStdout_ = out[0];
    return true;
}

bool LinuxPlatform::keepAwakeRelease() {
    // Held through the wait below, so a hold from another thread starts its helper only after this
    // one is reaped.
    std::lock_guard<std::mutex> guard(awakeMutex_);
    if (awakePid_ <= 0) return true;
    // The negative number addresses the group, whose id is the helper's pid. ESRCH means the group
    // is already gone and only the reaping remains.
    if (::kill(-awakePid_, SIGTERM) != 0 && errno != ESRCH) ::kill(awakePid_, SIGTERM);
    ::close(awakeStdin_);
    int status = 0;
    bool ok = waitFor(awakePid_, &status) == awakePid_;
    ::close(awakeStdout_);
    awakePid_ = 0;
    awakeStdin_ = awakeStdout_ = -1;
    return ok;
}

pid_t LinuxPlatform::keepAwakeChild() const {
    std::lock_guard<std::mutex> guard(awakeMutex_);
    return awakePid_;
}

unsigned LinuxPlatform::userId() const { return unsigned(::getuid()); }

bool LinuxPlatform::makePrivateFolder(const std::string &path) {
    const std::string parent = dirName(path);
    // Missing parents get the usual mode; only the last folder is made private.
    if (!parent.empty() && parent != path && !isDir(parent)) makeDirs(parent);
    // An existing entry passes here and has to stand the checks below.
    if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return false;
    struct stat st {};
    // lstat looks at the entry itself, so a link to a folder fails the S_ISDIR test.
    if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::getuid()) return false;
    return (st.st_mode & 0777) == 0700 || ::chmod(path.c_str(), 0700) == 0;
}

bool LinuxPlatform::setFileMode(const std::string &path, unsigned mode) {
    return ::chmod(path.c_str(), mode_t(mode)) == 0;
}

// The kernel records these credentials for the connection; the peer does not send them as data.
std::optional<unsigned> LinuxPlatform::peerUserId(int socketFd) const {
    ucred cred{};
    socklen_t length = sizeof cred;
    if (::getsockopt(socketFd, SOL_SOCKET, SO_PEERCRED, &cred, &length) != 0 || length != sizeof cred)
        return std::nullopt;
    return unsigned(cred.uid);
}

}  // namespace vantorell::platform

#pragma once
// The real platform on Linux, which takes the macOS rules: "/" separates,
// the instance lock is a flock, keep-awake is a child process that holds an
// idle/sleep inhibitor for as long as it lives.
#include "core/platform/Platform.h"

#include <sys/types.h>

#include <mutex>

namespace vantorell::platform {

class LinuxPlatform : public Platform {
public:
    LinuxPlatform() = default;
    ~LinuxPlatform() override;

    char pathSeparator() const override { return '/'; }

    std::optional<std::string> env(const std::string &name) const override;
    std::string homeDir() const override;
    std::string hostName() const override;
    std::string userName() const override;
    std::string platformDescription() const override;
    std::string programPath() const override;

    bool exists(const std::string &path) const override;
    bool isExecutableFile(const std::string &path) const override;
    bool isDir(const std::string &path) const override;
    bool makeDirs(const std::string &path) override;
    bool writeFile(const std::string &path, const std::string &bytes) override;
    bool removeFile(const std::string &path) override;
    std::string longPathName(const std::string &path) const override { return path; }
    std::optional<std::string> readFile(const std::string &path) const override;
    std::optional<std::vector<DirEntry>> listDir(const std::string &path) const override;
    bool removeTree(const std::string &path) override;

    int runCommand(const std::string &program, const std::vector<std::string> &args) override;
    // Linux has no named events.
    std::unique_ptr<NamedEvent> createNamedEvent(const std::string &) override { return nullptr; }

    std::unique_ptr<InstanceLock> tryInstanceLock(const std::string &settingsFolder) override;

    unsigned userId() const override;
    bool makePrivateFolder(const std::string &path) override;
    bool setFileMode(const std::string &path, unsigned mode) override;
    // SO_PEERCRED of a connected local socket.
    std::optional<unsigned> peerUserId(int socketFd) const override;

    // Starts "caffeinate" when it is on PATH, else systemd-inhibit holding an
    // idle:sleep inhibitor around "cat" reading our pipe: should the agent die
    // without releasing, the pipe closes, "cat" ends and the inhibitor goes.
    bool keepAwakeHold() override;
    // Terminates the child (with its process group) and waits for it.
    bool keepAwakeRelease() override;
    // Linux keeps a nice value per thread: the caller's is raised by
    // BackgroundNiceStep (to at most 19).
    bool lowerThreadPriority() override;
    static constexpr int BackgroundNiceStep = 10;
    // Process id of the keep-awake child, 0 when none runs (tests).
    pid_t keepAwakeChild() const;

    // Full path of an executable found on PATH, empty when there is none.
    static std::string findOnPath(const std::string &program);

private:
    mutable std::mutex awakeMutex_;
    pid_t awakePid_ = 0;
    int awakeStdin_ = -1;   // our end of the child's input
    int awakeStdout_ = -1;  // our end of the child's output
};

}  // namespace vantorell::platform

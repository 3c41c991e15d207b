#pragma once
// The one door to the operating system. Everything the agent asks of the OS
// (folders, environment, locks, keep-awake, run-at-login, elevation, process
// launch) goes through `platform::current()`, so Windows-only rules can be
// exercised on Linux with the stand-in in platform/stub.
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace vantorell::platform {

// A held single-instance lock; released when destroyed (or when the process ends).
class InstanceLock {
public:
    virtual ~InstanceLock() = default;
};

// A handle on a named event (Windows). Creating one whose name is already in
// use still gives a handle, and says so; the name lives while any handle does.
class NamedEvent : public InstanceLock {
public:
    virtual bool alreadyExisted() const = 0;
};

// One entry of a folder listing. Links are reported as links, not followed.
struct DirEntry {
    std::string name;
    bool isDir = false;
    bool isSymlink = false;
};

class Platform {
public:
    virtual ~Platform() = default;

    // The path separator decides the platform family: "/" takes the macOS
    // rules (Linux included), "\\" the Windows rules.
    virtual char pathSeparator() const = 0;
    bool isMac() const { return pathSeparator() == '/'; }
    bool isPc() const { return !isMac(); }

    // Facts about the machine and user.
    virtual std::optional<std::string> env(const std::string &name) const = 0;
    virtual std::string homeDir() const = 0;
    virtual std::string hostName() const = 0;
    virtual std::string userName() const = 0;
    virtual std::string platformDescription() const = 0;
    // Absolute path of the running program, links resolved (Windows: long-name form).
    virtual std::string programPath() const = 0;

    // File system questions the folder rules ask.
    virtual bool exists(const std::string &path) const = 0;
    virtual bool isDir(const std::string &path) const = 0;
    // A regular file (links followed) this user may run.
    virtual bool isExecutableFile(const std::string &path) const = 0;
    virtual bool makeDirs(const std::string &path) = 0;
    virtual bool writeFile(const std::string &path, const std::string &bytes) = 0;
    virtual bool removeFile(const std::string &path) = 0;
    // Windows: short 8.3 names expanded; elsewhere the path unchanged.
    virtual std::string longPathName(const std::string &path) const = 0;
    // The whole content of a file; absent when it cannot be read.
    virtual std::optional<std::string> readFile(const std::string &path) const = 0;
    // Direct entries of a folder, in no particular order; absent when it cannot be listed.
    virtual std::optional<std::vector<DirEntry>> listDir(const std::string &path) const = 0;
    // Deletes a file or a folder with everything in it; links are removed, not followed.
    // True when nothing is left at the path.
    virtual bool removeTree(const std::string &path) = 0;

    // Runs a program (looked up on PATH when the name has no separator) with the
    // arguments, no shell involved, and waits for it. Its exit status, or -1
    // when it could not be started or did not end normally.
    virtual int runCommand(const std::string &program, const std::vector<std::string> &args) = 0;

    // Windows: creates the named event (auto-reset, not signalled, default
    // security). Null when the system refused; other platforms have none.
    virtual std::unique_ptr<NamedEvent> createNamedEvent(const std::string &name) = 0;

    // Path text in this platform's form. On Windows both slashes separate.
    std::string joinPath(const std::string &folder, const std::string &name) const;
    // The folder part of a path ("" when there is none).
    std::string dirName(const std::string &path) const;
    // The last element of a path.
    std::string baseName(const std::string &path) const;

    // Single-instance lock of the macOS family: an exclusive, non-blocking
    // flock on the file "pid" in the settings folder, opened for reading and
    // writing, created or emptied. Null when taken or when the file cannot be
    // opened. (Windows uses createNamedEvent; OnlyRunningAgent picks.)
    virtual std::unique_ptr<InstanceLock> tryInstanceLock(const std::string &settingsFolder) = 0;

    // The numeric id of the user running this process, and of the process at
    // the other end of a connected local socket (absent when the system does
    // not tell). The control channel serves only its own user.
    virtual unsigned userId() const = 0;
    // Creates the folder (and its parents) when missing. True when it is then
    // a real folder, not a link, owned by this user; its mode is made 0700.
    virtual bool makePrivateFolder(const std::string &path) = 0;
    // chmod; false when refused.
    virtual bool setFileMode(const std::string &path, unsigned mode) = 0;
    virtual std::optional<unsigned> peerUserId(int socketFd) const = 0;

    // Keep the system from idle-sleeping (the display may still sleep).
    // Each returns false when the OS refused.
    virtual bool keepAwakeHold() = 0;
    virtual bool keepAwakeRelease() = 0;

    // Lowers the calling thread's priority, so that its bulk work (packing an
    // upload) gives way to the window when both want the processor; alone it
    // runs as fast as before. False when the system refused.
    virtual bool lowerThreadPriority() = 0;
};

// The process-wide platform; the real one unless a test installed another.
Platform &current();
// Installs a platform for the rest of the process (tests); null restores the real one.
void setCurrent(Platform *platform);

}  // namespace vantorell::platform

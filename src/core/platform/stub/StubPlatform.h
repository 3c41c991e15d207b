#pragma once
// A stand-in platform for tests: an in-memory file system, settable machine
// facts and a record of what was asked of it. Its path separator picks the
// rules under test ('\\' for the Windows rules). Several stand-ins can share
// one machine (files, flocks, named events) to play several processes.
#include "core/platform/Platform.h"

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>

namespace vantorell::platform {

class StubPlatform : public Platform {
public:
    // What the processes of one machine share.
    struct Machine {
        std::mutex mutex;
        std::map<std::string, std::string> files;
        std::set<std::string> dirs;
        std::set<std::string> readOnly;    // folders in which nothing can be created or deleted
        std::set<std::string> unreadable;  // files that exist but cannot be read
        std::set<std::string> notExecutable;  // files that cannot be run (every other file can)
        std::set<std::string> flocked;     // paths under an exclusive flock
        std::map<std::string, int> events; // named event -> open handles
    };

    explicit StubPlatform(char separator = '/');
    StubPlatform(const StubPlatform &) = delete;
    StubPlatform &operator=(const StubPlatform &) = delete;

    // A second process on the same machine: same files and lock tables, a copy
    // of this one's settings, fresh counters.
    std::unique_ptr<StubPlatform> anotherProcess() const;

    // Settings, free to change between calls.
    char separator;
    std::map<std::string, std::string> envVars;
    std::string home;
    std::string host = "workstation.example.lan";
    std::string user = "artist";
    std::string description = "Stub-1.0";
    std::string program;                           // programPath()
    std::map<std::string, std::string> longNames;  // short form -> long form, whole paths
    bool keepAwakeFails = false;
    unsigned uid = 1000;
    // What peerUserId answers whatever the socket; absent: the system did not tell.
    std::optional<unsigned> peerUid = 1000;
    // Answers runCommand; by default every command succeeds.
    std::function<int(const std::string &, const std::vector<std::string> &)> commandHandler;

    // What happened.
    int keepAwakeHoldCalls = 0;
    int keepAwakeReleaseCalls = 0;
    bool keepAwakeHeld = false;
    std::atomic<int> lowerThreadPriorityCalls{0};  // from any thread
    int instanceLockAttempts = 0;
    int namedEventAttempts = 0;
    std::vector<std::vector<std::string>> commands;  // program followed by its arguments

    // The in-memory file system.
    void setEnv(const std::string &name, const std::string &value) { envVars[name] = value; }
    void unsetEnv(const std::string &name) { envVars.erase(name); }
    void addDir(const std::string &path);
    void addFile(const std::string &path, const std::string &bytes = {});  // parents made too
    void setWritable(const std::string &folder, bool writable);
    void setReadable(const std::string &file, bool readable);
    void setExecutable(const std::string &file, bool executable);
    std::optional<std::string> fileContent(const std::string &path) const;
    bool isFile(const std::string &path) const;
    bool flockHeld(const std::string &path) const;
    int namedEventHandles(const std::string &name) const;
    // Every file and folder, sorted (for test failure messages).
    std::vector<std::string> listAll() const;
    Machine &machine() const { return *machine_; }

    char pathSeparator() const override { return separator; }
    std::optional<std::string> env(const std::string &name) const override;
    std::string homeDir() const override { return home; }
    std::string hostName() const override { return host; }
    std::string userName() const override { return user; }
    std::string platformDescription() const override { return description; }
    std::string programPath() const override { return program; }

    bool exists(const std::string &path) const override;
    bool isDir(const std::string &path) const override;
    bool isExecutableFile(const std::string &path) const override;
    bool makeDirs(const std::string &path) override;
    bool writeFile(const std::string &path, const std::string &bytes) override;
    bool removeFile(const std::string &path) override;
    std::string longPathName(const std::string &path) const override;
    std::optional<std::string> readFile(const std::string &path) const override;
    std::optional<std::vector<DirEntry>> listDir(const std::string &path) const override;
    bool removeTree(const std::string &path) override;
    int runCommand(const std::string &program, const std::vector<std::string> &args) override;
    std::unique_ptr<NamedEvent> createNamedEvent(const std::string &name) override;
    std::unique_ptr<InstanceLock> tryInstanceLock(const std::string &settingsFolder) override;
    unsigned userId() const override { return uid; }
    bool makePrivateFolder(const std::string &path) override { return makeDirs(path); }
    bool setFileMode(const std::string &path, unsigned) override { return exists(path); }
    std::optional<unsigned> peerUserId(int) const override { return peerUid; }
    bool keepAwakeHold() override;
    bool keepAwakeRelease() override;
    bool lowerThreadPriority() override {
        ++lowerThreadPriorityCalls;
        return true;
    }

    // The path as the stand-in stores it: this platform's separators, no trailing one.
    std::string normal(const std::string &path) const;

private:
    StubPlatform(char separator, std::shared_ptr<Machine> machine);
    bool isRoot(const std::string &normalPath) const;
    bool dirLocked(const std::string &normalPath) const;  // caller holds the mutex
    bool makeDirsLocked(const std::string &normalPath);

    std::shared_ptr<Machine> machine_;
};

}  // namespace vantorell::platform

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
    virtual bool makeDirs(const std::string &path) = 0;
    virtual bool writeFile(const std::string &path, const std::string &bytes) = 0;
    virtual bool removeFile(const std::string &path) = 0;
    // Windows: short 8.3 names expanded; elsewhere the path unchanged.
    virtual std::string longPathName(const std::string &path) const = 0;

    // Single-instance lock: flock on "pid" in the settings folder (macOS and
    // Linux) or the named event "Vantorell Agent" (Windows). Null when taken.
    virtual std::unique_ptr<InstanceLock> tryInstanceLock(const std::string &settingsFolder) = 0;

    // Keep the system from idle-sleeping (the display may still sleep).
    // Each returns false when the OS refused.
    virtual bool keepAwakeHold() = 0;
    virtual bool keepAwakeRelease() = 0;
};

// The process-wide platform; the real one unless a test installed another.
Platform &current();
// Installs a platform for the rest of the process (tests); null restores the real one.
void setCurrent(Platform *platform);

}  // namespace vantorell::platform

#pragma once
// Small helpers shared by the test programs.
#include <QString>
#include <QTemporaryDir>
#include <chrono>
#include <functional>
#include <set>
#include <string>
#include <thread>

#include <sys/types.h>

namespace testutil {

// Waits up to `seconds` for the condition, polling it from this thread
// without running its event loop (QTest::qWaitFor runs it). The one place a
// test that waits for another thread sleeps.
template <typename F>
bool eventually(F &&f, double seconds = 20) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (std::chrono::steady_clock::now() < until) {
        if (f()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return f();
}

// A fresh folder for one test, removed afterwards.
class TempDir {
public:
    TempDir();
    QString path() const { return dir_.path(); }
    std::string str() const { return dir_.path().toStdString(); }
    QString file(const QString &name) const { return dir_.filePath(name); }

private:
    QTemporaryDir dir_;
};

std::string readFile(const QString &path);
void writeFile(const QString &path, const std::string &bytes);

// Every regular file below `root`, relative, with "/" separators. Safe to poll
// while the agent writes there: what vanishes during the walk is left out.
std::set<std::string> filesBelow(const std::string &root);

// Where the built programs are (farmsim, the agent).
QString binaryDir();
QString sourceDir();

// A forked child that does something (takes a lock, say), reports whether it
// worked and holds on to it until `release`. Only the child runs `hold`.
class HoldingChild {
public:
    explicit HoldingChild(const std::function<bool()> &hold);
    ~HoldingChild();
    HoldingChild(const HoldingChild &) = delete;
    HoldingChild &operator=(const HoldingChild &) = delete;
    // What `hold` returned in the child (false if the child died first).
    bool held() const { return held_; }
    // Lets the child end and waits for it; its exit status (0 when `hold` worked).
    int release();

private:
    pid_t pid_ = -1;
    int finish_ = -1;
    bool held_ = false;
};

}  // namespace testutil

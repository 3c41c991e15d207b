#pragma once
// Small helpers shared by the test programs.
#include <QString>
#include <QTemporaryDir>
#include <functional>
#include <set>
#include <string>

#include <sys/types.h>

namespace testutil {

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

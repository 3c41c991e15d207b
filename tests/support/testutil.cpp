/*
 * Helpers for temporary folders, whole-file reading and writing, and a forked child that holds
 * something for a test. File trouble in `readFile` and `writeFile` on opening is thrown, while
 * `filesBelow` tolerates it. `HoldingChild` works with two pipes: one carries the child's verdict
 * to the parent, the other keeps the child waiting until the parent closes its end.
 */
#include "testutil.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <filesystem>
#include <stdexcept>

#include <sys/wait.h>
#include <unistd.h>

namespace testutil {

TempDir::TempDir() : dir_(QDir::tempPath() + "/vantorell-test-XXXXXX") {
    if (!dir_.isValid()) throw std::runtime_error("cannot make a temporary folder");
}

std::set<std::string> filesBelow(const std::string &root) {
    namespace fs = std::filesystem;
    std::set<std::string> found;
    // With an error code the walk does not throw; a missing root gives an empty set.
    std::error_code ec;
    for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
        // Kept apart from `ec`, so a file that vanishes before this check is skipped without
        // ending the walk.
        std::error_code gone;
        if (it->is_regular_file(gone)) found.insert(it->path().lexically_relative(root).generic_string());
    }
    return found;
}

std::string readFile(const QString &path) {
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly)) throw std::runtime_error("cannot read " + path.toStdString());
    QByteArray b = f.readAll();
    return std::string(b.constData(), size_t(b.size()));
}

void writeFile(const QString &path, const std::string &bytes) {
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate))
        throw std::runtime_error("cannot write " + path.toStdString());
    f.write(bytes.data(), qint64(bytes.size()));
}

QString binaryDir() { return QStringLiteral(VANTORELL_BINARY_DIR); }
QString sourceDir() { return QStringLiteral(VANTORELL_SOURCE_DIR); }

HoldingChild::HoldingChild(const std::function<bool()> &hold) {
    int ready[2], finish[2];
    if (::pipe(ready) != 0 || ::pipe(finish) != 0) throw std::runtime_error("cannot make pipes");
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("cannot fork");
    // Each side closes the pipe ends it does not use. If the child kept its copy of `finish[1]`,
    // its read below would never see the end of the pipe.
    if (pid_ == 0) {
        ::close(ready[0]);
        ::close(finish[1]);
        const bool ok = hold();
        const char c = ok ? 'y' : 'n';
        (void)!::write(ready[1], &c, 1);
        char end;
        (void)!::read(finish[0], &end, 1);  // returns when the parent closes its end
        ::_exit(ok ? 0 : 1);
    }
    ::close(ready[1]);
    ::close(finish[0]);
    finish_ = finish[1];
    char c = 0;
    // Blocks until `hold` has returned in the child. If the child dies first, the pipe ends, the
    // read gives 0 and `held_` is false.
    held_ = ::read(ready[0], &c, 1) == 1 && c == 'y';
    ::close(ready[0]);
}

HoldingChild::~HoldingChild() { release(); }

int HoldingChild::release() {
    // A second call, such as the destructor's after an explicit release, stops here. Below, the
    // pipe is closed before the wait, since the child ends only once its read returns.
    if (pid_ <= 0) return -1;
    ::close(finish_);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace testutil

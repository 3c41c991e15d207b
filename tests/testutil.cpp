/*
 * Gives tests temporary folders and moves whole files between disk and byte strings. A folder that
 * cannot be made or a file that cannot be opened raises std::runtime_error, so a broken setup ends
 * the test at once.
 */
#include "testutil.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <stdexcept>

namespace testutil {

TempDir::TempDir() : dir_(QDir::tempPath() + "/vantorell-test-XXXXXX") {
    if (!dir_.isValid()) throw std::runtime_error("cannot make a temporary folder");
}

std::string readFile(const QString &path) {
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly)) throw std::runtime_error("cannot read " + path.toStdString());
    QByteArray b = f.readAll();
    return std::string(b.constData(), size_t(b.size()));
}

void writeFile(const QString &path, const std::string &bytes) {
    // Parent folders come first, because opening a file for writing does not create them.
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate))
        throw std::runtime_error("cannot write " + path.toStdString());
    f.write(bytes.data(), qint64(bytes.size()));
}

QString binaryDir() { return QStringLiteral(VANTORELL_BINARY_DIR); }
QString sourceDir() { return QStringLiteral(VANTORELL_SOURCE_DIR); }

}  // namespace testutil

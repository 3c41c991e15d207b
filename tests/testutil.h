#pragma once
// Small helpers shared by the test programs.
#include <QString>
#include <QTemporaryDir>
#include <string>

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

// Where the built programs are (farmsim, the agent).
QString binaryDir();
QString sourceDir();

}  // namespace testutil

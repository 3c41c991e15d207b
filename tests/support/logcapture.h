/*
 * Redirects the process-wide log folder for the lifetime of one object, so captures have to end in
 * the reverse order of their start.
 */
#pragma once
// Sends the daily log to a private folder for one test and reads it back.
#include "common/Vantorell.h"
#include "testutil.h"

#include <QDir>

#include <string>

namespace testutil {

class LogCapture {
public:
    // The old folder is saved before the switch. On destruction it is put back first, and only
    // then does `dir_` remove the private one.
    LogCapture() : saved_(vantorell::LOGDIR) { vantorell::setLogDir(dir_.str()); }
    ~LogCapture() { vantorell::setLogDir(saved_); }
    LogCapture(const LogCapture &) = delete;
    LogCapture &operator=(const LogCapture &) = delete;

    // Reads the files afresh on each call, joined in name order.
    std::string text() const {
        std::string all;
        for (const QString &name : QDir(dir_.path()).entryList(QDir::Files, QDir::Name)) all += readFile(dir_.file(name));
        return all;
    }
    bool contains(const std::string &part) const { return text().find(part) != std::string::npos; }
    // Counts without overlap: "aa" occurs twice in "aaaa".
    size_t count(const std::string &part) const {
        const std::string all = text();
        size_t n = 0;
        for (size_t at = all.find(part); at != std::string::npos; at = all.find(part, at + part.size())) ++n;
        return n;
    }

private:
    TempDir dir_;
    std::string saved_;
};

}  // namespace testutil

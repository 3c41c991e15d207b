/*
 * Turns the job table's layout into a flat dictionary of strings and back. Reading stops at a
 * missing section or another version; past that gate each value is judged alone, so a damaged
 * header or sort entry costs only itself. Writing produces the same five keys that reading looks
 * up, so the two methods must change together.
 */
#include "jobs/JobDisplayLayout.h"

#include <QStringList>

namespace vantorell {

std::optional<JobDisplayLayout> JobDisplayLayout::fromIni(const std::optional<IniDict> &section) {
    if (!section) return std::nullopt;
    const auto get = [&](const char *key) -> std::optional<std::string> {
        const auto it = section->find(key);
        if (it == section->end()) return std::nullopt;
        return it->second;
    };
    // Comparing two optionals makes a missing "version" key fail just as another text does.
    if (get("version") != std::optional<std::string>("9")) return std::nullopt;
    JobDisplayLayout layout;
    if (const auto h = get("heading9")) {
        // Strict decoding: one stray character rejects the whole value, leaving headerState empty
        // and headerReadable false. A missing key leaves headerReadable true.
        const auto decoded =
            QByteArray::fromBase64Encoding(QByteArray::fromStdString(*h), QByteArray::AbortOnBase64DecodingErrors);
        layout.headerReadable = bool(decoded);
        if (decoded) layout.headerState = *decoded;
    }
    const QString columns = QString::fromStdString(get("sortcolumns").value_or("2"));
    const QString ascending = QString::fromStdString(get("sortascending").value_or("True"));
    const QStringList flags = ascending.split(',');
    int i = 0;
    for (const QString &c : columns.split(',', Qt::SkipEmptyParts)) {
        bool ok = false;
        const int column = c.trimmed().toInt(&ok);
        if (ok && column >= 0 && column < JobColumnCount) {
            layout.sort.columns.push_back(column);
            layout.sort.ascending.push_back(i < flags.size() && flags[i].trimmed() == "True");
        }
        // Counts rejected entries too, so later flags stay with their columns: "2,x,5" with
        // "True,False,False" sorts 2 ascending and 5 descending.
        ++i;
    }
    for (const QString &c : QString::fromStdString(get("usersized").value_or("")).split(',', Qt::SkipEmptyParts)) {
        bool ok = false;
        const int column = c.trimmed().toInt(&ok);
        if (ok && column >= 0 && column < JobColumnCount) layout.userSized.push_back(column);
    }
    return layout;
}

IniDict JobDisplayLayout::toIni() const {
    QStringList columns, ascending;
    for (size_t i = 0; i < sort.columns.size(); ++i) {
        columns << QString::number(sort.columns[i]);
        ascending << (sort.ascending[i] ? "True" : "False");
    }
    QStringList sized;
    for (int c : userSized) sized << QString::number(c);
    return {{"version", "9"},
            {"heading9", headerState.toBase64().toStdString()},
            {"sortcolumns", columns.join(',').toStdString()},
            {"sortascending", ascending.join(',').toStdString()},
            {"usersized", sized.join(',').toStdString()}};
}

}  // namespace vantorell

#include "updates/LinkDecision.h"

#include <QDir>
#include <QFileInfo>
#include <QStringList>

#include <cstring>

namespace vantorell {

namespace {

// Folders the macOS desktop opens as a program or an add-on when asked to show them.
bool isBundle(const QString &name) {
    static const char *const kinds[] = {".app",   ".appex",   ".bundle", ".framework", ".kext",
                                        ".plugin", ".prefpane", ".saver", ".service",   ".xpc",
                                        ".qlgenerator", ".mdimporter", ".workflow", ".action"};
    for (const char *kind : kinds)
        if (name.endsWith(QLatin1String(kind), Qt::CaseInsensitive) && name.size() > int(std::strlen(kind))) return true;
    return false;
}

// The folder itself, or the folder that holds its outermost bundle.
QString outsideBundles(const QString &folder) {
    const QStringList parts = folder.split('/');
    for (int i = 0; i < parts.size(); ++i)
        if (isBundle(parts[i])) {
            const QString holder = parts.mid(0, i).join('/');
            return holder.isEmpty() ? QStringLiteral("/") : holder;
        }
    return folder;
}

}  // namespace

LinkDecision decide_link(const QString &address) {
    LinkDecision d;
    const QString text = address.trimmed();
    // Tolerant: a note's "a b" is meant as "a%20b"; the scheme allow-list below
    // is what keeps unsafe addresses out.
    const QUrl url(text, QUrl::TolerantMode);
    if (text.isEmpty() || !url.isValid()) return d;
    const QString scheme = url.scheme().toLower();
    if (scheme == "http" || scheme == "https") {
        if (url.host().isEmpty()) return d;
        d.kind = LinkDecision::Kind::Open;
        d.url = url;
        return d;
    }
    if (scheme == "mailto") {
        if (url.path().isEmpty()) return d;
        d.kind = LinkDecision::Kind::Open;
        d.url = url;
        return d;
    }
    if (scheme == "file") {
        // A remote host would be fetched over the network share; not ours to open.
        if (!url.host().isEmpty() && url.host() != "localhost") return d;
        // "localhost" is this machine; Qt would turn it into a share path.
        QUrl local = url;
        local.setHost(QString());
        // Cleaned first: "X.app/" would otherwise count as the folder to show.
        const QString file = local.toLocalFile();
        const QString path = file.isEmpty() ? QString() : QDir::cleanPath(file);
        const QFileInfo info(path);
        d.path = path;
        if (path.isEmpty() || !info.exists()) {
            d.kind = LinkDecision::Kind::Missing;
            return d;
        }
        // Files and folders alike (an application bundle is a folder) are
        // shown in the folder that holds them, never opened. A path inside a
        // bundle shows the folder holding the bundle: showing "X.app" itself
        // would launch it on macOS.
        d.kind = LinkDecision::Kind::ShowFolder;
        d.url = QUrl::fromLocalFile(outsideBundles(QDir::cleanPath(info.absolutePath())));
        return d;
    }
    return d;
}

}  // namespace vantorell

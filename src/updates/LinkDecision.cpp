#include "updates/LinkDecision.h"

#include <QDir>
#include <QFileInfo>

namespace vantorell {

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
        // shown in the folder that holds them, never opened.
        d.kind = LinkDecision::Kind::ShowFolder;
        d.url = QUrl::fromLocalFile(QDir::cleanPath(info.absolutePath()));
        return d;
    }
    return d;
}

}  // namespace vantorell

#pragma once
// What the agent does with an address from outside (a note, a news article,
// a farm setting): web and mail addresses go to the desktop; a file address
// only ever shows the folder that holds it, so no address can start a
// program; everything else is refused. An allow-list: new kinds of address
// are refused until they are added here.
#include <QString>
#include <QUrl>

namespace vantorell {

struct LinkDecision {
    enum class Kind {
        Open,        // hand `url` to the desktop (http, https, mailto)
        ShowFolder,  // hand `url` (the containing folder) to the desktop
        Missing,     // a file address whose target does not exist; `path` names it
        Refused,     // any other address
    };
    Kind kind = Kind::Refused;
    QUrl url;
    QString path;
};

LinkDecision decide_link(const QString &address);

}  // namespace vantorell

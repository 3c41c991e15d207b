/*
 * Runs an outside address through decide_link and opens only the URL that the decision gives back,
 * never the raw address.
 */
#include "ui/window/OutsideLink.h"

#include "common/Vantorell.h"
#include "ui/kit/Desktop.h"
#include "updates/LinkDecision.h"

namespace vantorell {

bool openOutsideAddress(KitParts kit, const QString &address) {
    const LinkDecision d = decide_link(address);
    switch (d.kind) {
    case LinkDecision::Kind::Open: return openOrExplain(kit, d.url);
    case LinkDecision::Kind::ShowFolder:
        logf("Showing the folder of \"{}\"", d.path.toStdString());
        return openOrExplain(kit, d.url);
    case LinkDecision::Kind::Missing:
        logf("Not showing \"{}\": it does not exist", address.toStdString());
        return false;
    // Leaves the switch for the refusal log below; the Missing case has already logged its own
    // reason.
    case LinkDecision::Kind::Refused: break;
    }
    logf("Not opening \"{}\": only web and mail addresses and the folders of files are opened", address.toStdString());
    return false;
}

}  // namespace vantorell

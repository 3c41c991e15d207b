#pragma once
// Addresses that came from outside (farm settings, notes, news, message
// texts) reach the desktop only through the one link decision.
#include <QString>

namespace vantorell {

struct KitParts;

// Web and mail addresses go to the desktop; a file address only shows the
// folder that holds it; anything else is refused and logged. True when
// something was handed to the desktop.
bool openOutsideAddress(KitParts kit, const QString &address);

}  // namespace vantorell

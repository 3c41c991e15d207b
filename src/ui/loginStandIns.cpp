// Stand-ins until the login dialog, the ID switcher and the saved ID list land.
#include "ui/AllGuids.h"
#include "ui/GuidSwitchPopup.h"
#include "ui/loginPopup.h"

namespace vantorell {

AllGuidsList &AllGuids() {
    static AllGuidsList instance;
    return instance;
}
void AllGuidsList::load() {}
void AllGuidsList::save() const {}
QString AllGuidsList::current_name() const { return {}; }
int AllGuidsList::valid_count() const { return 0; }
void AllGuidsList::clear_to_current() {}

bool LoginPopup::run() { return false; }

GuidSwitchPopup::GuidSwitchPopup(QWidget *parent) : QDialog(parent) {}

}  // namespace vantorell

// Farm text reaches the desktop only through the one link decision: the
// links in a popup note's message box, in the terms popup ("UrlTos") and in
// the expired-card popup ("UrlBilling") are decided like any note's link,
// and no box opens a link by itself.
#include "window_env.h"

#include "core/FarmSettings.h"
#include "ui/submit/AcceptTosPopup.h"

#include <QDir>
#include <QDialog>
#include <QLabel>

#include <functional>
#include <memory>

using namespace vantorell;
using windowtest::WindowEnv;

namespace {

class OutsideLinks : public WindowEnv {};

TEST_F(OutsideLinks, EveryFarmAddressTakesTheLinkDecision) {
    testutil::writeFile(dir_.file("evil.sh"), "#!/bin/sh\n");
    ASSERT_TRUE(QDir().mkpath(dir_.file("Evil.app/Contents/MacOS")));
    // The folder that holds both the script and the bundle. For a path inside the bundle this is
    // the folder around Evil.app, not the direct parent of Contents.
    const QString folderUrl = QUrl::fromLocalFile(dir_.path()).toString();
    struct Case {
        const char *what;
        QString address;
        std::vector<QString> opened;
    };
    // `opened` lists what the desktop is asked to open: the address itself, the folder in its
    // place, or nothing for a refused address.
    const std::vector<Case> cases = {
        {"a web address", "https://farm.test/terms", {"https://farm.test/terms"}},
        {"a script", QUrl::fromLocalFile(dir_.file("evil.sh")).toString(), {folderUrl}},
        {"the inside of an application bundle",
         QUrl::fromLocalFile(dir_.file("Evil.app/Contents")).toString(),
         {folderUrl}},
        {"a script address", "javascript:alert(1)", {}},
    };
    Window &w = open();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        {
            SCOPED_TRACE("a popup note's message box");
            opened.clear();
            // Stays empty if no box came up or its label was not found, so that a missing box
            // cannot pass for one that opens nothing by itself.
            std::optional<bool> opensByItself;
            // Runs in place of showing the box, so nothing blocks. The label is found by the
            // object name that Qt gives to a message box's text.
            agent.desktop.execBox = [&](QMessageBox &box) {
                auto *label = box.findChild<QLabel *>(QStringLiteral("qt_msgbox_label"));
                if (!label) return int(QMessageBox::Ok);
                opensByItself = label->openExternalLinks();
                // A label with openExternalLinks on would open the link itself without this
                // signal, so emitting it proves little unless that flag is checked too.
                emit label->linkActivated(c.address);  // the user clicks the link
                return int(QMessageBox::Ok);
            };
            w.openLink("popup:Read <a href=\"" + c.address.toHtmlEscaped().toStdString() + "\">this</a>", {}, "");
            ASSERT_TRUE(opensByItself.has_value());
            EXPECT_FALSE(*opensByItself);
            EXPECT_EQ(opened, c.opened);
        }
        // The terms popup and the expired-card popup link to farm settings.
        struct Popup {
            // `make` returns the popup and hands out its link label through the reference. The
            // label belongs to the popup, so the popup has to be kept while the label is used.
            const char *setting;
            std::function<std::unique_ptr<QDialog>(QLabel *&)> make;
        };
        const Popup popups[] = {
            {"UrlTos",
             [this](QLabel *&link) {
                 auto p = std::make_unique<AcceptTosPopup>(agent.farmSettings, agent.kit());
                 link = p->link;
                 return std::unique_ptr<QDialog>(std::move(p));
             }},
            {"UrlBilling",
             [this](QLabel *&link) {
                 auto p = std::make_unique<ExpiredCreditCardPopup>(agent.farmSettings, agent.kit());
                 link = p->link;
                 return std::unique_ptr<QDialog>(std::move(p));
             }},
        };
        for (const Popup &p : popups) {
            SCOPED_TRACE(p.setting);
            opened.clear();
            // Set before the popup is built, so that its link is made from this case's address.
            agent.farmSettings.set(p.setting, c.address.toStdString());
            QLabel *link = nullptr;
            const auto popup = p.make(link);
            ASSERT_TRUE(link);
            // The tooltip shows the real address even when a click on it is refused.
            EXPECT_EQ(link->toolTip(), c.address);
            EXPECT_FALSE(link->openExternalLinks());
            emit link->linkActivated(c.address);
            EXPECT_EQ(opened, c.opened);
        }
    }
}

}  // namespace

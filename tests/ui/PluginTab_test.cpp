// The plug-ins tab driven as a user would, against temporary preference folders.
#include "core/FileUtils.h"
#include "core/platform/stub/StubPlatform.h"
#include "ui/plugins/PluginTab.h"
#include "window_env.h"

#include <QDir>
#include <QSignalSpy>

using namespace vantorell;

namespace {

// Drives the plug-ins tab against a throwaway home and resource folder, with a one-file plug-in
// source written by SetUp(). A test first creates preference folders or a saved setting, then
// calls build(), so the tab's first look at the disk finds them. It presses row buttons through
// click() and compares the row's widgets, the disk and the settings. Message boxes don't open:
// their texts go into shown and the value in answer is returned for them.
class PluginTabTest : public windowtest::WindowEnv {
protected:
    std::string home, resources, source;
    struct Box {
        QString text, informative;
    };
    std::vector<Box> shown;
    // With Cancel as the default, a failure box ends there; a test that wants the file browser
    // opened has to set Ok first.
    int answer = QMessageBox::Cancel;

    void SetUp() override {
        WindowEnv::SetUp();
        home = dir_.str() + "/home";
        resources = dir_.str() + "/resources";
        source = resources + "/Vantorell for C4D";
        QDir().mkpath(QString::fromStdString(source + "/res"));
        testutil::writeFile(QString::fromStdString(source + "/vantorell_c4d.pyp"), "# command\n");
        setResourceFolder(resources);
        // The box is only lent by reference, so its texts are copied before the answer is
        // returned.
        agent.desktop.execBox = [this](QMessageBox &box) {
            shown.push_back({box.text(), box.informativeText()});
            return answer;
        };
    }
    void TearDown() override {
        // The tab was built from agent.kit(), so it has to go before the base class takes the
        // environment down.
        tab.reset();
        setResourceFolder("");
        WindowEnv::TearDown();
    }

    std::unique_ptr<PluginTab> tab;
    // Can be called again to play a restart: the new tab is built from the settings and the disk,
    // and only then does the assignment destroy the old one. References got from view() before the
    // call are dead after it.
    PluginTab &build() {
        tab = std::make_unique<PluginTab>(agent.kit());
        tab->resize(1200, 800);
        tab->show();
        settle();
        return *tab;
    }
    // Waits until no row waits for the disk.
    void settle() {
        // The spy is set up before the idle check, so a signal sent between the two is not missed.
        // A time-out ends only settle(), not the test that called it.
        QSignalSpy idle(tab.get(), &PluginTab::on_idle);
        if (!tab->is_idle()) {
            ASSERT_TRUE(idle.wait(10000));
        }
        QApplication::processEvents();
    }
    int rowOf(const std::string &name) const {
        for (std::size_t i = 0; i < tab->plugin_models().size(); ++i)
            if (tab->plugin_models()[i].full_name() == name) return int(i);
        return -1;
    }
    // Relies on views() and plugin_models() having the same order. The name must be one of the
    // tab's full names, since the row number is used as it comes.
    const PluginView &view(const std::string &name) const { return tab->views()[rowOf(name)]; }
    // Presses Install/Uninstall when act is true and the target folder button when it is false. Qt
    // ignores click() on a disabled button, so the row must be in the right state first.
    void click(const std::string &name, bool act = true) {
        const PluginView &v = view(name);
        (act ? v.act : v.setTarget)->click();
        settle();
    }
};

TEST_F(PluginTabTest, RowsShowWhatTheDiskSays) {
    const std::string prefs = home + "/Library/Preferences/MAXON/Cinema 4D 2024_AB12";
    QDir().mkpath(QString::fromStdString(prefs));
    QDir().mkpath(QString::fromStdString(home + "/.config/MAXON/Cinema 4D 2025_X/Plugins/Vantorell for C4D"));
    build();
    // Only two of the versions have a folder here; the other rows are listed all the same.
    ASSERT_EQ(tab->views().size(), 7u);

    const PluginView &none = view("Cinema4D 2023");
    EXPECT_EQ(none.dest->text(), "");
    EXPECT_EQ(none.dest->placeholderText(), "Please select the target folder for Cinema4D 2023");
    EXPECT_EQ(none.act->text(), "Install");
    // Without a target there is nowhere to install to, so only the folder button can be used.
    EXPECT_FALSE(none.act->isEnabled());
    EXPECT_TRUE(none.setTarget->isEnabled());

    const PluginView &found = view("Cinema4D 2024");
    // Only the preference folder was created, with a suffix after the version. The row still finds
    // it and proposes its Plugins subfolder, which does not exist yet.
    EXPECT_EQ(found.dest->text().toStdString(), prefs + "/Plugins");
    EXPECT_EQ(found.act->text(), "Install");
    EXPECT_TRUE(found.act->isEnabled());

    const PluginView &there = view("Cinema4D 2025");
    // The plug-in's folder alone, though empty, is enough for the row to count as installed.
    EXPECT_EQ(there.act->text(), "Uninstall");
    EXPECT_FALSE(there.setTarget->isEnabled());
    EXPECT_EQ(view("Cinema4D S24").name->text(), "Cinema4D S24");
}

TEST_F(PluginTabTest, InstallThenUninstallAndAFolderDeletedByHand) {
    const std::string prefs = home + "/Library/Preferences/MAXON/Cinema 4D 2024";
    QDir().mkpath(QString::fromStdString(prefs));
    build();
    const std::string installed = prefs + "/Plugins/Vantorell for C4D";

    click("Cinema4D 2024");
    EXPECT_TRUE(shown.empty());
    EXPECT_EQ(tab->confirmation(), "Cinema4D 2024 plugin installed.") << "said in the status line, not a box";
    EXPECT_TRUE(QFileInfo::exists(QString::fromStdString(installed + "/vantorell_c4d.pyp")));
    EXPECT_EQ(view("Cinema4D 2024").act->text(), "Uninstall");
    EXPECT_FALSE(view("Cinema4D 2024").setTarget->isEnabled());

    // The same button now uninstalls, because the first click turned the row round.
    click("Cinema4D 2024");
    EXPECT_FALSE(QFileInfo::exists(QString::fromStdString(installed)));
    EXPECT_EQ(view("Cinema4D 2024").act->text(), "Install");
    EXPECT_EQ(tab->confirmation(), "Cinema4D 2024 plugin removed.");

    // Installed again, then removed by hand: "Uninstall" only turns the row back.
    click("Cinema4D 2024");
    ASSERT_EQ(view("Cinema4D 2024").act->text(), "Uninstall");
    QDir(QString::fromStdString(installed)).removeRecursively();
    click("Cinema4D 2024");
    EXPECT_EQ(view("Cinema4D 2024").act->text(), "Install");
    EXPECT_TRUE(shown.empty());
    // The click must not have installed the plug-in again, which the row's text alone would not
    // show.
    EXPECT_FALSE(QFileInfo::exists(QString::fromStdString(installed)));
}

TEST_F(PluginTabTest, ChoosingATargetFolderIsRemembered) {
    build();
    std::vector<QString> captions;
    const QString chosen = QString::fromStdString(dir_.str() + "/c4d/plugins");
    // The hook belongs to this tab, so it is set after build() and is gone with the next one.
    tab->chooseFolder = [&](QWidget *, const QString &caption, const QString &) {
        captions.push_back(caption);
        return chosen;
    };
    click("Cinema4D 2023", false);
    EXPECT_EQ(captions, std::vector<QString>{"Please select the target folder for the Cinema4D 2023 plugin"});
    EXPECT_EQ(view("Cinema4D 2023").dest->text(), chosen);
    // The chosen folder was never created on disk; having a target is enough to enable Install.
    EXPECT_TRUE(view("Cinema4D 2023").act->isEnabled());
    EXPECT_EQ(iniSettings().plugins(), "{\"Cinema4D 2023\":\"" + chosen.toStdString() + "\"}");

    // Cancelled: nothing changes.
    tab->chooseFolder = [](QWidget *, const QString &, const QString &) { return QString(); };
    click("Cinema4D 2023", false);
    EXPECT_EQ(view("Cinema4D 2023").dest->text(), chosen);

    // The next start finds it again.
    build();
    // The new tab has no chooser answer to draw on, so the folder can only come from the saved
    // settings.
    EXPECT_EQ(view("Cinema4D 2023").dest->text(), chosen);
}

TEST_F(PluginTabTest, FailuresAreExplainedAndOfferTheFileBrowser) {
    // The target lies inside the folder to be copied, so the install is bound to be refused.
    iniSettings().set_plugins("{\"Cinema4D 2023\": \"" + source + "/res\"}");
    build();
    // OK opens the target folder, then shows the plug-in's own folder.
    platform::StubPlatform stub('/');
    // The stub records commands instead of running them. It is a local object, so the current
    // platform is set back before the test goes on to build another tab.
    platform::setCurrent(&stub);
    answer = QMessageBox::Ok;
    click("Cinema4D 2023");
    settle();
    platform::setCurrent(nullptr);
    answer = QMessageBox::Cancel;
    EXPECT_EQ(stub.commands,
              (std::vector<std::vector<std::string>>{{"xdg-open", source + "/res"}, {"xdg-open", resources}}));
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_TRUE(
        shown[0].text.startsWith("Could not install the Cinema4D 2023 plugin. Do you want to copy the plugin "
                                 "manually with "));
    EXPECT_TRUE(shown[0].informative.contains("lies inside the plugin's own folder"))
        << shown[0].informative.toStdString();
    EXPECT_EQ(view("Cinema4D 2023").act->text(), "Install");
    EXPECT_TRUE(tab->confirmation().isEmpty()) << "a failure is not confirmed";
    // Hidden entries are listed too, so a partial copy left behind would be noticed.
    EXPECT_EQ(
        QDir(QString::fromStdString(source + "/res")).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden),
        QStringList());

    // The shipped folder gone: asked to reinstall the agent.
    shown.clear();
    iniSettings().set_plugins("{\"Cinema4D 2023\": \"" + dir_.str() + "/dest\"}");
    build();
    // Removed after build(), so the loss has to be noticed at the click and not when the rows were
    // made.
    QDir(QString::fromStdString(source)).removeRecursively();
    click("Cinema4D 2023");
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].text,
              "The Cinema4D 2023 plugin source files are missing. Please reinstall the agent or contact "
              "customer service.\n\n");
}

}  // namespace

#pragma once
// A private world for one window test: home, data folders and settings file
// in a temporary folder, the desktop's calls recorded instead of made, the
// agent offline with no notes and no news.
#include "core/FarmSettings.h"
#include "games/relax/GameSettings.h"
#include "games/relax/RelaxTab.h"
#include "core/Folders.h"
#include "core/AgentState.h"
#include "core/IniSettings.h"
#include "ui/kit/Desktop.h"
#include "ui/kit/Kit.h"
#include "ui/window/UI.h"
#include "ui/window/Window.h"
#include "updates/News.h"
#include "updates/Notifications.h"
#include "updates/Versions.h"
#include "Sandbox.h"
#include "TestAgentParts.h"
#include "testutil.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QDialog>
#include <QLayout>
#include <QMessageBox>
#include <QPointer>

#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace windowtest {

struct ShownBox {
    QString title;
    QString text;
    QMessageBox::Icon icon;
    bool richText;
};

inline std::map<std::string, std::string> testWebValues() {
    return {{"UrlBilling", "https://billing.test/"},     {"UrlSupportPortal", "https://support.test/"},
            {"UrlFacebook", "https://facebook.test/us"}, {"UrlTwitter", "https://twitter.test/us"},
            {"UrlVimeo", "https://vimeo.test/us"},       {"UrlQtSource", "https://qt.test/source.zip"},
            {"UrlLgplLicense", "https://lgpl.test/3"},   {"SupportEmailAddress", "help@support.test"}};
}

class WindowEnv : public ::testing::Test, public testsupport::Sandbox {
protected:
    void SetUp() override {
        useHome(path("home"), true);
        vantorell::folders().ini = dir_.str();
        vantorell::folders().log = dir_.str() + "/logs";
        vantorell::folders().outgoing = dir_.str() + "/outgoing";
        vantorell::folders().program = dir_.str();
        openSettings(iniPath());
        agent.farmSettings.reset(testWebValues());
        agent.images.load();
        notifications().init(dir_.str());
        agent.relaxPage = [this] { return new vantorell::RelaxTab(gameSettings, agent.animator); };

        agent.desktop.openUrl = [this](const QUrl &url) {
            opened.push_back(url.toString(QUrl::FullyEncoded));
            return true;
        };
        agent.desktop.execBox = [this](QMessageBox &box) {
            boxes.push_back({box.windowTitle(), box.text(), box.icon(), box.textFormat() == Qt::RichText});
            return int(QMessageBox::Ok);
        };
        agent.desktop.execDialog = [this](QDialog &dialog) {
            dialogs.push_back(&dialog);
            if (onDialog) onDialog(dialog);
            dialogs.back() = nullptr;  // gone once this returns
            return int(QDialog::Rejected);
        };
        agent.desktop.getOpenFileName = [this](QWidget *, const QString &caption, const QString &folder) {
            fileDialogs.push_back({caption, folder});
            return chosenFile;
        };
    }

    void TearDown() override {
        delete window.data();
        ui_.reset();
        // The sandbox puts back the folders, HOME and the settings file.
    }

    // Builds the window as the agent does (shown, not minimised unless asked).
    vantorell::Window &open(bool minimized = false) {
        window = new vantorell::Window(agent.parts(), minimized);
        QApplication::processEvents();
        return *window;
    }

    std::string iniPath() const { return dir_.str() + "/Vantorell Agent.ini"; }
    std::string iniText() const { return testutil::readFile(QString::fromStdString(iniPath())); }
    // A raw value as the file holds it.
    void storeRaw(const std::string &key, const std::string &value) {
        vantorell::iniSettings().setInMainSection(key, vantorell::IniValue(value));
    }
    std::optional<std::string> raw(const std::string &key) const {
        auto v = vantorell::iniSettings().getFromMainSection(key);
        if (!v) return std::nullopt;
        if (auto text = std::get_if<std::string>(&*v)) return *text;
        return std::string("<not text>");
    }

    // The agent's parts the window is given; a test may set `agent.farm`
    // before it opens the window.
    testsupport::TestAgentParts agent;
    // Offline with no account until the test says otherwise.
    vantorell::AgentState &state() { return agent.state; }
    vantorell::games::GameSettings gameSettings;
    vantorell::Notifications &notifications() { return agent.notes; }
    vantorell::News &news() { return agent.news; }
    vantorell::Versions &versions() { return agent.versions; }
    vantorell::RestartScheduler &restartScheduler() { return agent.restart; }
    // The window's coordinator, as the agent has one.
    vantorell::UI &ui() {
        if (!ui_) ui_ = std::make_unique<vantorell::UI>(agent.parts());
        return *ui_;
    }

    const testutil::TempDir &dir_ = dir;
    std::unique_ptr<vantorell::UI> ui_;
    QPointer<vantorell::Window> window;
    std::vector<QString> opened;
    std::vector<ShownBox> boxes;
    std::vector<QDialog *> dialogs;
    std::function<void(QDialog &)> onDialog;
    std::vector<std::pair<QString, QString>> fileDialogs;
    QString chosenFile;
};

}  // namespace windowtest

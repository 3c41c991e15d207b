#pragma once
// The first page of the main window: the maker's news (and the offer of a
// newer beta build) on the left, the social-media links on the right, and the
// support, billing, about and quit buttons along the bottom.
#include "ui/kit/Kit.h"
#include "ui/window/AgentParts.h"
#include "updates/AgentDownload.h"

#include <QMetaObject>

#include <functional>
#include <optional>
#include <set>
#include <string>

class QGridLayout;

namespace vantorell {

class FarmSettings;

// A news item: a button carrying a word-wrapped rich-text label.
class ArticleButton : public PushButton {
    Q_OBJECT
public:
    ArticleButton(Animator &animator, const QString &text, QWidget *parent = nullptr);
    QLabel *label = nullptr;
};

class HomeTab : public QWidget {
    Q_OBJECT
public:
    explicit HomeTab(AgentParts parts, QWidget *parent = nullptr);
    const AgentParts parts;
    ~HomeTab() override;

    VScrollArea *newsArea = nullptr;
    QWidget *socialColumn = nullptr;
    QWidget *bottomRow = nullptr;
    IconButton *portalButton = nullptr;
    IconButton *contactButton = nullptr;
    IconButton *billingButton = nullptr;
    IconButton *aboutButton = nullptr;
    IconButton *quitButton = nullptr;
    IconButton *facebookButton = nullptr;
    IconButton *twitterButton = nullptr;
    IconButton *vimeoButton = nullptr;
    bool isBetaShown = false;

    // The neighbours this page asks; the defaults ask the agent's parts,
    // tests answer them themselves.
    std::function<bool()> isNewerBetaAvailable;
    std::function<void()> startBetaDownload;
    // What the about box says about updates; restarting into an installed build.
    std::function<UpdateStatus()> updateStatus;
    // The last news check failed.
    std::function<bool()> isNewsUnavailable;
    std::function<void()> restartNow;
    std::function<void()> packSupportFiles;
    // Asks for the names of the user's jobs on the farm and hands them to
    // `then` later; absent when the farm did not answer.
    using JobNames = std::optional<std::set<std::string>>;
    std::function<void(std::function<void(JobNames)> then)> currentJobNames;

    void fillNews();
    void offerBeta();
    void onBetaClicked();
    void showAbout();
    void emailSupport();
    // The about box's rich text, with the update line between the versions and the ID.
    static QString aboutText(const FarmSettings &farm, const Versions &versions, const AgentState &state,
                             const UpdateStatus &update = {});
    // The whole "mailto:" address of the support e-mail.
    static QString supportMailto(const FarmSettings &farm, const Versions &versions, const AgentState &state,
                                 const std::optional<std::set<std::string>> &jobNames);
    // The body of the support e-mail, lines separated by "\n".
    static QString supportBody(const Versions &versions, const AgentState &state,
                               const std::optional<std::set<std::string>> &jobNames);

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    QWidget *bottomButton(IconButton **button, const QString &picture, const QString &text);
    IconButton *socialButton(const QString &picture, const char *setting);
    void openSetting(const char *setting);
    QString betaVersionText() const;

    QMetaObject::Connection newBetaConnection_;
    QMetaObject::Connection articlesConnection_;
    QMetaObject::Connection availabilityConnection_;
};

}  // namespace vantorell

/*
 * Builds the home page, with a news column on the left, social links on the right and a row of
 * large buttons at the bottom, and acts on their clicks. The constructor fills a set of function
 * members that stand between the page and the agent's services, lays out the widgets and ties the
 * news and download signals to rebuilds of the news column. A beta offer shares that column with
 * the articles as its top item, and isBetaShown records whether the top item is such an offer.
 * Links from farm text go through openOutsideLink, while the agent's own folders are opened
 * directly from the About box. The support e-mail is composed once the job list request has been
 * answered.
 */
#include "ui/home/HomeTab.h"

#include "common/Vantorell.h"
#include "core/FarmSettings.h"
#include "core/Folders.h"
#include "core/AgentState.h"
#include "core/platform/Platform.h"
#include "tractor/TractorInterface.h"
#include "ui/kit/Desktop.h"
#include "updates/AgentDownload.h"
#include "updates/LinkDecision.h"
#include "updates/News.h"
#include "updates/RestartScheduler.h"
#include "updates/Versions.h"

#include <QAbstractButton>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QSysInfo>
#include <QUrl>
#include <QVBoxLayout>

namespace vantorell {

namespace {

// News and farm-setting addresses are the farm's text: only web and mail
// addresses reach the desktop.
void openOutsideLink(KitParts kit, const QString &address) {
    // What gets opened is the URL the decision returns, not the raw address. An address that is
    // turned down is logged and nothing else happens, so the user sees no message.
    const LinkDecision d = decide_link(address);
    if (d.kind == LinkDecision::Kind::Open) {
        openOrExplain(kit, d.url);
        return;
    }
    logf("Not opening \"{}\": only web and mail addresses are opened from here", address.toStdString());
}

bool isPc() { return platform::current().isPc(); }

// A version's string wins over its number, and with neither the text is empty.
QString versionText(const Version &v) {
    if (v.string) return QString::fromStdString(*v.string);
    if (v.number) return QString::fromStdString(numberToString(*v.number));
    return {};
}

// Zero counts as unknown, the same as an absent number. A version that has only a string also
// gives false here.
bool knownAndNonZero(const Version &v) { return v.number && *v.number != 0.0; }

// Takes the item at index 0 out of the column, and does nothing when the column is empty. The
// widget is released with deleteLater because it may be the very button whose click is being
// handled, as in onBetaClicked; deleting it at once would destroy the sender inside its own
// signal. Deleting the layout item does not delete the widget, so both steps are needed.
void removeTopItem(QLayout *column) {
    QLayoutItem *top = column->takeAt(0);
    if (!top) return;
    if (QWidget *w = top->widget()) {
        w->hide();
        w->setParent(nullptr);
        w->deleteLater();
    }
    delete top;
}

}  // namespace

// ------------------------------------------------------------------ article button

ArticleButton::ArticleButton(Animator &animator, const QString &text, QWidget *parent) : PushButton(animator, parent) {
    auto *inside = new QVBoxLayout(this);
    inside->setContentsMargins(0, 0, 0, 0);
    label = new Label(text);
    label->setTextFormat(Qt::RichText);
    label->setWordWrap(true);
    label->setContentsMargins(8, 5, 5, 5);
    label->setMinimumWidth(260);
    // The label covers the whole button, so it must let the mouse through or the button would
    // never see a click.
    label->setAttribute(Qt::WA_TransparentForMouseEvents);
    label->setStyleSheet("color: white; background: transparent;");
    if (!isPc()) {
        QFont font = label->font();
        // Other platforms get text one point smaller, for example 12 becomes 11. The floor of 1 is
        // there because Qt rejects point sizes of zero or less.
        font.setPointSize(std::max(1, font.pointSize() - 1));
        label->setFont(font);
    }
    inside->addWidget(label);
    setMinimumWidth(265);
    // Has to come after the font, margins and word wrap are set, since each of them changes how
    // high the wrapped text is.
    setMinimumHeight(label->heightForWidth(265) + 2);
}

// ------------------------------------------------------------------ home tab

HomeTab::HomeTab(AgentParts agentParts, QWidget *parent) : QWidget(parent), parts(agentParts) {
    // The function members below keep references to the agent's services, so those services must
    // outlive this page.
    AgentDownload &download = parts.download;
    isNewerBetaAvailable = [&download] { return download.isNewerBetaAvailable(); };
    startBetaDownload = [&download] { download.startBetaSubversionDownload(); };
    updateStatus = [&download] { return download.status(); };
    isNewsUnavailable = [&news = parts.news] { return news.isUnavailable(); };
    restartNow = [&download, &restart = parts.restart] {
        // The registry has it as the newest build; the restart picks it.
        restart.restart_now(download.installed());
    };
    packSupportFiles = [&farm = parts.farm] { farm.make_tech_support_zip_in_outgoing_folder(); };
    // Answers through the callback instead of a return value. A failed request passes nullopt,
    // while an answer without jobs passes an empty set, so a caller can tell the two apart. Jobs
    // without a name are skipped, and the set sorts the names and drops duplicates.
    currentJobNames = [this](std::function<void(JobNames)> then) {
        TractorInterface &t = parts.farm;
        t.send(t.job_list_request(), this, [then](FarmResult<JobListResult> answer) {
            if (!answer) return then(std::nullopt);
            std::set<std::string> names;
            for (const Job &job : answer->jobs)
                if (auto name = job.jobname()) names.insert(*name);
            then(std::move(names));
        });
    };

    auto *grid = new QGridLayout(this);
    grid->setContentsMargins(0, 0, 0, 0);
    grid->setSpacing(0);

    // Under everything: lets the clicks through to the window, keeps the page expanding.
    auto *filler = new QWidget;
    filler->setAttribute(Qt::WA_TransparentForMouseEvents);
    filler->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
    // Added before its siblings so that they stack above it. It spans rows 0 to 6 and columns 0 to
    // 4, which is the whole grid used below.
    grid->addWidget(filler, 0, 0, 7, 5);

    newsArea = new VScrollArea(parts.farmSettings, 300, 275);
    newsArea->layout->setContentsMargins(0, 0, 0, 0);
    newsArea->layout->setSpacing(4);

    socialColumn = new QWidget;
    auto *social = new QVBoxLayout(socialColumn);
    social->setContentsMargins(0, 0, 0, 0);
    social->setSpacing(5);
    facebookButton = socialButton("images/facebook.png", "UrlFacebook");
    twitterButton = socialButton("images/twitter.png", "UrlTwitter");
    vimeoButton = socialButton("images/vimeo.png", "UrlVimeo");
    for (auto *b : {facebookButton, twitterButton, vimeoButton}) social->addWidget(b);

    bottomRow = new QWidget;
    auto *bottom = new QHBoxLayout(bottomRow);
    bottom->setContentsMargins(0, 0, 0, 0);
    bottom->setSpacing(20);
    // Each bottomButton call also stores the new button in the member passed by address, so these
    // lines must run before the connections further down use those members.
    bottom->addWidget(bottomButton(&portalButton, "images/portal.png", "Support portal"));
    bottom->addWidget(bottomButton(&contactButton, "images/contact.png", "Email support"));
    bottom->addWidget(bottomButton(&billingButton, "images/billing.png", "Billing"));
    bottom->addWidget(bottomButton(&aboutButton, "images/version.png", "About"));
    bottom->addWidget(bottomButton(&quitButton, "images/quit.png", "Quit"));

    // Rows 0 and 2 take equal shares of the spare height, which keeps row 1 with the news and
    // social links centred above the bottom row.
    grid->setRowStretch(0, 50);
    grid->setRowStretch(2, 50);
    grid->setColumnMinimumWidth(0, 5);
    grid->addWidget(newsArea, 1, 1);
    // The only stretching column; it pushes the social buttons to the right edge.
    grid->setColumnStretch(2, 1);
    grid->addWidget(socialColumn, 1, 3, Qt::AlignVCenter | Qt::AlignRight);
    grid->setColumnMinimumWidth(4, 5);
    grid->addWidget(bottomRow, 3, 0, 1, 5, Qt::AlignHCenter);
    grid->setRowMinimumHeight(4, 5);
    grid->setRowMinimumHeight(6, 5);

    connect(portalButton, &QPushButton::clicked, this,
            [this] { underGuard([&] { openSetting("UrlSupportPortal"); }); });
    connect(contactButton, &QPushButton::clicked, this, [this] { underGuard([&] { emailSupport(); }); });
    connect(billingButton, &QPushButton::clicked, this, [this] { underGuard([&] { openSetting("UrlBilling"); }); });
    connect(aboutButton, &QPushButton::clicked, this, [this] { underGuard([&] { showAbout(); }); });
    // Only emits the signal; quitting is left to whatever is connected to it.
    connect(quitButton, &QPushButton::clicked, this,
            [&state = parts.state] { underGuard([&] { emit state.onQuitClicked(); }); });

    // The three connections are kept so that the destructor can cut them by hand.
    newBetaConnection_ =
        connect(&parts.download, &AgentDownload::onNewBeta, this, [this] { underGuard([&] { offerBeta(); }); });
    articlesConnection_ =
        connect(&parts.news, &News::onArticlesChanged, this, [this] { underGuard([&] { fillNews(); }); });
    availabilityConnection_ =
        connect(&parts.news, &News::onAvailabilityChanged, this, [this] { underGuard([&] { fillNews(); }); });
    // The signals only tell of later changes, so whatever the services already know is shown here.
    fillNews();
}

// Qt would drop these connections by itself only in the QObject destructor, after the members of
// this class are gone. Cutting them first means no signal can run offerBeta or fillNews on a
// half-destroyed page.
HomeTab::~HomeTab() {
    disconnect(newBetaConnection_);
    disconnect(articlesConnection_);
    disconnect(availabilityConnection_);
}

// Returns the box holding picture and caption, and hands the button itself back through the first
// argument. The box has no parent until the caller adds it to a layout.
QWidget *HomeTab::bottomButton(IconButton **button, const QString &picture, const QString &text) {
    auto *box = new QWidget;
    auto *column = new QVBoxLayout(box);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    *button = new IconButton(parts.kit.animator, 100, 100, picture);
    column->addWidget(*button, 0, Qt::AlignHCenter);
    auto *label = new BoldLabel(text);
    label->setAlignment(Qt::AlignHCenter);
    column->addWidget(label, 0, Qt::AlignHCenter);
    return box;
}

// The setting name is captured as a bare pointer, so it must outlive the button; the callers pass
// string literals. The address is looked up at each click, so a changed farm setting takes effect
// without rebuilding the page.
IconButton *HomeTab::socialButton(const QString &picture, const char *setting) {
    auto *button = new IconButton(parts.kit.animator, 50, 50, picture);
    connect(button, &QPushButton::clicked, this, [this, setting] { underGuard([&] { openSetting(setting); }); });
    return button;
}

void HomeTab::openSetting(const char *setting) {
    const std::string address = parts.farmSettings.getString(setting);
    if (address.empty()) {
        logf("No web address is configured for {}", setting);
        return;
    }
    openOutsideLink(parts.kit, QString::fromStdString(address));
}

// ------------------------------------------------------------------ news

void HomeTab::fillNews() {
    clearLayout(newsArea->layout);
    // Must be cleared together with the column. If it stayed true, offerBeta would take the first
    // article for an old offer and remove it.
    isBetaShown = false;
    const std::vector<NewsArticle> &articles = parts.news.articles;
    for (const NewsArticle &article : articles) {
        auto *button = new ArticleButton(parts.kit.animator, QString::fromStdString(article.text));
        // The click handler keeps its own copy of the address, so it does not depend on the
        // article list staying unchanged while the button is shown.
        const QString url = QString::fromStdString(article.url);
        // An article without an address is only read.
        if (!url.isEmpty())
            connect(button, &QPushButton::clicked, this,
                    [this, url] { underGuard([&] { openOutsideLink(parts.kit, url); }); });
        newsArea->layout->addWidget(button);
    }
    // Comes after the articles but still ends up above them, because offerBeta inserts at index 0.
    if (isNewerBetaAvailable()) offerBeta();
    if (articles.empty()) {
        // Until the first check has answered, or after one that failed (tried again at the next refresh).
        auto *updating = new Label(isNewsUnavailable() ? "News is unavailable right now" : "Updating news...");
        updating->setAlignment(Qt::AlignCenter);
        updating->setWordWrap(true);
        newsArea->layout->addWidget(updating);
    }
    // The stretch goes last so that the items gather at the top instead of spreading over the
    // height. The cast relies on the news area's layout being a QVBoxLayout, as do the casts in
    // offerBeta and onBetaClicked.
    static_cast<QVBoxLayout *>(newsArea->layout)->addStretch(1);
}

QString HomeTab::betaVersionText() const { return versionText(parts.versions.beta); }

// Called by fillNews and by the new-beta signal, possibly several times for one column. The old
// offer is removed before the new one goes in; the other way round, removeTopItem would take the
// new one.
void HomeTab::offerBeta() {
    auto *offer = new ArticleButton(parts.kit.animator,
                                    "<font color=white><b>Click to download beta " + betaVersionText().toHtmlEscaped());
    connect(offer, &QPushButton::clicked, this, [this] { underGuard([&] { onBetaClicked(); }); });
    auto *column = static_cast<QVBoxLayout *>(newsArea->layout);
    if (isBetaShown) removeTopItem(column);
    column->insertWidget(0, offer);
    isBetaShown = true;
}

// Reached from the offer in the news column and from the About box. In the second case there may
// be no offer in the column, and the flag then keeps the first article from being removed.
void HomeTab::onBetaClicked() {
    auto *column = static_cast<QVBoxLayout *>(newsArea->layout);
    if (isBetaShown) removeTopItem(column);
    auto *downloading = new ArticleButton(
        parts.kit.animator, "<font color=white><b>Downloading beta " + betaVersionText().toHtmlEscaped() + "...");
    // Disabled, so a second click cannot start the download again.
    downloading->setEnabled(false);
    column->insertWidget(0, downloading);
    // The top item is still ours: a later offer replaces it.
    isBetaShown = true;
    // Started last, so that an offer arriving as a result finds the flag set and replaces the
    // "Downloading" item.
    startBetaDownload();
}

// ------------------------------------------------------------------ about

QString HomeTab::aboutText(const FarmSettings &farm, const Versions &v, const AgentState &state,
                           const UpdateStatus &update) {
    QString text = "<b>Vantorell Render Farm Agent</b><p>";
    text += "<i>Made by Vantorell for the artists who render with us.</i><p>";
    text += QStringLiteral("Version: <b>%1</b><p>").arg(QString::fromStdString(v.localString).toHtmlEscaped());
    // The pair is shown only when both numbers are known. With a stable version of 5 and a beta of
    // 0, neither line appears.
    if (knownAndNonZero(v.stable) && knownAndNonZero(v.beta))
        text += QStringLiteral("Latest stable version: %1<p>Latest beta version: %2<p>")
                    .arg(versionText(v.stable).toHtmlEscaped(), versionText(v.beta).toHtmlEscaped());
    text += QString::fromStdString(update.text);
    text += QStringLiteral("Your Agent GUID: <b>%1</b><p>")
                .arg(QString::fromStdString(state.bareAgentGuid().value_or("")).toHtmlEscaped());
    auto folderLine = [](const char *what, const std::string &folder) {
        const QString path = QString::fromStdString(folder);
        return QStringLiteral("%1: <a href='%2'>%3</a><p>")
            .arg(what, QUrl::fromLocalFile(path).toString(QUrl::FullyEncoded), path.toHtmlEscaped());
    };
    if (isPc()) text += folderLine("Directory of agent INI", folders().ini);
    text += folderLine("Directory of agent log folder", folders().log);
    text += QStringLiteral("This application uses Qt under the <a href='%1'>LGPL 3.0</a> licence.<p>")
                .arg(QString::fromStdString(farm.getString("UrlLgplLicense")).toHtmlEscaped());
    const QString qtSource = QString::fromStdString(farm.getString("UrlQtSource")).toHtmlEscaped();
    text += QStringLiteral("Qt source code: <a href='%1'>%1</a><p>").arg(qtSource);
    return text;
}

void HomeTab::showAbout() {
    // Fetched once, so that the text and the extra buttons describe the same state.
    const UpdateStatus update = updateStatus();
    auto box = makeMessageBox("About", aboutText(parts.farmSettings, parts.versions, parts.state, update),
                              QMessageBox::Information, QMessageBox::Ok, QMessageBox::Ok, true);
    box->setTextInteractionFlags(Qt::TextBrowserInteraction);
    // The agent's own folders open as folders; the rest (farm settings) is
    // the farm's text and takes the one way out.
    routeMessageBoxLinks(*box, [kit = parts.kit](const QString &address) {
        // Only an exact match with one of the two folder links is opened directly; any other
        // address falls through to openOutsideLink.
        for (const std::string &own : {folders().ini, folders().log})
            if (address == QUrl::fromLocalFile(QString::fromStdString(own)).toString(QUrl::FullyEncoded)) {
                openOrExplain(kit, QUrl(address));
                return;
            }
        openOutsideLink(kit, address);
    });
    // Null means the button was not offered. The checks after the box closes test for this first,
    // because clickedButton can be null too and would otherwise equal a button that was never
    // added.
    QAbstractButton *install = nullptr, *restart = nullptr;
    if (update.offerBeta) install = box->addButton("Download beta " + betaVersionText(), QMessageBox::AcceptRole);
    if (update.offerRestart) restart = box->addButton("Restart now", QMessageBox::AcceptRole);
    // With a second button the box has no escape of its own: Escape is OK, never the offer.
    box->setEscapeButton(QMessageBox::Ok);
    showKitBox(parts.kit, *box);
    QAbstractButton *clicked = box->clickedButton();
    // The offer on the news column goes the same way as a click on it.
    if (install && clicked == install) onBetaClicked();
    if (restart && clicked == restart) restartNow();
}

// ------------------------------------------------------------------ support e-mail

QString HomeTab::supportBody(const Versions &versions, const AgentState &state,
                             const std::optional<std::set<std::string>> &jobNames) {
    QStringList lines;
    // Blank lines at the top leave room for the user's own text above the dashed line.
    lines << ""
          << ""
          << ""
          << "";
    lines << QString(70, '-');
    lines << "Please leave the below information so we can assist you better. Thanks!";
    lines << QStringLiteral("Version: %1").arg(QString::fromStdString(versions.localFullString));
    lines << QStringLiteral("User ID: %1").arg(QString::fromStdString(state.bareAgentGuid().value_or("")));
    lines << QStringLiteral("Machine: %1")
                 .arg(QStringList{QString::fromStdString(platform::current().hostName()), QSysInfo::productType(),
                                  QSysInfo::productVersion()}
                          .join(", "));
    lines << "Jobs:";
    // A failed job request and an empty job list both read "None" in the mail.
    if (!jobNames || jobNames->empty())
        lines << "None";
    else
        for (const std::string &name : *jobNames) lines << QString::fromStdString(name);
    return lines.join('\n');
}

QString HomeTab::supportMailto(const FarmSettings &farm, const Versions &versions, const AgentState &state,
                               const std::optional<std::set<std::string>> &jobNames) {
    // Every part is percent-encoded, so a job name with "&" or "#" cannot cut
    // the body short; blanks come out as "%20", line breaks as "%0D%0A".
    auto encode = [](const QString &text) {
        // Line breaks are changed before encoding, while they are still plain characters. A line
        // "shot #3" followed by a break becomes "shot%20%233%0D%0A".
        return QString::fromLatin1(QString(text).replace('\n', "\r\n").toUtf8().toPercentEncoding());
    };
    // All three parts are filled in by one arg call, so the percent sequences inside them are not
    // mistaken for place markers.
    return QStringLiteral("mailto:%1?subject=%2&body=%3")
        .arg(QString::fromStdString(farm.getString("SupportEmailAddress")).replace(' ', "%20"),
             encode("Question sent from agent"), encode(supportBody(versions, state, jobNames)));
}

void HomeTab::emailSupport() {
    packSupportFiles();
    // The callback captures the services and a copy of the kit but not the page itself, so it does
    // not touch the page when the answer comes. The mail is opened even when the job request
    // failed.
    currentJobNames([&farm = parts.farmSettings, &versions = parts.versions, &state = parts.state,
                     kit = parts.kit](JobNames names) {
        // The address is already encoded, so strict mode has QUrl take it as written instead of
        // trying to repair it.
        openOrExplain(kit, QUrl(supportMailto(farm, versions, state, names), QUrl::StrictMode));
    });
}

// ------------------------------------------------------------------ paint

void HomeTab::paintEvent(QPaintEvent *) {
    underGuard([&] {
        Painter p(this);
        // The strips are taken from the current geometry at each paint, so they follow the layout
        // when the window is resized. This one reaches 5 pixels past the news column, so a column
        // 300 wide gets a strip of 305.
        QRect news = newsArea->geometry().adjusted(0, 0, 5, 0);
        p.burnInFromLeft(news);
        QRect social = socialColumn->geometry();
        p.burnInFromRight(social);
        QRect bottom = bottomRow->geometry();
        p.burnInFromBottom(bottom);
    });
}

}  // namespace vantorell

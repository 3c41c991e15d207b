#include "ui/login/LoginPopup.h"

#include "common/Vantorell.h"
#include "core/AgentState.h"
#include "core/IniSettings.h"
#include "tractor/TractorInterface.h"
#include "ui/kit/DialogBackground.h"
#include "ui/kit/Kit.h"

#include <QApplication>
#include <QGuiApplication>
#include <QScreen>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QVBoxLayout>

namespace vantorell {

namespace {

constexpr int Margin = 30;

const char *const ProxyPasswordNotice =
    "This desktop has no secret store (keyring) to keep the proxy password in, so it is kept for this run only: "
    "enter it again after the agent restarts, its restarts after an update included.";

// The default values mean no proxy: applying an empty ProxyFields clears what was set before.
struct ProxyFields {
    std::string address;
    long long port = 0;
    std::string username;
    std::string password;
};

// Writes the proxy to the settings and hands the same values to the tractor, so the two stay in
// step.
void applyProxy(const ProxyFields &f) {
    IniSettings &s = iniSettings();
    s.setSocksProxyAddress(f.address);
    s.setSocksProxyPort(f.port);
    s.setSocksProxyUsername(f.username);
    s.setSocksProxyPassword(f.password);
    // The port field takes at most five digits, so even 99999 fits an int.
    TractorInterface::set_socks_proxy(f.address, int(f.port), f.username, f.password);
}

}  // namespace

LoginDialog::LoginDialog(TractorInterface &farm, AgentState &state, KitParts kit, QWidget *parent)
    : QDialog(parent), farm_(farm), state_(state), kit_(kit) {
    setWindowModality(Qt::ApplicationModal);
    setWindowTitle("Vantorell");
    setWindowIcon(kit_.images.iconOnline);

    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(Margin, Margin, Margin, Margin);
    layout->setSpacing(12);

    auto *welcome = new Label("Welcome to Vantorell!");
    welcome->setAlignment(Qt::AlignCenter);
    QFont font = welcome->font();
    font.setPointSize(24);
    font.setItalic(true);
    welcome->setFont(font);
    layout->addWidget(welcome);

    proxyBox = new CheckBox(kit_.animator, "Use a SOCKS5 proxy to connect?");
    proxyBox->setLayoutDirection(Qt::RightToLeft);  // the text before the box
    layout->addWidget(proxyBox, 0, Qt::AlignLeft | Qt::AlignAbsolute);

    // Folded away until asked for: most studios connect directly.
    proxyFields = new QWidget;
    auto *proxyForm = new QFormLayout(proxyFields);
    proxyForm->setContentsMargins(0, 0, 0, 0);
    proxyAddress = new LineEdit(kit_.animator);
    proxyPort = new LineEdit(kit_.animator);
    proxyPort->setValidator(digitValidator(1, 5, proxyPort));
    proxyUsername = new LineEdit(kit_.animator);
    proxyPassword = new LineEdit(kit_.animator);
    proxyPassword->setEchoMode(QLineEdit::Password);
    proxyForm->addRow(new Label("Address:"), proxyAddress);
    proxyForm->addRow(new Label("Port:"), proxyPort);
    proxyForm->addRow(new Label("Username:"), proxyUsername);
    proxyForm->addRow(new Label("Password:"), proxyPassword);
    layout->addWidget(proxyFields);
    auto enableProxyFields = [this](bool on) {
        for (QLineEdit *e : {proxyAddress, proxyPort, proxyUsername, proxyPassword}) e->setEnabled(on);
        proxyFields->setVisible(on);
        if (!built_) return;
        fitHeight();
        if (on) proxyAddress->setFocus();
    };
    enableProxyFields(false);
    connect(proxyBox, &QCheckBox::toggled, this,
            [enableProxyFields](bool on) { underGuard([&] { enableProxyFields(on); }); });

    auto *prompt = new Label("Please enter the agent ID from your welcome email (20 to 25 digits):");
    prompt->setWordWrap(true);
    layout->addWidget(prompt);
    guidEdit = new LineEdit(kit_.animator);
    guidEdit->setValidator(digitValidator(1, 25, guidEdit));
    layout->addWidget(guidEdit);

    message = new Label;
    message->setWordWrap(true);
    message->setAlignment(Qt::AlignCenter);
    layout->addWidget(message);

    storeNotice = new Label(ProxyPasswordNotice);
    storeNotice->setWordWrap(true);
    storeNotice->hide();
    layout->addWidget(storeNotice);
    passwordForThisRunOnly = [] { return iniSettings().isProxyPasswordForThisRunOnly(); };

    auto *buttons = new QHBoxLayout;
    buttons->addStretch();
    cancelButton = new PushButton(kit_.animator, "Cancel");
    nextButton = new PushButton(kit_.animator, "Next");
    nextButton->setDefault(true);
    buttons->addWidget(cancelButton);
    buttons->addWidget(nextButton);
    layout->addLayout(buttons);

    connect(cancelButton, &QPushButton::clicked, this, [this] { underGuard([this] { reject(); }); });
    connect(nextButton, &QPushButton::clicked, this, [this] { underGuard([this] { onNext(); }); });

    guidEdit->setFocus();
    // The dialog keeps its width; its height follows the proxy fields.
    setFixedSize(sizeHint().expandedTo(QSize(560, 0)));
    fitHeight();
    built_ = true;
}

// Sets the height both ways: ticking the proxy box makes the dialog taller and unticking it makes
// it shorter again.
void LoginDialog::fitHeight() {
    // Wrapped labels need the height for the width the dialog has, not for its hint's.
    layout()->activate();
    const int needed = layout()->hasHeightForWidth() ? layout()->totalHeightForWidth(width()) : sizeHint().height();
    setFixedSize(width(), needed);
}

// Only ever enlarges. Clearing the message at the start of a check therefore does not make the
// dialog jump, and a long refusal still gets its lines.
void LoginDialog::growToFit() {
    const int needed = layout()->hasHeightForWidth() ? layout()->totalHeightForWidth(width()) : sizeHint().height();
    if (needed > height()) setFixedSize(width(), needed);
}

void LoginDialog::showMessage(const QString &text, bool good) {
    // A refusal reads in red, a verified account in green: both clear on the dark background.
    message->setStyleSheet(good ? QStringLiteral("color: #7ee07e;") : QStringLiteral("color: #ff6b6b;"));
    message->setText(text);
    growToFit();
}

void LoginDialog::paintEvent(QPaintEvent *) { paintDialogBackground(this, kit_.images.pixmapBg, Margin); }

// Ignores presses while a check runs, which would otherwise restart the tractor under the pending
// request.
void LoginDialog::onNext() {
    if (checking_) return;
    if (verified_)
        accept();
    else
        validate();
}

void LoginDialog::validate() {
    try {
        ProxyFields proxy;
        if (proxyBox->isChecked()) {
            proxy.address = proxyAddress->text().trimmed().toStdString();
            if (proxy.address.empty()) {
                showMessage("SOCKS5 proxy address required");
                return;
            }
            if (proxyPort->text().isEmpty()) {
                showMessage("SOCKS5 proxy port required");
                return;
            }
            proxy.port = proxyPort->text().toLongLong();
            proxy.username = proxyUsername->text().trimmed().toStdString();
            proxy.password = proxyPassword->text().trimmed().toStdString();
        }
        applyProxy(proxy);
        if (!proxy.password.empty() && passwordForThisRunOnly && passwordForThisRunOnly() && storeNotice->isHidden()) {
            storeNotice->show();
            growToFit();
        }
        state_.setBareAgentGuid(guidEdit->text().toStdString());
        checkWithFarm();
    } catch (...) {
        logException(std::current_exception());
        try {
            state_.setBareAgentGuid(std::nullopt);
            applyProxy({});
            farm_.start_stopping();
        } catch (...) {
            logException(std::current_exception());
        }
    }
}

void LoginDialog::checkWithFarm() {
    showMessage("");
    TractorInterface &t = farm_;
    // A retry needs a fresh start with the new ID and proxy. The join is not tied to is_running,
    // because refuse asks the tractor to stop without waiting for it, and that wait happens here.
    if (t.is_running()) t.start_stopping();
    t.join();
    t.start();
    // Set together with the override cursor and cleared together with it in the reply, so the
    // destructor can tell whether a cursor is left to restore.
    checking_ = true;
    nextButton->setEnabled(false);
    QApplication::setOverrideCursor(Qt::WaitCursor);
    // The request names no ID. validate has already stored it in Globals.
    t.send(request::AccountStatus{}, this, [this](FarmResult<std::string> status) {
        QApplication::restoreOverrideCursor();
        checking_ = false;
        nextButton->setEnabled(true);
        // A failed request and an empty answer are treated alike: nothing is known about the ID,
        // and the user may retry.
        if (!status || status->empty()) {
            refuse("Unable to verify your account");
        } else if (*status == "Invalid") {
            refuse("*** Invalid entry ***\nAn agent ID has 20 to 25 digits: check it against your welcome email.");
        } else {
            showMessage("Account verified", true);
            // From here the login stands, so it can no longer be cancelled. verified_ has to be
            // true before accept, since run reads it once exec returns.
            cancelButton->setEnabled(false);
            nextButton->setText("OK");
            verified_ = true;
            // One step: the window follows at once.
            accept();
        }
    });
}

LoginDialog::~LoginDialog() {
    // Destroyed while the farm was still being asked: the reply has not restored the cursor, so it
    // is done here.
    if (checking_) QApplication::restoreOverrideCursor();
}

void LoginDialog::refuse(const QString &text) {
    state_.setBareAgentGuid(std::nullopt);
    farm_.start_stopping();
    nextButton->setText("Retry");
    showMessage(text);
}

bool LoginPopup::run() {
    LoginDialog dialog(farm_, state_, kit_, parent_);
    // On a first start there is no window to sit over: the middle of the screen.
    if (!parent_)
        if (const QScreen *screen = QGuiApplication::primaryScreen())
            dialog.move(screen->availableGeometry().center() - dialog.rect().center());
    dialog.exec();
    // Closed while the farm was still being asked: not logged in.
    if (!dialog.isVerified() && state_.bareAgentGuid()) state_.setBareAgentGuid(std::nullopt);
    if (!state_.bareAgentGuid()) {
        TractorInterface &t = farm_;
        t.start_stopping();
        t.join();
        return false;
    }
    return true;
}

}  // namespace vantorell

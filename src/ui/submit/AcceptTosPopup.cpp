/*
 * Builds two modal dialogs from shared helpers: one asks for a yes or no to new terms, the other
 * only informs about an expired card. setUpDialog gives both the same window frame, and farmLink
 * makes a link whose address comes from the farm's settings. The answer travels as the QDialog
 * result, accept or reject, to whoever runs the dialog.
 */
#include "ui/submit/AcceptTosPopup.h"
#include "ui/window/OutsideLink.h"

#include "core/FarmSettings.h"
#include "ui/kit/Desktop.h"
#include "ui/kit/DialogBackground.h"
#include "ui/kit/Kit.h"

#include <QHBoxLayout>
#include <QVBoxLayout>

namespace vantorell {

namespace {

// Used for the layout and for the painted background alike, so that the contents stay within the
// drawn frame.
constexpr int Margin = 30;

void setUpDialog(QDialog *dialog, const Images &pictures) {
    dialog->setWindowTitle("Vantorell");
    // Replaces the whole set of window flags, so each wanted title bar part has to be named.
    dialog->setWindowFlags(Qt::Dialog | Qt::WindowTitleHint | Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint);
    dialog->setWindowModality(Qt::ApplicationModal);
    showAgentIcon(*dialog, pictures);
    dialog->setMinimumSize(520, 220);
}

// A link to a farm-configured address that opens in the browser.
QLabel *farmLink(const FarmSettings &farmSettings, KitParts kit, const QString &text, const char *setting) {
    // Looked up once, when the dialog is built; the tooltip shows the same address.
    const QString address = QString::fromStdString(farmSettings.getString(setting));
    auto *label = new Label;
    label->setTextFormat(Qt::RichText);
    // Both values go into one arg call, which replaces them in a single pass. With two chained
    // calls, a %2F inside the address would be taken for the second placeholder. Escaping keeps a
    // quote in the address from ending the href; text is inserted as it is.
    label->setText(QStringLiteral("<a href=\"%1\" style=\"color: white;\">%2</a>").arg(address.toHtmlEscaped(), text));
    label->setToolTip(address);
    label->setTextInteractionFlags(Qt::LinksAccessibleByMouse | Qt::LinksAccessibleByKeyboard);
    // kit is captured by value because the link is clicked long after this function has returned.
    QObject::connect(label, &QLabel::linkActivated, label, [kit](const QString &url) {
        underGuard([&] {
            if (url.isEmpty())
                log("No web address is configured for this link");
            else
                openOutsideAddress(kit, url);
        });
    });
    return label;
}

QLabel *wrapped(const QString &text) {
    auto *label = new Label(text);
    label->setWordWrap(true);
    return label;
}

}  // namespace

// pictures_ only refers to the images, which must therefore outlive the dialog: paintEvent reads
// them.
AcceptTosPopup::AcceptTosPopup(const FarmSettings &farmSettings, KitParts kit, QWidget *parent)
    : QDialog(parent), pictures_(kit.images) {
    setUpDialog(this, pictures_);
    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(Margin, Margin, Margin, Margin);
    auto *title = wrapped("Do you accept the new terms and privacy policy?");
    QFont bold = title->font();
    bold.setBold(true);
    title->setFont(bold);
    column->addWidget(title);
    column->addStretch();
    column->addWidget(
        wrapped("We have updated our terms of service and privacy policy. Please review them by clicking "
                "on the link below."));
    column->addStretch();
    link = farmLink(farmSettings, kit, "View Updated Terms of Service", "UrlTos");
    column->addWidget(link);
    auto *buttons = new QHBoxLayout;
    buttons->addStretch();
    yesButton = new PushButton(kit.animator, "Yes");
    noButton = new PushButton(kit.animator, "No");
    // Enter means Yes; Escape or closing the window counts as reject, the same as No.
    yesButton->setDefault(true);
    buttons->addWidget(yesButton);
    buttons->addWidget(noButton);
    column->addLayout(buttons);
    connect(yesButton, &QPushButton::clicked, this, &QDialog::accept);
    connect(noButton, &QPushButton::clicked, this, &QDialog::reject);
}

void AcceptTosPopup::paintEvent(QPaintEvent *) {
    underGuard([&] { paintDialogBackground(this, pictures_.pixmapBg, Margin); });
}

ExpiredCreditCardPopup::ExpiredCreditCardPopup(const FarmSettings &farmSettings, KitParts kit, QWidget *parent)
    : QDialog(parent), pictures_(kit.images) {
    setUpDialog(this, pictures_);
    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(Margin, Margin, Margin, Margin);
    column->addWidget(wrapped("Sorry, the credit card that we have on file for you has expired."));
    column->addStretch();
    column->addWidget(wrapped("If you would like to update your payment information, please click on the link below."));
    column->addStretch();
    link = farmLink(farmSettings, kit, "Vantorell Billing", "UrlBilling");
    column->addWidget(link);
    auto *buttons = new QHBoxLayout;
    buttons->addStretch();
    okButton = new PushButton(kit.animator, "OK");
    okButton->setDefault(true);
    buttons->addWidget(okButton);
    column->addLayout(buttons);
    // The only button accepts, as there is no choice to report.
    connect(okButton, &QPushButton::clicked, this, &QDialog::accept);
}

void ExpiredCreditCardPopup::paintEvent(QPaintEvent *) {
    underGuard([&] { paintDialogBackground(this, pictures_.pixmapBg, Margin); });
}

}  // namespace vantorell

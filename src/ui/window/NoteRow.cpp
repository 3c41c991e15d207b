/*
 * Lays out one note as a button holding picture, message and age, with a 25 pixel slot to its
 * right for an ellipsis button or an empty gap. The constructor does all the work from the note
 * and the given time. After that only the ellipsis changes by itself, shown while the mouse is
 * over the row. The age is written once, from noteAgeText; creationTime and ageLabel stay public
 * so that it can be written anew.
 */
#include "ui/window/NoteRow.h"

#include "common/Vantorell.h"
#include "core/platform/Platform.h"
#include "ui/kit/Kit.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>

namespace vantorell {

namespace {

bool isPc() { return platform::current().isPc(); }

}  // namespace

// ------------------------------------------------------------------ helpers

QString noteAgeText(double creationTime, double now) {
    // Each unit is cut down, never rounded up: 119.9 seconds become 119 and read "1 minute", and
    // 7199 seconds are 119 minutes and read "1 hour".
    const long long d = std::max<long long>(0, (long long)std::floor(now - creationTime));
    if (d == 1) return "1 second";
    if (d < 60) return QStringLiteral("%1 seconds").arg(d);
    const long long m = d / 60;
    if (m == 1) return "1 minute";
    if (m < 60) return QStringLiteral("%1 minutes").arg(m);
    const long long h = m / 60;
    if (h == 1) return "1 hour";
    if (h < 24) return QStringLiteral("%1 hours").arg(h);
    const long long days = h / 24;
    if (days == 1) return "1 day";
    if (days < 100) return QStringLiteral("%1 days").arg(days);
    return "over 99 days";
}

// ------------------------------------------------------------------ note row

NoteRow::NoteRow(const Notification &note, double now, KitParts kit, QWidget *parent)
    : QWidget(parent), noteId(note.id), creationTime(note.timestamp) {
    // An icon name other than "folder" and "warn" gets the info picture.
    const QPixmap &picture = note.icon == "folder" ? kit.images.pixmapNoteFolder
                             : note.icon == "warn" ? kit.images.pixmapNoteWarn
                                                   : kit.images.pixmapNoteInfo;
    auto *row = new QHBoxLayout(this);
    row->setContentsMargins(10, 2, 10, 2);
    row->setSpacing(0);

    button = new PushButton(kit.animator);
    auto *inside = new QHBoxLayout(button);
    inside->setContentsMargins(6, 6, 6, 6);
    inside->setSpacing(0);
    auto *pictureLabel = new QLabel;
    pictureLabel->setPixmap(picture);
    pictureLabel->setFixedSize(picture.size());
    // The labels lie on top of the button; letting the mouse through makes a click on picture or
    // text a click on the button.
    pictureLabel->setAttribute(Qt::WA_TransparentForMouseEvents);
    inside->addWidget(pictureLabel, 0, Qt::AlignTop);
    inside->addSpacing(5);
    auto *texts = new QVBoxLayout;
    texts->setContentsMargins(0, 0, 0, 0);
    texts->setSpacing(0);
    messageLabel = new Label(QString::fromStdString(note.message));
    // Shown as plain text, so markup inside a message appears as typed and is not rendered.
    messageLabel->setTextFormat(Qt::PlainText);
    messageLabel->setWordWrap(true);
    messageLabel->setMinimumWidth(180);
    messageLabel->setAttribute(Qt::WA_TransparentForMouseEvents);
    QFont messageFont = messageLabel->font();
    if (isPc()) messageFont.setPointSize(messageFont.pointSize() + 1);
    messageLabel->setFont(messageFont);
    ageLabel = new QLabel(noteAgeText(note.timestamp, now));
    ageLabel->setStyleSheet("color: rgb(192, 192, 192); font-style: italic;");
    QFont ageFont = ageLabel->font();
    ageFont.setPointSize(std::max(1, ageFont.pointSize() - (isPc() ? 1 : 2)));
    ageLabel->setFont(ageFont);
    ageLabel->setAttribute(Qt::WA_TransparentForMouseEvents);
    texts->addWidget(messageLabel);
    texts->addWidget(ageLabel);
    inside->addLayout(texts, 1);

    // The scroll area is 300 wide: what is left of it for the message.
    const int messageWidth = std::max(180, 300 - 8 - 20 - 5 - 25 - 12 - picture.width() - 5);
    // A wrapped label's height depends on its width, so the height is worked out here and set on
    // the button. A picture 25 wide leaves 200 for the message; from 45 on, the floor of 180
    // holds, which is also the label's minimum width.
    const int textHeight = messageLabel->heightForWidth(messageWidth) + ageLabel->sizeHint().height();
    button->setMinimumHeight(std::max(picture.height() + 20, textHeight + (isPc() ? 25 : 30)));
    button->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    button->setIsHot(!note.isRead);
    row->addWidget(button, 1);
    row->addSpacing(5);
    if (!note.links.empty()) {
        ellipsis = new PushButton(kit.animator, kit.images.iconNoteEllipses, QString());
        ellipsis->setIconSize(QSize(25, 25));
        ellipsis->setFixedSize(25, 25);
        // The hidden ellipsis keeps its room; otherwise the button would change width whenever the
        // mouse enters or leaves.
        QSizePolicy keep = ellipsis->sizePolicy();
        keep.setRetainSizeWhenHidden(true);
        ellipsis->setSizePolicy(keep);
        ellipsis->hide();
        row->addWidget(ellipsis, 0, Qt::AlignVCenter);
    } else {
        gap = new QWidget;
        gap->setFixedWidth(25);
        row->addWidget(gap);
    }
}

// A note without links has no ellipsis, hence the null test here and in leaveEvent.
void NoteRow::enterEvent(QEvent *event) {
    underGuard([&] {
        if (ellipsis) ellipsis->show();
    });
    QWidget::enterEvent(event);
}

void NoteRow::leaveEvent(QEvent *event) {
    underGuard([&] {
        if (ellipsis) ellipsis->hide();
    });
    QWidget::leaveEvent(event);
}

}  // namespace vantorell

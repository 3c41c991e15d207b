#pragma once
// One row of the notes drop-down, and the age text it shows.
#include "ui/kit/Buttons.h"
#include "ui/kit/KitParts.h"
#include "updates/Notifications.h"
#include <QLabel>
#include <QString>
#include <QWidget>
#include <string>

namespace vantorell {

// How long ago a note was made, from whole seconds since then ("1 minute",
// "over 99 days"); a time in the future reads "0 seconds".
QString noteAgeText(double creationTime, double now);

// One note of the notes list.
class NoteRow : public QWidget {
    Q_OBJECT
public:
    NoteRow(const Notification &note, double now, KitParts kit, QWidget *parent = nullptr);
    std::string noteId;
    double creationTime = 0;
    PushButton *button = nullptr;
    QLabel *messageLabel = nullptr;
    QLabel *ageLabel = nullptr;
    PushButton *ellipsis = nullptr;  // only for a note with extra links
    QWidget *gap = nullptr;          // in the ellipsis' place otherwise

protected:
    void enterEvent(QEvent *event) override;
    void leaveEvent(QEvent *event) override;
};

}  // namespace vantorell

/*
 * Shows a centred notice in place of a page's content, on a soft dark box. The constructor puts
 * the label between two equal stretches, and paintEvent draws the box around wherever the layout
 * has placed it.
 */
#include "ui/kit/PlaceholderPage.h"

#include "ui/kit/Kit.h"

#include <QVBoxLayout>

namespace vantorell {

QString PlaceholderPage::notBuiltText(const QString &title) {
    return QStringLiteral("%1\n\nThis page is not built yet in this version of the agent.").arg(title);
}

PlaceholderPage::PlaceholderPage(const QString &title, QWidget *parent) : QWidget(parent) {
    auto *layout = new QVBoxLayout(this);
    message = new Label(notBuiltText(title));
    message->setAlignment(Qt::AlignCenter);
    message->setContentsMargins(30, 20, 30, 20);
    QFont font = message->font();
    font.setPointSize(font.pointSize() + 2);
    message->setFont(font);
    layout->addStretch(1);
    layout->addWidget(message, 0, Qt::AlignCenter);
    layout->addStretch(1);
}

void PlaceholderPage::paintEvent(QPaintEvent *) {
    underGuard([&] {
        Painter p(this);
        p.shadowColor = QColor(0, 0, 0, 150);
        // The label is a direct child, so its geometry is already in this widget's coordinates.
        p.burnIn(message->geometry());
    });
}

}  // namespace vantorell

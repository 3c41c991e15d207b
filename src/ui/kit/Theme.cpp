/*
 * Builds one dark palette and makes it the application's default look. applyKitTheme sets the
 * style first, then gives the palette from kitPalette to the application and to QToolTip. It keeps
 * no state, so a widget that sets its own palette or style sheet still differs from it.
 */
#include "ui/kit/Theme.h"

#include <QApplication>
#include <QStyle>
#include <QStyleFactory>
#include <QToolTip>

namespace vantorell {

QPalette kitPalette() {
    const QColor window(28, 28, 28);
    const QColor base(14, 14, 14);
    const QColor alternate(40, 40, 40);
    const QColor text(Qt::white);
    const QColor grey(127, 127, 127);
    const QColor blue(0, 102, 153);        // the kit's `default` colour
    const QColor lightBlue(0, 174, 255);   // its `selected` colour, bright enough for links on dark

    QPalette p;
    // A colour set for one group does not carry over to the others, so all three are filled in.
    // Disabled differs in five roles: grey for WindowText and Text, and its own greys for Button,
    // ButtonText and Highlight.
    for (QPalette::ColorGroup group : {QPalette::Active, QPalette::Inactive, QPalette::Disabled}) {
        const bool disabled = group == QPalette::Disabled;
        const QColor fore = disabled ? grey : text;
        p.setColor(group, QPalette::Window, window);
        p.setColor(group, QPalette::WindowText, fore);
        p.setColor(group, QPalette::Base, base);
        p.setColor(group, QPalette::AlternateBase, alternate);
        p.setColor(group, QPalette::Text, fore);
        p.setColor(group, QPalette::PlaceholderText, grey);
        p.setColor(group, QPalette::Button, disabled ? QColor(60, 60, 60) : blue);
        p.setColor(group, QPalette::ButtonText, disabled ? QColor(150, 150, 150) : text);
        p.setColor(group, QPalette::BrightText, text);
        p.setColor(group, QPalette::Highlight, disabled ? QColor(60, 60, 60) : blue);
        p.setColor(group, QPalette::HighlightedText, text);
        p.setColor(group, QPalette::ToolTipBase, Qt::black);
        p.setColor(group, QPalette::ToolTipText, text);
        p.setColor(group, QPalette::Link, lightBlue);
        p.setColor(group, QPalette::LinkVisited, lightBlue);
        p.setColor(group, QPalette::Light, QColor(70, 70, 70));
        p.setColor(group, QPalette::Midlight, QColor(50, 50, 50));
        p.setColor(group, QPalette::Mid, QColor(36, 36, 36));
        p.setColor(group, QPalette::Dark, QColor(10, 10, 10));
        p.setColor(group, QPalette::Shadow, Qt::black);
    }
    return p;
}

// The application takes ownership of the style object. If the factory knows no Fusion it returns
// null, and the current style stays with the palette still applied.
void applyKitTheme(QApplication &app) {
    // The platform's own styles may ignore an application palette; Fusion draws from it.
    if (QStyle *fusion = QStyleFactory::create("Fusion")) app.setStyle(fusion);
    const QPalette palette = kitPalette();
    app.setPalette(palette);
    // Tooltips keep a palette of their own, which the application's does not replace.
    QToolTip::setPalette(palette);
}

}  // namespace vantorell

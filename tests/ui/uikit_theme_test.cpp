// Qt's own message boxes, file and input dialogs, menus and tooltips on the
// kit's palette: dark surfaces with readable text, also when the desktop's
// theme is a light one.
#include "ui/kit/MessageBoxes.h"
#include "ui/kit/Theme.h"

#include <QApplication>
#include <QGuiApplication>
#include <QScreen>
#include <QFileDialog>
#include <QInputDialog>
#include <QMenu>
#include <QMessageBox>
#include <QStyle>
#include <QToolTip>

#include <gtest/gtest.h>

#include <cmath>

using namespace vantorell;

namespace {

// Relative luminance and contrast ratio as the accessibility guidelines define them.
double luminance(const QColor &c) {
    auto channel = [](double v) { return v <= 0.03928 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4); };
    return 0.2126 * channel(c.redF()) + 0.7152 * channel(c.greenF()) + 0.0722 * channel(c.blueF());
}

double contrast(const QColor &a, const QColor &b) {
    const double la = luminance(a), lb = luminance(b);
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

// Text on each surface a standard widget paints, at least the 4.5 : 1 that body text needs.
void expectReadable(const QPalette &p, const char *what) {
    const std::pair<QPalette::ColorRole, QPalette::ColorRole> pairs[] = {
        {QPalette::WindowText, QPalette::Window},       {QPalette::Text, QPalette::Base},
        {QPalette::ButtonText, QPalette::Button},       {QPalette::HighlightedText, QPalette::Highlight},
        {QPalette::Link, QPalette::Window},             {QPalette::Link, QPalette::Base},
        {QPalette::ToolTipText, QPalette::ToolTipBase},
    };
    for (const auto &[fore, back] : pairs) {
        const double ratio = contrast(p.color(QPalette::Active, fore), p.color(QPalette::Active, back));
        EXPECT_GE(ratio, 4.5) << what << ": role " << fore << " on " << back;
    }
    EXPECT_LT(luminance(p.color(QPalette::Window)), 0.05) << what << " is not dark";
    // Disabled text is dimmer but still legible.
    EXPECT_GE(contrast(p.color(QPalette::Disabled, QPalette::WindowText), p.color(QPalette::Disabled, QPalette::Window)),
              3.0)
        << what;
}

class KitTheme : public ::testing::Test {
protected:
    void SetUp() override {
        saved_ = QApplication::palette();
        // A light desktop: dark text on near-white.
        QApplication::setPalette(QPalette(Qt::black, QColor(240, 240, 240)));
        applyKitTheme(*qobject_cast<QApplication *>(QCoreApplication::instance()));
    }
    void TearDown() override {
        QApplication::setPalette(saved_);
        QToolTip::setPalette(saved_);
    }
    QPalette saved_;
};

TEST_F(KitTheme, StandardDialogsMenusAndTooltipsAreReadableOverALightDesktop) {
    QMessageBox box(QMessageBox::Information, "Vantorell", "Some <a href='https://farm.test/'>text</a>");
    QFileDialog files(nullptr, "Select image");
    files.setOption(QFileDialog::DontUseNativeDialog);
    QInputDialog input;
    QMenu menu;
    menu.addAction("Open the job's logs");
    expectReadable(box.palette(), "message box");
    expectReadable(files.palette(), "file dialog");
    expectReadable(input.palette(), "input dialog");
    expectReadable(menu.palette(), "menu");
    expectReadable(QToolTip::palette(), "tooltip");
    EXPECT_EQ(QApplication::style()->objectName().toLower(), "fusion");
}

TEST_F(KitTheme, TheSurfacesArePaintedDark) {
    // What the style really paints, not only what the palette says.
    QMessageBox box(QMessageBox::Warning, "Vantorell", "Could not load the selected image");
    box.resize(400, 150);
    QMenu menu;
    menu.addAction("First link");
    menu.addAction("Second link");
    menu.resize(menu.sizeHint());
    for (QWidget *w : {static_cast<QWidget *>(&box), static_cast<QWidget *>(&menu)}) {
        const QImage shot = w->grab().toImage();
        ASSERT_FALSE(shot.isNull());
        const QColor corner = shot.pixelColor(shot.width() - 3, shot.height() / 2);
        EXPECT_LT(luminance(corner), 0.05) << w->metaObject()->className() << " " << corner.name().toStdString();
    }
}

}  // namespace

// A box without a parent opens over the agent's window, wherever that window
// is, and stays on the screen when the window hangs off its edge.
TEST(KitDialogPlacement, ParentlessBoxesOpenOverTheAgentWindow) {
    const QRect screen = QGuiApplication::primaryScreen()->availableGeometry();
    struct Case {
        const char *what;
        QRect window;
    };
    const Case cases[] = {
        {"left", QRect(screen.left() + 10, screen.top() + 10, 500, 400)},
        {"right", QRect(screen.right() - 520, screen.top() + 40, 500, 400)},
        {"off the left edge", QRect(screen.left() - 400, screen.top() + 10, 500, 400)},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        QWidget window;
        window.setGeometry(c.window);
        window.show();
        auto box = makeMessageBox("Vantorell Agent", "Placed over the window");
        placeOverAgentWindow(*box);
        const QRect placed(box->pos(), box->size());
        EXPECT_TRUE(screen.contains(placed)) << placed.x() << "," << placed.y();
        if (screen.contains(window.frameGeometry())) {
            EXPECT_LE((placed.center() - window.frameGeometry().center()).manhattanLength(), 2);
        }
    }
}

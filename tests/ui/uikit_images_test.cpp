// The registry of shared pictures, the painter and the message boxes.
#include "ui/kit/Kit.h"

#include "core/IniSettings.h"
#include "logcapture.h"
#include "testutil.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QGridLayout>
#include <QImage>
#include <QPushButton>
#include <QTimer>

#include <functional>

using namespace vantorell;

namespace {

// Points the kit at another resource folder for the length of a block, even when a check leaves
// the test early. The destructor does not bring back an earlier folder, so these scopes must not
// be nested.
class ResourceScope {
public:
    explicit ResourceScope(const std::string &folder) { setResourceFolder(folder); }
    ~ResourceScope() { setResourceFolder({}); }
};

// A copy of the real resource pictures that a test may damage.
void copyResources(const QString &to) {
    // Reads the folder in force at the time of the call, so the copy has to be made before a
    // ResourceScope redirects it.
    const QString from = QString::fromStdString(resource_folder());
    QDirIterator it(from + "/images", QDir::Files);
    // QFile::copy() does not create folders, so the target must exist before the loop starts.
    QDir().mkpath(to + "/images");
    while (it.hasNext()) {
        it.next();
        QFile::copy(it.filePath(), to + "/images/" + it.fileName());
    }
}

// Puts the user's background setting back after a test that changes it. The optional keeps "not
// set" apart from an empty string, so both states return as they were.
class CustomBgScope {
public:
    CustomBgScope() : saved_(iniSettings().customBg()) {}
    ~CustomBgScope() { iniSettings().setCustomBg(saved_); }

private:
    std::optional<std::string> saved_;
};

// A widget that paints with the kit's Painter, for pixel checks.
class Canvas : public QWidget {
public:
    // May be left empty, in which case the canvas is plain white. It is called on every paint, so
    // it should give the same result each time.
    std::function<void(Painter &)> paint;
    explicit Canvas(QSize size) {
        resize(size);
        // Promises Qt that every pixel gets painted, so nothing is erased beforehand. The white
        // fill at the start of the paint event keeps that promise and gives the pixel checks a
        // base of 255.
        setAttribute(Qt::WA_OpaquePaintEvent);
    }

protected:
    void paintEvent(QPaintEvent *) override {
        Painter p(this);
        p.painter.fillRect(rect(), Qt::white);
        if (paint) paint(p);
    }
};

}  // namespace

TEST(UikitImages, EveryNamedPictureLoads) {
    Images registry;
    registry.load();
    for (const Images::Entry &e : Images::entries()) {
        // Adds the slot's name to any failure inside the loop, where the checks themselves do not
        // say which picture is meant.
        SCOPED_TRACE(e.slot);
        // The flag decides which lookup knows the slot. The null check is an ASSERT because the
        // lines after it follow the pointer.
        if (e.icon) {
            ASSERT_NE(registry.icon(e.slot), nullptr);
            EXPECT_FALSE(registry.icon(e.slot)->isNull());
            EXPECT_FALSE(registry.icon(e.slot)->pixmap(25, 25).isNull());
        } else {
            ASSERT_NE(registry.pixmap(e.slot), nullptr);
            EXPECT_FALSE(registry.pixmap(e.slot)->isNull());
        }
    }
    EXPECT_EQ(registry.pixmapBg.size(), Images::backgroundSize);
    // The note pictures are shown at their own size.
    EXPECT_EQ(registry.pixmapNoteInfo.size(), QSize(32, 32));
    // Every slot the rest of the agent uses is in the table.
    for (const char *slot : {"iconOnline", "iconOffline", "iconHome", "iconJobStatus", "iconJobSubmit", "icon_relax",
                             "iconNote", "iconNoteEllipses", "iconSettings", "icon_plugins"})
        EXPECT_FALSE(registry.icon(slot)->isNull()) << slot;
    for (const char *slot : {"pixmapNoteInfo", "pixmapNoteFolder", "pixmapNoteWarn"})
        EXPECT_FALSE(registry.pixmap(slot)->isNull()) << slot;
    EXPECT_FALSE(registry.pixmapBg.isNull());
}

TEST(UikitImages, IconsAreDrawnAtTheSizeAsked) {
    const QIcon icon = loadIcon(Images::entries().front().file);
    EXPECT_EQ(icon.availableSizes().size(), 10);
    for (const QSize size : {QSize(16, 16), QSize(25, 25), QSize(30, 30), QSize(256, 256)}) {
        // QIcon is free to return a smaller pixmap than the one asked for, so a non-null result
        // alone would not prove the size.
        const QPixmap drawn = icon.pixmap(size);
        EXPECT_EQ(drawn.size(), size);
        EXPECT_EQ(icon.actualSize(size), size);
        // Something is drawn, not just an empty square.
        const QImage image = drawn.toImage();
        // Both loop conditions test the flag, so the search stops at the first pixel that is not
        // fully transparent.
        bool painted = false;
        for (int y = 0; y < image.height() && !painted; ++y)
            for (int x = 0; x < image.width() && !painted; ++x) painted = qAlpha(image.pixel(x, y)) > 0;
        EXPECT_TRUE(painted) << size.width();
        // Equal cache keys mean the same pixmap data. A second drawing would look alike but carry
        // a new key.
        EXPECT_EQ(icon.pixmap(size).cacheKey(), drawn.cacheKey()) << "drawn once per size";
    }
    EXPECT_FALSE(icon.pixmap(QSize(32, 32), QIcon::Disabled).isNull());
    const QIcon copy = icon;
    // This size was not asked of the original, so the copy has to draw it and cannot just hand on
    // a pixmap made earlier.
    EXPECT_EQ(copy.pixmap(QSize(48, 48)).size(), QSize(48, 48));
}

namespace {
// Counts paint events, which shows whether the background asks a waiting widget to repaint once
// its drawing is ready.
class PaintCounter : public QWidget {
public:
    int paints = 0;

protected:
    void paintEvent(QPaintEvent *) override { ++paints; }
};
}  // namespace

TEST(UikitImages, BuiltInBackgroundIsDrawnAtTheSizeShownOffTheGuiThread) {
    Images registry;
    registry.loadBuiltInBackground();
    // A reference to the registry's member, so every call below acts on the same set of drawn
    // sizes. The steps build on each other: each request can start a drawing or change which sizes
    // are kept.
    const Background &bg = registry.pixmapBg;
    ASSERT_FALSE(bg.isNull());
    EXPECT_EQ(bg.size(), Images::backgroundSize) << "laid out as the full picture";

    // A size not drawn yet: a small stand-in at once, the exact picture later.
    PaintCounter waiter;
    waiter.resize(50, 50);
    waiter.show();
    ASSERT_TRUE(bg.settle());
    // Taken right before the request, so that earlier paints, such as the one from showing the
    // widget, are not taken for the repaint.
    const int paintsBefore = waiter.paints;
    const QPixmap standIn = bg.shownAt(QSize(1229, 768), &waiter);
    ASSERT_FALSE(standIn.isNull());
    EXPECT_LT(standIn.width(), 1229) << "nothing that size drawn yet";
    // Waits for the pending drawing. The repaint must have been delivered by the time this
    // returns, not merely scheduled, or the count below would not have risen.
    ASSERT_TRUE(bg.settle());
    EXPECT_GT(waiter.paints, paintsBefore) << "the widget that painted the stand-in paints again";
    const QPixmap window = bg.shownAt(QSize(1229, 768));
    EXPECT_EQ(window.size(), QSize(1229, 768));
    EXPECT_EQ(bg.shownAt(QSize(1229, 768)).cacheKey(), window.cacheKey()) << "kept for the next paint";
    // Drawn off the GUI thread, it is the same picture as one drawn here.
    const QImage here = loadPicture(Images::builtInBackground, QSize(1229, 768)).toImage();
    const QImage there = window.toImage();
    for (const QPoint p : {QPoint(10, 10), QPoint(884, 230), QPoint(614, 384), QPoint(1200, 700)})
        EXPECT_EQ(there.pixel(p), here.pixel(p)) << p.x() << "," << p.y();

    // While the window's new size is drawn, the old one stands in for it.
    EXPECT_EQ(bg.shownAt(QSize(1230, 770)).cacheKey(), window.cacheKey()) << "the closest size drawn";
    // Sizes asked for during a drawing: only the last is drawn next, as in a drag.
    bg.shownAt(QSize(1240, 780));
    bg.shownAt(QSize(1250, 790));
    ASSERT_TRUE(bg.settle());
    EXPECT_EQ(bg.shownAt(QSize(1250, 790)).size(), QSize(1250, 790));
    EXPECT_EQ(bg.shownAt(QSize(1230, 770)).size(), QSize(1230, 770));
    EXPECT_NE(bg.shownAt(QSize(1240, 780)).size(), QSize(1240, 780)) << "skipped";
    ASSERT_TRUE(bg.settle());

    bg.shownAt(QSize(640, 400));
    ASSERT_TRUE(bg.settle());
    EXPECT_EQ(bg.shownAt(QSize(640, 400)).size(), QSize(640, 400));
    const QPixmap wide = bg.shownAt(QSize(1240, 780));
    EXPECT_EQ(wide.size(), QSize(1240, 780));
    // The order of these two calls matters. 640x400 is shown first and 1240x780 last, so 640x400
    // is the one to go when a third size arrives.
    EXPECT_EQ(bg.shownAt(QSize(640, 400)).size(), QSize(640, 400)) << "window and dialog sizes both kept";
    EXPECT_EQ(bg.shownAt(QSize(1240, 780)).cacheKey(), wide.cacheKey());  // the window paints again
    bg.shownAt(QSize(320, 200));  // the dialog's size, least recently shown, makes way
    ASSERT_TRUE(bg.settle());
    EXPECT_EQ(bg.shownAt(QSize(1240, 780)).cacheKey(), wide.cacheKey());
    EXPECT_NE(bg.shownAt(QSize(640, 400)).size(), QSize(640, 400)) << "only the last two sizes are kept";
    EXPECT_TRUE(bg.shownAt(QSize()).isNull());
    // The check that 640x400 was dropped has asked for it again and so started another drawing. It
    // is finished here, before the picture is replaced.
    ASSERT_TRUE(bg.settle());

    const qint64 builtIn = bg.cacheKey();
    QPixmap own(64, 48);
    own.fill(Qt::red);
    registry.pixmapBg = own;
    EXPECT_NE(registry.pixmapBg.cacheKey(), builtIn);
    EXPECT_EQ(registry.pixmapBg.size(), QSize(64, 48));
    // A picture set by the user is returned unscaled: asked for 640x480, it still hands out the
    // 64x48 original, and fitting it is left to the painting.
    EXPECT_EQ(registry.pixmapBg.shownAt(QSize(640, 480)).cacheKey(), own.cacheKey()) << "the user's picture as given";
    registry.loadBuiltInBackground();
    EXPECT_NE(registry.pixmapBg.cacheKey(), builtIn) << "a new drawing is another picture";
}

TEST(UikitImages, KitPicturesAndRasterNamesResolve) {
    // Each name has to pass three steps: resolve to an existing file, load through the kit, and be
    // readable by QImage from the resolved path.
    for (const char *name : {"images/checkbox_checked.png", "images/checkbox_unchecked.png", "images/combobox_down.png",
                             "images/combobox_up.png", "images/bg.png", "images/home.png"}) {
        const QString path = QString::fromStdString(picture_file_path(name));
        EXPECT_TRUE(QFileInfo::exists(path)) << name;
        EXPECT_NO_THROW(loadPicture(name)) << name;
        // What the style sheets load goes through Qt's own readers.
        EXPECT_FALSE(QImage(path).isNull()) << name;
    }
}

TEST(UikitImages, AMissingOrBrokenPictureIsAClearFailure) {
    for (const Images::Entry &e : Images::entries()) {
        SCOPED_TRACE(e.file);
        for (bool broken : {false, true}) {
            // Every round starts from a fresh copy, so exactly one picture is damaged and a
            // failure can be blamed on it.
            testutil::TempDir dir;
            copyResources(dir.path());
            const QString victim = dir.path() + "/" + e.file;
            // Doubles as proof that the entry's file was among those copied. The broken case then
            // writes text under the same name, so the file exists but cannot be decoded.
            ASSERT_TRUE(QFile::remove(victim));
            if (broken) testutil::writeFile(victim, "not a picture");
            // Declared after the folder, so the redirection ends before the temporary folder
            // object is destroyed.
            ResourceScope scope(dir.str());
            Images registry;
            // Written out rather than using EXPECT_THROW because the message matters too: it has
            // to contain the full path of the damaged file.
            try {
                registry.load();
                ADD_FAILURE() << "loaded without " << e.file;
            } catch (const ImagesError &failure) {
                EXPECT_NE(std::string(failure.what()).find(victim.toStdString()), std::string::npos) << failure.what();
            }
        }
    }
    testutil::TempDir dir;
    copyResources(dir.path());
    QFile::remove(dir.path() + "/images/bg.svg");
    ResourceScope scope(dir.str());
    EXPECT_THROW(Images().loadBuiltInBackground(), ImagesError);
}

TEST(UikitImages, CustomBackground) {
    CustomBgScope restore;
    testutil::TempDir dir;
    QImage custom(64, 48, QImage::Format_RGB32);
    custom.fill(Qt::red);
    ASSERT_TRUE(custom.save(dir.file("mine.png")));
    testutil::writeFile(dir.file("garbage.png"), "this is no picture");

    Images registry;
    iniSettings().setCustomBg(dir.str() + "/mine.png");
    // The result tells whether the user's own picture is in use. The size confirms it, since the
    // built-in picture has another one.
    EXPECT_TRUE(registry.loadBackground());
    EXPECT_EQ(registry.pixmapBg.size(), QSize(64, 48));
    EXPECT_EQ(iniSettings().customBg(), dir.str() + "/mine.png");

    struct Case {
        std::string path;
    };
    // One file exists but holds no picture, the other does not exist. Both must end alike:
    // built-in picture, emptied setting and a log line naming the path.
    for (const Case &c : {Case{dir.str() + "/garbage.png"}, Case{dir.str() + "/gone.png"}}) {
        testutil::LogCapture log;
        iniSettings().setCustomBg(c.path);
        // On the first round the registry still holds the red picture from above, so the size
        // check shows that it was really replaced.
        EXPECT_FALSE(registry.loadBackground()) << c.path;
        EXPECT_EQ(registry.pixmapBg.size(), Images::backgroundSize) << "the built-in picture";
        EXPECT_EQ(iniSettings().customBg(), std::string()) << "cleared to empty";
        EXPECT_TRUE(log.contains(c.path)) << log.text();
    }

    // A setting that was never made is no failure. It must stay unset and not turn into the empty
    // string that a bad path leaves behind.
    iniSettings().setCustomBg(std::nullopt);
    EXPECT_FALSE(registry.loadBackground());
    EXPECT_EQ(iniSettings().customBg(), std::nullopt) << "nothing to clear";
}

TEST(UikitPainter, FillBgCoversTheWidget) {
    struct Case {
        QSize picture, widget;
        QRect expected;
        const char *what;
    };
    // For the built-in picture, the height 768 gives a width of 1920 * 768 / 1200 = 1228.8, cut to
    // 1228. The excess over 1024 is 204, half of it on each side, hence -102. An excess of 3
    // splits into 2 on the left or top and 1 on the other side.
    const Case cases[] = {
        {{200, 100}, {100, 100}, {-50, 0, 200, 100}, "wider: at the widget's height"},
        {{103, 100}, {100, 100}, {-2, 0, 103, 100}, "odd excess: the odd pixel on the left"},
        {{100, 300}, {100, 100}, {0, -100, 100, 300}, "taller: at the widget's width"},
        {{100, 103}, {100, 100}, {0, -2, 100, 103}, "odd excess: the odd pixel on the top"},
        {{200, 100}, {400, 200}, {0, 0, 400, 200}, "same aspect: second branch, the widget's width"},
        {{1920, 1200}, {1024, 768}, {-102, 0, 1228, 768}, "the built-in picture on the smallest window"},
    };
    for (const Case &c : cases) {
        const QRect r = fillBgRect(c.picture, c.widget);
        EXPECT_EQ(r, c.expected) << c.what;
        // Whatever the rounding, no strip of the widget may stay uncovered.
        EXPECT_TRUE(r.contains(QRect(QPoint(0, 0), c.widget))) << c.what;
    }
}

TEST(UikitPainter, BurnInIsADarkBoxWithSoftEdges) {
    Canvas canvas(QSize(200, 200));
    canvas.paint = [](Painter &p) {
        p.shadowColor = QColor(0, 0, 0, 255);
        p.burnIn(QRect(50, 50, 100, 100));
    };
    const QImage image = canvas.grab().toImage();
    // With an opaque black shadow on white, the grey value reads as the strength of the shadow: 0
    // is full and 255 is none.
    auto grey = [&](int x, int y) { return qGray(image.pixel(x, y)); };
    EXPECT_EQ(grey(100, 100), 0) << "inside";
    EXPECT_EQ(grey(50, 50), 0);
    EXPECT_EQ(grey(10, 100), 255) << "beyond the band";
    EXPECT_EQ(grey(100, 10), 255);
    EXPECT_EQ(grey(10, 10), 255);
    // The box starts at x = 50, so these points lie 5 and 15 pixels outside its left edge. The
    // shading must still be visible at 15.
    const int nearEdge = grey(45, 100), farEdge = grey(35, 100);
    EXPECT_GT(nearEdge, 0);
    EXPECT_LT(nearEdge, farEdge) << "darker near the box";
    EXPECT_LT(farEdge, 255);
    EXPECT_LT(grey(40, 40), 255) << "corners are shaded";
    EXPECT_GT(grey(40, 40), grey(45, 100)) << "corners fade faster along the diagonal";
    // This point is 16 pixels out on both axes, about 22.6 along the diagonal, which is past the
    // end of the fade. The point at 40 is only about 14.1 away and still shaded.
    EXPECT_EQ(grey(34, 34), 255) << "beyond the corner's radius";
}

TEST(UikitPainter, BurnInFromAnEdgeExtendsTheArea) {
    struct Case {
        std::function<void(Painter &, QRect &)> burn;
        QRect expected;
        QPoint dark, soft;
    };
    // Each variant moves one side to the canvas edge and leaves the opposite one alone. From the
    // left, x goes from 50 to 0 and the width from 100 to 150. The dark point lies in the added
    // strip, the soft one 5 pixels beyond the side that did not move.
    const Case cases[] = {
        {[](Painter &p, QRect &r) { p.burnInFromLeft(r); }, QRect(0, 50, 150, 100), {5, 100}, {155, 100}},
        {[](Painter &p, QRect &r) { p.burnInFromTop(r); }, QRect(50, 0, 100, 150), {100, 5}, {100, 155}},
        {[](Painter &p, QRect &r) { p.burnInFromRight(r); }, QRect(50, 50, 150, 100), {195, 100}, {45, 100}},
        {[](Painter &p, QRect &r) { p.burnInFromBottom(r); }, QRect(50, 50, 100, 150), {100, 195}, {100, 45}},
    };
    for (const Case &c : cases) {
        QRect area;
        Canvas canvas(QSize(200, 200));
        // The rectangle is set afresh inside the paint call, so a repeated paint would not start
        // from one already extended. It lives outside so that the result can be checked after the
        // grab.
        canvas.paint = [&](Painter &p) {
            p.shadowColor = QColor(0, 0, 0, 255);
            area = QRect(50, 50, 100, 100);
            c.burn(p, area);
        };
        const QImage image = canvas.grab().toImage();
        EXPECT_EQ(area, c.expected);
        EXPECT_EQ(qGray(image.pixel(c.dark)), 0);
        const int soft = qGray(image.pixel(c.soft));
        EXPECT_GT(soft, 0);
        EXPECT_LT(soft, 255);
    }
}

TEST(UikitMessageBox, TextTitleAndLayout) {
    struct Case {
        QString text, shown;
    };
    // Two line breaks are added unless the text already ends in two. A single one does not count
    // towards them, so "Hello" plus one break ends up with three.
    const Case cases[] = {{"Hello", "Hello\n\n"}, {"Hello\n", "Hello\n\n\n"}, {"Hello\n\n", "Hello\n\n"}, {"", "\n\n"}};
    for (const Case &c : cases) {
        auto box = makeMessageBox("Vantorell", c.text);
        EXPECT_EQ(box->text(), c.shown) << c.text.toStdString();
        EXPECT_EQ(box->windowTitle(), "Vantorell");
        EXPECT_EQ(box->icon(), QMessageBox::Information);
        EXPECT_EQ(box->standardButtons(), QMessageBox::Ok);
        EXPECT_EQ(box->contentsMargins(), QMargins(30, 30, 30, 5));
        EXPECT_EQ(box->textFormat(), Qt::AutoText);
    }

    auto rich = makeMessageBox("Vantorell", "<b>bold</b>", QMessageBox::Warning, QMessageBox::Yes | QMessageBox::No,
                               QMessageBox::No, true, 800);
    EXPECT_EQ(rich->textFormat(), Qt::RichText);
    EXPECT_EQ(rich->icon(), QMessageBox::Warning);
    EXPECT_EQ(rich->defaultButton(), rich->button(QMessageBox::No));
    auto *grid = qobject_cast<QGridLayout *>(rich->layout());
    ASSERT_NE(grid, nullptr);
    // The minimum width comes from a spacer in the first column of the grid's last row, so it is
    // looked up there. Anything added to the grid below it would break this lookup.
    QLayoutItem *last = grid->itemAtPosition(grid->rowCount() - 1, 0);
    ASSERT_NE(last, nullptr);
    ASSERT_NE(last->spacerItem(), nullptr);
    EXPECT_EQ(last->spacerItem()->sizeHint().width(), 800);
    rich->show();  // the box works its size out when shown
    EXPECT_GE(rich->width(), 800);
    rich->hide();
    // The counterpart without a width: it shows that the 800 pixels above come from the argument
    // and not from the box itself.
    auto plain = makeMessageBox("Vantorell", "short");
    plain->show();
    EXPECT_LT(plain->width(), 800);
    plain->hide();
}

TEST(UikitMessageBox, ModalBoxesAnswerWithTheButtonPressed) {
    Images::Entry first = Images::entries().front();
    Images pictures;
    // Only this icon is filled in, since a full load is not needed to check that a box has a
    // window icon.
    pictures.iconOnline = loadIcon(first.file);
    struct Seen {
        QString title, text;
        QMessageBox::Icon icon = QMessageBox::NoIcon;
        bool windowIcon = false;
    };
    Seen seen;
    auto answer = [&](QMessageBox::StandardButton which) {
        // A modal box blocks its caller, so the answer is queued beforehand and runs inside the
        // box's own event loop. The button is captured by value because this function has returned
        // by then.
        QTimer::singleShot(0, [&seen, which] {
            auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget());
            ASSERT_NE(box, nullptr);
            // Everything is noted before the click, because the click closes the box.
            seen = {box->windowTitle(), box->text(), box->icon(), !box->windowIcon().isNull()};
            box->button(which)->click();
        });
    };
    // The default button is Yes, so pressing No shows that the result is the button pressed and
    // not the default.
    answer(QMessageBox::No);
    EXPECT_EQ(messageBox(pictures, "Vantorell", "Cancel the job?", QMessageBox::Question,
                         QMessageBox::Yes | QMessageBox::No, QMessageBox::Yes),
              QMessageBox::No);
    EXPECT_EQ(seen.title, "Vantorell");
    EXPECT_EQ(seen.text, "Cancel the job?\n\n");
    EXPECT_TRUE(seen.windowIcon);

    // Needed again for the second box: each call answers one box only, and an unanswered one would
    // block the test.
    answer(QMessageBox::Ok);
    errorBox(pictures, "Vantorell", "The scene file could not be read.");
    EXPECT_EQ(seen.title, "Vantorell");
    EXPECT_EQ(seen.text, "The scene file could not be read.\n\n");
    EXPECT_EQ(seen.icon, QMessageBox::Critical);
}

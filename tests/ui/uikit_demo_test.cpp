// Renders one composition of every kit widget over the background picture to
// "uikit_demo.png" in the build folder, for a look by eye, and checks the few
// things a picture makes easy to check.
#include "ui/kit/Kit.h"

#include "core/FarmSettings.h"

#include "testutil.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QBoxLayout>
#include <QGridLayout>
#include <QHeaderView>
#include <QTest>

using namespace vantorell;

namespace {

// Paints the background and shadows underneath its child widgets. The three pointers are followed
// on every paint without a null check, so they must all be set before the window is first shown.
class DemoWindow : public QWidget {
public:
    // Keeps only a reference, so the pictures must outlive the window. The test declares them
    // first, and locals are destroyed in reverse order.
    explicit DemoWindow(const Images &pictures) : pictures_(pictures) {}
    QWidget *tabRow = nullptr;
    QWidget *panel = nullptr;
    QWidget *side = nullptr;

protected:
    void paintEvent(QPaintEvent *) override {
        Painter p(this);
        p.fillBg(pictures_.pixmapBg);
        // The edge variants take the rectangle by reference and stretch it to the window's edge,
        // so they need a named copy. The widget's own geometry stays as it was.
        QRect row = tabRow->geometry();
        p.burnInFromTop(row);
        // The colour stays in force for later calls, so it has to be set before each shadow that
        // differs. The tab row above gets the painter's initial colour, the panel alpha 192 and
        // the side column a lighter 70.
        p.shadowColor = QColor(0, 0, 0, 192);
        p.burnIn(panel->geometry());
        p.shadowColor = QColor(0, 0, 0, 70);
        QRect column = side->geometry();
        p.burnInFromRight(column);
    }

private:
    const Images &pictures_;
};

// The button is made without a parent. Adding it to the layout of the tab row hands it to that
// row, which then deletes it.
PushButton *tabButton(Animator &animator, const QIcon &icon, const QString &text) {
    auto *b = new PushButton(animator, icon, text);
    b->setIconSize(QSize(25, 25));
    return b;
}

}  // namespace

TEST(UikitDemo, RendersTheKit) {
    Images pictures;
    pictures.load();
    // Declared before the window so that it is destroyed after the widgets that were built with
    // it.
    Animator animator;
    const FarmSettings farmSettings;
    DemoWindow window(pictures);
    window.resize(1024, 700);
    auto *outer = new QVBoxLayout(&window);
    outer->setContentsMargins(20, 10, 20, 20);
    outer->setSpacing(25);

    // Created without a parent; adding it to the outer layout later makes it a direct child of the
    // window. That is what puts its geometry in window coordinates, as the paint code expects.
    window.tabRow = new QWidget;
    auto *tabs = new QHBoxLayout(window.tabRow);
    tabs->addWidget(tabButton(animator, pictures.iconHome, "Home"));
    auto *submit = tabButton(animator, pictures.iconJobSubmit, "Submit job");
    submit->setIsSelected(true);
    tabs->addWidget(submit);
    auto *hovered = tabButton(animator, pictures.iconJobStatus, "Job status");
    tabs->addWidget(hovered);
    tabs->addWidget(tabButton(animator, pictures.icon_relax, "Relax"));
    tabs->addWidget(tabButton(animator, pictures.icon_plugins, "Plugins"));
    auto *offline = tabButton(animator, pictures.iconOffline, "Agent currently running offline");
    offline->setIsHot(true);
    tabs->addWidget(offline);
    tabs->addStretch();
    tabs->addWidget(tabButton(animator, pictures.iconSettings, ""));
    tabs->addWidget(tabButton(animator, pictures.iconNote, ""));
    outer->addWidget(window.tabRow);

    auto *body = new QHBoxLayout;
    body->setSpacing(40);
    // A nested layout is no widget, so the panel and the side column added to it also become
    // direct children of the window. Wrapping them in another widget would shift their geometry
    // away from what is painted.
    outer->addLayout(body, 1);

    window.panel = new QWidget;
    auto *form = new QGridLayout(window.panel);
    form->setContentsMargins(10, 10, 10, 10);
    form->setVerticalSpacing(10);
    // The last widget placed in a grid row advances the counter. The "Scene:" label goes to row 2
    // with a plain row, then its value goes to row 2 as well with row++, which leaves 3 for
    // "Frames:".
    int row = 0;
    form->addWidget(new BoldLabel("Job settings"), row++, 0, 1, 3);
    form->addWidget(new HorizontalLine, row++, 0, 1, 3);
    form->addWidget(new Label("Scene:"), row, 0);
    auto *elided = new Label("/Projects/Very long project name/scenes/shot_0420_final_final_v12.ma");
    elided->isElided = true;
    elided->elide_mode = Qt::ElideMiddle;
    // An explicit minimum replaces the one a layout would take from the widget's size hint, so the
    // long path cannot force the column wide and has to be shortened.
    elided->setMinimumWidth(10);
    form->addWidget(elided, row++, 1, 1, 2);
    form->addWidget(new Label("Frames:"), row, 0);
    form->addWidget(new LineEdit(animator, "1-250x2"), row++, 1, 1, 2);
    form->addWidget(new Label("Render app:"), row, 0);
    auto *combo = new ComboBox(animator);
    combo->addItems({"Blender 4.1", "Maya 2024", "Cinema4D R26"});
    form->addWidget(combo, row++, 1, 1, 2);
    form->addWidget(new Label("Power:"), row, 0);
    auto *slider = new Slider(animator, Qt::Horizontal);
    slider->setRange(0, 10);
    slider->setValue(6);
    form->addWidget(slider, row++, 1, 1, 2);
    form->addWidget(new Label("Date format:"), row, 0);
    auto *md = new RadioButton(animator, "month/day");
    md->setChecked(true);
    form->addWidget(md, row, 1);
    form->addWidget(new RadioButton(animator, "day/month"), row++, 2);
    auto *check = new CheckBox(animator, "Render all cameras");
    check->setChecked(true);
    form->addWidget(check, row, 1);
    form->addWidget(new CheckBox(animator, "Email when done"), row++, 2);
    auto *buttons = new QHBoxLayout;
    buttons->setSpacing(10);
    buttons->addWidget(new PushButton(animator, "Analyse"));
    auto *disabled = new PushButton(animator, "Submit");
    disabled->setEnabled(false);
    buttons->addWidget(disabled);
    auto *cancel = new PushButton(animator, "Cancel");
    cancel->setIsHot(true);
    buttons->addWidget(cancel);
    form->addLayout(buttons, row++, 0, 1, 3);

    auto *table = new TableWidget(farmSettings, 6, 4);
    table->setHorizontalHeaderLabels({"Job", "State", "Progress", "Cost"});
    const char *states[] = {"rendering", "queued", "finished", "held", "uploading", "registering"};
    // The row count here, in the table and in the list of states must agree. Row 5 gives job
    // 40215, state "registering", progress 5 * 17 = 85% and cost 5 * 3 + 2 = $17.00.
    for (int r = 0; r < 6; ++r) {
        table->setItem(r, 0, new QTableWidgetItem(QString::number(40210 + r)));
        table->setItem(r, 1, new QTableWidgetItem(states[r]));
        table->setItem(r, 2, new QTableWidgetItem(QString("%1%").arg(r * 17 % 100)));
        table->setItem(r, 3, new QTableWidgetItem(QString("$%1.00").arg(r * 3 + 2)));
        // All four cells of the row were filled just above, so item() cannot return null here. The
        // table owns the items from setItem() on.
        for (int c = 0; c < 4; ++c) table->item(r, c)->setForeground(Qt::white);
    }
    table->verticalHeader()->hide();
    table->horizontalHeader()->setStretchLastSection(true);
    form->addWidget(table, row++, 0, 1, 3);
    // Stretch 3 against 1 for the side column. Of 1024 pixels, 40 go to the margins and 40 to the
    // spacing, so the 944 left would split into 708 and 236 unless minimum sizes intervene.
    body->addWidget(window.panel, 3);

    window.side = new QWidget;
    auto *sideLayout = new QVBoxLayout(window.side);
    auto *notes = new VScrollArea(farmSettings, 260, 300);
    // The list needs one element type. Deducing std::pair from its arguments turns each literal
    // into a const char pointer, so texts of different lengths still fit together.
    for (const auto &[pixmap, text] :
         {std::pair{pictures.pixmapNoteInfo, "Job 40210 finished"},
          std::pair{pictures.pixmapNoteFolder, "Output delivered to the folder"},
          std::pair{pictures.pixmapNoteWarn, "Credit card expires soon"},
          std::pair{pictures.pixmapNoteInfo, "Agent 4.11 installed"},
          std::pair{pictures.pixmapNoteInfo, "Farm load is low"}, std::pair{pictures.pixmapNoteWarn, "Job 40213 held"},
          std::pair{pictures.pixmapNoteInfo, "Welcome back"}}) {
        auto *entry = new QHBoxLayout;
        auto *picture = new QLabel;
        picture->setPixmap(pixmap);
        entry->addWidget(picture);
        entry->addWidget(new Label(text), 1);
        // The cast is unchecked: it holds only as long as the scroll area's layout really is a
        // QVBoxLayout.
        static_cast<QVBoxLayout *>(notes->layout)->addLayout(entry);
    }
    sideLayout->addWidget(notes);
    auto *icons = new QHBoxLayout;
    icons->addWidget(new IconButton(animator, 50, 50, "images/home.png"));
    icons->addWidget(new IconButton(animator, 50, 50, "images/settings.png"));
    icons->addWidget(new VerticalLine(2, "rgb(0, 174, 255)"));
    icons->addWidget(new IconButton(animator, 50, 50, "images/note_ellipses.png"));
    sideLayout->addLayout(icons);
    sideLayout->addStretch();
    body->addWidget(window.side, 1);

    window.show();
    QApplication::processEvents();
    // No real pointer is involved, so the hover is made by hand. The attribute comes before the
    // event so that a handler asking underMouse() already gets true.
    hovered->setAttribute(Qt::WA_UnderMouse, true);
    QEvent enter(QEvent::Enter);
    QApplication::sendEvent(hovered, &enter);
    // Let the colour glides that construction started come to their ends.
    auto colourOf = [](QWidget *w) { return static_cast<QGraphicsColorizeEffect *>(w->graphicsEffect())->color(); };
    // Each wait keeps the event loop running until the colour matches or 5000 ms pass. Grabbing
    // sooner could catch a button between two colours. The helper casts the effect unchecked, so
    // it may only be given widgets that carry a colorize effect.
    QTRY_COMPARE_WITH_TIMEOUT(colourOf(cancel), Colors::Hot.default_, 5000);
    QTRY_COMPARE_WITH_TIMEOUT(colourOf(disabled), Colors::Default.disabled, 5000);
    QTRY_COMPARE_WITH_TIMEOUT(colourOf(submit), Colors::Default.selected, 5000);
    QTRY_COMPARE_WITH_TIMEOUT(colourOf(hovered), Colors::Default.hover, 5000);
    // The points computed below index this image directly, which fits as long as one widget unit
    // is one image pixel.
    const QImage shot = window.grab().toImage();
    const QString out = testutil::binaryDir() + "/uikit_demo.png";
    EXPECT_TRUE(shot.save(out)) << out.toStdString();

    // The controls sit on black tinted blue by the resting colour, not on the background.
    const QPoint inAnalyse = buttons->itemAt(0)->widget()->mapTo(&window, QPoint(4, 4));
    const QColor analyse = shot.pixelColor(inAnalyse);
    // Only the order of the channels is compared, so the exact shade may change without breaking
    // the test.
    EXPECT_GT(analyse.blue(), analyse.red()) << "blue tint";
    const QPoint inCancel = cancel->mapTo(&window, QPoint(4, 4));
    const QColor hot = shot.pixelColor(inCancel);
    EXPECT_GT(hot.red(), hot.blue()) << "hot buttons are orange";
    window.hide();
}

TEST(UikitDemo, RendersThePictureSheet) {
    Images pictures;
    pictures.load();
    const auto &entries = Images::entries();
    // One column of 80 pixels per entry plus a margin of 10 at each end. With 12 entries the sheet
    // is 980 wide, and the last column starts at 10 + 11 * 80 = 890.
    QImage sheet(int(entries.size()) * 80 + 20, 220, QImage::Format_ARGB32);
    sheet.fill(QColor(0, 102, 153));
    QPainter p(&sheet);
    p.fillRect(0, 110, sheet.width(), 110, Qt::black);
    int x = 10;
    for (const Images::Entry &e : entries) {
        // Each picture is drawn twice, once on the blue upper half and once on the black lower
        // half, 20 pixels below the top of each.
        for (int y : {20, 130}) {
            // Icons are drawn at 64 by 64. Plain pictures keep their own size, and the offset of
            // 16 centres one of 32 pixels in the same square: (64 - 32) / 2.
            if (e.icon)
                p.drawPixmap(x, y, pictures.icon(e.slot)->pixmap(64, 64));
            else
                p.drawPixmap(x + 16, y + 16, *pictures.pixmap(e.slot));
        }
        x += 80;
    }
    // Painting has to be finished before the image is written out.
    p.end();
    EXPECT_TRUE(sheet.save(testutil::binaryDir() + "/uikit_pictures.png"));
}

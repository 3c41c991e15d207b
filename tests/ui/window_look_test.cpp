// Renders the main window in its usual states to PNG files in the build
// folder ("window_home.png", "window_settings.png", "window_notes.png"), for a
// look by eye, and checks what a picture makes easy to check.
#include "window_env.h"

#include "ui/home/HomeTab.h"

#include <QDateTime>
#include <QAbstractAnimation>
#include <QTest>

using namespace vantorell;
using windowtest::WindowEnv;

namespace {

class WindowLook : public WindowEnv {};

QString shotPath(const char *name) { return testutil::binaryDir() + "/" + name; }

Notification lookNote(const std::string &id, const std::string &icon, const std::string &message, double age, bool read,
                      std::vector<Link> links = {}) {
    Notification n;
    n.id = id;
    n.icon = icon;
    n.message = message;
    n.timestamp = double(QDateTime::currentSecsSinceEpoch()) - age;
    n.url = "https://example.test/";
    n.isRead = read;
    n.links = std::move(links);
    return n;
}

// The kit's colours glide: a picture waits until every glide in the window has ended.
bool glidesEnded(QWidget &w) {
    return QTest::qWaitFor(
        [&] {
            for (const QAbstractAnimation *a : w.findChildren<QAbstractAnimation *>())
                if (a->state() == QAbstractAnimation::Running) return false;
            return true;
        },
        5000);
}

}  // namespace

TEST_F(WindowLook, RendersTheWindow) {
    NewsArticle a, b;
    a.text = "<b>New GPU nodes</b><br>Redshift and Octane jobs now render on the new GPU nodes.";
    a.url = "https://example.test/gpu";
    b.text = "<b>Maintenance</b><br>The farm pauses for half an hour on Sunday at 03:00 UTC.";
    b.url = "https://example.test/maintenance";
    news().articles = {a, b};
    notifications().list = {
        lookNote("1", "folder", "Job 1234 has finished; its frames are in the output folder.", 75, false,
                 {{"logs:Job 1234", "Show logs", {}}}),
        lookNote("2", "warn", "Job 1233 was held: the scene refers to textures that were not uploaded.", 7300, false),
        lookNote("3", "info", "Welcome to the Vantorell render farm.", 90000, true),
    };
    state().setIsOnline(true);
    Window &w = open();
    w.resize(1100, 800);
    QApplication::processEvents();
    ASSERT_TRUE(glidesEnded(w));

    const QImage home = w.grab().toImage();
    ASSERT_TRUE(home.save(shotPath("window_home.png")));
    // The tab row is at the top, centred.
    const QRect row(w.tabRow->mapTo(&w, QPoint(0, 0)), w.tabRow->size());
    EXPECT_EQ(row.top(), 0);
    EXPECT_LE(std::abs(row.center().x() - w.width() / 2), 2);

    w.toggleSettingsPanel();
    QApplication::processEvents();
    ASSERT_TRUE(glidesEnded(w));
    ASSERT_TRUE(w.grab().toImage().save(shotPath("window_settings.png")));
    // The panel lies inside the window.
    EXPECT_TRUE(w.centralWidget()->rect().contains(w.settingsContainer->geometry()));
    // And hides the page beneath: the box between its edge and its controls is
    // the panel's own colour, whatever the page draws there.
    {
        const QImage shot = w.grab().toImage();
        const QRect box = w.settingsContainer->innerLayout->geometry().translated(w.settingsContainer->pos());
        for (const QPoint &at : {box.topLeft() + QPoint(1, 1), box.bottomRight() - QPoint(1, 1)})
            EXPECT_EQ(shot.pixelColor(w.centralWidget()->mapTo(&w, at)), ShadowContainer::PanelColor)
                << at.x() << "," << at.y();
    }

    w.toggleNotesPanel();
    QApplication::processEvents();
    ASSERT_TRUE(glidesEnded(w));
    ASSERT_TRUE(w.grab().toImage().save(shotPath("window_notes.png")));
    EXPECT_TRUE(w.centralWidget()->rect().contains(w.notesContainer->geometry()));

    w.toggleNotesPanel();
    state().setIsOnline(false);
    w.showJobStatus();
    QApplication::processEvents();
    ASSERT_TRUE(glidesEnded(w));
    ASSERT_TRUE(w.grab().toImage().save(shotPath("window_offline_status.png")));
}

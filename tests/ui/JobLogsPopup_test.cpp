// The logs popup follows the running frames' logs while it is open: each
// look changes only what changed, a tab at its end follows the new lines and
// one scrolled back stays put, a failed look keeps what is shown; the log can
// be searched and saved.
#include "FakeClock.h"
#include "FakeTractor.h"
#include "Sandbox.h"

#include "ui/jobstatus/JobLogsPopup.h"
#include "ui/kit/Desktop.h"
#include "TestKit.h"
#include "ui/kit/Fields.h"
#include "ui/kit/Images.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QLabel>
#include <QPlainTextEdit>
#include <QScrollBar>
#include <QTabWidget>
#include <QTest>

using namespace vantorell;
using tractortest::FakeTractor;
using Json = nlohmann::ordered_json;

namespace {

// The farm's logs answer: one slice per (frames, text).
Message logs(const std::vector<std::pair<std::string, std::string>> &slices) {
    Json list = Json::array();
    for (const auto &[frames, text] : slices) list.push_back({{"frames", frames}, {"output", text}});
    return Message{"executionlogsresult", list.dump()};
}

std::string lines(int from, int to) {
    std::string out;
    for (int i = from; i <= to; ++i)
        out += "line " + std::to_string(i) + (i == 500 ? " ERROR: texture missing" : "") + "\n";
    return out;
}

class JobLogsFollow : public ::testing::Test, public testsupport::Sandbox {
protected:
    void SetUp() override {
        openSettings();
        testKit.images.load();
        popup = std::make_unique<JobLogsPopup>(nullptr, "job42", farm, testKit.kit(), clock);
        popup->setRefreshInterval(Interval);
        popup->resize(900, 600);
        popup->show();
    }
    void TearDown() override { popup.reset(); }
    // Answers the next look with `reply`.
    void answerNext(vantorell::FarmResult<Message> reply) {
        // After an answer the next look waits for the interval.
        if (farm.waiting("executionlogs") == 0) clock->advance(Interval);
        ASSERT_EQ(farm.waiting("executionlogs"), 1);
        const int before = popup->answers();
        ASSERT_TRUE(farm.answer("executionlogs", std::move(reply)));
        ASSERT_TRUE(QTest::qWaitFor([&] { return popup->answers() == before + 1; }, 5000));
    }
    QPlainTextEdit *log(int tab) { return qobject_cast<QPlainTextEdit *>(popup->tabs()->widget(tab)); }

    static constexpr int Interval = 4000;
    std::shared_ptr<testsupport::FakeClock> clock = std::make_shared<testsupport::FakeClock>();
    FakeTractor farm;
    testsupport::TestKit testKit;
    std::unique_ptr<JobLogsPopup> popup;
};

}  // namespace

TEST_F(JobLogsFollow, AtTheEndItFollowsScrolledBackItStays) {
    answerNext(logs({{"1", lines(1, 300)}, {"2", lines(1, 10)}}));
    ASSERT_EQ(popup->tabs()->count(), 2);
    QPlainTextEdit *first = log(0);
    QScrollBar *bar = first->verticalScrollBar();
    bar->setValue(bar->maximum());

    answerNext(logs({{"1", lines(1, 600)}, {"2", lines(1, 10)}}));
    EXPECT_EQ(log(0), first) << "the tab is kept, not rebuilt";
    EXPECT_EQ(bar->value(), bar->maximum()) << "at the end: the new lines are shown";

    bar->setValue(100);
    answerNext(logs({{"1", lines(1, 900)}, {"2", lines(1, 10)}}));
    EXPECT_EQ(bar->value(), 100) << "scrolled back: the reader's place stays";

    // A look the farm does not answer keeps the logs and says so.
    answerNext(vantorell::FarmError{vantorell::FarmError::Kind::NoAnswer, "no answer within 1 s"});
    EXPECT_EQ(popup->tabs()->count(), 2);
    EXPECT_TRUE(first->toPlainText().contains("line 900"));
    EXPECT_TRUE(popup->statusLine()->text().startsWith("The farm did not answer"))
        << popup->statusLine()->text().toStdString();

    // A finished slice goes; the reader's tab stays the current one.
    popup->tabs()->setCurrentIndex(1);
    answerNext(logs({{"2", lines(1, 12)}, {"3", lines(1, 5)}}));
    ASSERT_EQ(popup->tabs()->count(), 2);
    EXPECT_EQ(popup->tabs()->tabText(popup->tabs()->currentIndex()), "  Frame 2  ");

    // Closed, it asks no more.
    popup->reject();
    clock->advance(10 * Interval);
    EXPECT_EQ(farm.waiting("executionlogs"), 0);
}

TEST_F(JobLogsFollow, FindsAndSavesTheShownLog) {
    answerNext(logs({{"1", lines(1, 800)}}));
    popup->findField()->setText("ERROR");
    EXPECT_TRUE(popup->findNext());
    EXPECT_EQ(popup->currentLog()->textCursor().selectedText(), "ERROR");
    EXPECT_TRUE(popup->findNext()) << "once more wraps to the same place";
    popup->findField()->setText("no such words");
    EXPECT_FALSE(popup->findNext());
    EXPECT_TRUE(popup->statusLine()->text().contains("is not in this log"));

    const QString target = QString::fromStdString(path("saved.log"));
    testKit.desktop.getSaveFileName = [&](QWidget *, const QString &, const QString &suggested) {
        EXPECT_TRUE(suggested.endsWith("/job42-Frame-1.log")) << suggested.toStdString();
        return target;
    };
    popup->saveLog();
    ASSERT_TRUE(QTest::qWaitFor([&] { return popup->statusLine()->text().startsWith("Saved to"); }, 5000));
    QFile saved(target);
    ASSERT_TRUE(saved.open(QIODevice::ReadOnly));
    EXPECT_EQ(QString::fromUtf8(saved.readAll()).trimmed().toStdString(),
              QString::fromStdString(lines(1, 800)).trimmed().toStdString());
}

// The farm's notes: merging its complete set into the list, keeping read
// marks, and the stored form in "notes.json".
#include "common/Vantorell.h"
#include "logcapture.h"
#include "testutil.h"
#include "updates/Notifications.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QSignalSpy>

using namespace vantorell;
using json = nlohmann::json;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

namespace {

// Stands in for the tractor's notes signal.
class FakeTractor : public QObject {
    Q_OBJECT
signals:
    void on_received_notifications(const nlohmann::json &notes);
};

json farmNote(const std::string &id, double time, const std::string &message = "m") {
    return {{"id", id}, {"creationTime", time}, {"message", message}, {"url", "job:" + id}};
}

std::vector<std::string> ids(const Notifications &n) {
    std::vector<std::string> out;
    for (const auto &note : n.list) out.push_back(note.id);
    return out;
}

class NotificationsTest : public ::testing::Test {
protected:
    void SetUp() override { notes.init(dir.str()); }

    Notification local(const std::string &id, double time) {
        Notification n;
        n.id = id;
        n.timestamp = time;
        n.message = "kept by the agent";
        n.isFromFarm = false;
        return n;
    }

    std::string stored() const { return testutil::readFile(dir.file("notes.json")); }

    testutil::LogCapture logs;
    testutil::TempDir dir;
    Notifications notes;
};

TEST_F(NotificationsTest, NewNotesAreAddedUnreadNewestFirstAndSaved) {
    QSignalSpy spy(&notes, &Notifications::onRefreshed);
    notes.on_received_notifications(json::array({farmNote("a", 100), farmNote("b", 300), farmNote("c", 200)}));
    EXPECT_THAT(ids(notes), ElementsAre("b", "c", "a"));
    for (const auto &n : notes.list) {
        EXPECT_FALSE(n.isRead);
        EXPECT_TRUE(n.isFromFarm);
    }
    ASSERT_EQ(spy.count(), 1);
    EXPECT_TRUE(spy.at(0).at(0).toBool());
    // What was saved reads back the same.
    Notifications again;
    again.init(dir.str());
    EXPECT_EQ(again.list, notes.list);
}

TEST_F(NotificationsTest, EmptyFarmSetRemovesOnlyFarmNotes) {
    notes.on_received_notifications(json::array({farmNote("a", 100), farmNote("b", 200)}));
    notes.list.push_back(local("mine", 150));
    QSignalSpy spy(&notes, &Notifications::onRefreshed);
    notes.on_received_notifications(json::array());
    EXPECT_THAT(ids(notes), ElementsAre("mine"));
    ASSERT_EQ(spy.count(), 1);
    EXPECT_FALSE(spy.at(0).at(0).toBool());
    EXPECT_EQ(json::parse(stored()).size(), 1u);
}

TEST_F(NotificationsTest, SameSetAgainChangesNothing) {
    const json set = json::array({farmNote("a", 100), farmNote("b", 200)});
    notes.on_received_notifications(set);
    QFile::remove(dir.file("notes.json"));
    QSignalSpy spy(&notes, &Notifications::onRefreshed);
    notes.on_received_notifications(set);
    EXPECT_EQ(spy.count(), 0);
    EXPECT_FALSE(QFile::exists(dir.file("notes.json")));  // not saved
}

TEST_F(NotificationsTest, KnownNoteKeepsReadMarkAndOldContent) {
    notes.on_received_notifications(json::array({farmNote("a", 100, "first words")}));
    notes.list[0].isRead = true;
    notes.save();
    QSignalSpy spy(&notes, &Notifications::onRefreshed);
    notes.on_received_notifications(json::array({farmNote("a", 100, "second words")}));
    ASSERT_EQ(notes.list.size(), 1u);
    EXPECT_TRUE(notes.list[0].isRead);
    EXPECT_EQ(notes.list[0].message, "first words");
    EXPECT_EQ(spy.count(), 0);
}

TEST_F(NotificationsTest, OneAddedAndOneRemovedCountsAsAdded) {
    notes.on_received_notifications(json::array({farmNote("a", 100)}));
    QSignalSpy spy(&notes, &Notifications::onRefreshed);
    notes.on_received_notifications(json::array({farmNote("b", 200)}));
    EXPECT_THAT(ids(notes), ElementsAre("b"));
    ASSERT_EQ(spy.count(), 1);
    EXPECT_TRUE(spy.at(0).at(0).toBool());
}

TEST_F(NotificationsTest, DuplicateIdsTakeTheLaterContent) {
    notes.on_received_notifications(json::array({farmNote("a", 100, "earlier"), farmNote("a", 100, "later")}));
    ASSERT_EQ(notes.list.size(), 1u);
    EXPECT_EQ(notes.list[0].message, "later");
}

TEST_F(NotificationsTest, MalformedNotesAreSkippedAndTheRestMerged) {
    json noId = farmNote("x", 1);
    noId.erase("id");
    json badTime = farmNote("y", 1);
    badTime["creationTime"] = "yesterday";
    json badLink = farmNote("z", 1);
    badLink["links"] = json::array({{{"url", "https://example.com"}}});  // no message
    const json received = json::array({noId, badTime, badLink, "just text", farmNote("good", 5)});
    notes.on_received_notifications(received);
    EXPECT_THAT(ids(notes), ElementsAre("good"));
    EXPECT_EQ(logs.count("Received malformed notification: "), 4u);
    EXPECT_TRUE(logs.contains("Received malformed notification: " + badTime.dump()));
}

// A stored note the farm re-sends in a form that cannot be read is still sent:
// it stays as it was, read mark included, so its alert does not fire again.
TEST_F(NotificationsTest, AKnownNoteResentMalformedIsKeptWithItsReadMark) {
    notes.on_received_notifications(json::array({farmNote("a", 100, "first words"), farmNote("b", 200)}));
    for (auto &n : notes.list) n.isRead = true;
    notes.save();
    json badTime = farmNote("a", 100);
    badTime["creationTime"] = "yesterday";
    json badUrl = farmNote("b", 200);
    badUrl["url"] = nullptr;
    json unknown = farmNote("c", 300);
    unknown["message"] = 7;
    for (const json &resent : {json::array({badTime, badUrl}), json::array({badTime, farmNote("b", 200)}),
                               json::array({badTime, badUrl, unknown})}) {
        SCOPED_TRACE(resent.dump());
        QSignalSpy spy(&notes, &Notifications::onRefreshed);
        notes.on_received_notifications(resent);
        EXPECT_THAT(ids(notes), ElementsAre("b", "a"));
        for (const auto &n : notes.list) EXPECT_TRUE(n.isRead) << n.id;
        EXPECT_EQ(notes.list[1].message, "first words");
        EXPECT_EQ(spy.count(), 0);
    }
    // Once the farm stops sending it, it goes.
    notes.on_received_notifications(json::array({farmNote("b", 200)}));
    EXPECT_THAT(ids(notes), ElementsAre("b"));
}

TEST_F(NotificationsTest, SomethingOtherThanAListChangesNothing) {
    notes.on_received_notifications(json::array({farmNote("a", 100)}));
    QSignalSpy spy(&notes, &Notifications::onRefreshed);
    notes.on_received_notifications(json{{"id", "b"}});
    notes.on_received_notifications(json("nothing"));
    EXPECT_THAT(ids(notes), ElementsAre("a"));
    EXPECT_EQ(spy.count(), 0);
}

TEST_F(NotificationsTest, StoredFormOmitsDefaults) {
    json full = farmNote("a", 1700000000.5, "Job 12 finished");
    full["icon"] = "folder";
    full["urlIcon"] = "warn";
    full["urlIsMonospace"] = true;
    full["links"] = json::array({{{"url", "logs:12"}, {"message", "Logs"}},
                                 {{"url", "popup:x"}, {"message", "Details"}, {"urlIcon", "info"}, {"urlIsMonospace", true}}});
    notes.on_received_notifications(json::array({full, farmNote("b", 5)}));
    EXPECT_EQ(stored(),
              "[\n"
              "    {\n"
              "        \"creationTime\": 1700000000.5,\n"
              "        \"icon\": \"folder\",\n"
              "        \"id\": \"a\",\n"
              "        \"isFromFarm\": true,\n"
              "        \"isRead\": false,\n"
              "        \"links\": [\n"
              "            {\n"
              "                \"message\": \"Logs\",\n"
              "                \"url\": \"logs:12\"\n"
              "            },\n"
              "            {\n"
              "                \"message\": \"Details\",\n"
              "                \"url\": \"popup:x\",\n"
              "                \"urlIcon\": \"info\",\n"
              "                \"urlIsMonospace\": true\n"
              "            }\n"
              "        ],\n"
              "        \"message\": \"Job 12 finished\",\n"
              "        \"url\": \"job:a\",\n"
              "        \"urlIcon\": \"warn\",\n"
              "        \"urlIsMonospace\": true\n"
              "    },\n"
              "    {\n"
              "        \"creationTime\": 5.0,\n"
              "        \"icon\": \"\",\n"
              "        \"id\": \"b\",\n"
              "        \"isFromFarm\": true,\n"
              "        \"isRead\": false,\n"
              "        \"message\": \"m\",\n"
              "        \"url\": \"job:b\"\n"
              "    }\n"
              "]");
    Notifications again;
    again.init(dir.str());
    ASSERT_EQ(again.list.size(), 2u);
    EXPECT_EQ(again.list[1].urlOptions, UrlOptions{});
    EXPECT_EQ(again.list[0].links[1].urlOptions, (UrlOptions{"info", true}));
    EXPECT_EQ(again.list, notes.list);
}

TEST(NotificationsFile, MissingFileIsAnEmptyListWithoutSignal) {
    testutil::TempDir dir;
    Notifications notes;
    QSignalSpy spy(&notes, &Notifications::onRefreshed);
    notes.init(dir.str());
    EXPECT_THAT(notes.list, IsEmpty());
    EXPECT_EQ(spy.count(), 0);
    EXPECT_EQ(notes.storagePath(), dir.file("notes.json").toStdString());
}

TEST(NotificationsFile, StoredNotesLoadWithASignal) {
    testutil::TempDir dir;
    testutil::writeFile(dir.file("notes.json"),
                        R"([{"creationTime": 2, "icon": "warn", "id": "n", "isFromFarm": false, "isRead": true,
                             "message": "hello", "url": "https://example.com"}])");
    Notifications notes;
    QSignalSpy spy(&notes, &Notifications::onRefreshed);
    notes.init(dir.str());
    ASSERT_EQ(notes.list.size(), 1u);
    EXPECT_TRUE(notes.list[0].isRead);
    EXPECT_FALSE(notes.list[0].isFromFarm);
    EXPECT_EQ(notes.list[0].urlOptions.icon, "");
    EXPECT_FALSE(notes.list[0].urlOptions.isMonospace);
    ASSERT_EQ(spy.count(), 1);
    EXPECT_FALSE(spy.at(0).at(0).toBool());
}

TEST(NotificationsFile, DamagedFileIsLoggedIgnoredAndOverwritten) {
    const char *damaged[] = {
        "<html>not json</html>",
        "",
        R"({"id": "n"})",
        R"([{"creationTime": 2, "id": "n", "isFromFarm": false, "isRead": true, "message": "no icon", "url": ""}])",
        R"([{"creationTime": 2, "icon": "", "id": "n", "isFromFarm": "no", "isRead": true, "message": "", "url": ""}])",
    };
    for (const char *content : damaged) {
        SCOPED_TRACE(content);
        testutil::LogCapture logs;
        testutil::TempDir dir;
        testutil::writeFile(dir.file("notes.json"), content);
        Notifications notes;
        QSignalSpy spy(&notes, &Notifications::onRefreshed);
        notes.init(dir.str());
        EXPECT_THAT(notes.list, IsEmpty());
        EXPECT_EQ(spy.count(), 0);
        EXPECT_TRUE(logs.contains("Failed to load notifications from file"));
        notes.on_received_notifications(json::array({farmNote("a", 1)}));
        EXPECT_EQ(json::parse(testutil::readFile(dir.file("notes.json"))).size(), 1u);
    }
}

TEST(NotificationsFile, UnwritableStorageIsLogged) {
    testutil::LogCapture logs;
    testutil::TempDir dir;
    Notifications notes;
    notes.init(dir.str() + "/no/such/folder");
    QSignalSpy spy(&notes, &Notifications::onRefreshed);
    notes.on_received_notifications(json::array({farmNote("a", 1)}));
    EXPECT_TRUE(logs.contains("Failed to save notifications to file"));
    EXPECT_THAT(ids(notes), ElementsAre("a"));  // the list still changed
    EXPECT_EQ(spy.count(), 1);
}

TEST(NotificationsFile, ListensToTheTractorUntilDisabled) {
    testutil::TempDir dir;
    FakeTractor tractor;
    Notifications notes;
    notes.init(&tractor, &FakeTractor::on_received_notifications, dir.str());
    emit tractor.on_received_notifications(json::array({farmNote("a", 1)}));
    EXPECT_THAT(ids(notes), ElementsAre("a"));
    notes.disable();
    notes.disable();  // twice is harmless
    emit tractor.on_received_notifications(json::array());
    EXPECT_THAT(ids(notes), ElementsAre("a"));
}

}  // namespace

#include "Notifications_test.moc"

// The outgoing-folder sender driven message by message: what it announces,
// how it chunks and resumes, its answers, holds, and its two stalls.
#include "transfer_testutil.h"
#include "testutil.h"
#include "core/platform/linux/LinuxPlatform.h"

#include <gmock/gmock.h>

using namespace vantorell;
using namespace fttest;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

namespace {

// One call of the sender's report function, kept for comparison. The equality operator lets the
// matchers compare reports, and the stream operator below makes a failed comparison readable.
struct Report {
    std::string kind;
    std::string name;
    long long count;
    bool operator==(const Report &o) const { return kind == o.kind && name == o.name && count == o.count; }
};
std::ostream &operator<<(std::ostream &out, const Report &r) {
    return out << r.kind << " " << r.name << " " << r.count;
}

struct SenderRig {
    testutil::TempDir temp;
    std::string outgoing = temp.str() + "/outgoing";
    ManualClock clock;
    Scheduler scheduler{clock.function()};
    LogLines log;
    // No connection is ever added, so nothing leaves through the engine and the tests see the
    // messages exactly as the sender generates them.
    FarmTalk engine{[](std::string_view) {}};
    std::vector<Report> reports;
    std::unique_ptr<SendFromOutgoingFolder> sender;

    SenderRig() {
        std::filesystem::create_directories(outgoing);
        SendFromOutgoingFolder::Timing timing;
        timing.scanInterval = 0;  // every call scans
        timing.deleteRetryPause = 0.001;
        sender = std::make_unique<SendFromOutgoingFolder>(
            engine,
            [this](const std::string &k, const std::string &n, long long c) {
                reports.push_back({k, n, c});
            },
            scheduler, outgoing, log.function(), timing);
    }
    std::string path(const std::string &rel) const { return outgoing + "/" + rel; }

    // Messages of one call, data fields shown by size.
    Texts next() {
        Texts out;
        for (auto &m : sender->generate_outgoing_messages()) {
            auto t = texts(m);
            if (t[0] == "filewrite") t[1] = std::to_string(m[1].size());
            out.push_back(std::move(t));
        }
        return out;
    }
    // Calls until the announcement comes (its checksum is made on a thread).
    Texts announcement() {
        Texts got;
        testutil::eventually([&] {
            got = next();
            return !got.empty();
        });
        return got;
    }
};

}  // namespace

TEST(Sender, DotFilesWaitUntilRenamed) {
    SenderRig rig;
    const std::string content(5000, 't');
    writeBytes(rig.path(".techsupport.zip"), content);
    writeBytes(rig.path(".hidden/inside.zip"), content);
    // The scan interval is zero, so these are fifty real scans, and neither the dot file nor the
    // file inside a dot folder may turn up in them.
    for (int i = 0; i < 50; ++i) EXPECT_THAT(rig.next(), IsEmpty());
    EXPECT_THAT(rig.sender->waiting(), IsEmpty());
    std::filesystem::rename(rig.path(".techsupport.zip"), rig.path("techsupport.zip"));
    EXPECT_THAT(rig.announcement(), ElementsAre(ElementsAre("filestatus", "techsupport.zip", "5000", md5Of(content))));
    EXPECT_TRUE(rig.sender->is_active());
}

TEST(Sender, FileGoesOutInChunksIsAnnouncedAgainAndDeletedWhenIntact) {
    SenderRig rig;
    std::string content(300000, '\0');
    for (size_t i = 0; i < content.size(); ++i) content[i] = char(i * 7);
    writeBytes(rig.path("job5/out.zip"), content);
    const std::string sum = md5Of(content);
    EXPECT_THAT(rig.announcement(), ElementsAre(ElementsAre("filestatus", "job5\\out.zip", "300000", sum)));
    EXPECT_THAT(rig.next(), IsEmpty());   // one file at a time, and the farm has not answered
    EXPECT_EQ(rig.scheduler.size(), 1u);  // the status time-out

    EXPECT_TRUE(rig.sender->process({"fileresume", "job5\\out.zip", "0", ""}));
    EXPECT_EQ(rig.scheduler.size(), 1u);  // the status time-out gone, the write time-out set
    // Low send rate: 128 KiB chunks, the rest, the end marker, the announcement again.
    std::string sent;
    for (const size_t n : {131072u, 131072u, 37856u}) {
        auto ms = rig.sender->generate_outgoing_messages();
        ASSERT_EQ(ms.size(), 1u);
        EXPECT_EQ(ms[0][0], "filewrite");
        EXPECT_EQ(ms[0][1].size(), n);
        EXPECT_EQ(ms[0][2], "job5\\out.zip");
        sent += ms[0][1].str();
    }
    EXPECT_EQ(sent, content);
    EXPECT_THAT(rig.next(), ElementsAre(ElementsAre("filewrite", "0", "job5\\out.zip")));
    EXPECT_THAT(rig.reports, ElementsAre(Report{"bytessent", rig.path("job5/out.zip"), 300000}));
    EXPECT_THAT(rig.next(), ElementsAre(ElementsAre("filestatus", "job5\\out.zip", "300000", sum)));

    EXPECT_TRUE(rig.sender->process({"fileintact", "job5\\out.zip"}));
    EXPECT_FALSE(std::filesystem::exists(rig.path("job5/out.zip")));
    EXPECT_EQ(rig.reports.back(), (Report{"filesent", "job5/out.zip", 300000}));
    EXPECT_FALSE(rig.sender->is_active());
    EXPECT_EQ(rig.scheduler.size(), 0u);
    EXPECT_THAT(rig.next(), IsEmpty());
}

TEST(Sender, ResumeFromAnOffsetSendsOnlyTheRest) {
    SenderRig rig;
    const std::string content(200000, 'r');
    writeBytes(rig.path("a.bin"), content);
    rig.announcement();
    // The reason field is left out here, and the sender must take the shorter message as an
    // ordinary resume.
    rig.sender->process({"fileresume", "a.bin", "131072"});
    EXPECT_TRUE(rig.log.has("Re-sending file a.bin from offset 131,072"));
    // 200000 - 131072 = 68928 bytes remain, less than one chunk, so a single write carries them.
    EXPECT_THAT(rig.next(), ElementsAre(ElementsAre("filewrite", "68928", "a.bin")));
    EXPECT_THAT(rig.next(), ElementsAre(ElementsAre("filewrite", "0", "a.bin")));
    EXPECT_EQ(rig.reports.back(), (Report{"bytessent", rig.path("a.bin"), 68928}));
    // An offset past the end sends nothing but the end marker.
    EXPECT_THAT(rig.next(), ElementsAre(ElementsAre("filestatus", "a.bin", "200000", md5Of(content))));
    rig.sender->process({"fileresume", "a.bin", "999999", ""});
    EXPECT_THAT(rig.next(), ElementsAre(ElementsAre("filewrite", "0", "a.bin")));
}

TEST(Sender, ChecksumMismatchRecomputesBeforeTheNextAnnouncement) {
    SenderRig rig;
    writeBytes(rig.path("a.bin"), std::string(1000, '1'));
    const std::string first = md5Of(std::string(1000, '1'));
    EXPECT_THAT(rig.announcement(), ElementsAre(ElementsAre("filestatus", "a.bin", "1000", first)));
    // The content changes in place (same size) while the farm checks it.
    {
        // Opening for both reading and writing keeps the old content, so the file is overwritten
        // in place and its size stays at 1000.
        std::fstream f(rig.path("a.bin"), std::ios::in | std::ios::out | std::ios::binary);
        f.write(std::string(1000, '2').data(), 1000);
    }
    // The reason "checksum" makes the stored sum worthless. Without a new one the sender would
    // announce the old sum for the new bytes, and the farm would find a mismatch each time.
    rig.sender->process({"fileresume", "a.bin", "0", "checksum"});
    EXPECT_TRUE(rig.log.has("Send of a.bin failed because checksum did not match " + first));
    EXPECT_THAT(rig.next(), ElementsAre(ElementsAre("filewrite", "1000", "a.bin")));
    EXPECT_THAT(rig.next(), ElementsAre(ElementsAre("filewrite", "0", "a.bin")));
    // The new sum is made on a thread again, so this announcement has to be waited for.
    EXPECT_THAT(rig.announcement(),
                ElementsAre(ElementsAre("filestatus", "a.bin", "1000", md5Of(std::string(1000, '2')))));
}

TEST(Sender, BusyAndUnknownAnswers) {
    SenderRig rig;
    writeBytes(rig.path("a.bin"), "abc");
    rig.announcement();
    // A busy answer makes the sender let go of the file without deleting it, time-out included, so
    // a later scan can offer it again. The missing reason is logged as unspecified.
    EXPECT_TRUE(rig.sender->process({"filebusy", "a.bin"}));
    EXPECT_TRUE(rig.log.has("Peer indicated a.bin was busy because: unspecified"));
    EXPECT_FALSE(rig.sender->is_active());
    EXPECT_EQ(rig.scheduler.size(), 0u);
    // The next scan finds it again.
    EXPECT_THAT(rig.announcement(), ElementsAre(ElementsAre("filestatus", "a.bin", "3", md5Of("abc"))));
    rig.sender->process({"filebusy", "a.bin", "disk full"});
    EXPECT_TRUE(rig.log.has("Peer indicated a.bin was busy because: disk full"));

    rig.announcement();
    // An answer about a file that was not announced is still the sender's own kind of message, so
    // it returns true but must leave a.bin and its state alone.
    EXPECT_TRUE(rig.sender->process({"fileintact", "other.bin"}));
    EXPECT_TRUE(rig.log.has("Can't find intact file other.bin among ['a.bin']"));
    EXPECT_TRUE(rig.sender->process({"fileresume", "other.bin", "0", ""}));
    EXPECT_TRUE(std::filesystem::exists(rig.path("a.bin")));
    // An announcement belongs to a receiver, so the sender returns false and leaves it to others.
    EXPECT_FALSE(rig.sender->process({"filestatus", "x", "1", "y"}));
    EXPECT_FALSE(rig.sender->process({"hi"}));
}

TEST(Sender, HeldJobsAreNotAnnouncedAndEndTheirPass) {
    SenderRig rig;
    writeBytes(rig.path("job42_output/frame.zip"), "held content");
    rig.sender->hold({"job42"});
    for (int i = 0; i < 50; ++i) EXPECT_THAT(rig.next(), IsEmpty());
    rig.sender->hold({});
    EXPECT_THAT(rig.announcement(),
                ElementsAre(ElementsAre("filestatus", "job42_output\\frame.zip", "12", md5Of("held content"))));
    rig.sender->process({"fileresume", "job42_output\\frame.zip", "0", ""});
    rig.sender->hold({"job42"});
    // A file held while it is sent gets the end marker at once.
    EXPECT_THAT(rig.next(), ElementsAre(ElementsAre("filewrite", "0", "job42_output\\frame.zip")));
    for (int i = 0; i < 50; ++i) EXPECT_THAT(rig.next(), IsEmpty());
    EXPECT_TRUE(std::filesystem::exists(rig.path("job42_output/frame.zip")));
}

// The limit runs from the last draw, not from the start of the send. After 29 + 29 seconds nothing
// is due because of the draw in between; two more make 31 seconds since that draw.
TEST(Sender, NoProgressForThirtySecondsStallsTheSend) {
    SenderRig rig;
    writeBytes(rig.path("sub/a.bin"), std::string(500000, 'a'));
    rig.announcement();
    rig.sender->process({"fileresume", "sub\\a.bin", "0", ""});
    rig.next();
    rig.clock.now += 29;
    rig.next();  // drawing moves the time-out on
    rig.clock.now += 29;
    EXPECT_TRUE(rig.scheduler.get_ready_messages().empty());
    rig.clock.now += 2;  // the connections took nothing for 30 seconds
    auto due = rig.scheduler.get_ready_messages();
    ASSERT_EQ(due.size(), 1u);
    try {
        rig.sender->process_internal(due[0]);
        FAIL();
    } catch (const FarmTalkError &failure) {
        EXPECT_STREQ(failure.what(), "FarmTalk error: Communication stalled during send of sub/a.bin");
    }
    // Closing in the middle of a file still reports what went out: two draws of 131072 bytes,
    // 262144 in all. It also clears the time-out.
    rig.sender->close();
    EXPECT_EQ(rig.reports.back(), (Report{"bytessent", rig.path("sub/a.bin"), 262144}));
    EXPECT_EQ(rig.scheduler.size(), 0u);
}

// An announcement has a longer limit of its own, as the farm may need time to checksum a large
// file. The checks at 299 and 301 seconds enclose it.
TEST(Sender, UnansweredAnnouncementStalls) {
    SenderRig rig;
    writeBytes(rig.path("a.bin"), "abc");
    rig.announcement();
    rig.clock.now += 299;
    EXPECT_TRUE(rig.scheduler.get_ready_messages().empty());
    rig.clock.now += 2;
    auto due = rig.scheduler.get_ready_messages();
    ASSERT_EQ(due.size(), 1u);
    try {
        rig.sender->process_internal(due[0]);
        FAIL();
    } catch (const FarmTalkError &failure) {
        // The message names filestatus and not send, which tells in the log which of the two waits
        // ran out.
        EXPECT_STREQ(failure.what(), "FarmTalk error: Communication stalled during filestatus of a.bin");
    }
}

TEST(Sender, EmptyAndUnreadableFilesAreSkipped) {
    SenderRig rig;
    writeBytes(rig.path("empty.bin"), "");
    std::filesystem::create_directories(rig.temp.str() + "/elsewhere");
    writeBytes(rig.temp.str() + "/elsewhere/secret.txt", "secret");
    // Neither a link to a file nor one to a folder may be followed, or content from outside the
    // outgoing folder would be sent and then deleted.
    std::filesystem::create_symlink(rig.temp.str() + "/elsewhere/secret.txt", rig.path("link.txt"));
    std::filesystem::create_directory_symlink(rig.temp.str() + "/elsewhere", rig.path("linkdir"));
    for (int i = 0; i < 50; ++i) EXPECT_THAT(rig.next(), IsEmpty());
    EXPECT_TRUE(std::filesystem::exists(rig.temp.str() + "/elsewhere/secret.txt"));
}

TEST(Sender, FirstScanTakesTheOldestChangeFirst) {
    SenderRig rig;
    // Names in the opposite order of their age. The pause is the point: a
    // file's change time cannot be set, only let pass (coarse clocks too).
    for (const char *name : {"z_old.bin", "m_mid.bin", "a_new.bin"}) {
        writeBytes(rig.path(name), name);
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
    }
    rig.announcement();
    // One file is announced and the others wait in the order of their age. Sorting by name would
    // have put a_new.bin first.
    EXPECT_THAT(rig.sender->announced(), ElementsAre("z_old.bin"));
    EXPECT_THAT(rig.sender->waiting(), ElementsAre("m_mid.bin", "a_new.bin"));
}

namespace {

// The real platform, except that deleting fails a given number of times.
struct StubbornDelete : platform::LinuxPlatform {
    // Counts down with each refused deletion; at zero the real deletion takes over.
    int failures = 0;
    int attempts = 0;
    bool removeFile(const std::string &path) override {
        ++attempts;
        if (failures > 0) {
            --failures;
            return false;
        }
        return LinuxPlatform::removeFile(path);
    }
};

// Installs the given platform for the whole process and clears it again at the end of the scope,
// so a failing test cannot leave it to the next one. The scope keeps only a reference, so the
// platform has to be declared before it.
struct PlatformScope {
    explicit PlatformScope(platform::Platform &p) { platform::setCurrent(&p); }
    ~PlatformScope() { platform::setCurrent(nullptr); }
};

}  // namespace

TEST(Sender, SentFileDeletionIsRetriedThenFailsTheConversation) {
    StubbornDelete stubborn;
    PlatformScope scope(stubborn);
    // With 2 refusals the third attempt succeeds. With 10 every attempt the sender allows itself
    // is used up, and the failure ends the conversation with an exception.
    for (const int failures : {2, 10}) {
        SCOPED_TRACE(failures);
        // A new rig for each round gives a fresh folder and an empty list of reports.
        SenderRig rig;
        writeBytes(rig.path("a.bin"), "abc");
        rig.announcement();
        // The refusals are set only now, after the announcement, so the count covers nothing but
        // the deletion of the sent file.
        stubborn.failures = failures;
        stubborn.attempts = 0;
        if (failures < 10) {
            EXPECT_TRUE(rig.sender->process({"fileintact", "a.bin"}));
            EXPECT_EQ(stubborn.attempts, failures + 1);
            EXPECT_FALSE(std::filesystem::exists(rig.path("a.bin")));
        } else {
            EXPECT_THROW(rig.sender->process({"fileintact", "a.bin"}), VantorellError);
            EXPECT_EQ(stubborn.attempts, 10);
            EXPECT_TRUE(std::filesystem::exists(rig.path("a.bin")));
        }
        // The report is made in both rounds, since the farm has the file whether or not the local
        // copy could be deleted.
        EXPECT_EQ(rig.reports.back(), (Report{"filesent", "a.bin", 3}));
    }
}

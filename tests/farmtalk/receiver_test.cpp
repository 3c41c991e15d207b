// The incoming-folder receiver driven message by message: its answers to
// announcements, the receive thread's checks, file switching, refused names,
// the stall rule and its failures.
#include "transfer_testutil.h"
#include "testutil.h"

#include <gmock/gmock.h>

#include <sys/stat.h>
#include <unistd.h>

using namespace vantorell;
using namespace fttest;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

namespace {

// Drives one receiver by hand. Answers for the farm land in the outbox, messages the receiver
// posts to its own side land in the inbox, and time moves only when a test changes the clock. The
// callback and the posts can come from the receive thread, hence a lock for each list. The
// receiver is declared last because its callbacks use the members above it.
struct ReceiverRig {
    testutil::TempDir temp;
    std::string incoming = temp.str() + "/incoming";
    ManualClock clock;
    Scheduler scheduler{clock.function()};
    LogLines log;
    Outbox outbox;
    std::mutex inboxLock;
    std::vector<Message> inbox;
    std::mutex callsLock;
    std::vector<std::vector<std::string>> calls;
    // With no message returned, the receiver sends its ordinary fileintact; a test sets another
    // function to replace that answer.
    std::function<std::optional<Message>()> answer = [] { return std::nullopt; };
    std::unique_ptr<ReceiveInIncomingFolder> receiver;

    explicit ReceiverRig(bool receiving = true) {
        std::filesystem::create_directories(incoming);
        receiver = std::make_unique<ReceiveInIncomingFolder>(
            outbox.engine,
            [this](const std::string &full, const std::string &size, const std::string &rel) {
                // The answer function runs while this lock is held, so a test's replacement must
                // not take callsLock itself.
                std::lock_guard<std::mutex> hold(callsLock);
                calls.push_back({full, size, rel});
                return answer();
            },
            scheduler, receiving ? std::optional<std::string>(incoming) : std::nullopt, log.function(),
            [this](Message m) {
                std::lock_guard<std::mutex> hold(inboxLock);
                inbox.push_back(std::move(m));
            });
    }
    // Closing waits for the receive thread while the lists, locks and log that it may still use
    // are alive.
    ~ReceiverRig() { receiver->close(); }
    std::string path(const std::string &rel) const { return incoming + "/" + rel; }
    bool process(Message m) { return receiver->process(m); }
    bool processInternal(Message m) { return receiver->process_internal(m); }
    // A test passes empty data to send the end marker, which closes the file of that name if it is
    // the open one.
    void write(const std::string &name, const std::string &data) {
        EXPECT_TRUE(process({"filewrite", Field::bytes(data), name}));
    }
};

}  // namespace

TEST(Receiver, AnnouncementOfAMissingFileCreatesItsFolderAndResumesFromZero) {
    ReceiverRig rig;
    EXPECT_TRUE(rig.process({"filestatus", "job7\\frames\\out.zip", "1000", md5Of("x")}));
    // The answer repeats the name exactly as announced, backslashes included, while the path on
    // disk uses forward slashes. The last field is the reason, empty for an ordinary resume.
    EXPECT_THAT(rig.outbox.take(), ElementsAre(ElementsAre("fileresume", "job7\\frames\\out.zip", "0", "")));
    EXPECT_TRUE(std::filesystem::is_directory(rig.path("job7/frames")));
    EXPECT_FALSE(std::filesystem::exists(rig.path("job7/frames/out.zip")));
    // An announcement prepares only the folder. The file itself is not created before data comes,
    // so nothing counts as open yet.
    EXPECT_FALSE(rig.receiver->is_active());
}

// A local file shorter than the announced size is taken as the start of the same file. Its length
// becomes the offset without a comparison of checksums; a wrong beginning shows up only when the
// complete file is checked.
TEST(Receiver, ShorterLocalFileResumesFromItsLength) {
    ReceiverRig rig;
    writeBytes(rig.path("job1/a.zip"), std::string(300, 'a'));
    rig.process({"filestatus", "job1\\a.zip", "1000", md5Of(std::string(1000, 'a'))});
    EXPECT_THAT(rig.outbox.take(), ElementsAre(ElementsAre("fileresume", "job1\\a.zip", "300", "")));
    EXPECT_TRUE(rig.log.has("Resuming receipt of file job1/a.zip from offset 300"));

    writeBytes(rig.path("big.zip"), std::string(4321, 'a'));
    rig.process({"filestatus", "big.zip", "1000000", "0"});
    // The offset travels as plain digits; only the log line groups them with commas.
    EXPECT_THAT(rig.outbox.take(), ElementsAre(ElementsAre("fileresume", "big.zip", "4321", "")));
    EXPECT_TRUE(rig.log.has("Resuming receipt of file big.zip from offset 4,321"));
}

TEST(Receiver, CompleteFileIsCheckedThenHandedToTheCallback) {
    ReceiverRig rig;
    const std::string content(1000, 'q');
    writeBytes(rig.path("job1/a.zip"), content);
    rig.process({"filestatus", "job1\\a.zip", "1000", md5Of(content)});
    // The sizes agree, so the content has to be checksummed. That happens on the receive thread,
    // and the test must wait for the answer instead of looking at once.
    EXPECT_THAT(rig.outbox.await(), ElementsAre(ElementsAre("fileintact", "job1\\a.zip")));
    std::lock_guard<std::mutex> hold(rig.callsLock);
    // The callback gets the full path, the size as text and the path relative to the incoming
    // folder with forward slashes.
    EXPECT_THAT(rig.calls, ElementsAre(ElementsAre(rig.path("job1/a.zip"), "1000", "job1/a.zip")));
}

TEST(Receiver, CallbackAnswersReplaceIntactOrGoToTheTractor) {
    ReceiverRig rig;
    const std::string content = "PK zipped";
    writeBytes(rig.path("VantorellAgent9.zip"), content);
    rig.answer = [] { return Message{"subversion_error", "{\"desc\": \"x\"}"}; };
    rig.process({"filestatus", "VantorellAgent9.zip", std::to_string(content.size()), md5Of(content)});
    EXPECT_THAT(rig.outbox.await(), ElementsAre(ElementsAre("subversion_error", "{\"desc\": \"x\"}")));

    rig.answer = [] { return Message{"frameerror", "Write error on job3: unable to determine output folder"}; };
    rig.process({"filestatus", "VantorellAgent9.zip", std::to_string(content.size()), md5Of(content)});
    Message posted;
    testutil::eventually([&] {
        std::lock_guard<std::mutex> hold(rig.inboxLock);
        if (!rig.inbox.empty()) posted = rig.inbox.front();
        return !posted.empty();
    });
    EXPECT_THAT(texts(posted), ElementsAre("ReceiveInIncomingFolder", "frameerror",
                                           "Write error on job3: unable to determine output folder"));
    EXPECT_TRUE(rig.outbox.take().empty());  // nothing goes to the farm
    try {
        rig.processInternal(posted);
        FAIL() << "the posted frame error must end the conversation";
    } catch (const FarmTalkReceiveError &failure) {
        EXPECT_STREQ(failure.what(), "FarmTalk error: Write error on job3: unable to determine output folder");
    }
}

TEST(Receiver, MismatchDeletesTheLocalCopyAndAsksForAllOfIt) {
    ReceiverRig rig;
    // 2000 local bytes against 1000 announced cannot be a partial copy, so the file goes to the
    // checksum comparison and not to a resume.
    writeBytes(rig.path("job1/a.zip"), std::string(2000, 'z'));
    const std::string remote = md5Of(std::string(1000, 'a'));
    rig.process({"filestatus", "job1\\a.zip", "1000", remote});
    // The reason "checksum" tells the sender that this is no ordinary restart from zero, so that
    // it can compute its own sum afresh.
    EXPECT_THAT(rig.outbox.await(), ElementsAre(ElementsAre("fileresume", "job1\\a.zip", "0", "checksum")));
    EXPECT_FALSE(std::filesystem::exists(rig.path("job1/a.zip")));
    EXPECT_TRUE(rig.log.has("File job1/a.zip checksums did not match: remote=" + remote +
                            ", local=" + md5Of(std::string(2000, 'z'))));
    // A file that failed the comparison must not reach the callback.
    EXPECT_TRUE(rig.calls.empty());
}

TEST(Receiver, UnreadableLocalCopyIsBusy) {
    ReceiverRig rig;
    // A folder where the file should be cannot be checksummed.
    std::filesystem::create_directories(rig.path("job1/a.zip"));
    rig.process({"filestatus", "job1\\a.zip", "1", md5Of("a")});
    EXPECT_THAT(rig.outbox.await(), ElementsAre(ElementsAre("filebusy", "job1\\a.zip", "hash_fail")));
}

// The announcement still counts as handled, so process returns true although no answer goes out. A
// false return is kept for messages that are not the receiver's, such as fileintact, which is an
// answer to a sender.
TEST(Receiver, WithoutAFolderAnnouncementsGetNoAnswer) {
    ReceiverRig rig(false);
    EXPECT_TRUE(rig.process({"filestatus", "job1\\a.zip", "10", md5Of("a")}));
    EXPECT_TRUE(rig.outbox.take().empty());
    EXPECT_FALSE(rig.process({"fileintact", "x"}));
    EXPECT_FALSE(rig.process({"pong"}));
}

TEST(Receiver, WritesSwitchBetweenFilesAndEndMarkersOfOthersChangeNothing) {
    ReceiverRig rig;
    std::filesystem::create_directories(rig.path("job1"));  // the announcement made it
    rig.write("job1\\A.bin", "one,");
    rig.write("job1\\A.bin", "two,");
    rig.write("job1\\A.bin", "three");
    // The name is kept as it came over the wire, so comparisons with later messages need no
    // conversion.
    EXPECT_EQ(rig.receiver->recvfname(), "job1\\A.bin");
    rig.write("job1\\B.bin", "bee");
    EXPECT_EQ(rig.receiver->recvfname(), "job1\\B.bin");
    // The write to B has closed A, so all three pieces of A can be read from disk by now.
    EXPECT_EQ(readBytes(rig.path("job1/A.bin")), "one,two,three");
    // This end marker names a file that is no longer the open one. Closing whatever is open at
    // this point would cut B short.
    rig.write("job1\\A.bin", "");
    EXPECT_EQ(rig.receiver->recvfname(), "job1\\B.bin");
    EXPECT_TRUE(rig.receiver->is_active());
    rig.write("job1\\B.bin", "");
    EXPECT_FALSE(rig.receiver->is_active());
    EXPECT_EQ(readBytes(rig.path("job1/B.bin")), "bee");
    // Appending continues a partial file.
    rig.write("job1\\A.bin", "+more");
    rig.write("job1\\A.bin", "");
    EXPECT_EQ(readBytes(rig.path("job1/A.bin")), "one,two,three+more");
    // Writes and end markers are not acknowledged; the farm's next announcement is what draws an
    // answer.
    EXPECT_TRUE(rig.outbox.take().empty());
}

TEST(Receiver, NamesLeadingOutsideTheIncomingFolderAreRefused) {
    ReceiverRig rig;
    const std::string outside = rig.temp.str() + "/outside";
    std::filesystem::create_directories(outside);
    std::filesystem::create_directory_symlink(outside, rig.path("linked"));
    const std::vector<std::string> hostile = {
        "..\\evil.txt",         "job1\\..\\..\\evil.txt", "job1/../../evil.txt", "..",     "\\tmp\\evil.txt",
        "/tmp/evil.txt",        "C:\\evil.txt",           "linked\\evil.txt",    "linked", "",
        std::string("a\0b", 3),
    };
    for (const auto &name : hostile) {
        for (const Message &m : {Message{"filestatus", name, "10", md5Of("0123456789")},
                                 Message{"filewrite", Field::bytes("0123456789"), name}}) {
            SCOPED_TRACE(m[0].str() + " " + name);
            try {
                rig.process(m);
                ADD_FAILURE() << "accepted";
            } catch (const FarmTalkReceiveError &failure) {
                // what() ends at a NUL in the name
                const std::string shown = name.substr(0, name.find('\0'));
                EXPECT_THAT(failure.what(), StartsWith("FarmTalk error: Open error on " + shown));
            }
        }
    }
    EXPECT_TRUE(rig.outbox.take().empty());
    EXPECT_THAT(treeOf(rig.temp.str()), ElementsAre("incoming", "incoming/linked", "outside"));
    EXPECT_FALSE(std::filesystem::exists("/tmp/evil.txt") && readBytes("/tmp/evil.txt") == "0123456789");
}

TEST(Receiver, OpenAndWriteFailuresAreReceiveFailures) {
    ReceiverRig rig;
    std::filesystem::create_directories(rig.path("job1/folder.zip"));
    try {
        rig.write("job1\\folder.zip", "data");
        FAIL();
    } catch (const FarmTalkReceiveError &failure) {
        EXPECT_THAT(failure.what(), StartsWith("FarmTalk error: Open error on job1\\folder.zip: OSError: "));
    }
    if (std::filesystem::exists("/dev/full")) {
        // A full disk: a link is refused, so point the incoming folder itself at /dev.
        Outbox outbox;
        Scheduler scheduler;
        ReceiveInIncomingFolder receiver(
            outbox.engine, {}, scheduler, std::string("/dev"), [](std::string_view) {}, [](Message) {});
        try {
            receiver.process({"filewrite", Field::bytes("data"), "full"});
            FAIL();
        } catch (const FarmTalkReceiveError &failure) {
            EXPECT_THAT(failure.what(), StartsWith("FarmTalk error: Write error on full: OSError: [Errno 28]"));
        }
        receiver.close();
    }
}

TEST(Receiver, SilenceWhileAFileIsOpenStallsTheConversation) {
    ReceiverRig rig;
    std::filesystem::create_directories(rig.path("job1"));
    rig.write("job1\\A.bin", "a");
    rig.clock.now += 59;
    EXPECT_TRUE(rig.scheduler.get_ready_messages().empty());
    rig.write("job1\\A.bin", "b");  // a write starts the minute again
    rig.clock.now += 59;
    EXPECT_TRUE(rig.scheduler.get_ready_messages().empty());
    rig.clock.now += 1.5;
    const auto due = rig.scheduler.get_ready_messages();
    ASSERT_EQ(due.size(), 1u);
    EXPECT_THAT(texts(due[0]), ElementsAre("ReceiveInIncomingFolder", "timeout"));
    // The narrower exception type is caught first; behind the general handler it would go
    // unnoticed, and the test could not tell the two kinds of failure apart.
    try {
        rig.processInternal(due[0]);
        FAIL();
    } catch (const FarmTalkReceiveError &) {
        FAIL() << "a stall is a protocol failure, not a receive failure";
    } catch (const FarmTalkError &failure) {
        EXPECT_STREQ(failure.what(), "FarmTalk error: Communication stalled during receive of job1\\A.bin");
    }
}

TEST(Receiver, SilenceWithNoFileOpenIsFine) {
    ReceiverRig rig;
    std::filesystem::create_directories(rig.path("job1"));
    rig.write("job1\\A.bin", "a");
    rig.write("job1\\A.bin", "");
    rig.clock.now += 1000;
    // The end marker takes the time-out away with the file, so even 1000 seconds of silence bring
    // nothing.
    EXPECT_TRUE(rig.scheduler.get_ready_messages().empty());
    // A time-out collected just before the end marker is stale.
    EXPECT_TRUE(rig.processInternal({"ReceiveInIncomingFolder", "timeout"}));
}

TEST(Receiver, CloseForgetsTheOpenFileAndEndsTheThread) {
    ReceiverRig rig;
    writeBytes(rig.path("a.zip"), "abc");
    // This check starts the receive thread, which gives close something to wait for. The
    // unfinished b.zip below adds an open file with its time-out.
    rig.process({"filestatus", "a.zip", "3", md5Of("abc")});
    EXPECT_THAT(rig.outbox.await(), ElementsAre(ElementsAre("fileintact", "a.zip")));
    rig.write("b.zip", "partial");
    rig.receiver->close();
    EXPECT_FALSE(rig.receiver->is_active());
    // The time-out must leave the scheduler too, or it would come due later for a receiver that is
    // already closed.
    EXPECT_EQ(rig.scheduler.size(), 0u);
    EXPECT_TRUE(rig.log.has("Waiting for received-file thread to finish..."));
    rig.receiver->close();  // twice is harmless
}

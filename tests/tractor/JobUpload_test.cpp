// The job upload driven message by message, with the farm's answers played
// by the test.
#include "tractor/Upload.h"

#include "core/FarmSettings.h"

#include "testutil.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <libdeflate.h>
#include <nlohmann/json.hpp>

#include <QDir>
#include <QFileInfo>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <random>
#include <set>
#include <map>
#include <thread>
#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

using namespace vantorell;
using Where = JobUpload::Where;

namespace {

// The generator starts from a fixed seed, so the same n and seed give the same bytes on each run
// and a test can build its expected content again. Tests with several random files give each its
// own seed: equal contents would have equal checksums, and the later file would then wait in
// Duplicates instead of being offered.
std::string randomBytes(size_t n, unsigned seed = 7) {
    std::mt19937 gen(seed);
    std::string s(n, '\0');
    // Only the low 8 bits of each 32-bit draw are kept, which gives bytes over the full range,
    // zero bytes included.
    for (auto &c : s) c = char(gen() & 0xff);
    return s;
}

// Numbered lines cut to exactly n bytes, so the last line may be broken off. The numbering starts
// at 0 in each call, which makes a shorter text a prefix of a longer one: text(1500) is the start
// of text(2500), yet the two still differ in checksum.
std::string text(size_t n) {
    std::string s;
    int line = 0;
    while (s.size() < n) s += "frame " + std::to_string(line++) + " rendered with the default settings\n";
    s.resize(n);
    return s;
}

// Unpacks one complete gzip stream; sendFile calls it once per chunk because each packed chunk is
// a stream of its own. The output buffer does not grow, so most has to be at least the unpacked
// size, otherwise libdeflate reports insufficient space and the EXPECT below records the failure.
std::string gunzip(std::string_view packed, size_t most) {
    libdeflate_decompressor *d = libdeflate_alloc_decompressor();
    std::string out(most, '\0');
    size_t got = 0;
    const auto result = libdeflate_gzip_decompress(d, packed.data(), packed.size(), out.data(), out.size(), &got);
    libdeflate_free_decompressor(d);
    EXPECT_EQ(result, LIBDEFLATE_SUCCESS);
    out.resize(got);
    return out;
}

// Gives each test an empty folder, an empty checksum cache and a record of what uploads send by
// callback. Messages reach a test by two ways: the callback fills sent with those the upload sends
// by itself, such as corraljob and corralclose, while offers, chunks and corralendjob are returned
// by generate_outgoing_messages and have to be collected by the caller.
class UploadTest : public ::testing::Test {
protected:
    // The small chunk size lets files of a few thousand bytes span several chunks: 2500 bytes go
    // out as 1000, 1000 and 500. Tests that need other limits change their copy and pass it to
    // start.
    UploadSettings settings() const {
        UploadSettings s;
        s.concurrentChecksums = 2;
        s.chunkSize = 1000;
        return s;
    }

    std::string path(const std::string &rel) const { return dir.str() + "/" + rel; }
    // Creates the parent folders first, so a name such as scene/main.c4d works in the empty
    // folder.
    void write(const std::string &rel, const std::string &bytes) {
        const QString p = QString::fromStdString(path(rel));
        QDir().mkpath(QFileInfo(p).path());
        testutil::writeFile(p, bytes);
    }

    // An empty filelist serves the tests that describe their files by recorded FileInfo entries
    // instead.
    attr_utils::Json job(std::vector<std::string> filelist = {}) const {
        attr_utils::Json j{{"jobname", "job42"}, {"jobfolder", dir.str()}, {"deletesourceafterupload", false}};
        j["filelist"] = filelist;
        return j;
    }

    // The callback captures the fixture, so the upload must not outlive the test body. The
    // constructor already sends corraljob, and tests can look at sent as soon as this returns.
    std::unique_ptr<JobUpload> start(const std::vector<std::string> &filelist, UploadSettings s) {
        return std::make_unique<JobUpload>(
            cache, job(filelist), std::vector<jobqueue::FileInfo>{},
            [this](Message m) { sent.push_back(std::move(m)); }, s);
    }
    std::unique_ptr<JobUpload> start(const std::vector<std::string> &filelist) { return start(filelist, settings()); }

    // Passes until the checksum workers have handed back every file and
    // nothing more is due.
    std::vector<Message> settle(JobUpload &up) {
        // Collects everything the upload gives out, chunks included when a file is being sent,
        // which is why callers filter the result with only(). A file has to be offered before the
        // farm's answer about it is accepted, so most tests settle first and call process
        // afterwards.
        std::vector<Message> out;
        const bool settled = testutil::eventually(
            [&] {
                auto got = up.generate_outgoing_messages();
                // One call gives at most one message. Tests that count calls, such as the one on
                // limits, build on this.
                EXPECT_LE(got.size(), 1u);
                // Both conditions are needed. An empty pass alone may just mean that the workers
                // are still reading, and with no file left in Checksumming there may still be
                // offers to hand out.
                if (got.empty() && up.count(Where::Checksumming) == 0) return true;
                for (auto &m : got) out.push_back(std::move(m));
                return false;
            },
            60);
        if (!settled) ADD_FAILURE() << "checksums never arrived";
        return out;
    }

    // Every message until the file's empty chunk; returns the file's bytes
    // and the encodings of its chunks.
    std::pair<std::string, std::vector<std::string>> sendFile(JobUpload &up, const std::string &wire,
                                                              std::vector<size_t> *wireSizes = nullptr) {
        std::string data;
        std::vector<std::string> encodings;
        // A pass may bring nothing while a chunk is still being prepared, so empty passes are not
        // an error. The bound turns a missing end of file into a test failure instead of an
        // endless loop.
        for (int guard = 0; guard < 100000; ++guard) {
            for (const auto &m : up.generate_outgoing_messages()) {
                // Offers and the chunks of other files are dropped here. A test that needs those
                // has to run its own loop.
                if (m[0] != "corralwrite2" || m[1] != wire) continue;
                // The end of a file is a chunk with no bytes and no encoding; it is not counted
                // among the sizes or encodings.
                if (m[2].size() == 0 && m[3] == "") return {data, encodings};
                // This is the size as sent, so for a gzip chunk it is the packed size. Comparing
                // it with chunkSize makes sense for raw chunks only.
                if (wireSizes) wireSizes->push_back(m[2].size());
                encodings.push_back(m[3].str());
                // Each chunk is unpacked by its own encoding, so the joined data is the file's
                // content even if the encodings were mixed. Tests that care about the choice check
                // the encodings separately. The room of 1 << 22 bytes is far above the chunk sizes
                // used here.
                data += m[3] == "gzip" ? gunzip(m[2].data(), 1 << 22) : m[2].str();
            }
        }
        ADD_FAILURE() << "no end of file for " << wire;
        return {data, encodings};
    }

    // Keeps the order of the messages, which the tests on the order of offers rely on.
    static std::vector<Message> only(const std::vector<Message> &all, const char *kind) {
        std::vector<Message> out;
        for (const auto &m : all)
            if (m[0] == kind) out.push_back(m);
        return out;
    }

    testutil::TempDir dir;
    // Shared by the uploads a test starts one after another, so a checksum known in one round is
    // still known in the next.
    MD5Cache cache;
    std::vector<Message> sent;
};

TEST_F(UploadTest, PreparationAndWholeDialogueOfOneFile) {
    const std::string content = randomBytes(2500);
    write("scene/main.c4d", content);
    write("tex.png", "abc");
    auto up = start({"scene/main.c4d", "tex.png", "missing.jpg"});
    EXPECT_EQ(up->jobName(), "job42");
    ASSERT_EQ(sent.size(), 1u);
    // The announced total is 2500 + 3 = 2503; the missing file adds nothing. It has failed already
    // at this point, before any message is generated.
    EXPECT_EQ(sent[0], (Message{"corraljob", "job42", "2503"}));
    ASSERT_NE(up->file("missing.jpg"), nullptr);
    EXPECT_EQ(up->file("missing.jpg")->error, std::optional<std::string>("No such file or directory"));

    auto offers = only(settle(*up), "corralstatus");
    ASSERT_EQ(offers.size(), 2u);
    std::map<std::string, Message> byName;
    for (auto &m : offers) byName[m[1].str()] = m;
    ASSERT_TRUE(byName.count("scene\\main.c4d"));  // the farm's separator
    EXPECT_EQ(byName["scene\\main.c4d"][2], "2500");
    EXPECT_EQ(byName["scene\\main.c4d"][3], md5sum(path("scene/main.c4d")));
    // Both files are offered and wait for an answer. Waiting alone does not make the upload
    // active; the corralresume below does, as there is then something to send.
    EXPECT_EQ(up->count(Where::Considering), 2u);
    EXPECT_FALSE(up->is_active());

    EXPECT_TRUE(up->process({"corralintact", "tex.png"}));
    EXPECT_TRUE(up->process({"corralresume", "scene\\main.c4d", "0", ""}));
    EXPECT_TRUE(up->is_active());
    std::vector<size_t> sizes;
    auto [data, encodings] = sendFile(*up, "scene\\main.c4d", &sizes);
    EXPECT_EQ(data, content);
    // 2500 bytes in chunks of 1000 leave a last one of 500. Random bytes go raw, so the sizes on
    // the wire equal the bytes read from the file.
    EXPECT_EQ(sizes, (std::vector<size_t>{1000, 1000, 500}));
    EXPECT_EQ(encodings, (std::vector<std::string>{"", "", ""}));  // random bytes go raw

    // Sent files are offered again so the farm confirms them.
    auto again = only(up->generate_outgoing_messages(), "corralstatus");
    // Only the file that was sent is offered again; tex.png was settled by its corralintact.
    ASSERT_EQ(again.size(), 1u);
    EXPECT_EQ(again[0][1], "scene\\main.c4d");
    // While the second offer has no answer the upload stays silent: corralendjob must not go out
    // before the farm has confirmed the sent file.
    EXPECT_TRUE(up->generate_outgoing_messages().empty());
    EXPECT_TRUE(up->process({"corralintact", "scene\\main.c4d"}));

    auto end = up->generate_outgoing_messages();
    ASSERT_EQ(end.size(), 1u);
    EXPECT_EQ(end[0][0], "corralendjob");
    EXPECT_EQ(end[0][1], "job42");
    // Both sides are parsed, so spacing and the order of keys do not matter. Files that went well
    // are not listed.
    EXPECT_EQ(nlohmann::json::parse(end[0][2].str()),
              nlohmann::json::parse(R"([{"name":"missing.jpg","error":"No such file or directory"}])"));
    EXPECT_TRUE(up->endOfJobSent());
    EXPECT_TRUE(up->generate_outgoing_messages().empty());
}

// The expected encoding holds for the whole file, with the empty string standing for raw bytes.
// The two mixed files tell a choice made once from one made per chunk: their first 1000 bytes,
// exactly one chunk, are of the other kind than what follows.
TEST_F(UploadTest, CompressionIsChosenOnTheFirstChunk) {
    struct Case {
        const char *name;
        std::string content;
        const char *encoding;
    };
    const std::vector<Case> cases = {
        {"log.txt", text(3500), "gzip"},
        {"photo.jpg", randomBytes(3500, 11), ""},
        // Compressible start, random rest: the choice of the first chunk holds.
        {"mixed.bin", text(1000) + randomBytes(2500, 5), "gzip"},
        // Random start, text rest: raw throughout.
        {"mixed2.bin", randomBytes(1000, 9) + text(2500), ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        sent.clear();
        write(c.name, c.content);
        auto up = start({c.name});
        settle(*up);
        ASSERT_TRUE(up->process({"corralresume", c.name, "0", ""}));
        auto [data, encodings] = sendFile(*up, c.name);
        EXPECT_EQ(data, c.content);
        // 3500 bytes make three chunks of 1000 and one of 500. The content check above would pass
        // with mixed encodings too, so the loop below looks at each chunk's own.
        ASSERT_EQ(encodings.size(), 4u);
        for (const auto &e : encodings) EXPECT_EQ(e, c.encoding);
    }
}

TEST_F(UploadTest, ResumesFromTheFarmsOffset) {
    const std::string content = randomBytes(3000000, 3);
    write("big.bin", content);
    UploadSettings s = settings();
    s.chunkSize = 131072;
    auto up = start({"big.bin"}, s);
    settle(*up);
    ASSERT_TRUE(up->process({"corralresume", "big.bin", "1000000", ""}));
    std::vector<size_t> sizes;
    auto [data, encodings] = sendFile(*up, "big.bin", &sizes);
    // The farm's offset is a count of bytes it already has, so sending starts at byte 1000000 and
    // 2000000 bytes remain.
    EXPECT_EQ(data, content.substr(1000000));
    ASSERT_EQ(sizes.size(), 16u);  // 15 full chunks and the rest
    for (size_t i = 0; i + 1 < sizes.size(); ++i) EXPECT_EQ(sizes[i], 131072u);
    // 15 * 131072 = 1966080, which leaves 33920 bytes for the sixteenth chunk. The content is
    // random and goes raw, so these are plain file sizes.
    EXPECT_EQ(sizes.back(), 2000000u - 15 * 131072u);
    auto again = only(up->generate_outgoing_messages(), "corralstatus");
    ASSERT_EQ(again.size(), 1u);
}

TEST_F(UploadTest, AFileThatGrowsWhileSentGoesOutWholeAndInOrder) {
    // Chunks are read ahead while one is sent. Whenever the end was read
    // before the file grew, what follows must come right after it: no gap,
    // nothing twice.
    const std::string first = randomBytes(2500, 21), more = randomBytes(1700, 22);
    // 2500 bytes are two and a half chunks, so the old end lies within the third. Random content
    // goes raw, which lets the loop below append the message bytes without unpacking.
    write("growing.bin", first);
    auto up = start({"growing.bin"});
    settle(*up);
    ASSERT_TRUE(up->process({"corralresume", "growing.bin", "0", ""}));
    std::string data;
    // Stops at the first chunk. As a call gives at most one message, exactly 1000 bytes are taken,
    // and sendFile later continues with the second chunk.
    for (int guard = 0; data.empty() && guard < 1000; ++guard)
        for (const auto &m : up->generate_outgoing_messages())
            if (m[0] == "corralwrite2") data += m[2].str();
    ASSERT_EQ(data.size(), 1000u);
    // The point: the reads ahead reach the old end before the file grows.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // Appending leaves the first 2500 bytes as they were. A rewrite would test something else:
    // content changing under a read that is already done.
    FILE *f = std::fopen(path("growing.bin").c_str(), "ab");
    ASSERT_NE(f, nullptr);
    std::fwrite(more.data(), 1, more.size(), f);
    std::fclose(f);
    data += sendFile(*up, "growing.bin").first;
    EXPECT_EQ(data.size(), first.size() + more.size());
    // The contents are compared by a plain condition, so a failure does not print thousands of
    // binary bytes; the size check above already tells a gap from a repeat.
    EXPECT_TRUE(data == first + more);
}

TEST_F(UploadTest, FilesSentSideBySideEachArriveWhole) {
    // Several open files share the threads that pack ahead; each file's
    // chunks still come in its own order.
    UploadSettings s = settings();
    // All four files have to be on offer before the farm answers, and all four open at once, so
    // both limits are raised to the number of files.
    s.concurrentUploads = 4;
    s.concurrentStatuses = 4;
    std::map<std::string, std::string> contents;
    for (int i = 0; i < 4; ++i)
        contents[fmt::format("f{}.txt", i)] = i % 2 ? text(9000 + 700 * i) : randomBytes(9000 + 700 * i, 30 + i);
    std::vector<std::string> names;
    for (const auto &[name, bytes] : contents) {
        write(name, bytes);
        names.push_back(name);
    }
    auto up = start(names, s);
    settle(*up);
    for (const auto &name : names) ASSERT_TRUE(up->process({"corralresume", name, "0", ""}));
    std::map<std::string, std::string> got;
    std::set<std::string> ended;
    // sendFile would throw away the chunks of the other files, so this loop sorts them by name
    // itself. It ends when each of the four names has had its empty chunk. Sizes run from 9000 to
    // 11100 bytes, with f1 and f3 packed and f0 and f2 raw, so the files end at different times
    // and both kinds of chunk mix.
    for (int guard = 0; ended.size() < names.size() && guard < 100000; ++guard) {
        for (const auto &m : up->generate_outgoing_messages()) {
            if (m[0] != "corralwrite2") continue;
            if (m[2].size() == 0)
                ended.insert(m[1].str());
            else
                got[m[1].str()] += m[3] == "gzip" ? gunzip(m[2].data(), 1 << 20) : m[2].str();
        }
    }
    EXPECT_EQ(got, contents);
}

TEST_F(UploadTest, ResendWithAReasonChecksumsAfresh) {
    write("a.txt", text(1500));
    write("b.txt", text(2500));
    auto up = start({"a.txt", "b.txt"});
    settle(*up);
    // Copied now, since the answer below clears the file's checksum.
    const std::string oldSum = *up->file("a.txt")->checksum;
    ASSERT_TRUE(cache.entry(path("a.txt")).has_value());

    // The last part is the farm's reason. When it is not empty, the known checksum is distrusted
    // and dropped from both the file and the cache, or the workers would hand back the same value
    // without reading. The offset still counts: bytes 500 to 1499 are sent.
    ASSERT_TRUE(up->process({"corralresume", "a.txt", "500", "checksum mismatch"}));
    EXPECT_FALSE(up->file("a.txt")->checksum.has_value());
    EXPECT_FALSE(cache.entry(path("a.txt")).has_value());

    auto [data, encodings] = sendFile(*up, "a.txt");
    EXPECT_EQ(data, text(1500).substr(500));
    // Handed back to the checksum workers, not offered straight away.
    EXPECT_EQ(up->file("a.txt")->where, Where::Checksumming);

    // Same content again: its checksum was met, so it waits with the
    // duplicates while b.txt is still being considered.
    std::vector<Message> out = settle(*up);
    // The checksum was already met when a.txt was first offered, so the file is treated as a
    // duplicate of itself. It is offered once b.txt, the last file under consideration, is
    // settled.
    EXPECT_EQ(up->file("a.txt")->where, Where::Duplicates);
    EXPECT_TRUE(only(out, "corralstatus").empty());
    ASSERT_TRUE(up->process({"corralintact", "b.txt"}));
    auto offers = only(up->generate_outgoing_messages(), "corralstatus");
    ASSERT_EQ(offers.size(), 1u);
    EXPECT_EQ(offers[0][1], "a.txt");
    // The file did not change, so the fresh checksum equals the old one.
    EXPECT_EQ(offers[0][3], oldSum);
}

TEST_F(UploadTest, DuplicatesAreOfferedLast) {
    write("one.txt", "same content");
    write("two.txt", "same content");
    write("other.txt", "other content");
    auto up = start({"one.txt", "two.txt", "other.txt"});
    auto offers = only(settle(*up), "corralstatus");
    ASSERT_EQ(offers.size(), 2u);
    // Which of the two equal files comes first is not fixed, so the test takes either and works
    // out the names from what was offered.
    std::set<std::string> names{offers[0][1].str(), offers[1][1].str()};
    EXPECT_TRUE(names.count("other.txt"));
    const std::string first = names.count("one.txt") ? "one.txt" : "two.txt";
    const std::string second = first == "one.txt" ? "two.txt" : "one.txt";
    EXPECT_EQ(up->file(second)->where, Where::Duplicates);

    ASSERT_TRUE(up->process({"corralintact", first}));
    // The twin being settled is not enough: the duplicate waits while other.txt is still without
    // an answer. The same call after the next corralintact brings its offer.
    EXPECT_TRUE(only(up->generate_outgoing_messages(), "corralstatus").empty());
    ASSERT_TRUE(up->process({"corralintact", "other.txt"}));
    offers = only(up->generate_outgoing_messages(), "corralstatus");
    ASSERT_EQ(offers.size(), 1u);
    EXPECT_EQ(offers[0][1], second);
    ASSERT_TRUE(up->process({"corralintact", second}));
    EXPECT_EQ(up->generate_outgoing_messages()[0][0], "corralendjob");
}

TEST_F(UploadTest, FileInfosDeletedFilesAndChangedTimes) {
    write("kept.txt", "kept");
    write("changed.txt", "changed");
    write("gone_early.txt", "early");
    write("gone_late.txt", "late");
    const double tKept = corroboration(path("kept.txt")).mtime;
    // Recorded sizes are taken as given: 4 + 7 + 0 + 5 + 4 = 20 is the announced total. An entry
    // with size 0 and time 0.0 fails at once as having no stat.
    std::vector<jobqueue::FileInfo> infos = {
        {"kept.txt", 4, tKept}, {"changed.txt", 7, tKept - 100},  // recorded at submission, since changed
        {"nostat.txt", 0, 0.0}, {"gone_early.txt", 5, tKept},    {"gone_late.txt", 4, tKept},
    };
    JobUpload up(
        cache, job(), infos, [this](Message m) { sent.push_back(std::move(m)); }, settings());
    EXPECT_EQ(sent[0], (Message{"corraljob", "job42", "20"}));
    EXPECT_EQ(up.file("nostat.txt")->error, std::optional<std::string>("Could not get file stat"));

    // Checksums first, then the early file disappears before it is offered.
    ASSERT_TRUE(testutil::eventually([&] { return cache.size() >= 4; }, 100));
    std::remove(path("gone_early.txt").c_str());
    auto offers = only(settle(up), "corralstatus");
    EXPECT_EQ(offers.size(), 3u);
    EXPECT_EQ(up.file("gone_early.txt")->where, Where::Errors);

    ASSERT_TRUE(up.process({"corralintact", "kept.txt"}));
    ASSERT_TRUE(up.process({"corralintact", "changed.txt"}));
    ASSERT_TRUE(up.process({"corralresume", "gone_late.txt", "0", ""}));
    // Accepted for sending but gone before it is opened. The next call fails the file and, with
    // nothing left to do, returns corralendjob in the same pass.
    std::remove(path("gone_late.txt").c_str());
    auto out = up.generate_outgoing_messages();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0][0], "corralendjob");
    // JSON arrays compare in order, so this also fixes the order of the list: errors as they
    // happened, then warnings. The file whose time differs from the recorded one was still
    // accepted and gets a warning, not an error.
    EXPECT_EQ(nlohmann::json::parse(out[0][2].str()), nlohmann::json::parse(R"([
        {"name": "nostat.txt", "error": "Could not get file stat"},
        {"name": "gone_early.txt", "error": "No such file or directory"},
        {"name": "gone_late.txt", "error": "No such file or directory"},
        {"name": "changed.txt", "warning": "TLM changed during upload"}])"));
}

// Neither name exists, so the total is 0, no checksum is waited for, and the first call ends the
// job with both files in its exceptions.
TEST_F(UploadTest, EmptyJobEndsAtOnce) {
    auto up = start({"a", "b"});
    EXPECT_EQ(sent[0], (Message{"corraljob", "job42", "0"}));
    auto out = up->generate_outgoing_messages();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0][0], "corralendjob");
    EXPECT_EQ(nlohmann::json::parse(out[0][2].str()).size(), 2u);
}

// A job queued with a named pipe or a link to a device (a resumed job keeps
// its recorded sizes and times): those files fail with their reason and never
// reach a read, which would wait for a writer or never end.
TEST_F(UploadTest, WhatIsNotARegularFileFailsAndTheRestGoesOn) {
    write("scene.blend", "scene");
    // Opening a pipe for reading blocks until a writer comes, and /dev/zero gives bytes without
    // end. If either were read, settle would run into its time limit.
    ASSERT_EQ(::mkfifo(path("cache.pipe").c_str(), 0600), 0);
    ASSERT_EQ(::symlink("/dev/zero", path("zero.link").c_str()), 0);
    const double t = corroboration(path("scene.blend")).mtime;
    struct Case {
        const char *how;
        bool recorded;
        std::string error;  // the checksum pool names no reason of its own
    };
    for (const Case &c : {Case{"from the file list", false, "Not a regular file"},
                          Case{"resumed with recorded file infos", true, "No checksum"}}) {
        SCOPED_TRACE(c.how);
        sent.clear();
        const std::vector<std::string> names{"scene.blend", "cache.pipe", "zero.link"};
        std::vector<jobqueue::FileInfo> infos;
        // The recorded entries claim 5 bytes and an ordinary time for all three names, so nothing
        // in them reveals the pipe or the device. The check has to happen when the checksum is
        // due.
        if (c.recorded)
            for (const std::string &n : names) infos.push_back({n, 5, t});
        JobUpload up(
            cache, job(c.recorded ? std::vector<std::string>{} : names), infos,
            [this](Message m) { sent.push_back(std::move(m)); }, settings());
        auto offers = only(settle(up), "corralstatus");
        ASSERT_EQ(offers.size(), 1u);
        EXPECT_EQ(offers[0][1], "scene.blend");
        ASSERT_TRUE(up.process({"corralintact", "scene.blend"}));
        auto out = up.generate_outgoing_messages();
        ASSERT_EQ(out.size(), 1u);
        EXPECT_EQ(out[0][0], "corralendjob");
        auto exceptions = nlohmann::json::parse(out[0][2].str());
        // The order in which the two files fail is not part of what is tested, so the list is
        // sorted by name before the comparison.
        std::sort(exceptions.begin(), exceptions.end(),
                  [](const auto &a, const auto &b) { return a.value("name", "") < b.value("name", ""); });
        EXPECT_EQ(exceptions, (nlohmann::json{{{"name", "cache.pipe"}, {"error", c.error}},
                                              {{"name", "zero.link"}, {"error", c.error}}}));
    }
}

TEST_F(UploadTest, LimitsOnOffersAndOpenFiles) {
    std::vector<std::string> names;
    for (int i = 0; i < 5; ++i) {
        names.push_back("f" + std::to_string(i));
        // A seed for each file keeps the checksums apart; otherwise equal files would be held back
        // as duplicates and spoil the counts. 2000 bytes are two chunks, so a file is still open
        // after its first.
        write(names.back(), randomBytes(2000, unsigned(i + 100)));
    }
    UploadSettings s = settings();
    s.concurrentStatuses = 2;
    s.concurrentUploads = 2;
    auto up = start(names, s);
    auto offers = only(settle(*up), "corralstatus");
    ASSERT_EQ(offers.size(), 2u);
    EXPECT_EQ(up->count(Where::ToBeConsidered), 3u);
    // The answers take both files out of consideration, which frees two places for offers. The
    // fifth file stays behind until another place is free.
    for (auto &m : offers) ASSERT_TRUE(up->process({"corralresume", m[1].str(), "0", ""}));
    // One message per call: the two waiting offers first, then a chunk.
    std::vector<Message> more;
    for (int i = 0; i < 3; ++i) {
        auto got = up->generate_outgoing_messages();
        ASSERT_EQ(got.size(), 1u);
        more.push_back(got[0]);
    }
    EXPECT_EQ(only(more, "corralstatus").size(), 2u);
    EXPECT_EQ(more[2][0], "corralwrite2");
    // Two files open, served in turn one chunk at a time.
    EXPECT_EQ(up->count(Where::Sending), 2u);
    auto chunks = only(more, "corralwrite2");
    ASSERT_EQ(chunks.size(), 1u);
    // The first file still has a chunk to send, so a second chunk from the same name would mean
    // that files are served to their end one by one.
    auto next = only(up->generate_outgoing_messages(), "corralwrite2");
    ASSERT_EQ(next.size(), 1u);
    EXPECT_NE(chunks[0][1], next[0][1]);
}

TEST_F(UploadTest, ErrorsFromTheFarm) {
    // Five chunks long, so the file is still open when the farm's error arrives after the first.
    write("a", randomBytes(5000));
    write("b", "b");
    auto up = start({"a", "b"});
    settle(*up);
    ASSERT_TRUE(up->process({"corralresume", "a", "0", ""}));
    up->generate_outgoing_messages();  // a is open now
    EXPECT_EQ(up->count(Where::Sending), 1u);
    ASSERT_TRUE(up->process({"corralerror", "a", "disk full"}));
    // An error in the middle of sending closes the file and gives up its remaining chunks. The
    // farm may also refuse a file that was only offered, as b shows below; both reasons go into
    // the exceptions word for word.
    EXPECT_EQ(up->count(Where::Sending), 0u);
    EXPECT_FALSE(up->is_active());
    ASSERT_TRUE(up->process({"corralerror", "b", "bad name"}));
    auto out = up->generate_outgoing_messages();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(nlohmann::json::parse(out[0][2].str()),
              nlohmann::json::parse(R"([{"name":"a","error":"disk full"},{"name":"b","error":"bad name"}])"));
}

// process has three outcomes. False means the message is not for the upload, true means it was
// taken, and UploadError means it concerns the upload but does not fit its state.
TEST_F(UploadTest, AnswersThatDoNotFitEndTheConversation) {
    write("a", "a");
    auto up = start({"a"});
    EXPECT_FALSE(up->process({"corralidle"}));
    EXPECT_FALSE(up->process({"corraljobreceived", "job42"}));
    EXPECT_THROW(up->process({"corralintact", "a"}), UploadError);  // not offered yet
    settle(*up);
    // An unknown file, an offset with trailing letters, a negative offset and an answer with too
    // few parts.
    const std::vector<Message> bad = {
        {"corralintact", "nosuchfile"},
        {"corralresume", "a", "12x", ""},
        {"corralresume", "a", "-1", ""},
        {"corralresume", "a"},
    };
    for (const auto &m : bad) EXPECT_THROW(up->process(m), UploadError) << listForm(m);
    // The refused answers left the file as it was: it still waits for an answer and accepts a
    // proper one. After that it is settled, and any further answer about it is an error.
    ASSERT_TRUE(up->process({"corralintact", "a"}));
    EXPECT_THROW(up->process({"corralresume", "a", "0", ""}), UploadError);
    EXPECT_THROW(up->process({"corralerror", "a", "late"}), UploadError);
}

TEST_F(UploadTest, HoldAndCancel) {
    write("a", "a");
    {
        auto up = start({"a"});
        settle(*up);
        up->hold();
        // A second hold has no effect, so the farm gets a single corralclose.
        up->hold();
        EXPECT_EQ(only(sent, "corralclose").size(), 1u);
        EXPECT_EQ(sent.back(), (Message{"corralclose", "job42"}));
        EXPECT_TRUE(up->process({"corralintact", "a"}));  // claimed, ignored
        EXPECT_EQ(up->file("a")->where, Where::Considering);
        // The same name throws in a running upload. After hold, answers are claimed without being
        // looked at, because the farm may have sent them before it saw the close.
        EXPECT_TRUE(up->process({"corralintact", "nosuchfile"}));
        EXPECT_TRUE(up->generate_outgoing_messages().empty());
        // Hold and cancel exclude each other in both orders, while repeating the same one, or
        // close, is allowed.
        EXPECT_THROW(up->cancel(), UploadError);
        up->close();
        up->close();
    }
    // Emptied so that the count of corralclose below covers the cancelled upload alone.
    sent.clear();
    {
        auto up = start({"a"});
        up->cancel();
        up->cancel();
        EXPECT_EQ(only(sent, "corralclose").size(), 1u);
        EXPECT_TRUE(up->cancelled());
        EXPECT_THROW(up->hold(), UploadError);
        EXPECT_TRUE(up->generate_outgoing_messages().empty());
    }
}

}  // namespace

namespace {

TEST(UploadSettingsTest, ComeFromTheFarmSettings) {
    // The settings are shared by the whole process. They are reset here to see the defaults, and
    // again at the end so that the changed chunk size does not reach later tests.
    farmSettings().reset();
    UploadSettings d = UploadSettings::fromFarmSettings(farmSettings());
    EXPECT_EQ(d.concurrentChecksums, 8);
    EXPECT_EQ(d.concurrentStatuses, 200);
    EXPECT_EQ(d.concurrentUploads, 4);
    EXPECT_EQ(d.chunkSize, 131072);
    EXPECT_EQ(d.compressionLevel, 1);
    EXPECT_EQ(d.compressionNeeded, 75);
    farmSettings().set("TractorChunkSize", 4096);
    EXPECT_EQ(UploadSettings::fromFarmSettings(farmSettings()).chunkSize, 4096);
    farmSettings().reset();
}

}  // namespace

// Deleting a job's folder must not take the files of a job still queued.
TEST(JobFoldersOverlapTest, SameFolderHoweverWrittenOrOneInsideTheOther) {
    // Paths are compared by their parts after tidying, not as text: /work/job is a prefix of
    // /work/jobs but does not contain it. An empty folder overlaps nothing, not even another empty
    // one.
    struct Case {
        const char *a, *b;
        bool overlap;
    };
    const Case cases[] = {
        {"/work/job", "/work/job", true},
        {"/work/job/", "/work/job", true},
        {"/work/./job", "/work/job", true},
        {"/work/x/../job", "/work/job", true},
        {"/work/job", "/work/job/cameras", true},
        {"/work/job/cameras/", "/work/job", true},
        {"/work/job", "/work/jobs", false},
        {"/work/job", "/work/other/job", false},
        {"/work/job", "", false},
        {"", "", false},
    };
    for (const Case &c : cases) {
        // Checked both ways round, as callers must not have to know which folder is the outer one.
        EXPECT_EQ(jobFoldersOverlap(c.a, c.b), c.overlap) << c.a << " / " << c.b;
        EXPECT_EQ(jobFoldersOverlap(c.b, c.a), c.overlap) << c.b << " / " << c.a;
    }
}

// With room for one file at a time the workers read the files strictly
// newest first, and every file still gets its checksum.
TEST_F(UploadTest, ChecksumsAheadOfTheLinkKeepNewestFirst) {
    std::vector<std::string> names;
    for (int i = 0; i < 6; ++i) {
        const std::string rel = "f" + std::to_string(i) + ".bin";
        write(rel, randomBytes(5000 + size_t(i), unsigned(i)));
        // f0 oldest, f5 newest.
        const struct utimbuf times { 1600000000 + i * 10, 1600000000 + i * 10 };
        // The files are written within moments of each other, so their times are set by hand, 10
        // seconds apart, to give a clear order.
        ASSERT_EQ(::utime(path(rel).c_str(), &times), 0);
        names.push_back(rel);
    }
    UploadSettings s = settings();
    s.concurrentChecksums = 4;
    // Four workers but room for one file: without the limit they would read several at once and
    // finish in any order. The offers follow the order in which checksums arrive, which makes the
    // reading order visible here.
    s.checksumAhead = 1;
    auto up = start(names, s);
    const auto offers = only(settle(*up), "corralstatus");
    std::vector<std::string> order;
    for (const auto &m : offers) order.push_back(m[1].str());
    EXPECT_EQ(order, (std::vector<std::string>{"f5.bin", "f4.bin", "f3.bin", "f2.bin", "f1.bin", "f0.bin"}));
}

// A file that opens but cannot be read (here a folder where a file was listed,
// its checksum known from before): the first failure ends the conversation,
// so a passing fault gets another chance; the second fails the file, and the
// rest of the job is sent and closed with the file in its exceptions.
TEST_F(UploadTest, AFileThatCannotBeReadTwiceFailsAndTheRestGoesOn) {
    write("good.txt", text(2500));
    // A regular file whose reads fail, as on a failing disk: this process's
    // memory read from address 0 gives EIO. Its checksum is known already.
    ASSERT_EQ(::symlink("/proc/self/mem", path("frames.exr").c_str()), 0);
    // The entry is stored with the file's present stat data, so it counts as current and the file
    // is offered without being read. The first read then happens when it is sent, which is the
    // failure wanted here.
    cache.add(path("frames.exr"), "0123456789abcdef0123456789abcdef", corroboration(path("frames.exr")));
    std::set<std::string> failures;
    for (int attempt = 1; attempt <= 2; ++attempt) {
        SCOPED_TRACE(attempt);
        sent.clear();
        auto up = start({"good.txt", "frames.exr"});
        // The set lives outside the upload and carries the failed paths from one attempt to the
        // next. It is what lets the second upload know that this file has failed before.
        up->setReadFailures(&failures);
        ASSERT_EQ(only(settle(*up), "corralstatus").size(), 2u);
        EXPECT_TRUE(up->process({"corralresume", "frames.exr", "0", ""}));
        EXPECT_TRUE(up->process({"corralresume", "good.txt", "0", ""}));
        if (attempt == 1) {
            bool threw = false;
            // Chunks of good.txt may come before the failing read is reached, so the exception can
            // take several calls.
            for (int guard = 0; guard < 100 && !threw; ++guard) {
                try {
                    up->generate_outgoing_messages();
                } catch (const UploadReadError &e) {
                    threw = true;
                    EXPECT_EQ(e.error(), EIO);
                }
            }
            EXPECT_TRUE(threw);
            EXPECT_EQ(failures, std::set<std::string>{path("frames.exr")});
            continue;
        }
        // The path is already in the set, so this time the read error fails that file alone and
        // the loop in sendFile goes on undisturbed.
        EXPECT_EQ(sendFile(*up, "good.txt").first, text(2500));
        EXPECT_EQ(up->file("frames.exr")->where, Where::Errors);
        auto again = only(up->generate_outgoing_messages(), "corralstatus");
        ASSERT_EQ(again.size(), 1u);
        EXPECT_TRUE(up->process({"corralintact", "good.txt"}));
        auto end = up->generate_outgoing_messages();
        ASSERT_EQ(end.size(), 1u);
        EXPECT_EQ(end[0][0], "corralendjob");
        EXPECT_EQ(nlohmann::json::parse(end[0][2].str()),
                  nlohmann::json::parse(R"([{"name":"frames.exr","error":"Input/output error"}])"));
    }
}

TEST_F(UploadTest, ProgressCountsWhatTheFarmHoldsAndEndsAtTheTotal) {
    write("big.bin", randomBytes(300000, 5));
    write("held.bin", randomBytes(2000, 6));
    write("bad.bin", randomBytes(700, 8));
    auto up = start({"big.bin", "held.bin", "bad.bin"});
    // 300000 + 2000 + 700 = 302700.
    EXPECT_EQ(up->totalBytes(), 302700);
    EXPECT_EQ(up->bytesDone(), 0);
    settle(*up);
    // A file the farm already holds counts whole, a resumed one from its offset.
    ASSERT_TRUE(up->process({"corralintact", "held.bin"}));
    EXPECT_EQ(up->bytesDone(), 2000);
    ASSERT_TRUE(up->process({"corralresume", "big.bin", "100000", ""}));
    // 2000 for the held file plus the 100000 bytes the farm already has of big.bin.
    EXPECT_EQ(up->bytesDone(), 102000);
    // Chunks count as they go; a file that failed counts as dealt with.
    std::vector<long long> seen;
    // Runs until no file is waiting to be sent or open. The remaining 200000 bytes are 200 chunks,
    // and the counter is noted after each call to show that it does not go back while sending.
    for (int guard = 0; guard < 10000 && up->count(Where::Sending) + up->count(Where::ToBeSent) > 0; ++guard) {
        up->generate_outgoing_messages();
        seen.push_back(up->bytesDone());
    }
    EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));
    // Everything but the 700 bytes of bad.bin, which is still unanswered. Its error then adds
    // them, so that progress reaches the total although the file was not sent.
    EXPECT_EQ(up->bytesDone(), 302000);
    ASSERT_TRUE(up->process({"corralerror", "bad.bin", "bad name"}));
    EXPECT_EQ(up->bytesDone(), up->totalBytes());
    // Offered again once sent; a resend from an offset takes back what follows it.
    for (int guard = 0; guard < 100 && up->file("big.bin")->where != Where::Considering; ++guard)
        up->generate_outgoing_messages();
    ASSERT_EQ(up->file("big.bin")->where, Where::Considering);
    ASSERT_TRUE(up->process({"corralresume", "big.bin", "100000", "checksum mismatch"}));
    // 100000 + 2000 + 700: only big.bin falls back to its offset, and the other two keep their
    // share.
    EXPECT_EQ(up->bytesDone(), 102700);
}

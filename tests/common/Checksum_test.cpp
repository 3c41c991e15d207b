/*
 * Checks MD5 sums, the corroboration of a file by size and modification time, the cache that holds
 * a sum together with its corroboration, and the worker pool that joins them. Reference sums come
 * from OpenSSL called directly or from literal values. In the pool tests paths go in through
 * append or extend, a worker asks the cache and reads the file when no valid answer is there, and
 * results come back through pop_waiting in batches. Each cache is declared before the pool that
 * fills it, so it outlives the workers.
 */
#include "common/Checksum.h"
#include "testutil.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <QDir>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <fcntl.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

using namespace vantorell;

namespace {

// Independent reference: the whole content hashed in one call.
std::string md5Of(const std::string &bytes) {
    unsigned char d[EVP_MAX_MD_SIZE];
    unsigned len = 0;
    EVP_Digest(bytes.data(), bytes.size(), d, &len, EVP_md5(), nullptr);
    std::string hex;
    // Two digits per byte keep leading zeros: byte 5 becomes 05, and the 16 bytes of an MD5 give
    // 32 digits.
    for (unsigned i = 0; i < len; ++i) hex += fmt::format("{:02x}", d[i]);
    return hex;
}

// The same for `size` zero bytes, hashed piece by piece.
std::string md5OfZeros(size_t size) {
    // One block of 1 MiB is fed again and again, so a size of 1 << 30 takes 1024 updates instead
    // of a gigabyte of memory.
    const std::string zeros(1 << 20, '\0');
    std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX *)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    EVP_DigestInit_ex(ctx.get(), EVP_md5(), nullptr);
    // The last piece is cut to what remains: for 1.5 MiB the second update takes only 512 KiB. A
    // size of 0 skips the loop and gives the checksum of empty content.
    for (size_t done = 0; done < size; done += zeros.size())
        EVP_DigestUpdate(ctx.get(), zeros.data(), std::min(zeros.size(), size - done));
    unsigned char d[EVP_MAX_MD_SIZE];
    unsigned len = 0;
    EVP_DigestFinal_ex(ctx.get(), d, &len);
    std::string hex;
    for (unsigned i = 0; i < len; ++i) hex += fmt::format("{:02x}", d[i]);
    return hex;
}

// Repeatable bytes from a linear congruential generator: the same size and seed give the same
// content on each run. The arithmetic is unsigned, so overflow wraps by definition. Bits 16 to 23
// of the state become the byte; seed 1 steps to 1103527590, whose first byte is 0xC6.
std::string pattern(size_t n, unsigned seed = 1) {
    std::string s(n, '\0');
    unsigned x = seed;
    for (auto &c : s) {
        x = x * 1103515245u + 12345u;
        c = char(x >> 16);
    }
    return s;
}

// Sets a file's modification time to whole seconds plus nanoseconds.
void setMtime(const std::string &path, time_t sec, long nsec = 0) {
    // The first element is the access time, the second the modification time; both get the same
    // value.
    timespec times[2] = {{sec, nsec}, {sec, nsec}};
    // A failed assertion here returns from this helper only, so the calling test runs on, marked
    // as failed.
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

// Takes results from the pool until `count` have come (the pool never blocks
// its reader; a generous deadline only keeps a broken pool from hanging the run).
std::vector<MD5CacheThreadPool::Result> collect(MD5CacheThreadPool &pool, size_t count) {
    std::vector<MD5CacheThreadPool::Result> all;
    // The outcome of the wait is dropped: after the deadline the list is simply shorter than
    // `count`, and the caller's own checks have to notice. It can also be longer, since a whole
    // batch is taken at a time.
    testutil::eventually(
        [&] {
            for (auto &r : pool.pop_waiting()) all.push_back(std::move(r));
            return all.size() >= count;
        },
        60);
    return all;
}

// Lets results be compared whatever order the workers finished in. A path reported twice collapses
// into one entry, so a test that cares about repeats must check the number of results too.
std::map<std::string, std::optional<std::string>> asMap(const std::vector<MD5CacheThreadPool::Result> &results) {
    return {results.begin(), results.end()};
}

// Gives each test a temporary folder of its own, as googletest builds a new fixture object per
// test. Writing the same name again replaces the content, which the table tests use to reuse one
// file.
class ChecksumTest : public testing::Test {
protected:
    std::string file(const std::string &name, const std::string &bytes) {
        const QString p = dir_.file(QString::fromStdString(name));
        testutil::writeFile(p, bytes);
        return p.toStdString();
    }
    // Only composes the name and creates nothing, so it also serves for files that must be
    // missing.
    std::string path(const std::string &name) const { return dir_.file(QString::fromStdString(name)).toStdString(); }
    testutil::TempDir dir_;
};

}  // namespace

TEST_F(ChecksumTest, Md5OfKnownContents) {
    const std::pair<std::string, const char *> cases[] = {
        {"", "d41d8cd98f00b204e9800998ecf8427e"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"The quick brown fox jumps over the lazy dog", "9e107d9d372bb6826bd81d3542a419d6"},
    };
    for (const auto &[bytes, sum] : cases) EXPECT_EQ(md5sum(file("f", bytes)), sum) << bytes;
}

TEST_F(ChecksumTest, PiecesOfAnyBufferSizeGiveTheWholeChecksum) {
    struct Case {
        size_t fileSize;
        size_t bufferSize;
    };
    const size_t big = 3 * MD5BufferSize + 12345;
    // The small file covers the edges of the read loop: by 7 it takes 1429 full pieces and a last
    // one of 4 bytes, by 10007 exactly one full piece, and by 10008 the buffer is never filled.
    const Case cases[] = {
        {10007, 1},  {10007, 7},           {10007, 10007}, {10007, 10008},
        {big, 4096}, {big, MD5BufferSize}, {big, big},     {big, 8 * MD5BufferSize},
    };
    for (const auto &c : cases) {
        const std::string bytes = pattern(c.fileSize, unsigned(c.fileSize));
        const std::string p = file("f", bytes);
        std::vector<unsigned char> buffer(c.bufferSize);
        EXPECT_EQ(md5sum(p, buffer), md5Of(bytes)) << c.fileSize << " bytes by " << c.bufferSize;
        EXPECT_EQ(md5sum(p), md5Of(bytes)) << c.fileSize << " bytes";
    }
}

TEST_F(ChecksumTest, ReadFailuresReachTheCaller) {
    EXPECT_THROW(md5sum(path("missing")), ChecksumError);
    EXPECT_THROW(md5sum(dir_.str()), ChecksumError) << "a folder cannot be read as a file";
    EXPECT_THROW(corroboration(path("missing")), ChecksumError);
    try {
        // The expectations above already require a throw, so this block only looks at what the
        // error carries.
        md5sum(path("missing"));
    } catch (const ChecksumError &e) {
        EXPECT_EQ(e.error(), ENOENT);
        // The closing quote is part of the search: the message has to quote the path, with the
        // file name at its end.
        EXPECT_NE(std::string(e.what()).find("missing\""), std::string::npos) << e.what();
    }
}

// Reading a named pipe waits for a writer forever and /dev/zero never ends:
// neither may reach a read, whether named directly or through a link.
TEST_F(ChecksumTest, OnlyRegularFilesAreRead) {
    ASSERT_EQ(::mkfifo(path("cache.pipe").c_str(), 0600), 0);
    ASSERT_EQ(::symlink(path("cache.pipe").c_str(), path("pipe.link").c_str()), 0);
    ASSERT_EQ(::symlink("/dev/zero", path("zero.link").c_str()), 0);
    ASSERT_EQ(::symlink("/dev/null", path("null.link").c_str()), 0);
    const std::string regular = file("regular", "abc");
    ASSERT_EQ(::symlink(regular.c_str(), path("regular.link").c_str()), 0);
    for (const char *name : {"null.link", "zero.link", "cache.pipe", "pipe.link"}) {
        SCOPED_TRACE(name);
        // The status comes first: it fails fast where a read would hang.
        try {
            corroboration(path(name));
            ADD_FAILURE() << "a corroboration for what is not a regular file";
            // Leaves out the calls below for this name, because they could block or run forever if
            // the type check is not working.
            continue;
        } catch (const ChecksumError &e) {
            EXPECT_EQ(e.reason(), "Not a regular file");
        }
        // Opening a pipe for reading normally blocks until a writer comes, so the refusal must not
        // depend on a plain blocking open.
        EXPECT_THROW(openRegularFile(path(name)), ChecksumError);
        try {
            md5sum(path(name));
            ADD_FAILURE() << "a checksum of what is not a regular file";
        } catch (const ChecksumError &e) {
            EXPECT_EQ(e.reason(), "Not a regular file");
            // The error names the path that was asked for, so for pipe.link it is the link and not
            // its target cache.pipe.
            EXPECT_NE(std::string(e.what()).find(name), std::string::npos) << e.what();
        }
    }
    EXPECT_EQ(md5sum(path("regular.link")), md5sum(regular)) << "a link to a regular file is followed";
    // 3 is the length of abc in the target, not the length of the path stored in the link.
    EXPECT_EQ(corroboration(path("regular.link")).size, 3);
}

TEST_F(ChecksumTest, CorroborationIsSizeAndModificationTime) {
    const std::string p = file("f", "12345");
    setMtime(p, 1700000000, 250000000);
    const Corroboration c = corroboration(p);
    EXPECT_EQ(c.size, 5);
    // A quarter second is exact in binary, so the expected value has no rounding. Near 1.7 billion
    // a double moves in steps of about 0.24 microseconds, fine enough to tell the next case, 1000
    // nanoseconds later, apart.
    EXPECT_DOUBLE_EQ(c.mtime, 1700000000.25);
    EXPECT_EQ(c, corroboration(p));
    setMtime(p, 1700000000, 250001000);
    EXPECT_NE(c, corroboration(p)) << "a microsecond apart is a different file";
    testutil::writeFile(QString::fromStdString(p), "123456");
    // Puts back the first time, which the write has changed, so that only the size differs.
    setMtime(p, 1700000000, 250000000);
    EXPECT_NE(c, corroboration(p)) << "so is another size";
}

TEST(MD5Cache, Rules) {
    MD5Cache cache;
    // Each of the two others differs from `c` in one part only: the first in size, the second in
    // time.
    const Corroboration c{10, 100.5}, other[] = {{11, 100.5}, {10, 100.25}};
    EXPECT_EQ(cache.get("/a", c), std::nullopt);

    cache.add("/a", "aaaa", c);
    EXPECT_EQ(cache.get("/a", c), "aaaa");
    // Add never overwrites, even with another corroboration. A new sum gets in only after the old
    // entry was dropped, by a get that does not match or by remove.
    cache.add("/a", "bbbb", Corroboration{99, 1});
    EXPECT_EQ(cache.get("/a", c), "aaaa") << "a second add keeps the first entry";
    // Looking through entry needs no corroboration and drops nothing, unlike get.
    EXPECT_EQ(cache.entry("/a")->corroboration, c);

    for (const auto &stale : other) {
        // Changes nothing in the first round, where the entry is still there; the second round
        // needs it because the stale get has removed the entry.
        cache.add("/a", "aaaa", c);
        EXPECT_EQ(cache.get("/a", stale), std::nullopt);
        EXPECT_FALSE(cache.entry("/a")) << "a stale entry is dropped";
        EXPECT_EQ(cache.get("/a", c), std::nullopt) << "and not found again with the old corroboration";
    }

    cache.add("/a", "aaaa", c);
    cache.add("/b", "bbbb", c);
    cache.remove("/a");
    // Removing a path that was never added has no effect.
    cache.remove("/never");
    EXPECT_EQ(cache.get("/a", c), std::nullopt);
    EXPECT_EQ(cache.get("/b", c), "bbbb");
    EXPECT_EQ(cache.size(), 1u);
}

TEST_F(ChecksumTest, PoolChecksumsAndFillsTheCache) {
    MD5Cache cache;
    std::vector<std::string> paths;
    std::map<std::string, std::optional<std::string>> expected;
    for (int i = 0; i < 12; ++i) {
        // Sizes run from 1 byte to 3300001 bytes, so the workers finish out of step, and each file
        // has its own seed.
        const std::string bytes = pattern(size_t(i) * 300000 + 1, unsigned(i));
        paths.push_back(file("f" + std::to_string(i), bytes));
        expected[paths.back()] = md5Of(bytes);
    }
    paths.push_back(path("does-not-exist"));
    expected[paths.back()] = std::nullopt;
    paths.push_back(dir_.str());
    expected[paths.back()] = std::nullopt;

    MD5CacheThreadPool pool(cache, 3);
    EXPECT_EQ(pool.workerCount(), 3);
    // One path goes in alone and the other 13 as a list, so both ways of queueing are covered.
    pool.append(paths[0]);
    pool.extend(std::vector<std::string>(paths.begin() + 1, paths.end()));
    const auto results = collect(pool, paths.size());
    // Checked apart from the map below, which would hide a path answered twice.
    EXPECT_EQ(results.size(), paths.size());
    EXPECT_EQ(asMap(results), expected);
    EXPECT_TRUE(pool.pop_waiting().empty()) << "each result is given once";

    EXPECT_EQ(cache.size(), 12u) << "failures are not cached";
    for (int i = 0; i < 12; ++i) {
        const auto e = cache.entry(paths[size_t(i)]);
        ASSERT_TRUE(e);
        EXPECT_EQ(e->checksum, expected[paths[size_t(i)]]);
        EXPECT_EQ(e->corroboration, corroboration(paths[size_t(i)]));
    }
}

TEST_F(ChecksumTest, WarmCacheAnswersWithoutReadingAndAChangedTimeReadsAgain) {
    MD5Cache cache;
    const std::string p = file("scene.ma", "original content");
    setMtime(p, 1700000000, 123456789);
    const std::string original = md5Of("original content");
    MD5CacheThreadPool pool(cache, 2);

    pool.append(p);
    EXPECT_EQ(asMap(collect(pool, 1)).at(p), original);

    // Same size and time, different bytes: only a cache answer can still say "original".
    testutil::writeFile(QString::fromStdString(p), "modified content");
    // The write has moved the modification time; it must be put back before the path is queued, or
    // the worker would see a changed file.
    setMtime(p, 1700000000, 123456789);
    pool.append(p);
    EXPECT_EQ(asMap(collect(pool, 1)).at(p), original);

    // Touched: the next worker reads it again and the old entry is replaced.
    setMtime(p, 1700000001, 0);
    pool.append(p);
    EXPECT_EQ(asMap(collect(pool, 1)).at(p), md5Of("modified content"));
    EXPECT_EQ(cache.entry(p)->checksum, md5Of("modified content"));
    EXPECT_EQ(cache.entry(p)->corroboration, corroboration(p));

    // A file the cache was told to forget is read afresh.
    testutil::writeFile(QString::fromStdString(p), "third version!!!");
    // The new text is again 16 bytes long and gets the time of the last read, so the entry still
    // matches and the old sum comes back until it is removed.
    setMtime(p, 1700000001, 0);
    pool.append(p);
    EXPECT_EQ(asMap(collect(pool, 1)).at(p), md5Of("modified content")) << "still corroborated";
    cache.remove(p);
    pool.append(p);
    EXPECT_EQ(asMap(collect(pool, 1)).at(p), md5Of("third version!!!"));
}

TEST_F(ChecksumTest, StaleEntryIsGoneEvenWhenTheFileNowFails) {
    MD5Cache cache;
    const std::string p = file("f", "abc");
    // The size fits the three bytes of abc but the time does not, so this sum would come back only
    // if the time were ignored. The worker has to drop the entry before adding the real sum, since
    // add keeps what is there.
    cache.add(p, "not the real sum", Corroboration{3, 1.0});
    MD5CacheThreadPool pool(cache, 1);
    pool.append(p);
    EXPECT_EQ(asMap(collect(pool, 1)).at(p), md5Of("abc"));
    ASSERT_EQ(::unlink(p.c_str()), 0);
    pool.append(p);
    EXPECT_EQ(asMap(collect(pool, 1)).at(p), std::nullopt);
    EXPECT_TRUE(cache.entry(p)) << "the cache is not asked when the file is gone";
}

// Whether this process holds `path` open (a worker has it in hand).
bool openHere(const std::string &path) {
    for (const auto &fd : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code ec;
        if (std::filesystem::read_symlink(fd.path(), ec) == path) return true;
    }
    return false;
}

TEST_F(ChecksumTest, CloseFinishesTheFileInHandDropsTheQueueAndKeepsResults) {
    MD5Cache cache;
    const std::string ready = file("ready", "ready");
    const std::string queued = file("queued", "queued");
    // Large enough (and sparse) that the worker is still reading it when
    // closed right after it opened it.
    const std::string big = path("big");
    constexpr off_t BigSize = off_t(1) << 30;
    {
        // This descriptor has to be closed before the pool starts: openHere looks at the whole
        // process and would otherwise report the file as open before a worker touched it.
        const int fd = ::open(big.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0);
        // Extends the file without writing data; the hole reads as zeros, which is why md5OfZeros
        // gives the expected sum.
        ASSERT_EQ(::ftruncate(fd, BigSize), 0);
        ::close(fd);
    }

    MD5CacheThreadPool pool(cache, 1);
    pool.append(ready);
    // Only counts the finished result and leaves it in the pool, so it can be shown to survive the
    // close.
    ASSERT_TRUE(testutil::eventually([&] { return pool.waiting() >= 1; }));

    pool.append(big);
    pool.append(queued);
    // With a single worker, an open big file means that `queued` is still waiting behind it.
    ASSERT_TRUE(testutil::eventually([&] { return openHere(big); }));
    pool.close();
    pool.close();  // a second close does nothing
    pool.append(path("after-close"));
    // After the join no worker can add a result, so the list taken next is final.
    pool.join();

    const auto results = pool.pop_waiting();
    ASSERT_EQ(results.size(), 2u);
    EXPECT_EQ(results[0], MD5CacheThreadPool::Result(ready, md5Of("ready"))) << "ready before close, oldest first";
    EXPECT_EQ(results[1], MD5CacheThreadPool::Result(big, md5OfZeros(size_t(BigSize))))
        << "the file in hand is finished";
    EXPECT_FALSE(cache.entry(queued)) << "queued paths are not checksummed";
}

TEST_F(ChecksumTest, DestroyingThePoolAbandonsWorkAndCachesNothingHalfRead) {
    MD5Cache cache;
    // All files share the same bytes, so one reference sum fits whichever of them got cached.
    const std::string bytes = pattern(MD5BufferSize * 8);
    std::vector<std::string> paths;
    for (int i = 0; i < 50; ++i) paths.push_back(file("f" + std::to_string(i), bytes));
    {
        MD5CacheThreadPool pool(cache, 2);
        // The pool is destroyed right after this call, while nearly all of the 50 files should
        // still be queued.
        pool.extend(paths);
    }
    EXPECT_LT(cache.size(), paths.size()) << "queued paths were dropped";
    for (const auto &p : paths)
        if (auto e = cache.entry(p)) {
            EXPECT_EQ(e->checksum, md5Of(bytes)) << p;
        }
}

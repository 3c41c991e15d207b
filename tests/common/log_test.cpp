/*
 * Checks the log's line form, file names, writing and clean-up, then the text helpers, the
 * working-directory guard and the wrapper that logs a failure and passes it on. The log folder is
 * shared by the whole process, so tests that change it keep LOGDIR first and set it back at the
 * end. The wrapper tests read what was logged through LogCapture and use two out-of-line
 * functions, so that the order of frames in the trace can be checked.
 */
#include "common/Vantorell.h"
#include "common/Error.h"
#include "logcapture.h"
#include "testutil.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>

#include <climits>

using namespace vantorell;

namespace {
// Takes local time, with the month from 1 and the full year. The last argument is added as
// microseconds, whatever its name: 41700 is 41.7 milliseconds.
std::chrono::system_clock::time_point localTime(int y, int mo, int d, int h, int mi, int s, int ms) {
    std::tm tm{};
    tm.tm_year = y - 1900; tm.tm_mon = mo - 1; tm.tm_mday = d;
    // -1 lets mktime work out whether daylight saving applies; a fixed value could shift the hour.
    tm.tm_hour = h; tm.tm_min = mi; tm.tm_sec = s; tm.tm_isdst = -1;
    return std::chrono::system_clock::from_time_t(std::mktime(&tm)) + std::chrono::microseconds(ms);
}
}  // namespace

TEST(Log, LineFormTruncatesMilliseconds) {
    auto t = localTime(2024, 3, 7, 9, 5, 3, 41700);  // 09:05:03.0417
    // Cut, not rounded: 41.7 milliseconds print as 041, where rounding would give 042.
    EXPECT_EQ(logLine(t, "hello"), "09:05:03.041  hello");
    std::tm d{}; d.tm_year = 124; d.tm_mon = 2; d.tm_mday = 7;
    EXPECT_EQ(logFileName("Vantorell Agent", d), "Vantorell Agent-2024-03-07.log");
}

TEST(Log, AppendsToTodaysFileAndSurvivesMissingFolder) {
    testutil::TempDir dir;
    const std::string saved = LOGDIR;
    setLogDir(dir.str());
    log("first line");
    log("second line", "other");
    setLogDir(dir.str() + "/missing/");
    log("lost silently");
    // Restored before the assertions, because a failing ASSERT leaves the function and later tests
    // would log into a folder that is gone.
    setLogDir(saved);

    QStringList files = QDir(dir.path()).entryList(QDir::Files, QDir::Name);
    ASSERT_EQ(files.size(), 2);
    std::string mine = testutil::readFile(dir.file(files.filter(QString::fromStdString(programName())).first()));
    // The time takes 12 characters, as in 09:05:03.041. Comparing all the rest also shows that the
    // second line went to the other file.
    EXPECT_EQ(mine.substr(12), "  first line\n");
}

TEST(Log, RemoveOldLogsKeepsThirtyDaysAndOtherPrograms) {
    testutil::TempDir dir;
    const std::string saved = LOGDIR;
    setLogDir(dir.str());
    const std::string p = programName();
    for (auto name : {p + "-2024-03-01.log", p + "-2024-02-29.log", std::string("other-2020-01-01.log"), p + "-2024-03-31.log"})
        testutil::writeFile(dir.file(QString::fromStdString(name)), "x");
    // Thirty days before 31 March is 1 March, which stays; 29 February is 31 days back and goes.
    // The files were all written just now, so the age has to come from the date in the name.
    remove_old_logs_at(localTime(2024, 3, 31, 10, 0, 0, 0));
    setLogDir(saved);
    QStringList files = QDir(dir.path()).entryList(QDir::Files, QDir::Name);
    EXPECT_TRUE(files.contains(QString::fromStdString(p + "-2024-03-01.log")));
    EXPECT_FALSE(files.contains(QString::fromStdString(p + "-2024-02-29.log")));
    EXPECT_TRUE(files.contains("other-2020-01-01.log"));
    EXPECT_TRUE(files.contains(QString::fromStdString(p + "-2024-03-31.log")));
}

TEST(Log, RemoveOldLogsFailsWhenFolderCannotBeListed) {
    const std::string saved = LOGDIR;
    setLogDir("/nonexistent/vantorell/logs");
    EXPECT_THROW(remove_old_logs(), std::system_error);
    setLogDir(saved);
}

TEST(Humanize, Phrases) {
    const double now = 1700000000;
    struct Case { std::optional<double> offset; const char *expected; };
    // 90 seconds ahead and 5000 seconds ago both give five minutes, the least that is named here.
    // Days round up, as 80 hours is 3.3 days and gives 4, and two years ahead gives no text.
    const Case cases[] = {
        {90, "in 5 minutes"},
        {2 * 3600 + 5 * 60, "in 2 hours"},
        {72 * 3600, "in 3 days"},
        {80 * 3600, "in 4 days"},
        {-5000, "in 5 minutes"},
        {2 * 365 * 86400.0, ""},
    };
    for (const auto &c : cases)
        EXPECT_EQ(humanize_at(now + *c.offset, now), c.expected) << *c.offset;
    EXPECT_EQ(humanize_at(std::nullopt, now), "");
    // A time of zero counts as not set; it is not treated as a moment long past, which would give
    // "in 5 minutes".
    EXPECT_EQ(humanize_at(0.0, now), "");
}

TEST(Plural, Forms) {
    EXPECT_EQ(plural(1, "day"), std::make_pair(1LL, std::string("day")));
    EXPECT_EQ(plural(2, "day"), std::make_pair(2LL, std::string("days")));
    EXPECT_EQ(plural(0, "box", std::string("boxes")), std::make_pair(0LL, std::string("boxes")));
}

namespace {

class SampleFailure : public VantorellError {
public:
    // The depth is attached as a local so that the test can look for it in the logged section.
    SampleFailure(const std::string &what, int depth) : VantorellError(what) { addLocal("depth", std::to_string(depth)); }
    const char *typeName() const override { return "SampleFailure"; }
};

// Kept out of line so the trace shows it as its own frame.
__attribute__((noinline)) int innerRaiserOfSampleFailure(int depth) {
    if (depth > 0) throw SampleFailure("the inner step broke", depth);
    return depth;
}

// Adding 1 after the call leaves work to do here, so the call cannot become a jump and this frame
// stays in the trace.
__attribute__((noinline)) int outerCaller(int depth) { return innerRaiserOfSampleFailure(depth) + 1; }

using testutil::LogCapture;

}  // namespace

TEST(ExceptionGuard, LogsInnerTraceLocalsAndPassesOurFailureOn) {
    LogCapture capture;
    auto guardedOuter = logExceptionDecorator(outerCaller);
    try {
        guardedOuter(3);
        FAIL() << "the failure was swallowed";
    } catch (const SampleFailure &e) {
        EXPECT_STREQ(e.what(), "the inner step broke");
    }
    const std::string text = capture.text();
    const auto trace = text.find("innerRaiserOfSampleFailure");
    const auto outer = text.find("outerCaller");
    const auto locals = text.find("  Locals:\n");
    // A missing text gives npos, the largest value, which would pass the order checks below as the
    // later position; so presence is asserted first.
    ASSERT_NE(trace, std::string::npos) << text;
    ASSERT_NE(outer, std::string::npos) << text;
    EXPECT_LT(trace, outer) << "innermost frame first";
    ASSERT_NE(locals, std::string::npos) << text;
    EXPECT_LT(outer, locals);
    EXPECT_NE(text.find("SampleFailure: the inner step broke"), std::string::npos) << text;
    // Searching from the heading on ties the type, message and depth to the Locals section, not to
    // text logged before it.
    const std::string after = text.substr(locals);
    EXPECT_NE(after.find("  \ttype = SampleFailure\n"), std::string::npos) << after;
    EXPECT_NE(after.find("  \tmessage = the inner step broke\n"), std::string::npos) << after;
    EXPECT_NE(after.find("  \tdepth = 3\n"), std::string::npos) << after;
}

TEST(ExceptionGuard, PassesResultsAndOtherFailuresThrough) {
    LogCapture capture;
    EXPECT_EQ(guarded(outerCaller, 0), 1);
    EXPECT_EQ(capture.text(), "") << "nothing is logged without a failure";

    auto throwsStd = logExceptionDecorator([](const std::string &s) -> int { throw std::out_of_range(s); });
    EXPECT_THROW(throwsStd("index 9"), std::out_of_range);
    const std::string text = capture.text();
    EXPECT_NE(text.find("exception: index 9"), std::string::npos) << text;
    EXPECT_NE(text.find("  Locals:\n"), std::string::npos) << text;

    int calls = 0;
    auto voidFn = logExceptionDecorator([&calls] { ++calls; });
    voidFn();
    EXPECT_EQ(calls, 1);
}

TEST(Log, PreStartupFolderWritesNothingInTheWorkingDirectory) {
    testutil::TempDir dir;
    const std::string saved = LOGDIR;
    {
        cd here(dir.str());
        // On a POSIX system backslashes are ordinary characters, so this is a relative name and a
        // plain open would create a file in the working directory. The guard has moved to an empty
        // folder, where such a file would show.
        setLogDir("c:\\vantorell\\logs\\");
        log("before start-up");
        setLogDir(saved);
    }
    EXPECT_TRUE(QDir(dir.path()).entryList(QDir::Files | QDir::NoDotAndDotDot).isEmpty());
}

TEST(Cd, ReturnsAlsoWhenLeftByFailure) {
    testutil::TempDir dir;
    const QString before = QDir::currentPath();
    try {
        cd here(dir.str());
        // The current path has its links resolved, so the temporary folder's path must be resolved
        // too before comparing.
        EXPECT_EQ(QDir::currentPath(), QDir(dir.path()).canonicalPath());
        throw std::runtime_error("leave");
    } catch (const std::runtime_error &) {
    }
    EXPECT_EQ(QDir::currentPath(), before);
    // The constructor throws, so no destructor runs to go back; the directory must not have
    // changed at all.
    EXPECT_THROW(cd("/nonexistent/vantorell"), std::system_error);
    EXPECT_EQ(QDir::currentPath(), before);
}

TEST(WithCommas, GroupsThousands) {
    // LLONG_MIN has no positive counterpart in a long long, so grouping cannot simply negate the
    // number first.
    const std::pair<long long, const char *> cases[] = {
        {0, "0"}, {999, "999"}, {1000, "1,000"}, {100000, "100,000"}, {1234567, "1,234,567"},
        {-1234, "-1,234"}, {LLONG_MIN, "-9,223,372,036,854,775,808"},
    };
    for (const auto &[n, text] : cases) EXPECT_EQ(withCommas(n), text) << n;
}

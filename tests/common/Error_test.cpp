/*
 * Checks the stack traces that errors carry: frame order, file and line of each place, and that
 * resolving them leaves no debug information mapped here. The sample functions record their own
 * line numbers while raising, and the tests then look for those numbers in the text. A trace is
 * resolved when asked for and shared between copies of an error, so it is also read from several
 * threads at once.
 */
#include "common/Error.h"

#include <gtest/gtest.h>

#include <atomic>

#include <link.h>
#include <unistd.h>

#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QString>
#include <QStringList>

#include <algorithm>
#include <cstdio>
#include <thread>
#include <vector>

using namespace vantorell;

namespace {

class TraceSample : public VantorellError {
public:
    using VantorellError::VantorellError;
    const char *typeName() const override { return "TraceSample"; }
};

// Set by every thread that raises the sample.
std::atomic<int> raiseLine{0};
// Atomic because several threads raise at the same time; they all store the same number.
std::atomic<int> callLine{0};

// Must stay out of line to have a frame of its own in the trace. It throws for a depth above 0 and
// just returns otherwise.
__attribute__((noinline)) void raiseTraceSample(int depth) {
    if (depth > 0) {
        // The throw has to stay on the very next line, with nothing put between, or the recorded
        // number no longer matches the trace.
        raiseLine = __LINE__ + 1;
        throw TraceSample("sample failure");
    }
}

__attribute__((noinline)) void callerOfRaise(int depth) {
    // The same holds here: the call must directly follow this line.
    callLine = __LINE__ + 1;
    raiseTraceSample(depth);
    asm volatile("");  // keeps the call from becoming a jump
}

// Returns a copy of the text, as the error is gone once the handler ends; an empty string means
// nothing was thrown.
std::string freshTrace() {
    try {
        callerOfRaise(1);
    } catch (const TraceSample &e) {
        return e.trace();
    }
    return {};
}

// End in this program's file of the parts loaded to run it; what lies
// beyond is debug information and the section tables.
unsigned long loadedFileEnd() {
    unsigned long end = 0;
    dl_iterate_phdr(
        [](dl_phdr_info *info, size_t, void *data) {
            for (int i = 0; i < info->dlpi_phnum; ++i) {
                const auto &ph = info->dlpi_phdr[i];
                if (ph.p_type == PT_LOAD)
                    *static_cast<unsigned long *>(data) =
                        std::max<unsigned long>(*static_cast<unsigned long *>(data), ph.p_offset + ph.p_filesz);
            }
            // Any value but 0 stops the walk, so libraries are not looked at.
            return 1;  // the program itself comes first
        },
        &end);
    const unsigned long page = sysconf(_SC_PAGESIZE);
    // Rounds up to whole pages, since mappings cover whole pages: with pages of 4096 bytes, an end
    // of 10000 becomes 12288.
    return (end + page - 1) / page * page;
}

// Mappings of this program's file reaching past its loaded parts: how
// debug information read in this process shows.
int debugMappings() {
    const QString program = QFileInfo("/proc/self/exe").symLinkTarget();
    const unsigned long loadedEnd = loadedFileEnd();
    QFile maps("/proc/self/maps");
    // -1 can never equal the expected 0, so an unreadable map fails the test instead of passing
    // it.
    if (!maps.open(QIODevice::ReadOnly)) return -1;
    int count = 0;
    for (const QByteArray &line : maps.readAll().split('\n')) {
        if (!QString::fromUtf8(line).endsWith(program)) continue;
        unsigned long start = 0, stop = 0, offset = 0;
        // The permissions are skipped and not counted, which leaves three values. Offset plus
        // length is how far into the file a mapping reaches: 0x2000 with a length of 0x3000 ends
        // at 0x5000.
        if (std::sscanf(line.constData(), "%lx-%lx %*s %lx", &start, &stop, &offset) != 3) continue;
        if (offset + (stop - start) > loadedEnd) ++count;
    }
    return count;
}

}  // namespace

TEST(Trace, NamesEachFrameWithItsFileAndLineInOrder) {
    const std::string trace = freshTrace();
    ASSERT_FALSE(trace.empty());
    const QStringList lines = QString::fromStdString(trace).split('\n', Qt::SkipEmptyParts);
    // Built only after the trace was made, because raising sets the line number. The anchor at the
    // end keeps a number from matching as the start of a longer one.
    const QRegularExpression callPlace(QString(" at \\S*Error_test\\.cpp:%1$").arg(callLine.load()));
    int raiser = -1, caller = -1;
    for (int i = 0; i < lines.size(); ++i) {
        EXPECT_TRUE(lines[i].startsWith(QString("  #%1 ").arg(i))) << lines[i].toStdString();
        if (lines[i].contains("raiseTraceSample")) raiser = i;
        if (callPlace.match(lines[i]).hasMatch()) caller = i;
    }
    ASSERT_GE(raiser, 0) << trace;
    ASSERT_GT(caller, raiser) << "innermost frame first\n" << trace;
    const QRegularExpression place(QString(" at \\S*Error_test\\.cpp:%1$").arg(raiseLine.load()));
    EXPECT_TRUE(place.match(lines[raiser]).hasMatch()) << lines[raiser].toStdString();
}

TEST(Trace, ResolvingLeavesNoDebugInformationInThisProcess) {
    // Finding the function name proves that resolving really took place; without that, a count of
    // 0 would say nothing.
    for (int i = 0; i < 3; ++i) ASSERT_NE(freshTrace().find("raiseTraceSample"), std::string::npos);
    EXPECT_EQ(debugMappings(), 0) << "this process mapped the program's debug information";
}

TEST(Trace, ResolvesOnceAndAloneOnManyThreads) {
    try {
        callerOfRaise(1);
    } catch (const TraceSample &e) {
        const std::string &first = e.trace();
        // Compares addresses: a second request must return the same string object, not an equal
        // one.
        EXPECT_EQ(&e.trace(), &first) << "resolved once and kept";
        // Copies share the trace; threads asking at once all get the same text.
        std::vector<std::string> seen(4);
        std::vector<std::thread> threads;
        // Each thread owns a copy of the error and writes its own element of a vector sized
        // beforehand, so no lock is needed.
        for (size_t i = 0; i < seen.size(); ++i) threads.emplace_back([&seen, i, copy = e] { seen[i] = copy.trace(); });
        for (auto &t : threads) t.join();
        for (const std::string &text : seen) EXPECT_EQ(text, first);
    }
    // Failures raised and resolved on their own threads.
    std::vector<std::string> traces(4);
    std::vector<std::thread> threads;
    for (auto &text : traces) threads.emplace_back([&text] { text = freshTrace(); });
    for (auto &t : threads) t.join();
    for (const std::string &text : traces) EXPECT_NE(text.find("raiseTraceSample"), std::string::npos) << text;
}

// Kept out of line, with a barrier after the call, so that it shows up as the first frame.
__attribute__((noinline)) std::string traceFromHere() {
    std::string text = currentStackTrace(1);
    asm volatile("");
    return text;
}

TEST(Trace, CurrentStackTraceStartsAtItsCaller) {
    const std::string text = traceFromHere();
    // Searching backwards from position 0 can match only at the start, so this tests the prefix.
    EXPECT_EQ(text.rfind("  #0 ", 0), 0u) << text;
    const std::string first = text.substr(0, text.find('\n'));
    EXPECT_NE(first.find("traceFromHere"), std::string::npos) << text;
}

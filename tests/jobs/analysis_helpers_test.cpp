// The pieces of the job folder analysis that need no folder: the quoted-path
// pattern, line splitting, name checks and the Windows long-path form.
#include "core/FarmSettings.h"
#include "core/platform/stub/StubPlatform.h"
#include "jobs/JobAnalysis.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <regex>

using namespace vantorell;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

namespace {

using Paths = std::vector<std::string>;

// One input with the paths expected from each scan: mac for raw bytes and macText for text on
// macOS, and windows for both Windows scans. An empty list means that nothing in the input may
// match.
struct PatternCase {
    const char *what;
    std::string bytes;
    Paths mac, macText, windows;
};

TEST(AnalysisPattern, QuotedAbsolutePathsByPlatformAndForm) {
    const std::string eAcute = "\xc3\xa9";   // U+00E9: stops a macOS text path
    const std::string aMacron = "\xc4\x81";  // U+0101: allowed in macOS text
    const std::vector<PatternCase> cases = {
        {"plain", R"(x "/a/b.png" y)", {"/a/b.png"}, {"/a/b.png"}, {}},
        {"repeated slashes", R"("//a//b")", {"//a//b"}, {"//a//b"}, {"//a//b"}},
        {"trailing backslash dropped", R"("/a/b\")", {"/a/b"}, {"/a/b"}, {}},
        {"two trailing backslashes", R"("/a/b\\")", {}, {}, {}},
        {"trailing slash", R"("/a/")", {}, {}, {}},
        {"relative", R"("a/b" "rel\x")", {}, {}, {}},
        {"colon", R"("/a:b")", {}, {}, {}},
        {"unterminated", R"("/a/b)", {}, {}, {}},
        {"empty quotes then path", R"("" "/c/d")", {"/c/d"}, {"/c/d"}, {}},
        {"back to back", R"("/a/b""/c/d")", {"/a/b", "/c/d"}, {"/a/b", "/c/d"}, {}},
        {"a closing quote may open the next", R"("x"/a/b")", {"/a/b"}, {"/a/b"}, {}},
        {"line break ends a path", "\"/a\n/b\"", {}, {}, {}},
        {"latin-1 letter", "\"/a/caf" + eAcute + "\" \"C:/caf" + eAcute + "\"", {}, {}, {"C:/caf" + eAcute}},
        {"later letter", "\"/a/" + aMacron + "\" \"C:\\" + aMacron + "\"", {}, {"/a/" + aMacron}, {"C:\\" + aMacron}},
        {"drive letter", R"("C:\jobs\x.png")", {}, {}, {R"(C:\jobs\x.png)"}},
        {"drive, forward slashes", R"("d:/jobs/x")", {}, {}, {"d:/jobs/x"}},
        {"drive, trailing backslash", R"("C:\jobs\x\")", {}, {}, {R"(C:\jobs\x)"}},
        {"drive, two trailing backslashes", R"("C:\jobs\x\\")", {}, {}, {}},
        {"bare drive", R"("C:\" "C:")", {}, {}, {}},
        {"drive without separator", R"("C:x")", {}, {}, {}},
        {"one slash then backslash", R"("/\srv\x")", {}, {}, {R"(/\srv\x)"}},
        {"network path with backslashes", R"("\\srv\share\x")", {}, {}, {}},
        {"network path with slashes", R"("//srv/share/x")", {"//srv/share/x"}, {"//srv/share/x"}, {"//srv/share/x"}},
        {"windows: one slash needs a second separator", R"("/a")", {"/a"}, {"/a"}, {}},
    };
    for (const PatternCase &c : cases) {
        EXPECT_EQ(find_quoted_abs_paths(c.bytes, false, false), c.mac) << c.what;
        EXPECT_EQ(find_quoted_abs_paths(c.bytes, false, true), c.macText) << c.what;
        EXPECT_EQ(find_quoted_abs_paths(c.bytes, true, false), c.windows) << c.what;
        // The text flag must change nothing under the Windows rule, so both forms are held to the
        // same list.
        EXPECT_EQ(find_quoted_abs_paths(c.bytes, true, true), c.windows) << c.what;
    }
}

// The scanner against a backtracking regular expression of the same pattern,
// on random texts over the bytes that matter (and one line feed).
TEST(AnalysisPattern, AgreesWithARegularExpressionOnRandomTexts) {
    // Group 1 is the path without its quotes and without one optional backslash before the closing
    // quote. Each component needs a slash run and then at least one allowed byte, so "/a/" matches
    // nothing.
    const std::regex mac(R"re("((/+[^<>:"/\\|?*\n]+)+)\\?")re");
    // The root is a drive with its colon or one slash, and a separator and name must follow. "/a"
    // therefore fails, while "//a" passes as root "/" plus component "/a".
    const std::regex windows(R"re("(([A-Za-z]:|/)([/\\]+[^<>:"/\\|?*\n]+)+)\\?")re");
    // Quotes and slashes appear three times and backslashes twice among the 13 characters, which
    // raises the share of texts that hold quoted paths.
    const std::string alphabet = "\"\"\"///\\\\a:C \n";
    unsigned x = 2024;
    // Unsigned arithmetic wraps, so each run sees the same sequence. The shift drops the low bits,
    // which repeat after a short period in a generator of this kind.
    auto next = [&x] { return (x = x * 1103515245u + 12345u) >> 16; };
    for (int round = 0; round < 20000; ++round) {
        std::string text;
        const unsigned length = next() % 24;
        for (unsigned i = 0; i < length; ++i) text += alphabet[next() % alphabet.size()];
        for (bool win : {false, true}) {
            Paths expected;
            const std::regex &re = win ? windows : mac;
            // The iterator resumes after the closing quote of a match, so that quote cannot open
            // another path: "/a/b"/c/d" yields only /a/b. A quote that fails to match leaves the
            // next one free to start.
            for (auto it = std::sregex_iterator(text.begin(), text.end(), re); it != std::sregex_iterator(); ++it)
                expected.push_back((*it)[1].str());
            ASSERT_EQ(find_quoted_abs_paths(text, win, false), expected) << (win ? "windows: " : "mac: ") << text;
        }
    }
}

TEST(AnalysisPattern, BinaryBytesNeverUpsetTheScanner) {
    std::string bytes;
    unsigned x = 12345;
    for (int i = 0; i < 200000; ++i) {
        x = x * 1103515245u + 12345u;
        bytes += char(x >> 16);
    }
    // The explicit length keeps the leading NUL, where a plain C string would end at once: 1 NUL,
    // 2 quotes and 10 path bytes make 13.
    bytes += std::string("\0\"/tail/file\"", 13);
    for (bool windows : {false, true})
        for (bool text : {false, true}) {
            const Paths found = find_quoted_abs_paths(bytes, windows, text);
            // Under the Windows rule the tail is no path, because its first slash has no second
            // separator after it. There the scan only has to come back without crashing.
            if (!windows) {
                ASSERT_FALSE(found.empty());
                EXPECT_EQ(found.back(), "/tail/file");
            }
        }
}

// A reader over a text that hands out at most `piece` bytes per call.
ByteLines::Reader reader(const std::string &text, std::size_t piece) {
    // The position sits behind a shared pointer because the lambda's captures are const inside its
    // call, and so that copies of the reader continue from the same place. The text itself is
    // captured by value and may outlive the caller's string.
    auto at = std::make_shared<std::size_t>(0);
    return [text, piece, at](char *buffer, std::size_t capacity) {
        // Limited by the buffer, the piece size and the bytes left, so neither side is overrun.
        // Once the text is used up this gives 0, the end of the input.
        const std::size_t n = std::min({capacity, piece, text.size() - *at});
        std::memcpy(buffer, text.data() + *at, n);
        *at += n;
        return n;
    };
}

TEST(AnalysisLines, SplitsOnLineFeedsOnly) {
    struct Case {
        std::string input;
        Paths lines;
    };
    // Empty input has no lines, a lone line feed makes one empty line, and a final line feed adds
    // no extra line. Carriage returns and NUL bytes stay in the line as data.
    const std::vector<Case> cases = {
        {"a\r\nb", {"a\r", "b"}},
        {"", {}},
        {"\n", {""}},
        {"a\n", {"a"}},
        {"a\n\nb\n", {"a", "", "b"}},
        {"\r", {"\r"}},
        {std::string("x\0y\nz", 5), {std::string("x\0y", 3), "z"}},
    };
    // A piece of 1 puts every line feed in a read of its own, 3 splits lines at uneven places, and
    // the largest hands over the whole input at once.
    for (const Case &c : cases)
        for (std::size_t piece : {std::size_t(1), std::size_t(3), std::size_t(1) << 20})
            EXPECT_EQ(generate_byte_lines(reader(c.input, piece)), c.lines) << "piece " << piece;
}

TEST(AnalysisLines, LinesLongerThanTheBufferAndAcrossReads) {
    // More than five times the initial buffer, so a line must survive the buffer growing; the odd
    // 17 bytes keep its length off a multiple of the buffer size.
    const std::string longLine(5 * ByteLines::InitialBuffer + 17, 'q');
    // The last line has no line feed, so it must be handed out when the input ends.
    const std::string input = "first\n" + longLine + "\nmid\n" + longLine;
    for (std::size_t piece : {std::size_t(7), std::size_t(4096), std::size_t(1) << 20})
        EXPECT_THAT(generate_byte_lines(reader(input, piece)), ElementsAre("first", longLine, "mid", longLine));

    // The byte count handed out with each line tracks the input.
    ByteLines lines(reader("ab\ncd\r\nlast", 2));
    std::string_view line;
    long long consumed = 0;
    std::vector<long long> counts;
    while (lines.next(line, &consumed)) counts.push_back(consumed);
    // The counts include the line ending: "ab\n" is 3 bytes, "cd\r\n" brings the total to 7 and
    // "last" to 11. Bytes read ahead do not count; the first line already needs two reads, 4
    // bytes.
    EXPECT_THAT(counts, ElementsAre(3, 7, 11));
}

TEST(FarmCharacters, ValidFilenameFollowsTheFarmSetting) {
    const std::string builtIn = FarmSettings().getString("JobBuilderInvalidCharacters");
    struct Case {
        std::string text;
        bool valid;
    };
    // Slashes pass because the text may be a whole path, and empty text has nothing to refuse. Tab
    // and 0x1f are refused, but 0x7f is not.
    const std::vector<Case> defaults = {
        {"tex/wood.png", true}, {"a?b.png", false},        {"a<b", false}, {"a>b", false},       {"a|b", false},
        {"a:b", false},         {"a\"b", false},           {"a*b", false}, {"tab\there", false}, {"\x1f", false},
        {"\x7f", true},         {"caf\xc3\xa9.png", true}, {"", true},     {"a b /c", true},
    };
    for (const Case &c : defaults) EXPECT_EQ(valid_filename(c.text, builtIn), c.valid) << c.text;

    EXPECT_FALSE(valid_filename("a#b", "#\\"));
    EXPECT_FALSE(valid_filename("a\\b", "#\\"));
    // The given set replaces the built-in one instead of adding to it, so the question mark is now
    // allowed.
    EXPECT_TRUE(valid_filename("a?b", "#\\"));

    // A character of several bytes stops only itself, not its neighbours.
    const std::string eAcute = "\xc3\xa9";  // U+00E9
    EXPECT_FALSE(valid_filename("caf\xc3\xa9", eAcute));
    // This letter shares its first byte, 0xC3, with the refused one, so a comparison byte by byte
    // would refuse it too.
    EXPECT_TRUE(valid_filename("caf\xc3\xa8", eAcute));  // U+00E8
    EXPECT_TRUE(valid_filename("a?b", eAcute));
}

class OnPlatform : public ::testing::Test {
protected:
    // Each test installs a platform that lives on its own stack. Clearing the pointer keeps later
    // tests from reaching an object that is gone.
    void TearDown() override { platform::setCurrent(nullptr); }
};

TEST_F(OnPlatform, LongPathFormOnWindows) {
    platform::StubPlatform pc('\\');
    platform::setCurrent(&pc);
    struct Case {
        std::string in, out;
    };
    const std::vector<Case> cases = {
        {R"(C:\jobs\x)", R"(\\?\C:\jobs\x)"},
        {R"(\\srv\share\x)", R"(\\?\UNC\srv\share\x)"},
        {"//srv/share/x", R"(\\?\UNC\srv\share\x)"},
        {"C:/jobs//a/./b/../x", R"(\\?\C:\jobs\a\x)"},
        {R"(C:\..\x)", R"(\\?\C:\x)"},
        {R"(\\?\C:\already)", R"(\\?\C:\already)"},
        {R"(jobs\x)", R"(jobs\x)"},
        {"C:relative", "C:relative"},
        {"", ""},
    };
    for (const Case &c : cases) EXPECT_EQ(correct_too_long_file_path(c.in), c.out) << c.in;
}

TEST_F(OnPlatform, LongPathFormElsewhereIsThePathItself) {
    platform::StubPlatform mac('/');
    platform::setCurrent(&mac);
    // Drive and network forms, which the Windows case rewrites, must come back untouched here.
    for (const std::string p : {"/Users/a/x", "relative/x", R"(C:\jobs\x)", "//srv/share"})
        EXPECT_EQ(correct_too_long_file_path(p), p);
}

}  // namespace

// The shared text and path helpers.
#include "common/Paths.h"
#include "common/Text.h"

#include <gtest/gtest.h>

using namespace vantorell;

TEST(Text, AsciiLowerChangesOnlyAsciiCapitals) {
    EXPECT_EQ(asciiLower("MiXeD 123 .MA"), "mixed 123 .ma");
    EXPECT_EQ(asciiLower("\xC3\x84RGER"), "\xC3\x84rger") << "UTF-8 bytes are left alone";
    EXPECT_EQ(asciiLower(""), "");
}

TEST(Text, Utf8Validity) {
    struct Case {
        std::string text;
        bool valid;
    };
    const Case cases[] = {
        {"", true},
        {"plain ascii, longer than eight bytes", true},
        {"\xC3\xA9t\xC3\xA9", true},
        {"\xF0\x9F\x98\x80", true},           // U+1F600
        {"\xC0\xAF", false},                  // overlong '/'
        {"\xE0\x80\xAF", false},              // overlong, three bytes
        {"\xED\xA0\x80", false},              // a surrogate
        {"\xF4\x90\x80\x80", false},          // above U+10FFFF
        {"abcdefgh\xC3", false},              // cut short after a run of ASCII
        {"\x80", false},                      // a lone continuation byte
        {std::string("a\0b", 3), true},       // NUL is a character
    };
    for (const Case &c : cases) EXPECT_EQ(isValidUtf8(c.text), c.valid) << testing::PrintToString(c.text);
}

TEST(Paths, JoinPutsOneSeparatorBetween) {
    EXPECT_EQ(joinPath("/a/b", "c.txt"), "/a/b/c.txt");
    EXPECT_EQ(joinPath("/a/b/", "c.txt"), "/a/b/c.txt");
    EXPECT_EQ(joinPath("", "c.txt"), "c.txt");
    EXPECT_EQ(joinPath("/", "c"), "/c");
#ifndef _WIN32
    EXPECT_EQ(joinPath("odd\\", "c"), "odd\\/c") << "a backslash is a name's character here";
#endif
}

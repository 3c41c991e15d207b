// The INI reader/writer: quoting, comments, nesting, line separators, errors.
#include "core/IniFile.h"
#include "testutil.h"

#include <gtest/gtest.h>

#include <random>

using namespace vantorell;

namespace {

// std::get throws if the value is a list, so a test that expects text fails at this point instead
// of comparing something else.
std::string text(const IniScalar &v) { return std::get<std::string>(v); }

// The returned reference points into f, which has to outlive it. A missing section throws, where
// following the null pointer would be undefined behaviour.
const IniSection &mainOf(const IniFile &f) {
    const IniSection *s = f.root().section("Main");
    if (!s) throw std::runtime_error("no Main section");
    return *s;
}

}  // namespace

TEST(SettingsIniQuote, TableOfValues) {
    struct Case {
        std::string value;
        std::string written;
    };
    // The plainest form that reads back unchanged wins. Bare text is enough unless it is empty,
    // has blanks at its ends, starts with a quote or contains a comma, # or double quote. Double
    // quotes come next, then single ones if the text has double quotes, as in 'say "hi"'. Triple
    // quotes serve for line breaks and for text with both kinds. A backslash is no escape, so
    // paths stay as they are.
    const Case cases[] = {
        {"", "\"\""},
        {"abc", "abc"},
        {"two words", "two words"},
        {"100,120,800,600", "\"100,120,800,600\""},
        {"a#b", "\"a#b\""},
        {" lead", "\" lead\""},
        {"trail ", "\"trail \""},
        {"\ttab", "\"\ttab\""},
        {"it's", "it's"},
        {"'quoted'", "\"'quoted'\""},
        {"say \"hi\"", "'say \"hi\"'"},
        {"\"start", "'\"start'"},
        {"a,\"b", "'a,\"b'"},
        {"both ' and \"", "\"\"\"both ' and \"\"\"\""},
        {"both ' and \"\"\" in a row", "'''both ' and \"\"\" in a row'''"},
        {"line\nbreak", "\"\"\"line\nbreak\"\"\""},
        {"True", "True"},
        {"0.8", "0.8"},
        {"C:\\path\\to", "C:\\path\\to"},
    };
    for (const auto &c : cases) EXPECT_EQ(iniQuote(c.value), c.written) << c.value;
}

// The first value contains both triple quotes, so no delimiter is left for it. With false as
// second argument the triple-quoted form is not available, which rules out line breaks and text
// holding both kinds of quote.
TEST(SettingsIniQuote, UnwritableValuesAreRefused) {
    EXPECT_THROW(iniQuote("'''\"\"\""), IniWriteError);
    EXPECT_THROW(iniQuote("a\nb", false), IniWriteError);
    EXPECT_THROW(iniQuote("'a\"", false), IniWriteError);
}

TEST(SettingsIniParse, ValueForms) {
    struct Case {
        std::string line;
        IniScalar value;
    };
    // A comma outside quotes makes a list, even with nothing after it: "a," is a list of one and
    // "," an empty list. A # starts a comment without needing a blank before it, which is why the
    // writer has to quote a#b. A quote inside a quoted value does not end it if more text follows,
    // so "a"b" yields a"b.
    const Case cases[] = {
        {"k = plain", std::string("plain")},
        {"k = two words   ", std::string("two words")},
        {"k = \"\"", std::string("")},
        {"k =", std::string("")},
        {"k = # only a comment", std::string("")},
        {"k = value # comment", std::string("value")},
        {"k = value#comment", std::string("value")},
        {"k = \"a # b\" # comment", std::string("a # b")},
        {"k = 'say \"hi\"'", std::string("say \"hi\"")},
        {"k = \"100,120,800,600\"", std::string("100,120,800,600")},
        {"k = \"a\"b\"", std::string("a\"b")},
        {"k = a, b, c", IniList{"a", "b", "c"}},
        {"k = a,", IniList{"a"}},
        {"k = ,", IniList{}},
        {"k = \"x, y\", z # c", IniList{"x, y", "z"}},
        {"k = \"\"\"both ' and \"\"\"\"", std::string("both ' and \"")},
        {"k = '''x''' # c", std::string("x")},
        {"k=v", std::string("v")},
        {"\"a = b\" = v", std::string("v")},
    };
    for (const auto &c : cases) {
        IniFile f = IniFile::parse("[Main]\n" + c.line + "\n");
        const IniSection &m = mainOf(f);
        // Stops this test before the next line takes the first key, which would not exist if
        // parsing had found none. The key is looked up by position because the last case uses the
        // quoted key a = b instead of k.
        ASSERT_EQ(m.scalarKeys().size(), 1u) << c.line;
        EXPECT_EQ(*m.scalar(m.scalarKeys()[0]), c.value) << c.line;
    }
}

// Inside triple quotes the blanks at the start of a line belong to the value, so "  second" keeps
// its two. After the closing quotes a comment may follow, and the next line is read as an ordinary
// key again.
TEST(SettingsIniParse, MultilineValue) {
    IniFile f = IniFile::parse("[Main]\n    k = \"\"\"first\n  second\nthird\"\"\" # done\n    after = 1\n");
    const IniSection &m = mainOf(f);
    EXPECT_EQ(text(*m.scalar("k")), "first\n  second\nthird");
    EXPECT_EQ(text(*m.scalar("after")), "1");
}

TEST(SettingsIniParse, FailuresCarryTheLineNumber) {
    struct Case {
        std::string text;
        int line;
    };
    const Case cases[] = {
        {"[Main]\n    a = 1\n    no equals sign here\n", 3},
        {"[Main]\n    a = 1\n    a = 2\n", 3},
        {"[Main]\n[Main]\n", 2},
        {"[Main]\n    [[Sub]\n", 2},
        {"[Main]\n    [[[Deep]]]\n", 2},
        {"# c\n\n[Main]\n    k = \"unterminated\n", 4},
        {"[Main]\n    k = 'a' junk\n", 2},
        {"[Main]\n    k = a,,b\n", 2},
        {"[Main]\n    k = \"\"\"never\n    closed\n", 2},
        {"[Main]\n    = value\n", 2},
        {"[Main\n", 1},
    };
    for (const auto &c : cases) {
        try {
            IniFile::parse(c.text);
            ADD_FAILURE() << "parsed: " << c.text;
        } catch (const IniParseError &e) {
            EXPECT_EQ(e.line(), c.line) << c.text << " -> " << e.what();
            EXPECT_NE(std::string(e.what()).find("line " + std::to_string(c.line)), std::string::npos);
        }
    }
}

TEST(SettingsIniFile, RewriteKeepsCommentsUnknownKeysAndCrlf) {
    const std::string original =
        "# Settings of the agent\r\n"
        "\r\n"
        "[Main]  # the only section\r\n"
        "    # who we are\r\n"
        "    AgentGUID = abc123\r\n"
        "    unknownKey = \"kept, as is\"   # by hand\r\n"
        "        oddIndent = yes\r\n"
        "    [[JobDisplay]]\r\n"
        "        # column widths\r\n"
        "        widths = \"10,20\"\r\n"
        "# trailing words\r\n";
    IniFile f = IniFile::parse(original);
    EXPECT_EQ(f.lineSeparator(), "\r\n");
    // Replacing the value of an existing key keeps its place and the comments around it. A new key
    // goes behind the last key of the section but before its first subsection.
    f.root().section("Main")->setScalar("AgentGUID", std::string("def456"));
    f.root().section("Main")->setScalar("added", std::string("new"));
    const std::string expected =
        "# Settings of the agent\r\n"
        "\r\n"
        "[Main] # the only section\r\n"
        "    # who we are\r\n"
        "    AgentGUID = def456\r\n"
        "    unknownKey = \"kept, as is\" # by hand\r\n"
        "    oddIndent = yes\r\n"
        "    added = new\r\n"
        "    [[JobDisplay]]\r\n"
        "        # column widths\r\n"
        "        widths = \"10,20\"\r\n"
        "# trailing words\r\n";
    // Layout is normalised while content is kept: indentation becomes four blanks per level, so
    // oddIndent moves from eight to four, and a comment after a value is set off by one blank. The
    // value "kept, as is" stays in quotes because of its comma.
    EXPECT_EQ(f.serialize(), expected);
    // Writing what was read gives it back unchanged.
    EXPECT_EQ(IniFile::parse(expected).serialize(), expected);
}

TEST(SettingsIniFile, NewFileUsesLfAndFourBlankIndents) {
    IniFile f;
    IniSection &m = f.root().ensureSection("Main");
    // The subsection is created before the keys yet written after them. In the file, a key below
    // [[JobDisplay]] would be read as belonging to JobDisplay and not to Main.
    m.ensureSection("JobDisplay").setScalar("col", std::string("1"));
    m.setScalar("windowLocation", std::string("100,120,800,600"));
    m.setScalar("empty", std::string());
    EXPECT_EQ(f.serialize(),
              "[Main]\n"
              "    windowLocation = \"100,120,800,600\"\n"
              "    empty = \"\"\n"
              "    [[JobDisplay]]\n"
              "        col = 1\n");
}

TEST(SettingsIniFile, SaveAndLoadRoundTrip) {
    testutil::TempDir dir;
    const std::string path = dir.str() + "/Vantorell Agent.ini";
    EXPECT_TRUE(IniFile::load(path).root().empty());  // missing file: empty
    IniFile f;
    f.root().ensureSection("Main").setScalar("k", std::string("v w"));
    f.save(path);
    EXPECT_EQ(testutil::readFile(QString::fromStdString(path)), "[Main]\n    k = v w\n");
    EXPECT_EQ(text(*IniFile::load(path).root().section("Main")->scalar("k")), "v w");
}

TEST(SettingsIniFile, ByteOrderMarkIsKept) {
    // The mark is skipped before the first line is parsed, otherwise [Main] would not be
    // recognised as a header, and it is remembered so that serialize() can write it again.
    const std::string original = "\xEF\xBB\xBF[Main]\n    k = v\n";
    IniFile f = IniFile::parse(original);
    EXPECT_EQ(text(*f.root().section("Main")->scalar("k")), "v");
    EXPECT_EQ(f.serialize(), original);
}

// Whatever text the agent stores must read back identical, in a file of
// either line ending, carriage returns inside values included.
TEST(SettingsIniFile, AnyWritableValueReadsBackIdentical) {
    // Made up of the characters that mean something to the reader or that it trims, plus two
    // letters and a backslash, so that short random values hit the awkward combinations often.
    const std::string alphabet = "ab ,#'\"\t\n\r\v\f=[]\\";
    // The fixed seed gives the same values in every run, so a failure can be repeated.
    std::mt19937 rng(12345);
    int written = 0;
    for (int round = 0; round < 8000; ++round) {
        std::string value;
        // Lengths run from 0 to 8. Six characters are the least that can hold both kinds of triple
        // quote, so refusals are possible but rare.
        const size_t len = rng() % 9;
        for (size_t i = 0; i < len; ++i) value += alphabet[rng() % alphabet.size()];
        // Odd rounds use CRLF and even ones LF. The header line is there to set the separator that
        // the file is later written with.
        IniFile f = IniFile::parse(round % 2 ? "[Main]\r\n" : "[Main]\n");
        f.root().ensureSection("Main").setScalar("k", value);
        std::string out;
        try {
            out = f.serialize();
        } catch (const IniWriteError &) {
            // Only a value with both kinds of triple quotes may be refused.
            EXPECT_NE(value.find("'''"), std::string::npos) << value;
            EXPECT_NE(value.find("\"\"\""), std::string::npos) << value;
            continue;
        }
        ++written;
        IniFile back = IniFile::parse(out);
        const IniScalar *v = back.root().section("Main")->scalar("k");
        ASSERT_NE(v, nullptr) << out;
        EXPECT_EQ(text(*v), value) << out;
        // More than one key would mean that part of the value had spilled onto a line of its own
        // and been read as a separate entry.
        EXPECT_EQ(back.root().section("Main")->scalarKeys().size(), 1u) << out;
        EXPECT_EQ(back.serialize(), out) << value;
    }
    // Guards against a writer that refuses everything, since the loop would then never reach its
    // comparisons.
    EXPECT_GT(written, 0);
}

// A multi-line value's breaks follow the file's line ending; a line of the
// value that ends in CR keeps it through every write.
TEST(SettingsIniFile, MultilineValueKeepsItsCarriageReturns) {
    // The reader takes a CR directly before LF as part of the line break, even in an LF file. A
    // value line ending in CR is therefore written with one more: "a\r\nb" becomes a, CR, CR, LF,
    // b. The last CR in "a\r\nb\r" stands before the closing quotes and not before a break, so it
    // is written once.
    const struct {
        const char *file;
        const char *value;
        const char *written;
    } cases[] = {
        {"[Main]\n", "a\nb", "[Main]\n    k = \"\"\"a\nb\"\"\"\n"},
        {"[Main]\r\n", "a\nb", "[Main]\r\n    k = \"\"\"a\r\nb\"\"\"\r\n"},
        {"[Main]\n", "a\r\nb", "[Main]\n    k = \"\"\"a\r\r\nb\"\"\"\n"},
        {"[Main]\r\n", "a\r\nb\r", "[Main]\r\n    k = \"\"\"a\r\r\nb\r\"\"\"\r\n"},
    };
    for (const auto &c : cases) {
        IniFile f = IniFile::parse(c.file);
        f.root().ensureSection("Main").setScalar("k", std::string(c.value));
        std::string out = f.serialize();
        EXPECT_EQ(out, c.written) << c.value;
        // Several passes, because a CR added or lost with each write would show only as a drift
        // over repeated saves.
        for (int write = 0; write < 3; ++write) {
            IniFile back = IniFile::parse(out);
            EXPECT_EQ(text(*back.root().section("Main")->scalar("k")), c.value) << out;
            EXPECT_EQ(back.serialize(), out);
            out = back.serialize();
        }
    }
}

TEST(SettingsIniFile, KeysThatLookLikeSyntaxAreQuoted) {
    // Each of these would be misread if written bare, for example a=b as key a with value b=v, or
    // #k as a comment. Looking the key up by its original text shows that the quotes do not become
    // part of it.
    for (std::string key : {"a=b", "[x", "x]", "#k", " k", "k,l", "\xEF\xBB\xBFk"}) {
        IniFile f;
        f.root().ensureSection("Main").setScalar(key, std::string("v"));
        IniFile back = IniFile::parse(f.serialize());
        ASSERT_NE(back.root().section("Main")->scalar(key), nullptr) << f.serialize();
    }
    // Written first in the file, a name starting with the byte order mark's
    // bytes stays that name; the file itself has no mark.
    IniFile f = IniFile::parse("\x0B\xEF\xBB\xBF\x0B k = v\n");
    // The line starts with a vertical tab, so the mark's bytes are not the first in the file and
    // count as text. The leading tab is trimmed as a blank; the one after the mark's bytes is
    // inside the name and stays.
    ASSERT_EQ(f.root().scalarKeys(), std::vector<std::string>{"\xEF\xBB\xBF\x0B k"});
    const std::string out = f.serialize();
    // The opening quote now comes first in the file. Written bare, the name would put the three
    // bytes at the very start, where the next read would take them for a byte order mark and
    // shorten the key.
    EXPECT_EQ(out, "\"\xEF\xBB\xBF\x0B k\" = v\n");
    EXPECT_EQ(IniFile::parse(out).root().scalarKeys(), f.root().scalarKeys());
}

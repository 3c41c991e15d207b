// Scene files come from users: they may be missing, binary, badly encoded or
// have absurdly long lines. Parsers read what they can and fail only in the
// documented way, never by crashing.
#include "jobs/LightwaveParser.h"
#include "jobs/MayaParser.h"
#include "jobs/TerragenParser.h"
#include "parser_fixtures.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QDir>

using namespace vantorell;
using namespace parser_fixtures;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

namespace {
// 50 << 20 is 52,428,800 bytes, the length handed to the long-line writer for each of the three
// parsers' giant lines.
constexpr std::size_t FiftyMegabytes = std::size_t(50) << 20;

// Builds one indented attribute line: ("end_frame", "5") gives two tabs, then end_frame = "5" and
// a newline. The value is not escaped, so a quote inside it would end the attribute early.
std::string attribute_line(const std::string &name, const std::string &value) {
    return "\t\t" + name + " = \"" + value + "\"\n";
}
}  // namespace

TEST(SceneUtf8, InvalidBytesAreDropped) {
    struct Case {
        const char *what;
        std::string in, out;
        // A byte offset, not a character count, and npos when the whole text is valid.
        std::size_t firstInvalid;
    };
    const std::size_t none = std::string::npos;
    // Some literals are split, as in "\xc3\xa9" "abcdefghij", because a hex escape swallows every
    // hex digit after it and would take in the a, b and c. The NUL case passes its length 3, since
    // a plain literal would stop at the NUL. In the last case the fault lies at 22: ten digits,
    // two bytes for one character and ten letters come before it.
    const Case cases[] = {
        {"ascii", "plain", "plain", none},
        {"two, three and four byte characters", "\xc3\xa9\xe2\x82\xac\xf0\x9f\x8e\xac", "\xc3\xa9\xe2\x82\xac\xf0\x9f\x8e\xac", none},
        {"stray continuation byte", "a\x80z", "az", 1},
        {"invalid lead bytes", "a\xff\xfe\xc0\xc1z", "az", 1},
        {"overlong slash", "a\xc0\xafz", "az", 1},
        {"overlong three byte", "a\xe0\x80\xafz", "az", 1},
        {"surrogate", "a\xed\xa0\x80z", "az", 1},
        {"above U+10FFFF", "a\xf4\x90\x80\x80z", "az", 1},
        {"cut sequence before ascii", "a\xe2\x82z", "az", 1},
        {"cut sequence at the end", "ab\xf0\x9f\x8e", "ab", 2},
        {"NUL is text", std::string("a\0b", 3), std::string("a\0b", 3), none},
        {"empty", "", "", none},
        {"long ascii runs around the fault", "0123456789abcdef\xffzyxwvutsrqponm", "0123456789abcdefzyxwvutsrqponm", 16},
        {"fault after a character in a long run", "0123456789\xc3\xa9" "abcdefghij\x80k", "0123456789\xc3\xa9" "abcdefghijk", 22},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(firstInvalidUtf8(c.in), c.firstInvalid);
        // dropInvalidUtf8 edits its argument in place, so it works on a copy and the table stays
        // as written.
        std::string s = c.in;
        dropInvalidUtf8(s);
        EXPECT_EQ(s, c.out);
    }
}

TEST(SceneLineReader, SplitsAtEveryKindOfLineEndAcrossBuffers) {
    testutil::TempDir dir;
    // Put a "\r\n" right across the reader's 64 KiB buffer boundary.
    const std::string first(64 * 1024 - 1, 'a');
    // The first run is 65,535 bytes, so "\r" is the last byte of the first 64 KiB and "\n" the
    // first byte of the next.
    const std::string content = first + "\r\nb\rc\n\nd\r\r\ne";
    const std::string path = writeScene(dir, "lines.txt", content);
    SceneLineReader reader(path);
    std::vector<std::string> got;
    std::string line;
    while (reader.next(line)) got.push_back(line);
    // The split "\r\n" must count as one line end, or an empty line would show up before "b".
    // "\n\n" and "\r\r\n" each hold two ends and so give one empty line, and "e" is returned
    // although nothing ends it.
    EXPECT_THAT(got, ElementsAre(first, "b", "c", "", "d", "", "e"));
}

TEST(SceneLineReader, CutsLongLinesAndGoesOn) {
    testutil::TempDir dir;
    const std::string path = writeLongLineScene(dir, "long.txt", "before\n", "head", 3 * MaxSceneLineBytes, "after\n");
    SceneLineReader reader(path);
    std::string line;
    ASSERT_TRUE(reader.next(line));
    EXPECT_EQ(line, "before");
    EXPECT_FALSE(reader.truncated());
    ASSERT_TRUE(reader.next(line));
    EXPECT_TRUE(reader.truncated());
    // The line is cut to exactly the limit and keeps its start. The rest is skipped rather than
    // returned as further lines, which is why the next call gives "after".
    EXPECT_EQ(line.size(), MaxSceneLineBytes);
    EXPECT_EQ(line.substr(0, 5), "headx");
    ASSERT_TRUE(reader.next(line));
    EXPECT_EQ(line, "after");
    // The flag describes only the line just returned, so an ordinary line clears it again.
    EXPECT_FALSE(reader.truncated());
    EXPECT_FALSE(reader.next(line));
}

TEST(SceneParsers, MissingOrUnopenableFilesFail) {
    testutil::TempDir dir;
    // A directory with a scene file's name exists but cannot be read as a file, so a check for
    // existence alone would not catch it.
    QDir(dir.path()).mkdir("folder.ma");
    for (const std::string &path : {dir.str() + "/missing.ma", dir.str() + "/folder.ma"}) {
        SCOPED_TRACE(path);
        EXPECT_THROW(maya_parser(path), SceneFileError);
        EXPECT_THROW(lightwave_parser(path), SceneFileError);
        EXPECT_THROW(terragen_parser(path), SceneFileError);
    }
}

TEST(SceneParsers, InvalidUtf8IsDroppedWhereTextIsReadLeniently) {
    testutil::TempDir dir;
    // The bad bytes sit inside a name, a value and the setAttr keyword itself, so they have to be
    // gone before statements are matched. The literal is split before "Attr" because A is a hex
    // digit and would join the escape.
    const SceneFindings maya = maya_parser(writeScene(dir, "bad.ma",
        lines({"createNode camera -n \"cam\xff\xfe_1\";", "\tsetAttr \".ren\" -type \"string\" \"arn\xc0old\";",
               "\tset\x80\x80\x80""Attr \".w\" 64\xed\xa0\x80;"})));
    EXPECT_THAT(findingList(maya, "camera").value(), ElementsAre("cam_1"));
    EXPECT_EQ(text(maya, "rendereng"), "arnold");
    EXPECT_EQ(text(maya, "hres"), "64");

    const SceneFindings lw = lightwave_parser(
        writeScene(dir, "bad.lws", lines({"First\xff""Frame 1", "LastFrame 2\xfe", "FrameSize 3\x80 4"})));
    EXPECT_EQ(text(lw, "framelist"), "1:2");
    EXPECT_EQ(text(lw, "hres"), "3");
    EXPECT_EQ(text(lw, "vres"), "4");
}

TEST(SceneParsers, TerragenRefusesTextThatIsNotUtf8) {
    testutil::TempDir dir;
    std::string project = testutil::readFile(QString::fromStdString(fixture("terragen_single.tgd")));
    // 0xE9 opens a three-byte sequence in UTF-8, but the "C" after it is no continuation byte. The
    // fixture must contain "Coast": otherwise insert throws std::out_of_range, which the handler
    // below does not catch.
    project.insert(project.find("Coast"), "\xe9");  // a Latin-1 letter
    try {
        terragen_parser(writeScene(dir, "latin1.tgd", project));
        ADD_FAILURE() << "parsed";
    } catch (const TGDError &e) {
        EXPECT_THAT(e.what(), HasSubstr("Terragen parsing error: "));
        EXPECT_THAT(e.message(), HasSubstr("UTF-8"));
    }
}

TEST(SceneParsers, BinaryFilesGiveNothingOrTheDocumentedFailure) {
    testutil::TempDir dir;
    const std::string noise = binaryNoise(3 << 20);
    const SceneFindings maya = maya_parser(writeScene(dir, "noise.ma", noise));
    // With nothing recognised, the Maya parser still reports a renderer and an empty camera list,
    // while size and frame range are absent altogether. The Lightwave parser returns no findings
    // at all.
    EXPECT_EQ(text(maya, "rendereng"), "Software");
    EXPECT_THAT(findingList(maya, "camera").value(), IsEmpty());
    EXPECT_EQ(maya.count("hres") + maya.count("vres") + maya.count("framelist"), 0u);

    EXPECT_TRUE(lightwave_parser(writeScene(dir, "noise.lws", noise)).empty());
    EXPECT_THROW(terragen_parser(writeScene(dir, "noise.tgd", noise)), TGDError);

    // Noise that happens to be valid UTF-8 (NULs and control bytes) still
    // just lacks what a project needs.
    std::string asciiNoise = noise.substr(0, 1 << 20);
    // Clearing the top bit turns 0xE9 into 0x69, for example. Every byte is then a valid one-byte
    // character, so the failure cannot come from the encoding check.
    for (auto &b : asciiNoise) b = char(static_cast<unsigned char>(b) & 0x7f);
    EXPECT_THROW(terragen_parser(writeScene(dir, "ascii.tgd", asciiNoise)), TGDError);
}

TEST(SceneParsers, FiftyMegabyteLinesAreSurvived) {
    testutil::TempDir dir;
    {
        // A giant setAttr line of interest that never ends its statement,
        // then the real settings.
        const std::string path = writeLongLineScene(
            dir, "long.ma", lines({"createNode camera -n \"a\";"}), "\tsetAttr \".w\" ", FiftyMegabytes,
            lines({"createNode camera -n \"b\";", "\tsetAttr \".w\" 1280;", "\tsetAttr \".h\" 720;",
                   "\tsetAttr \".endFrame\" 24;"}));
        const SceneFindings f = maya_parser(path);
        // Camera "b" is found only if the unfinished statement does not swallow the line after it.
        EXPECT_THAT(findingList(f, "camera").value(), ElementsAre("a", "b"));
        EXPECT_EQ(text(f, "hres"), "1280");
        EXPECT_EQ(text(f, "vres"), "720");
        // The scene sets no start frame, so the range starts at 1.
        EXPECT_EQ(text(f, "framelist"), "1:24");
    }
    {
        const std::string path = writeLongLineScene(dir, "long.lws", lines({"FirstFrame 3"}), "FrameSize 1 ",
                                                    FiftyMegabytes, lines({"LastFrame 9", "FrameSize 640 480"}));
        const SceneFindings f = lightwave_parser(path);
        // The two ends of the range stand on either side of the giant line, so 3:9 shows that
        // reading went on after it.
        EXPECT_EQ(text(f, "framelist"), "3:9");
        EXPECT_EQ(text(f, "hres"), "640");
    }
    {
        const std::string path = writeLongLineScene(
            dir, "long.tgd", "<project\n" + attribute_line("start_frame", "1"), "\t\tcomment = \"", FiftyMegabytes,
            attribute_line("end_frame", "5") + "<render\n" + attribute_line("image_width", "99") +
                attribute_line("output_image_filename", "long.%03d.exr") + "></render>\n</project>\n");
        const SceneFindings f = terragen_parser(path);
        EXPECT_EQ(text(f, "framelist"), "1:5");
        EXPECT_EQ(text(f, "hres"), "99");
        // The output name stops before the frame number pattern, and the extension is reported on
        // its own.
        EXPECT_EQ(text(f, "outputname"), "long.");
        EXPECT_EQ(text(f, "outputformat"), "exr");
    }
}

TEST(SceneParsers, ManyKeptMayaLinesStayBounded) {
    // More matching lines than the parser keeps at once: the last setting
    // still wins, and the string form still wins over plain ones.
    testutil::TempDir dir;
    const QString path = dir.file("many.ma");
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write("\tsetAttr \".ren\" -type \"string\" \"early\";\n");
    const std::string filler = "\tsetAttr \".w\" 1;\n\tsetAttr \".ren\" plain;\n";
    // This writes 600,000 matching lines, about 12 MB. The "early" line comes before all of them,
    // so it must outlast whatever the parser discards on the way.
    for (int i = 0; i < 300000; ++i) f.write(filler.data(), qint64(filler.size()));
    f.write("\tsetAttr \".w\" 4096;\n");
    // QFile buffers its writes, so the file has to be closed before the parser opens it by path.
    f.close();
    const SceneFindings found = maya_parser(path.toStdString());
    EXPECT_EQ(text(found, "hres"), "4096");
    EXPECT_EQ(text(found, "rendereng"), "early");
}

TEST(SceneParsers, DamagedFixturesParseOrFailInTheDocumentedWay) {
    // Each fixture, cut short, with bytes flipped, or with pieces repeated:
    // every parser either answers or raises one of its own failures.
    struct Subject {
        const char *fixtureName;
        ScenefileParser parse;
    };
    const Subject subjects[] = {
        {"maya_cameras.ma", &maya_parser},         {"maya_res_only.ma", &maya_parser},
        {"lightwave_global.lws", &lightwave_parser}, {"lightwave_local.lws", &lightwave_parser},
        {"terragen_master.tgd", &terragen_parser}, {"terragen_single.tgd", &terragen_parser},
    };
    testutil::TempDir dir;
    // The seed is fixed, so every run damages the files in the same way. The state carries on from
    // round to round and fixture to fixture, so adding or reordering subjects changes the damage
    // done to later ones.
    unsigned state = 2024u;
    auto random = [&](std::size_t below) {
        state = state * 1664525u + 1013904223u;
        // The low bits of such a generator repeat quickly, so they are shifted out. The result
        // lies in 0 to below - 1, and a bound of 0 gives 0 instead of a division by zero.
        return below ? std::size_t(state >> 8) % below : 0;
    };
    for (const auto &s : subjects) {
        const std::string original = testutil::readFile(QString::fromStdString(fixture(s.fixtureName)));
        for (int round = 0; round < 150; ++round) {
            std::string damaged = original;
            switch (round % 3) {
            // The new length is less than the old one, so at least one byte is lost.
            case 0: damaged.resize(random(damaged.size())); break;
            case 1:
                for (int flips = 0; flips < 4; ++flips) damaged[random(damaged.size())] = char(random(256));
                break;
            default: {
                // The length depends on the start and stays inside the text: with 100 bytes and a
                // start of 90 it is 0 to 9.
                const std::size_t at = random(damaged.size()), len = random(damaged.size() - at);
                damaged.insert(random(damaged.size()), damaged.substr(at, len));
            }
            }
            const std::string path = writeScene(dir, std::string("damaged_") + s.fixtureName, damaged);
            try {
                // The findings are not checked, since damage may change any value; only the way
                // the call ends matters.
                s.parse(path);
            } catch (const VantorellError &) {
                // A documented failure: SceneFileError or TGDError.
            } catch (const std::exception &e) {
                // The fixture and round are enough to find the failing input again, and the loop
                // goes on to the remaining rounds.
                ADD_FAILURE() << s.fixtureName << " round " << round << ": " << e.what();
            }
        }
    }
}

/*
 * Checks what maya_parser finds in a scene: render engine, picture size, frame range and camera
 * names. Fixture files cover whole scenes, and a table of short ones covers the edge cases. The
 * last two tests call maya_attr, which looks up one attribute in a piece of text, and
 * maya_camera_check, which adds to a list of cameras one line at a time.
 */
#include "jobs/MayaParser.h"
#include "parser_fixtures.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

using namespace vantorell;
using namespace parser_fixtures;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

TEST(MayaParser, FindsEngineResolutionFramesAndCamerasInFileOrder) {
    const SceneFindings f = maya_parser(fixture("maya_cameras.ma"));
    // The later render globals win over the earlier ones.
    EXPECT_EQ(text(f, "rendereng"), "arnold");
    // ".w"/".h" of the resolution node come after a camera's ".w".
    EXPECT_EQ(text(f, "hres"), "1024");
    EXPECT_EQ(text(f, "vres"), "768");
    EXPECT_EQ(text(f, "framelist"), "1:120");
    // Each "createNode camera -n" line counts; one with other flags first or
    // with leading blanks does not.
    EXPECT_THAT(findingList(f, "camera").value(), ElementsAre("topShape", "hero_camShape", "closeupShape"));
    // What the scene does not give is left out of the findings altogether, not stored as empty
    // text.
    EXPECT_EQ(f.count("gipass"), 0u);
    EXPECT_EQ(f.count("outputname"), 0u);
}

TEST(MayaParser, ResolutionFromResWhenWidthAndHeightAreMissing) {
    const SceneFindings f = maya_parser(fixture("maya_res_only.ma"));
    EXPECT_EQ(text(f, "hres"), "640");
    EXPECT_EQ(text(f, "vres"), "480");
    EXPECT_EQ(text(f, "rendereng"), "Software");
    // 120.5 is not a frame number.
    EXPECT_EQ(f.count("framelist"), 0u);
    // The camera list differs from the other findings: it is present but empty when the scene has
    // no matching line.
    EXPECT_THAT(findingList(f, "camera").value(), IsEmpty());
}

TEST(MayaParser, WidthAndHeightWinOverShortNamesAndRes) {
    const SceneFindings f = maya_parser(fixture("maya_width_height.ma"));
    EXPECT_EQ(text(f, "hres"), "1920");
    EXPECT_EQ(text(f, "vres"), "1080");
    EXPECT_EQ(text(f, "rendereng"), "redshift");
    EXPECT_EQ(f.count("framelist"), 0u);  // only a start frame
}

// Expected values have two forms of "nothing found": the engine falls back to "Software", while
// sizes and frames are "<absent>".
TEST(MayaParser, SceneVariants) {
    struct Case {
        const char *what;
        std::string scene;
        const char *engine, *hres, *vres, *framelist;
    };
    // When width or height is missing, ".res" is consulted and fills both, provided it holds
    // exactly two whole numbers. With ".w" 1024 and ".res" 640 480 the size is 640 by 480; with
    // ".res" 640 alone, 1024 stays and the height is absent. Parts that are not whole are dropped
    // before counting, so 0.5 640 480 works, but 640.5 480 leaves one number and 1 2 3 leaves
    // three. An end frame of 120 becomes "1:120"; a fractional or negative one gives no range.
    const Case cases[] = {
        {"tab-indented ren", lines({"\tsetAttr \".ren\" -type \"string\" \"arnold\";"}), "arnold", "<absent>",
         "<absent>", "<absent>"},
        {"ren wins over currentRenderer",
         lines({"\tsetAttr \".ren\" -type \"string\" \"vray\";", "\tsetAttr \".currentRenderer\" -type \"string\" \"arnold\";"}),
         "vray", "<absent>", "<absent>", "<absent>"},
        {"unindented settings are not looked at", lines({"setAttr \".ren\" -type \"string\" \"arnold\";", "setAttr \".w\" 10;"}),
         "Software", "<absent>", "<absent>", "<absent>"},
        {"a string setting wins even when a plain one comes later",
         lines({"\tsetAttr \".ren\" -type \"string\" \"arnold\";", "\tsetAttr \".ren\" mentalRay;"}), "arnold",
         "<absent>", "<absent>", "<absent>"},
        {"only one of width and height, res fills both",
         lines({"\tsetAttr \".w\" 1024;", "\tsetAttr \".res\" -type \"double2\" 640 480;"}), "Software", "640", "480",
         "<absent>"},
        {"only one of width and height, res without two numbers", lines({"\tsetAttr \".w\" 1024;", "\tsetAttr \".res\" 640;"}),
         "Software", "1024", "<absent>", "<absent>"},
        {"res numbers must be whole", lines({"\tsetAttr \".res\" -type \"double2\" 640.5 480;"}), "Software",
         "<absent>", "<absent>", "<absent>"},
        {"res with three numbers", lines({"\tsetAttr \".res\" 1 2 3;"}), "Software", "<absent>", "<absent>", "<absent>"},
        {"res: the whole numbers among its parts", lines({"\tsetAttr \".res\" -type \"double2\" 0.5 640 480;"}),
         "Software", "640", "480", "<absent>"},
        {"end frame", lines({"\tsetAttr \".endFrame\" 120;"}), "Software", "<absent>", "<absent>", "1:120"},
        {"fractional end frame", lines({"\tsetAttr \".endFrame\" 120.5;"}), "Software", "<absent>", "<absent>", "<absent>"},
        {"negative end frame", lines({"\tsetAttr \".endFrame\" -3;"}), "Software", "<absent>", "<absent>", "<absent>"},
        {"attribute with flags before it", lines({"\tsetAttr -k on -l off \".h\" 576;"}), "Software", "<absent>", "576",
         "<absent>"},
        {"similar attribute names do not count", lines({"\tsetAttr \".wh\" 5;", "\tsetAttr \".ow\" 7;", "\tsetAttr \".height2\" 9;"}),
         "Software", "<absent>", "<absent>", "<absent>"},
        {"windows line ends", "\tsetAttr \".w\" 800;\r\n\tsetAttr \".h\" 600;\r\n", "Software", "800", "600", "<absent>"},
        {"old mac line ends", "\tsetAttr \".w\" 800;\r\tsetAttr \".h\" 600;\r", "Software", "800", "600", "<absent>"},
        {"no final line end", "\tsetAttr \".endFrame\" 7;", "Software", "<absent>", "<absent>", "1:7"},
        {"empty file", "", "Software", "<absent>", "<absent>", "<absent>"},
    };
    testutil::TempDir dir;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        const SceneFindings f = maya_parser(writeScene(dir, "scene.ma", c.scene));
        EXPECT_EQ(text(f, "rendereng"), c.engine);
        EXPECT_EQ(text(f, "hres"), c.hres);
        EXPECT_EQ(text(f, "vres"), c.vres);
        EXPECT_EQ(text(f, "framelist"), c.framelist);
    }
}

TEST(MayaParser, AttributeLookup) {
    // Both attributes that are set twice have their two lines apart, and the last line is indented
    // with blanks instead of a tab, which has to count as well.
    const std::string attrs = lines({
        "\tsetAttr \".w\" 100;",
        "\tsetAttr \".ren\" -type \"string\" \"first\";",
        "\tsetAttr \".w\" 200;",
        "\tsetAttr \".ren\" -type \"string\" \"second\";",
        "  setAttr \".res\" -type \"double2\" 1 2;",
    });
    // The later of two settings wins, for plain values here and for strings on the next line.
    EXPECT_EQ(maya_attr(attrs, "w"), "200");
    EXPECT_EQ(maya_attr(attrs, "ren"), "second");
    // Only a string setting is reduced to the text between its quotes. Any other type comes back
    // with its flags, so the caller has to pick the numbers out itself.
    EXPECT_EQ(maya_attr(attrs, "res"), "-type \"double2\" 1 2");
    EXPECT_EQ(maya_attr(attrs, "h"), std::nullopt);
    EXPECT_EQ(maya_attr("", "w"), std::nullopt);
    // Names are taken literally, not as patterns.
    EXPECT_EQ(maya_attr(attrs, "."), std::nullopt);
    // Read as a pattern, "r.n" would match "ren" and return "second".
    EXPECT_EQ(maya_attr(attrs, "r.n"), std::nullopt);
}

// The function appends to the caller's list and leaves it alone when a line does not match, so one
// list can be carried through all the lines.
TEST(MayaParser, CameraCheck) {
    std::vector<std::string> cameras;
    for (const char *line : {
             "createNode camera -n \"a\";",
             "createNode camera -s -n \"b\";",  // flags before -n: not the pattern
             " createNode camera -n \"c\";",
             "createNode cameraView -n \"d\";",
             "createNode camera -n \"\";",
             "createNode camera -n \"\"e\" -p \"x\";",
             "createNode camera -n \"f",
             "createNode camera -n \"g h\" -p \"i\";",
         })
        maya_camera_check(cameras, line);
    // A name needs at least one character and ends at the next quote after that. In the line with
    // two quotes before the e, the second quote is therefore taken as the name's first character,
    // giving a quote followed by e. The empty name and the unclosed "f" find no end and add
    // nothing, and "g h" stops before the -p option.
    EXPECT_THAT(cameras, ElementsAre("a", "\"e", "g h"));
}

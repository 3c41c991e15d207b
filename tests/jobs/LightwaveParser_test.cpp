/*
 * Checks the frame range, written "first:last", and the picture size that lightwave_parser reads
 * from a scene. Two tests use fixture files; the third writes one small scene for each table row
 * and parses it. A finding that was not made is expected as the text "<absent>".
 */
#include "jobs/LightwaveParser.h"
#include "parser_fixtures.h"

#include <gtest/gtest.h>

using namespace vantorell;
using namespace parser_fixtures;

TEST(LightwaveParser, GlobalResolutionWhenTheSceneUsesIt) {
    const SceneFindings f = lightwave_parser(fixture("lightwave_global.lws"));
    // The first FirstFrame line and the last LastFrame line.
    EXPECT_EQ(text(f, "framelist"), "12:90");
    // The first GlobalFrameSize, not FrameSize.
    EXPECT_EQ(text(f, "hres"), "1920");
    EXPECT_EQ(text(f, "vres"), "1080");
}

TEST(LightwaveParser, FrameSizeOtherwise) {
    const SceneFindings f = lightwave_parser(fixture("lightwave_local.lws"));  // Windows line ends
    EXPECT_EQ(text(f, "framelist"), "1:250");
    EXPECT_EQ(text(f, "hres"), "800");
    EXPECT_EQ(text(f, "vres"), "600");
}

TEST(LightwaveParser, SceneVariants) {
    struct Case {
        const char *what;
        std::string scene;
        const char *framelist, *hres, *vres;
    };
    // Order matters for the range: a LastFrame counts only after a FirstFrame, so 9, then
    // FirstFrame 2, then 30 gives 2:30. A line without a usable number is passed over, which is
    // why "LastFrame -1" leaves the earlier 6 standing, whereas "7x" still reads as 7. Once the
    // scene uses the global resolution, FrameSize is no fallback, even when no global size is
    // given.
    const Case cases[] = {
        {"no LastFrame", lines({"FirstFrame 1"}), "<absent>", "<absent>", "<absent>"},
        {"LastFrame only before FirstFrame", lines({"LastFrame 9", "FirstFrame 1"}), "<absent>", "<absent>", "<absent>"},
        {"LastFrame before and after", lines({"LastFrame 9", "FirstFrame 2", "LastFrame 30"}), "2:30", "<absent>",
         "<absent>"},
        {"indented keywords do not count", lines({" FirstFrame 1", "FirstFrame 5", " LastFrame 9", "LastFrame 8"}),
         "5:8", "<absent>", "<absent>"},
        {"keywords need a number", lines({"FirstFrame x", "FirstFrame 4", "LastFrame", "LastFrame 6", "LastFrame -1"}),
         "4:6", "<absent>", "<absent>"},
        {"trailing text after the numbers", lines({"FirstFrame 3 ; start", "LastFrame 7x", "FrameSize 720 576 extra"}),
         "3:7", "720", "576"},
        {"size needs two numbers", lines({"FrameSize 720", "FrameSize 720 x", "FrameSize 1024 768"}), "<absent>", "1024",
         "768"},
        {"global size ignored unless used", lines({"GlobalFrameSize 10 20"}), "<absent>", "<absent>", "<absent>"},
        {"UseGlobalResolution anywhere in the text",
         lines({"FrameSize 1 2", "Comment UseGlobalResolution 1", "GlobalFrameSize 30 40"}), "<absent>", "30", "40"},
        {"used but no global size", lines({"UseGlobalResolution 1", "FrameSize 1 2"}), "<absent>", "<absent>",
         "<absent>"},
        {"old mac line ends", "FirstFrame 1\rLastFrame 2\rFrameSize 3 4\r", "1:2", "3", "4"},
        {"empty file", "", "<absent>", "<absent>", "<absent>"},
    };
    testutil::TempDir dir;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // All rows share one folder and one file name, so a scene has to be parsed before the next
        // row is written.
        const SceneFindings f = lightwave_parser(writeScene(dir, "scene.lws", c.scene));
        EXPECT_EQ(text(f, "framelist"), c.framelist);
        EXPECT_EQ(text(f, "hres"), c.hres);
        EXPECT_EQ(text(f, "vres"), c.vres);
    }
}

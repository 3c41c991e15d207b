/*
 * Checks the Terragen project parser from its text helpers up to the findings reported for a whole
 * scene. Some tests read fixture projects; others generate project text, write it to a temporary
 * folder and parse it there, because whether a GI pass is needed depends on which cache files
 * exist. The helpers that find attributes, cut out sections and split output names are also called
 * directly with small strings. The last test puts a stub in place of the platform, so that Windows
 * and Mac path rules can both be tried on one machine.
 */
#include "core/platform/stub/StubPlatform.h"
#include "jobs/TerragenParser.h"
#include "parser_fixtures.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>

using namespace vantorell;
using namespace parser_fixtures;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

namespace {

// Parameters of a generated project.
struct Project {
    // The defaults describe a project that needs a GI pass: one environment light switched on, one
    // GI section and no cache to read. Values are text so that a test can also write an empty one.
    std::string startFrame = "1", endFrame = "10";
    std::string output = "out/image.%04d.png";
    std::string enviroMode = "1";
    int enviroLights = 1;
    int giSections = 1;
    std::string readCache = "0", cacheName;
};

// The whitespace before the name and the spaces around the equals sign are required, since
// TGD::find matches nothing without them. The value is not escaped, so it must not contain a
// quote.
std::string attribute(const std::string &name, const std::string &value) {
    return "\t\t" + name + " = \"" + value + "\"\n";
}

// Builds a whole project with the GI sections nested in its single render section. A count of 0
// leaves that kind of section out, and 2 writes it twice.
std::string projectText(const Project &p) {
    std::string t = "<project\n\tname = \"Generated\"\n\t>\n";
    t += "\t<global_settings\n" + attribute("start_frame", p.startFrame) + attribute("end_frame", p.endFrame) +
         "\t\t>\n\t</global_settings>\n";
    for (int i = 0; i < p.enviroLights; ++i)
        t += "\t<enviro_light\n" + attribute("mode", p.enviroMode) + "\t\t>\n\t</enviro_light>\n";
    t += "\t<render\n" + attribute("image_width", "640") + attribute("image_height", "360") +
         attribute("output_image_filename", p.output) + "\t\t>\n";
    for (int i = 0; i < p.giSections; ++i)
        t += "\t\t<render_GI_settings\n" + attribute("read_from_GI_cache_file", p.readCache) +
             attribute("GI_cache_filename_to_read", p.cacheName) + "\t\t\t>\n\t\t</render_GI_settings>\n";
    t += "\t</render>\n</project>\n";
    return t;
}

// Creates the missing folders and then an empty file. A failed ASSERT leaves only this helper, so
// the calling test carries on.
void touch(const QString &path) {
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
}

}  // namespace

TEST(TerragenParser, MasterRendererDecidesResolutionAndOutput) {
    // Copy beside a fresh folder so that the GI cache the master reads is absent.
    testutil::TempDir dir;
    const std::string scene = writeScene(dir, "valley.tgd", testutil::readFile(QString::fromStdString(fixture("terragen_master.tgd"))));
    const SceneFindings f = terragen_parser(scene);
    EXPECT_EQ(text(f, "framelist"), "5:60");
    EXPECT_EQ(text(f, "hres"), "1920");
    EXPECT_EQ(text(f, "vres"), "1080");
    // C:\out\shot.%04d.exr: the dot before the placeholder stays for the pipeline to drop.
    EXPECT_EQ(text(f, "outputname"), "shot.");
    EXPECT_EQ(text(f, "outputformat"), "exr");
    EXPECT_EQ(findingFlag(f, "gipass"), true);

    // The cache it reads now exists beside the scene: no GI pass.
    touch(dir.file("gi/valley.0001.gic"));
    // The scene is parsed a second time because the answer depends on the files present at that
    // moment. Nothing but the new cache file differs between the two results.
    EXPECT_EQ(findingFlag(terragen_parser(scene), "gipass"), false);
}

TEST(TerragenParser, SingleRendererWithoutGiSettings) {
    const SceneFindings f = terragen_parser(fixture("terragen_single.tgd"));
    EXPECT_EQ(text(f, "framelist"), "1:1");
    EXPECT_EQ(text(f, "hres"), "800");
    EXPECT_EQ(text(f, "vres"), "600");
    EXPECT_EQ(text(f, "outputname"), "frame_beauty");
    EXPECT_EQ(text(f, "outputformat"), "tif");
    EXPECT_EQ(findingFlag(f, "gipass"), false);  // no environment light
}

TEST(TerragenParser, OutputFileNames) {
    struct Case {
        const char *value, *name, *format;
    };
    // The folder is dropped at either kind of slash, and the last dot splits off the format,
    // though leading dots do not start one. Each placeholder then goes together with the character
    // after it: frame_%04d_beauty loses "%04d_" and becomes frame_beauty. In shot.%04d.exr the dot
    // before exr belongs to the split, so nothing follows the placeholder and "shot." remains.
    const Case cases[] = {
        {"C:\\out\\shot.%04d.exr", "shot.", "exr"},
        {"frame_%04d_beauty.tif", "frame_beauty", "tif"},
        {"/mnt/renders/a/b.%d.png", "b.", "png"},
        {"mixed/dir\\name%3dX.bmp", "name", "bmp"},
        {"two%02d_%02d_.jpg", "two", "jpg"},  // every placeholder and the character after it
        {"percent%x.tga", "percent%x", "tga"},  // not a placeholder
        {"%04d.exr", "", "exr"},
        {"noextension", "noextension", ""},
        {"..hidden", "..hidden", ""},
        {"archive.tar.gz", "archive.tar", "gz"},
        {"shot%04d\xc3\xa9x.png", "shotx", "png"},  // the character after the placeholder may be multi-byte
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.value);
        // The text starts with a space because an attribute is found only after whitespace.
        auto [name, format] = TGD::tgd_extract_filename("output_image_filename",
                                                        " output_image_filename = \"" + std::string(c.value) + "\"");
        EXPECT_EQ(name, c.name);
        EXPECT_EQ(format, c.format);
    }
    // No text, an empty value and a different attribute all count as a missing file name.
    // TGD::find by itself would return the empty value as found.
    for (const char *text : {"", " output_image_filename = \"\"", " other = \"x.png\""}) {
        try {
            TGD::tgd_extract_filename("output_image_filename", text);
            ADD_FAILURE() << "no failure for " << text;
        } catch (const TGDError &e) {
            // what() carries the parser's prefix, while message() gives the bare reason.
            EXPECT_STREQ(e.what(), "Terragen parsing error: Can't find output_image_filename");
            EXPECT_EQ(e.message(), "Can't find output_image_filename");
        }
    }
}

TEST(TerragenParser, FindTakesTheFirstValueAfterWhitespace) {
    EXPECT_EQ(TGD::find("mode", "\tmode = \"1\"\n\tmode = \"2\""), "1");
    EXPECT_EQ(TGD::find("mode", "GI_mode = \"3\" mode = \"4\""), "4");   // whitespace must come before
    EXPECT_EQ(TGD::find("mode", "mode = \"5\""), std::nullopt);          // nothing before it at all
    EXPECT_EQ(TGD::find("mode", " mode = \"unclosed\n mode = \"6\""), "6");  // a value stays on its line
    EXPECT_EQ(TGD::find("mode", " mode=\"7\""), std::nullopt);
    // An empty value is a result of its own, distinct from nullopt. This is why a project with an
    // empty start frame still parses.
    EXPECT_EQ(TGD::find("mode", " mode = \"\""), "");
    EXPECT_EQ(TGD::find("", " = \"x\""), std::nullopt);
}

TEST(TerragenParser, SectionsRunToTheNearestClosingTag) {
    const std::string text =
        "<render a>x</render><render_GI_settings>y</render_GI_settings></render><render b>\nz\n</render><render c>";
    // An opening tag matches by its beginning, a closing tag only in full. The second section
    // therefore starts at <render_GI_settings>, passes over </render_GI_settings> and ends at the
    // next </render>. The last <render c> is never closed and yields nothing.
    EXPECT_THAT(TGD::sections("render", text),
                ElementsAre("<render a>x</render>", "<render_GI_settings>y</render_GI_settings></render>",
                            "<render b>\nz\n</render>"));
    // The opening tag need not have its own ">" to start a section.
    EXPECT_THAT(TGD::sections("enviro_light", "<enviro_light</enviro_light>"), ElementsAre("<enviro_light</enviro_light>"));
    EXPECT_TRUE(TGD::sections("enviro_light", "<enviro_light</enviro_light>", 1).empty());
    EXPECT_TRUE(TGD::sections("render", "no sections").empty());
}

TEST(TerragenParser, GiPassRules) {
    struct Case {
        const char *what;
        Project project;
        std::vector<const char *> existing;  // files beside the scene
        bool gipass;
    };
    // Returns a default project with one change applied, so that each case shows only how it
    // departs from the defaults.
    auto with = [](auto change) {
        Project p;
        change(p);
        return p;
    };
    // A pass is needed with exactly one environment light, switched on, and exactly one GI
    // section, unless a cache is to be read and exists. A numbered name is a pattern within its
    // own folder: cache/gi.%04d.gic accepts cache/gi.0007.gic, but neither gi.0007.gic beside the
    // scene nor cache/gi.0007.tmp. A plain name is looked for beside the scene by its file name
    // alone, so elsewhere/gi.gic is satisfied by gi.gic.
    const Case cases[] = {
        {"environment light and GI settings", Project{}, {}, true},
        {"environment light off", with([](Project &p) { p.enviroMode = "0"; }), {}, false},
        {"no environment light", with([](Project &p) { p.enviroLights = 0; }), {}, false},
        {"two environment lights", with([](Project &p) { p.enviroLights = 2; }), {}, false},
        {"no GI settings", with([](Project &p) { p.giSections = 0; }), {}, false},
        {"two GI settings", with([](Project &p) { p.giSections = 2; }), {}, false},
        {"numbered cache exists",
         with([](Project &p) { p.readCache = "1"; p.cacheName = "cache/gi.%04d.gic"; }), {"cache/gi.0007.gic"}, false},
        {"numbered cache in another folder",
         with([](Project &p) { p.readCache = "1"; p.cacheName = "cache/gi.%04d.gic"; }), {"gi.0007.gic"}, true},
        {"numbered cache with another suffix",
         with([](Project &p) { p.readCache = "1"; p.cacheName = "cache/gi.%04d.gic"; }), {"cache/gi.0007.tmp"}, true},
        {"numbered cache folder missing",
         with([](Project &p) { p.readCache = "1"; p.cacheName = "cache/gi.%04d.gic"; }), {}, true},
        {"numbered cache without the d", with([](Project &p) { p.readCache = "1"; p.cacheName = "gi%4.gic"; }),
         {"gi0001.gic"}, false},
        {"plain cache beside the scene, folder part ignored",
         with([](Project &p) { p.readCache = "1"; p.cacheName = "elsewhere/gi.gic"; }), {"gi.gic"}, false},
        {"plain cache missing", with([](Project &p) { p.readCache = "1"; p.cacheName = "gi.gic"; }), {}, true},
        {"cache not read", with([](Project &p) { p.readCache = "0"; p.cacheName = "gi.gic"; }), {"gi.gic"}, true},
        {"no cache name", with([](Project &p) { p.readCache = "1"; p.cacheName = ""; }), {}, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // A new folder for each case keeps one case's cache files from answering for the next.
        testutil::TempDir dir;
        for (const char *name : c.existing) touch(dir.file(name));
        const std::string scene = writeScene(dir, "scene.tgd", projectText(c.project));
        // The rule is asked twice: directly, with the folder passed in, and through the full
        // parser, which receives only the scene's path.
        EXPECT_EQ(TGD(scene).can_preprocess(dir.str()), c.gipass);
        EXPECT_EQ(findingFlag(terragen_parser(scene), "gipass"), c.gipass);
    }
}

TEST(TerragenParser, UnusableProjectsFailWithTheirReason) {
    struct Case {
        const char *what;
        std::string text;
        const char *message;
    };
    // Here the attribute is present but empty, whereas withoutStart below has no such attribute at
    // all.
    Project noStart;
    noStart.startFrame = "";
    std::string withoutStart = projectText(Project{});
    // Replacing the first five letters turns start_frame into first_frame, which removes the
    // attribute and leaves the rest of the project valid.
    withoutStart.replace(withoutStart.find("start_frame"), 5, "first");
    std::string withoutEnd = projectText(Project{});
    withoutEnd.replace(withoutEnd.find("end_frame"), 3, "fin");
    std::string withoutRender = projectText(Project{});
    // The 9 characters replaced are exactly </render>. With its closing tag misspelt, the section
    // never ends and so is not found.
    withoutRender.replace(withoutRender.find("</render>\n</project>"), 9, "</rendr>");
    // The empty file lacks everything, yet it is the start frame that gets reported, so that
    // lookup fails ahead of the others.
    const Case cases[] = {
        {"no start frame", withoutStart, "Can't find start_frame"},
        {"no end frame", withoutEnd, "Can't find end_frame"},
        {"no render section", withoutRender, "Unable to find any render section"},
        {"empty output file name", projectText([] { Project p; p.output = ""; return p; }()),
         "Can't find output_image_filename"},
        {"empty file", "", "Can't find start_frame"},
    };
    testutil::TempDir dir;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        try {
            terragen_parser(writeScene(dir, "bad.tgd", c.text));
            ADD_FAILURE() << "parsed";
        } catch (const TGDError &e) {
            EXPECT_EQ(e.message(), c.message);
            EXPECT_EQ(std::string(e.what()), std::string("Terragen parsing error: ") + c.message);
        }
    }
    // An empty start frame is still a start frame.
    EXPECT_EQ(text(terragen_parser(writeScene(dir, "empty_start.tgd", projectText(noStart))), "framelist"), ":10");
}

TEST(TerragenParser, LastMasterWinsAndFirstRendererOtherwise) {
    // A null master leaves the attribute out. The width serves as a label that shows which section
    // was chosen.
    auto render = [](const char *master, const char *width) {
        std::string t = "\t<render\n";
        if (master) t += attribute("master", master);
        return t + attribute("image_width", width) + attribute("output_image_filename", "x.png") + "\t>\n\t</render>\n";
    };
    // The frames stand directly in the project tag here, without a global_settings section, and
    // are still found.
    const std::string head = "<project\n" + attribute("start_frame", "1") + attribute("end_frame", "2");
    struct Case {
        std::string body;
        const char *width;
    };
    // In the third case sections 1 and 3 are masters; the later one wins, and section 4 does not
    // displace it because it is no master. "yes" and "true" do not mark a master, so the last case
    // falls back to the first section.
    const Case cases[] = {
        {render(nullptr, "1") + render(nullptr, "2"), "1"},
        {render("0", "1") + render("1", "2"), "2"},
        {render("1", "1") + render("0", "2") + render("1", "3") + render(nullptr, "4"), "3"},
        {render("yes", "1") + render("true", "2"), "1"},
    };
    testutil::TempDir dir;
    for (const auto &c : cases) {
        const SceneFindings f = terragen_parser(writeScene(dir, "m.tgd", head + c.body + "</project>\n"));
        EXPECT_EQ(text(f, "hres"), c.width) << c.body;
        // These sections have no image_height, so the finding is absent rather than empty.
        EXPECT_EQ(f.count("vres"), 0u);
    }
}

TEST(TerragenParser, GiCacheLookupFollowsThePlatformPathRules) {
    struct Case {
        const char *what;
        char separator;
        const char *cacheName;
        std::vector<const char *> existing;
        bool gipass;
    };
    // On Windows both slashes separate folders, and an absolute folder is used as it stands. On
    // the Mac a backslash is an ordinary character, so gi\valley.%04d.gic names a file beside the
    // scene and the one inside gi does not match.
    const Case cases[] = {
        {"windows: folder below the scene", '\\', "gi\\valley.%04d.gic", {"C:\\jobs\\valley\\gi\\valley.0001.gic"}, false},
        {"windows: forward slashes", '\\', "gi/valley.%04d.gic", {"C:\\jobs\\valley\\gi\\valley.0001.gic"}, false},
        {"windows: absolute folder", '\\', "D:\\cache\\valley.%04d.gic", {"D:\\cache\\valley.0002.gic"}, false},
        {"windows: nothing there", '\\', "gi\\valley.%04d.gic", {"C:\\jobs\\valley\\valley.0001.gic"}, true},
        {"windows: plain name, folder ignored", '\\', "D:\\other\\gi.gic", {"C:\\jobs\\valley\\gi.gic"}, false},
        {"mac: a windows name is one file name", '/', "gi\\valley.%04d.gic", {"/jobs/valley/gi/valley.0001.gic"}, true},
        {"mac: absolute folder", '/', "/cache/valley.%04d.gic", {"/cache/valley.0003.gic"}, false},
    };
    testutil::TempDir dir;
    Project p;
    p.readCache = "1";
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        p.cacheName = c.cacheName;
        // The scene lies on the real disk, so it is written and parsed before the stub takes over.
        // Only the cache lookup goes to the stub.
        const TGD project(writeScene(dir, "scene.tgd", projectText(p)));
        platform::StubPlatform stub(c.separator);
        for (const char *file : c.existing) stub.addFile(file);
        platform::setCurrent(&stub);
        const bool gipass = project.can_preprocess(c.separator == '/' ? "/jobs/valley" : "C:\\jobs\\valley");
        // The stub is taken out before it goes out of scope and before the next case writes its
        // scene. The answer is kept in a variable so that it can be checked afterwards.
        platform::setCurrent(nullptr);
        EXPECT_EQ(gipass, c.gipass);
    }
}

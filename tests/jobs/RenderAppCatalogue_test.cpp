/*
 * Pins the render application catalogue to a hand-written table and checks the rules built around
 * it. The catalogue tests compare every entry field by field, then cover lookup, duplicates,
 * version order, output formats and subscene names. Tileability is tested through a free function
 * that takes the application as text, so it also accepts names the catalogue does not hold. The
 * link tests feed renderAppLinks() from a lookup function, from none, or from the deployment set
 * just before. A change to the catalogue therefore needs a matching change in the table and in the
 * expected counts.
 */
#include "core/Deployment.h"
#include "jobs/RenderApp.h"
#include "jobs/LightwaveParser.h"
#include "jobs/MayaParser.h"
#include "jobs/TerragenParser.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>

using namespace vantorell;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

namespace {

// Stands in the table for one of the shared output format lists; formatsOf() turns it into the
// list itself, and None into an empty one.
enum class Formats { None, Maya, Modo };

// One row of the table, filled by position, so the order of the fields matters. Take care with the
// three neighbouring flags: swapping two of them still compiles.
struct Expected {
    const char *fullName;
    const char *appName;
    const char *versionName;
    // A sort key within the family, not always the number in the name: Cinema4D 2023 has 27, which
    // places it right after S26 with 26.
    int versionNumber;
    std::vector<std::string> extensions;
    Formats formats;
    // Compared by address, so an entry must use this very parser function; null means the entry
    // has none.
    ScenefileParser parser;
    const char *sceneSubdir;  // null: none
    bool need_output_name;
    bool need_resolution;
    bool is_always_gpu;
    int rate_index_default;
};

// These must stay above the table. Objects at namespace scope in one file are initialised in the
// order they are defined, and the rows copy these lists while the table is being built.
const std::vector<std::string> ma{".ma"}, c4d{".c4d"}, lws{".lws"}, lxo{".lxo", ".lpk"}, tgd{".tgd"},
    blend{".blend"};

// The whole catalogue, in declaration order.
const std::vector<Expected> expectedCatalogue = {
    {"Maya 2018", "Maya", "2018", 2018, ma, Formats::Maya, &maya_parser, nullptr, true, false, false, 0},
    {"Maya 2019", "Maya", "2019", 2019, ma, Formats::Maya, &maya_parser, nullptr, true, false, false, 0},
    {"Maya 2020", "Maya", "2020", 2020, ma, Formats::Maya, &maya_parser, nullptr, true, false, false, 0},
    {"Maya 2026", "Maya", "2026", 2026, ma, Formats::Maya, &maya_parser, nullptr, true, false, false, 0},
    {"Cinema4D S24", "Cinema4D", "S24", 24, c4d, Formats::None, nullptr, nullptr, true, false, false, 0},
    {"Cinema4D R25", "Cinema4D", "R25", 25, c4d, Formats::None, nullptr, nullptr, true, false, false, 0},
    {"Cinema4D S26", "Cinema4D", "S26", 26, c4d, Formats::None, nullptr, nullptr, true, false, false, 0},
    {"Cinema4D 2023", "Cinema4D", "2023", 27, c4d, Formats::None, nullptr, nullptr, true, false, false, 0},
    {"Cinema4D 2024", "Cinema4D", "2024", 28, c4d, Formats::None, nullptr, nullptr, true, false, false, 0},
    {"Cinema4D 2025", "Cinema4D", "2025", 29, c4d, Formats::None, nullptr, nullptr, true, false, false, 0},
    {"Cinema4D 2026", "Cinema4D", "2026", 30, c4d, Formats::None, nullptr, nullptr, true, false, false, 0},
    {"Lightwave 2015", "Lightwave", "2015", 12, lws, Formats::None, &lightwave_parser, "Scenes", true, false, false, 0},
    {"Lightwave 2018", "Lightwave", "2018", 13, lws, Formats::None, &lightwave_parser, "Scenes", true, false, false, 0},
    {"Modo 10", "Modo", "10", 1000, lxo, Formats::Modo, nullptr, nullptr, true, true, false, 0},
    {"Modo 11", "Modo", "11", 1100, lxo, Formats::Modo, nullptr, nullptr, true, true, false, 0},
    {"Modo 12", "Modo", "12", 1200, lxo, Formats::Modo, nullptr, nullptr, true, true, false, 0},
    {"Modo 13", "Modo", "13", 1300, lxo, Formats::Modo, nullptr, nullptr, true, true, false, 0},
    {"Modo 16", "Modo", "16", 1600, lxo, Formats::Modo, nullptr, nullptr, true, true, false, 0},
    {"Terragen 2.5", "Terragen", "2.5", 25, tgd, Formats::None, &terragen_parser, nullptr, false, false, false, 0},
    {"Terragen 3.4", "Terragen", "3.4", 34, tgd, Formats::None, &terragen_parser, nullptr, false, false, false, 0},
    {"Terragen 4", "Terragen", "4", 40, tgd, Formats::None, &terragen_parser, nullptr, false, false, false, 0},
    {"Terragen Frontier", "Terragen", "Frontier", 41, tgd, Formats::None, &terragen_parser, nullptr, false, false, false, 0},
    {"Blender 2.7", "Blender", "2.7", 27, blend, Formats::None, nullptr, nullptr, true, false, false, 0},
    {"Blender 2.8", "Blender", "2.8", 28, blend, Formats::None, nullptr, nullptr, true, false, true, 3},
    {"Blender 2.9", "Blender", "2.9", 29, blend, Formats::None, nullptr, nullptr, true, false, true, 3},
    {"Blender 3.2", "Blender", "3.2", 32, blend, Formats::None, nullptr, nullptr, true, false, true, 3},
    {"Blender 3.5", "Blender", "3.5", 35, blend, Formats::None, nullptr, nullptr, true, false, true, 3},
    {"Blender 4.2", "Blender", "4.2", 42, blend, Formats::None, nullptr, nullptr, true, false, true, 3},
    {"Blender 4.4", "Blender", "4.4", 44, blend, Formats::None, nullptr, nullptr, true, false, true, 3},
    {"Blender 4.5", "Blender", "4.5", 45, blend, Formats::None, nullptr, nullptr, true, false, true, 3},
};

const std::vector<std::string> &formatsOf(Formats f) {
    // Static because the function returns a reference, which would dangle if the empty list were a
    // local of the call.
    static const std::vector<std::string> none;
    switch (f) {
    case Formats::Maya: return mayaOutputFormats();
    case Formats::Modo: return modoOutputFormats();
    default: return none;
    }
}

}  // namespace

TEST(RenderAppCatalogue, HoldsExactlyTheThirtyEntriesInDeclarationOrder) {
    // Both sizes are asserted before the loop, which steps through the table without a bounds
    // check; a longer catalogue would read past its end.
    ASSERT_EQ(render_apps().size(), 30u);
    ASSERT_EQ(expectedCatalogue.size(), 30u);
    std::size_t i = 0;
    for (const RenderApp &app : render_apps()) {
        const Expected &want = expectedCatalogue[i++];
        SCOPED_TRACE(want.fullName);
        EXPECT_EQ(app.fullName, want.fullName);
        // The full name is the family and version label joined by one blank, as in "Terragen" and
        // "Frontier" giving "Terragen Frontier".
        EXPECT_EQ(app.fullName, app.appName + " " + app.versionName);
        EXPECT_EQ(app.appName, want.appName);
        EXPECT_EQ(app.versionName, want.versionName);
        EXPECT_EQ(app.versionNumber, want.versionNumber);
        EXPECT_EQ(app.extensions, want.extensions);
        EXPECT_EQ(app.output_formats, formatsOf(want.formats));
        EXPECT_EQ(app.scenefile_parser, want.parser);
        // A std::string must not be built from a null pointer, so null is turned into an empty
        // optional first.
        EXPECT_EQ(app.sceneSubdir, want.sceneSubdir ? std::optional<std::string>(want.sceneSubdir) : std::nullopt);
        EXPECT_EQ(app.need_output_name, want.need_output_name);
        EXPECT_EQ(app.need_resolution, want.need_resolution);
        EXPECT_EQ(app.is_always_gpu, want.is_always_gpu);
        EXPECT_EQ(app.rate_index_default, want.rate_index_default);
        // No entry has an extra output or takes several scene files.
        EXPECT_FALSE(app.extra_output.has_value());
        EXPECT_FALSE(app.allow_multiple_scenes);
        // Lookup by full name finds this very entry.
        EXPECT_EQ(render_apps().find(app.fullName), &app);
        EXPECT_EQ(&render_apps().at(app.fullName), &app);
    }
}

// Order and length are compared along with the names, so adding a format in the middle or sorting
// a list fails here.
TEST(RenderAppCatalogue, SharedFormatListsKeepTheirOrder) {
    EXPECT_THAT(mayaOutputFormats(),
                ElementsAreArray({"bmp", "sgi", "alias", "cin", "dds", "exr", "eps", "gif", "iff", "iff16", "jpeg",
                                  "png", "qlt", "rla", "si", "tga", "tif", "tig", "tim"}));
    EXPECT_THAT(modoOutputFormats(),
                ElementsAreArray({"bmp", "png", "exr", "exr16", "exr32", "exrTiled_16", "exrTiled_32", "exrLayer",
                                  "exrLayer_32", "flx", "gif", "hdr", "jpg", "jp2", "jp216", "jp216loss",
                                  "LayeredPSD", "multiPng", "multiPng16", "png16", "psd", "sgi", "tga", "tif", "tif16",
                                  "Big"}));
}

TEST(RenderAppCatalogue, UnknownNamesAreNotFound) {
    // Mostly near misses: the lookup wants the exact full name and forgives neither case nor a
    // doubled or trailing blank. "Cinema4D R24" fails although S24 exists, because the letter is
    // part of the label.
    for (const char *name : {"", "Maya", "maya 2018", "Maya  2018", "Maya 2018 ", "Houdini 19", "Cinema4D R24"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(render_apps().find(name), nullptr);
        EXPECT_FALSE(render_apps().contains(name));
        // The two lookups differ on failure: find() returns null for the caller to check, at()
        // throws.
        EXPECT_THROW(render_apps().at(name), RenderAppError);
    }
}

TEST(RenderAppCatalogue, DuplicateFullNamesAreRefused) {
    RenderAppCatalogue catalogue;
    catalogue.add(RenderApp("Maya", "2018", 2018, {".ma"}, {}, nullptr));
    // Only the full name decides what is a duplicate. This entry has another number and extension,
    // but it is "Maya 2018" again.
    EXPECT_THROW(catalogue.add(RenderApp("Maya", "2018", 9999, {".mb"}, {}, nullptr)), RenderAppError);
    EXPECT_EQ(catalogue.size(), 1u);
    // The refused entry must leave no trace: the first one keeps its number 2018 and is not
    // overwritten with 9999.
    EXPECT_EQ(catalogue.at("Maya 2018").versionNumber, 2018);
}

TEST(RenderAppCatalogue, FamiliesOrderByVersionNumber) {
    // Terragen's Frontier is named like any other version.
    EXPECT_EQ(render_apps().at("Terragen Frontier").versionName, "Frontier");
    // Cinema4D 2023 sorts between S26 and 2024 by number, not by label.
    auto c4d = render_apps().family("Cinema4D");
    ASSERT_EQ(c4d.size(), 7u);
    std::vector<const RenderApp *> sorted = c4d;
    // Sorted here by number, so the test does not rely on the order in which family() returns its
    // entries. Sorting by label would put "2023" to "2026" ahead of "R25" and "S24".
    std::stable_sort(sorted.begin(), sorted.end(),
                     [](auto *a, auto *b) { return a->versionNumber < b->versionNumber; });
    std::vector<std::string> labels;
    for (auto *app : sorted) labels.push_back(app->versionName);
    EXPECT_THAT(labels, ElementsAre("S24", "R25", "S26", "2023", "2024", "2025", "2026"));
    // Numbers are only unique within a family.
    for (const char *family : {"Maya", "Cinema4D", "Lightwave", "Modo", "Terragen", "Blender"}) {
        std::set<int> numbers;
        // The second member of the result is false when the number was already in the set. The set
        // starts empty for each family, so 25 may serve both Cinema4D R25 and Terragen 2.5.
        for (auto *app : render_apps().family(family)) EXPECT_TRUE(numbers.insert(app->versionNumber).second);
    }
    // Both are 27, so a version number means nothing without its family.
    EXPECT_EQ(render_apps().at("Cinema4D 2023").versionNumber, render_apps().at("Blender 2.7").versionNumber);
    EXPECT_TRUE(render_apps().family("Houdini").empty());
}

// The whole name must match apart from case. "jpg" is not found for Maya, whose list says "jpeg",
// and ".exr" fails because a leading dot is not stripped here, unlike in format_is_tileable().
// Families without a list contain nothing, not even the empty string.
TEST(RenderAppCatalogue, ContainsOutputFormatIgnoresCase) {
    struct Case {
        const char *app;
        std::string format;
        bool contained;
    };
    const Case cases[] = {
        {"Maya 2018", "exr", true},        {"Maya 2018", "EXR", true},     {"Maya 2026", "Jpeg", true},
        {"Maya 2018", "jpg", false},       {"Maya 2018", ".exr", false},   {"Maya 2018", "", false},
        {"Modo 12", "layeredpsd", true},   {"Modo 12", "BIG", true},       {"Modo 12", "exrtiled_16", true},
        {"Modo 12", "", false},            {"Cinema4D S24", "png", false}, {"Cinema4D S24", "", false},
        {"Terragen 4", "exr", false},      {"Blender 4.5", "png", false},  {"Lightwave 2018", "tif", false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.app) + " / " + c.format);
        EXPECT_EQ(render_apps().at(c.app).contains_output_format(c.format), c.contained);
    }
    // Every listed format is contained, in any case.
    for (const RenderApp &app : render_apps())
        for (const auto &format : app.output_formats) {
            EXPECT_TRUE(app.contains_output_format(format)) << app.fullName << " " << format;
            std::string upper = format;
            // The cast matters because std::toupper is undefined for negative values, which a
            // plain char can hold.
            for (auto &ch : upper) ch = char(std::toupper(static_cast<unsigned char>(ch)));
            EXPECT_TRUE(app.contains_output_format(upper)) << app.fullName << " " << upper;
        }
}

// Asking any other family for a subscene name throws, so callers must know the family before they
// ask.
TEST(RenderAppCatalogue, SubsceneNamesExistOnlyForMayaAndCinema4D) {
    for (const RenderApp &app : render_apps()) {
        SCOPED_TRACE(app.fullName);
        if (app.appName == "Maya") {
            EXPECT_EQ(app.subscene_name(), "camera");
            EXPECT_EQ(app.plural_subscene_name(), "cameras");
        } else if (app.appName == "Cinema4D") {
            EXPECT_EQ(app.subscene_name(), "take");
            EXPECT_EQ(app.plural_subscene_name(), "takes");
        } else {
            // A programming error, but one that stops the operation, not the agent.
            EXPECT_THROW(app.subscene_name(), RenderAppError);
            EXPECT_THROW(app.plural_subscene_name(), RenderAppError);
        }
    }
}

// The application is matched loosely, ignoring case and, as "LIGHT WAVE 2018" shows, blanks.
// Tileable formats are separate from the catalogue's output formats: "exrTiled_16" is listed for
// Modo but not tileable, while "openexr" is tileable for Maya but not listed.
TEST(RenderAppCatalogue, TileableFormats) {
    struct Case {
        const char *app;
        const char *format;
        bool tileable;
    };
    const Case cases[] = {
        // Case and leading dots of the format do not matter.
        {"Maya 2018", ".EXR", true},
        {"Maya 2018", "..exr", true},
        {"Maya 2020", "openexr", true},
        {"Maya 2026", "JPEG", true},
        {"Maya 2018", "jpg", false},
        {"maya", "tiff", true},
        {"Maya 2018", "iff", false},
        {"Maya 2018", "", false},
        // Lightwave: every format, even an empty or unknown one.
        {"Lightwave 2015", "whatever", true},
        {"Lightwave 2018", "", true},
        {"LIGHT WAVE 2018", "tga", true},
        // Vue 2016 exactly (blanks removed), not other Vue versions.
        {"Vue 2016", "hdr", true},
        {"vue2016", "anything", true},
        {"Vue 2016 R2", "png", false},
        {"Vue 11", "png", false},
        {"3D Studio Max", "tiff", true},
        {"3ds Max 2020", "exr", true},
        {"3ds Max 2020", "tga", false},
        {"Blender 2.7", "exr", false},
        {"Blender 4.5", "PNG", true},
        {"Blender 3.2", "jpeg", true},
        {"Modo 16", "exr32", true},
        {"Modo 10", "tif16", true},
        {"Modo 10", "exrTiled_16", false},
        {"Modo 10", "jpeg", false},
        {"Terragen Frontier", "exr", true},
        {"Terragen 2.5", "jpeg", false},
        {"Houdini 19", "exr", false},
        {"", "exr", false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.app) + " / " + c.format);
        EXPECT_EQ(format_is_tileable(c.app, c.format), c.tileable);
    }
    // Never for Cinema4D, never for any Blender version with exr.
    for (const RenderApp &app : render_apps()) {
        if (app.appName == "Cinema4D") {
            // These include formats that are tileable for other applications, such as exr for
            // Maya, so the refusal comes from the family and not from the format.
            for (const char *format : {"png", "exr", "tif", "bmp", "jpg"})
                EXPECT_FALSE(format_is_tileable(app.fullName, format)) << app.fullName;
        } else if (app.appName == "Blender") {
            EXPECT_FALSE(format_is_tileable(app.fullName, "exr")) << app.fullName;
        } else if (app.appName == "Lightwave") {
            // The format is made up on purpose, since Lightwave accepts whatever it is given.
            EXPECT_TRUE(format_is_tileable(app.fullName, "xyz")) << app.fullName;
        }
    }
}

TEST(RenderAppLinks, EveryFamilyTakesBothAddressesFromConfiguration) {
    std::vector<std::string> asked;
    // Records each name it is asked for and answers with an address containing that name, so the
    // result shows which key filled which field.
    auto lookup = [&](const std::string &name) -> std::optional<std::string> {
        asked.push_back(name);
        return "https://support.example.test/" + name;
    };
    const auto links = renderAppLinks(lookup);
    EXPECT_EQ(links.size(), 15u);
    // Two lookups for each of the 15 families, one for the versions page and one for the
    // preparation page.
    EXPECT_EQ(asked.size(), 30u);
    for (const char *family : {"3D Studio Max", "AfterEffects", "Arnold", "Blender", "Cinema4D", "Lightwave",
                               "LuxRender", "Houdini", "Maxwell", "Maya", "Modo", "Softimage", "Terragen", "Vue",
                               "Octane"}) {
        SCOPED_TRACE(family);
        // Asserted first, because at() throws on a missing family and would end the test with a
        // less helpful message.
        ASSERT_EQ(links.count(family), 1u);
        EXPECT_EQ(links.at(family).versionUrl, "https://support.example.test/UrlVersions/" + std::string(family));
        EXPECT_EQ(links.at(family).preparationUrl,
                  "https://support.example.test/UrlPreparation/" + std::string(family));
    }
    // The submit tab looks up every family of the catalogue.
    for (const RenderApp &app : render_apps()) EXPECT_EQ(links.count(app.appName), 1u) << app.appName;
}

TEST(RenderAppLinks, MissingConfigurationLeavesEmptyAddresses) {
    auto only = [](const std::string &name) -> std::optional<std::string> {
        // Answers a single key, so one family ends up with one address set and the other empty:
        // the two fields are filled independently.
        if (name == renderAppVersionUrlKey("Maya")) return std::string("https://support.example.test/maya");
        return std::nullopt;
    };
    const auto links = renderAppLinks(only);
    EXPECT_EQ(links.at("Maya").versionUrl, "https://support.example.test/maya");
    EXPECT_EQ(links.at("Maya").preparationUrl, "");
    EXPECT_EQ(links.at("Modo").versionUrl, "");
    // Without a lookup function every family is still present, with empty addresses, so callers
    // can use at() whatever the configuration holds.
    const auto none = renderAppLinks(nullptr);
    EXPECT_EQ(none.size(), 15u);
    EXPECT_EQ(none.at("Blender").preparationUrl, "");
}

TEST(RenderAppLinks, ComeFromTheLoadedDeployment) {
    Deployment d;
    // An entry that belongs to no render application; it must not add a sixteenth family to the
    // links.
    d.web["UrlTos"] = "https://operator.example.test/terms-of-service";
    d.web[renderAppVersionUrlKey("Terragen")] = "https://operator.example.test/terragen/versions";
    d.web[renderAppPreparationUrlKey("Terragen")] = "https://operator.example.test/terragen/howto";
    // Has to come before the call below, which takes no lookup and reads the addresses from the
    // deployment set at that moment.
    setDeployment(d);
    const auto links = renderAppLinks();
    EXPECT_EQ(links.size(), 15u);
    EXPECT_EQ(links.at("Terragen").versionUrl, "https://operator.example.test/terragen/versions");
    EXPECT_EQ(links.at("Terragen").preparationUrl, "https://operator.example.test/terragen/howto");
    // A family the deployment does not mention gets an empty address, just as with a lookup that
    // finds nothing.
    EXPECT_EQ(links.at("Maya").versionUrl, "");
}

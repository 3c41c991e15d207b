// The files scenes refer to: what each format's collector finds, which of
// them resolve, and the analysis reporting the missing ones.
#include "common/Vantorell.h"
#include "core/FarmSettings.h"
#include "core/Folders.h"
#include "jobs/JobAnalysis.h"
#include "jobs/SceneReferences.h"
#include "parser_fixtures.h"
#include "tractor/OutputFileTracker.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

using namespace vantorell;
namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

namespace {

// Creates the parent folders as needed. The stream is a temporary that closes at the end of its
// statement, so the bytes are on disk before the caller goes on. The default content serves files
// whose mere presence matters.
void put(const fs::path &path, const std::string &bytes = "x") {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
}

// One scene format with its fixture and expectations. found and missing hold the references as the
// scene writes them, backslashes and frame tokens included, while present names actual files.
struct FormatCase {
    const char *name;
    SceneReferenceKind kind;
    const char *fixture;
    const char *sceneInJob;            // where the scene sits in the job folder
    bool byLines;                      // how the submission reads this family's scenes
    std::vector<std::string> found;    // in scene order
    std::vector<std::string> present;  // files put in the job folder
    std::vector<std::string> missing;  // sorted
};

const std::vector<FormatCase> &formatCases() {
    // A reference with a token is satisfied by one matching file: skin.1001.exr answers
    // "skin.<UDIM>.exr", plate.0042.jpg answers "plate.####.jpg" and clouds.0007.tif answers
    // "clouds.%04d.tif". Being a local static, the table is built on first use, so it does not
    // depend on the order in which globals are initialised.
    static const std::vector<FormatCase> cases = {
        {"MayaAscii",
         SceneReferenceKind::maya_ascii,
         "refs_maya.ma",
         "scenes/kitchen.ma",
         true,
         {"scenes/props/chair.ma", "C:/Users/ana/assets/lamp.ma", "sourceimages/wood.png",
          "sourceimages/skin.<UDIM>.exr", "sourceimages\\lost\\grass.tif", "sourceimages/plate.####.jpg"},
         {"workspace.mel", "scenes/props/chair.ma", "sourceimages/wood.png", "sourceimages/skin.1001.exr",
          "sourceimages/plate.0042.jpg"},
         {"C:/Users/ana/assets/lamp.ma", "sourceimages\\lost\\grass.tif"}},
        {"LightWave",
         SceneReferenceKind::lightwave,
         "refs_lightwave.lws",
         "Scenes/shot.lws",
         false,
         {"Objects/box.lwo", "Objects/Sphere Big.lwo", "Objects\\gone.lwo", "Images/floor.png", "Images/seq.####.png",
          "/nowhere/at/all.png"},
         {"Objects/box.lwo", "Objects/Sphere Big.lwo", "Images/floor.png", "Images/seq.0001.png"},
         {"/nowhere/at/all.png", "Objects\\gone.lwo"}},
        {"Terragen",
         SceneReferenceKind::terragen,
         "refs_terragen.tgd",
         "coast.tgd",
         false,
         {"terrain/coast.ter", "textures/rock.tif", "objects/missing_tree.obj", "textures/clouds.%04d.tif"},
         {"terrain/coast.ter", "textures/rock.tif", "textures/clouds.0007.tif"},
         {"objects/missing_tree.obj"}},
    };
    return cases;
}

class SceneReferences : public ::testing::TestWithParam<FormatCase> {
protected:
    void SetUp() override {
        // folders() and the log folder are global to the process. They are saved here and put back
        // in TearDown(), so later tests do not inherit paths into a deleted temporary folder.
        saved_ = folders();
        savedLog_ = LOGDIR;
        // The job folder is a sibling of agent and log, which keeps whatever is written to those
        // two out of the folder being analysed.
        root = fs::path(tmp.str()) / "job";
        fs::create_directories(root);
        fs::create_directories(fs::path(tmp.str()) / "agent");
        fs::create_directories(fs::path(tmp.str()) / "log");
        setLogDir(tmp.str() + "/log");
        folders().ini = tmp.str() + "/agent";
        folders().program.clear();
        tracker.init(tmp.str() + "/agent");
    }
    void TearDown() override {
        // The tracker was opened on a folder inside tmp, so it is disabled here, before tmp is
        // destroyed along with the fixture.
        tracker.disable();
        folders() = saved_;
        setLogDir(savedLog_);
    }

    testutil::TempDir tmp;
    fs::path root;
    OutputFileTracker tracker;
    const std::string invalidCharacters = FarmSettings().getString("JobBuilderInvalidCharacters");
    Folders saved_;
    std::string savedLog_;
};

std::string fixtureText(const char *name) {
    return testutil::readFile(QString::fromStdString(parser_fixtures::fixture(name)));
}

}  // namespace

TEST_P(SceneReferences, CollectorFindsTheFormatsReferencesInOrder) {
    const FormatCase &c = GetParam();
    // The collector works on the text alone. None of the referenced files exist at this point, and
    // all of them must still be listed.
    EXPECT_THAT(scene_references(c.kind, fixtureText(c.fixture)), ElementsAreArray(c.found));
    // Families without a collector look for nothing.
    EXPECT_THAT(scene_references(SceneReferenceKind::none, fixtureText(c.fixture)), IsEmpty());
}

TEST_P(SceneReferences, AnalysisListsTheReferencesThatLeadToNoFile) {
    const FormatCase &c = GetParam();
    const fs::path scene = root / c.sceneInJob;
    put(scene, fixtureText(c.fixture));
    for (const std::string &p : c.present) put(root / p);

    JobAnalysis a(root.string(), scene.string(), invalidCharacters, c.byLines, &tracker, c.kind);
    a.join();
    // The count covers the references that resolve as well: for Maya it is 6, of which 2 are
    // reported missing.
    EXPECT_EQ(a.reference_count(), c.found.size());
    EXPECT_THAT(a.missing_reference_list(), ElementsAreArray(c.missing));

    // Once every file is there, nothing is missing.
    for (const std::string &p : c.missing) {
        std::string rel = p;
        // The scene's text keeps its backslashes; only the file is created with forward slashes.
        // "sourceimages\lost\grass.tif" must then resolve to sourceimages/lost/grass.tif.
        std::replace(rel.begin(), rel.end(), '\\', '/');
        // Absolute paths and drive letters point outside the job folder, so no file is made for
        // them. They are what the second analysis may still report.
        if (rel.front() != '/' && rel.find(':') == std::string::npos) put(root / rel);
    }
    // A new analysis is needed, because the first one finished before these files existed.
    JobAnalysis again(root.string(), scene.string(), invalidCharacters, c.byLines, &tracker, c.kind);
    again.join();
    for (const std::string &m : again.missing_reference_list())
        EXPECT_TRUE(m.front() == '/' || m.find(':') != std::string::npos) << m;
}

// The case name becomes part of the test name, so it has to be unique and made up of letters and
// digits.
INSTANTIATE_TEST_SUITE_P(Formats, SceneReferences, ::testing::ValuesIn(formatCases()),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(SceneReferenceResolution, AbsoluteTokensVariablesAndTheSceneFolder) {
    testutil::TempDir tmp;
    const fs::path base(tmp.str());
    put(base / "elsewhere/tex/metal.png");
    put(base / "job/scenes/beside.png");
    put(base / "job/seq/fire_0001.exr");
    put(base / "job/seq/fire_0002.exr");
    // A folder with a picture's name, to show that the check asks for a file and not just for
    // something at that path.
    fs::create_directories(base / "job/folder.png");
    const std::string root = (base / "job").string(), scenes = (base / "job/scenes").string();

    // Relative references are tried against both the job root and the scene's folder. Both
    // "fire_$F4" and "fire_%04d" are met by fire_0001.exr, while "smoke_####" has no frame at all.
    // References that start with a variable count as resolved, so they are not reported as
    // missing.
    struct Row {
        std::string reference;
        bool resolves;
    } rows[] = {
        {(base / "elsewhere/tex/metal.png").string(), true},  // absolute, on this machine
        {(base / "elsewhere/tex/rust.png").string(), false},  // absolute, nowhere
        {"beside.png", true},                                 // beside the scene
        {"scenes/beside.png", true},                          // under the job root
        {"seq/fire_$F4.exr", true},
        {"seq/fire_%04d.exr", true},
        {"seq/smoke_####.exr", false},  // a token, but no such sequence
        {"folder.png", false},          // a folder is not a file
        {"$ASSETS/tree.obj", true},     // cannot be decided here
        {"${HOME}/tree.obj", true},
        {"D:\\projects\\old\\tree.obj", false},
        {"../outside.png", false},
    };
    // The reference is printed on failure, as a bare true or false would not tell which row went
    // wrong.
    for (const Row &r : rows) EXPECT_EQ(reference_resolves(r.reference, root, scenes), r.resolves) << r.reference;
}

TEST(SceneReferenceCollector, MayaStringsAreUnescapedAndOnlyFileAttributesCount) {
    // These are raw strings, so the backslashes belong to the scene file. "C:\\textures\\say
    // \"hi\".png" in the scene has to come out as C:\textures\say "hi".png.
    const std::string scene = parser_fixtures::lines({
        R"(	setAttr ".ftn" -type "string" "C:\\textures\\say \"hi\".png";)",
        R"(	setAttr -k on ".ftn" -type "string" "flagged.png";)",
        R"(	setAttr ".ftnx" -type "string" "not_a_texture.png";)",
        R"(	setAttr ".ren" -type "string" "arnold";)",
        R"(file -rdi 1 -ns "a" -rfn "aRN" "refs/a.ma";)",
        R"(file -f -options "v=0;" "not/a/reference.ma";)",
        R"(	setAttr ".cfp" -type "string" "caches/sim.abc";)",
        // Every file attribute, short and long: most lines are passed over on
        // the attribute's first letter, and none of these may be.
        R"(	setAttr ".fileTextureName" -type "string" "long/texture.png";)",
        R"(	setAttr ".imn" -type "string" "plates/a.jpg";)",
        R"(	setAttr ".imageName" -type "string" "plates/b.jpg";)",
        R"(	setAttr ".cacheFileName" -type "string" "caches/b.abc";)",
        R"(	setAttr ".dso" -type "string" "procs/standin.ass";)",
        R"(	setAttr ".abc_File" -type "string" "caches/c.abc";)",
        R"(	setAttr ".fn" -type "string" "caches/d.abc";)",
        R"(	setAttr ".pt[3]" -type "string" "not/a/file.png";)",
    });
    // Left out are ".ftnx", which merely begins like ".ftn", the attributes ".ren" and ".pt[3]",
    // and the file command with -options that names no reference node. The "-k on" flag before an
    // attribute must not hide it.
    EXPECT_THAT(scene_references(SceneReferenceKind::maya_ascii, scene),
                ElementsAre("C:\\textures\\say \"hi\".png", "flagged.png", "refs/a.ma", "caches/sim.abc",
                            "long/texture.png", "plates/a.jpg", "plates/b.jpg", "caches/b.abc", "procs/standin.ass",
                            "caches/c.abc", "caches/d.abc"));
}

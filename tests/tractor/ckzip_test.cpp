/*
 * Checks how ckzip cleans names, lists, unpacks and packs archives, and how the tech support
 * archive is gathered from a settings folder, using real files in a temporary folder per test.
 * Most unpacking tests write their input with libzip directly, so they choose the stored names,
 * encodings and compression methods themselves instead of relying on the packer. Results are then
 * read back from disk and compared with the entries the unpacker returned.
 */
#include "common/Vantorell.h"
#include "testutil.h"
#include "tractor/TechSupport.h"
#include "common/CkZip.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <zip.h>

#include <filesystem>
#include <map>
#include <random>
#include <set>

namespace fs = std::filesystem;
using namespace vantorell;
using ckzip::ZipEntry;
using ckzip::ZipError;
using ::testing::HasSubstr;

namespace {

// One entry for buildArchive. A name ending in "/" becomes a folder entry; every other name
// becomes a file, even when its content is empty.
struct RawEntry {
    std::string name;     // exactly as stored in the archive
    std::string content;  // ignored for folder entries
    zip_flags_t encoding = ZIP_FL_ENC_UTF_8;
};

// Builds an archive with libzip directly, names stored exactly as given.
void buildArchive(const std::string &path, const std::vector<RawEntry> &entries,
                  zip_int32_t method = ZIP_CM_DEFLATE) {
    // ZIP_TRUNCATE discards an archive already at this path, so a test can build twice under one
    // name. The ASSERT macros only return from this helper, which is why it is void; the calling
    // test carries on after such a failure.
    int code = 0;
    zip_t *za = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &code);
    ASSERT_NE(za, nullptr);
    for (const RawEntry &e : entries) {
        // The empty check must come first, since back() on an empty string is undefined.
        if (!e.name.empty() && e.name.back() == '/') {
            ASSERT_GE(zip_dir_add(za, e.name.c_str(), e.encoding), 0) << zip_strerror(za);
            continue;
        }
        // The last argument 0 means libzip borrows the buffer and does not free it. The bytes are
        // read as late as zip_close, so `entries` must stay alive and unchanged until then.
        zip_source_t *src = zip_source_buffer(za, e.content.data(), e.content.size(), 0);
        ASSERT_NE(src, nullptr);
        zip_int64_t index = zip_file_add(za, e.name.c_str(), src, e.encoding);
        ASSERT_GE(index, 0) << e.name << ": " << zip_strerror(za);
        zip_set_file_compression(za, zip_uint64_t(index), method, 0);
    }
    // Compression and writing happen here, so errors in the data or the target path surface at
    // this call and not at the adds above.
    ASSERT_EQ(zip_close(za), 0);
}

std::string read(const fs::path &p) { return testutil::readFile(QString::fromStdString(p.string())); }
void write(const fs::path &p, const std::string &bytes) {
    fs::create_directories(p.parent_path());
    testutil::writeFile(QString::fromStdString(p.string()), bytes);
}

// Every regular file under `root`, relative, with "/" separators.
std::set<std::string> filesUnder(const fs::path &root) {
    // Folders are left out, so an empty one goes unnoticed here. Links are asked about separately
    // because is_regular_file follows them: a link to a folder or to nothing would otherwise be
    // missed.
    std::set<std::string> found;
    for (auto &e : fs::recursive_directory_iterator(root))
        if (e.is_regular_file() || e.is_symlink()) found.insert(e.path().lexically_relative(root).generic_string());
    return found;
}

// The same seed gives the same bytes on every run, which keeps failures repeatable. Such data
// hardly shrinks under deflate, so compressed entries stay about as long as their content.
std::string randomBytes(std::size_t n, unsigned seed) {
    std::mt19937 gen(seed);
    std::string s(n, '\0');
    for (auto &c : s) c = char(gen());
    return s;
}

}  // namespace

TEST(CkzipSafeName, DropsDrivesRootsAndDotComponents) {
    struct Case { std::string name; std::optional<std::string> safe; };
    const std::vector<Case> cases = {
        {"plain.png", "plain.png"},
        {"sub/dir/f.exr", "sub/dir/f.exr"},
        {"../x", "x"},
        {"/abs", "abs"},
        {"//server/share/f", "server/share/f"},
        {"C:\\y", "y"},
        {"C:/drive/z", "drive/z"},
        {"d:rel", "rel"},
        {"C:..\\..\\up", "up"},
        {"a/../../b", "a/b"},
        {"..\\..\\evil", "evil"},
        {"sub\\win.txt", "sub/win.txt"},
        {"./dot/./f", "dot/f"},
        {"trailing/", "trailing"},
        {"...", "..."},
        {"a..b/..c", "a..b/..c"},
        {"1:/not-a-drive", "1:/not-a-drive"},
        {"x/C:/y", "x/C:/y"},
        {"..", std::nullopt},
        {"../../", std::nullopt},
        {"/", std::nullopt},
        {"C:", std::nullopt},
        {"", std::nullopt},
    };
    for (const Case &c : cases) EXPECT_EQ(ckzip::safe_entry_name(c.name), c.safe) << c.name;
}

TEST(CkzipUnzip, HostileNamesStayInsideTheFolder) {
    testutil::TempDir tmp;
    const fs::path root(tmp.str());
    // Three levels below the root, so that even "../../../escape3", if it were followed, would end
    // up in the temporary folder, where the check on outside files sees it.
    const fs::path out = root / "a" / "b" / "out";
    fs::create_directories(out);
    // Decoys outside the folder that a careless unpacker would overwrite.
    write(root / "a" / "b" / "x", "decoy");
    write(root / "a" / "b" / "evil", "decoy");

    // Absolute names point into this test's own folder, so that even a
    // broken unpacker cannot write anywhere else on the machine.
    const std::string rootNoSlash = root.generic_string().substr(1);
    // `landsAt` is relative to `out`; nullopt marks a name with nothing left after cleaning, whose
    // entry is to be skipped without failing the whole archive.
    struct Case { std::string name; std::optional<std::string> landsAt; };
    const std::vector<Case> cases = {
        {"../x", "x"},
        {"/" + rootNoSlash + "/abs", rootNoSlash + "/abs"},
        {"C:\\y", "y"},
        {"a/../../b", "a/b"},
        {"..\\..\\evil", "evil"},
        {"sub\\win.txt", "sub/win.txt"},
        {"../../../escape3", "escape3"},
        {"//" + rootNoSlash + "//double//slash", rootNoSlash + "/double/slash"},
        {"..", std::nullopt},
    };
    std::vector<RawEntry> entries;
    // Each file's content carries its own stored name, so two entries swapped or written over each
    // other show up when read back.
    for (const Case &c : cases) entries.push_back({c.name, "content of " + c.name});
    entries.push_back({"../../", ""});  // a folder entry with nothing left
    const std::string archive = (root / "hostile.zip").string();
    buildArchive(archive, entries);

    // libzip hands the names back exactly as stored: the safety is ours.
    std::vector<std::string> listed;
    for (const ZipEntry &e : ckzip::list(archive)) listed.push_back(e.name);
    std::vector<std::string> stored;
    for (const Case &c : cases) stored.push_back(c.name);
    // The "../../" entry is missing from `stored` on purpose, since listing leaves folder entries
    // out.
    EXPECT_EQ(listed, stored);

    const std::vector<ZipEntry> written = ckzip::unzip(archive, out.string());

    std::set<std::string> expected;
    for (const Case &c : cases) {
        if (!c.landsAt) continue;
        expected.insert(*c.landsAt);
        EXPECT_EQ(read(out / *c.landsAt), "content of " + c.name) << c.name;
    }
    EXPECT_EQ(filesUnder(out), expected);
    // Nothing appeared or changed outside the folder.
    std::set<std::string> outside;
    // Searching backwards from position 0 can match only at the start, so this keeps the files
    // whose path does not begin with the output folder.
    for (const std::string &f : filesUnder(root))
        if (f.rfind("a/b/out/", 0) != 0) outside.insert(f);
    EXPECT_EQ(outside, (std::set<std::string>{"a/b/evil", "a/b/x", "hostile.zip"}));
    EXPECT_EQ(read(root / "a" / "b" / "x"), "decoy");
    EXPECT_EQ(read(root / "a" / "b" / "evil"), "decoy");

    std::vector<ZipEntry> expectedWritten;
    for (const Case &c : cases)
        if (c.landsAt) expectedWritten.push_back({*c.landsAt, ("content of " + c.name).size()});
    // The returned entries carry the cleaned name, the unpacked size and the archive's order. For
    // "C:\\y" that is "y" with 15 bytes: 11 for "content of " and 4 for the stored name.
    EXPECT_EQ(written, expectedWritten);
}

TEST(CkzipUnzip, ReplacesFilesAndSymbolicLinksWithoutWritingThroughThem) {
    testutil::TempDir tmp;
    const fs::path root(tmp.str());
    const fs::path out = root / "out";
    write(out / "frame.png", "old frame");
    write(root / "precious", "precious");
    // The link leads out of the output folder. Opening it for writing would follow it and change
    // "precious", so the unpacker has to replace the link itself.
    fs::create_symlink(root / "precious", out / "link.png");

    const std::string archive = (root / "o.zip").string();
    buildArchive(archive, {{"frame.png", "new frame"}, {"link.png", "delivered"}});
    ckzip::unzip(archive, out.string());

    EXPECT_EQ(read(out / "frame.png"), "new frame");
    EXPECT_FALSE(fs::is_symlink(out / "link.png"));
    EXPECT_EQ(read(out / "link.png"), "delivered");
    EXPECT_EQ(read(root / "precious"), "precious");
    EXPECT_EQ(filesUnder(out), (std::set<std::string>{"frame.png", "link.png"}));
}

TEST(CkzipUnzip, SymbolicLinkEntriesBecomePlainFiles) {
    testutil::TempDir tmp;
    const fs::path root(tmp.str());
    const std::string archive = (root / "o.zip").string();
    // The first entry's content is a folder path, just what a link's target would be. If it were
    // unpacked as a link, the second entry would pass through it and land in `root` as
    // planted.txt.
    buildArchive(archive, {{"escape", root.string()}, {"escape/planted.txt", "planted"}});
    // The archive is opened again because buildArchive sets no file attributes. The Unix mode sits
    // in the upper 16 bits of the attributes, hence the shift, and the change reaches the disk at
    // zip_close.
    int code = 0;
    zip_t *za = zip_open(archive.c_str(), 0, &code);
    ASSERT_NE(za, nullptr);
    // Mark the first entry as a Unix symbolic link (mode 0120777).
    ASSERT_EQ(zip_file_set_external_attributes(za, 0, 0, ZIP_OPSYS_UNIX, 0120777u << 16), 0);
    ASSERT_EQ(zip_close(za), 0);

    EXPECT_THROW(ckzip::unzip(archive, (root / "out").string()), ZipError);  // "escape" is a file, not a folder
    EXPECT_FALSE(fs::is_symlink(root / "out" / "escape"));
    // Entries are unpacked in order, so the first one is already a plain file holding the path
    // text when the second fails.
    EXPECT_EQ(read(root / "out" / "escape"), root.string());
    EXPECT_FALSE(fs::exists(root / "planted.txt"));
}

TEST(CkzipUnzip, FolderEntriesAreCreatedButNotListed) {
    testutil::TempDir tmp;
    const fs::path root(tmp.str());
    const std::string archive = (root / "o.zip").string();
    // "top.txt" has no content but also no trailing slash, so it must count as a file of size 0
    // and not as a folder.
    buildArchive(archive, {{"renders/", ""}, {"renders/empty/", ""}, {"renders/f0001.exr", "EXR"}, {"top.txt", ""}});

    EXPECT_EQ(ckzip::list(archive), (std::vector<ZipEntry>{{"renders/f0001.exr", 3}, {"top.txt", 0}}));
    const auto written = ckzip::unzip(archive, (root / "out").string());
    EXPECT_EQ(written, (std::vector<ZipEntry>{{"renders/f0001.exr", 3}, {"top.txt", 0}}));
    EXPECT_TRUE(fs::is_directory(root / "out" / "renders" / "empty"));
    EXPECT_EQ(read(root / "out" / "renders" / "f0001.exr"), "EXR");
}

TEST(CkzipUnzip, NamesAreReadAsUtf8) {
    testutil::TempDir tmp;
    const fs::path root(tmp.str());
    const std::string archive = (root / "o.zip").string();
    // "\x81" is u-umlaut in the old DOS code page of archives without the UTF-8 flag.
    buildArchive(archive, {{"\xc3\xa9t\xc3\xa9/\xc3\x9f.txt", "utf8"}, {"m\x81nchen.txt", "cp437", ZIP_FL_ENC_CP437}});
    // The single byte 0x81 comes back as the two bytes C3 BC, the UTF-8 form of the same letter,
    // so callers see one encoding for both entries. The sizes 4 and 5 are content lengths, not
    // name lengths.
    EXPECT_EQ(ckzip::list(archive),
              (std::vector<ZipEntry>{{"\xc3\xa9t\xc3\xa9/\xc3\x9f.txt", 4}, {"m\xc3\xbcnchen.txt", 5}}));
    ckzip::unzip(archive, (root / "out").string());
    EXPECT_EQ(read(root / "out" / "\xc3\xa9t\xc3\xa9" / "\xc3\x9f.txt"), "utf8");
    EXPECT_EQ(read(root / "out" / "m\xc3\xbcnchen.txt"), "cp437");
}

// The copy buffer follows the entries' sizes, so sizes around its steps,
// smallest first, each come out whole, stored or deflated.
TEST(CkzipUnzip, EntriesOfEverySizeComeOutWhole) {
    testutil::TempDir tmp;
    const fs::path root(tmp.str());
    std::vector<RawEntry> entries;
    // Around 4096 and 262144 the sizes run one below, exact and one above, where a loop over a
    // buffer most easily loses or repeats a byte; 700001 needs more than two rounds of 262144. The
    // size also seeds the content, so entries differ from each other.
    for (std::size_t size : {0u, 1u, 4095u, 4096u, 4097u, 100000u, 262143u, 262144u, 262145u, 700001u})
        entries.push_back({"size-" + std::to_string(size), randomBytes(size, unsigned(size))});
    for (zip_int32_t method : {ZIP_CM_STORE, ZIP_CM_DEFLATE}) {
        const std::string archive = (root / "sizes.zip").string();
        buildArchive(archive, entries, method);
        // Each method gets its own output folder, so files left by the first round cannot hide an
        // entry that the second failed to write.
        const fs::path out = root / ("out-" + std::to_string(method));
        const std::vector<ZipEntry> written = ckzip::unzip(archive, out.string());
        ASSERT_EQ(written.size(), entries.size());
        for (const RawEntry &e : entries) EXPECT_EQ(read(out / e.name), e.content) << e.name << " method " << method;
    }
}

TEST(CkzipZip, RoundTripStoresFilesUncompressedUnderRelativeNames) {
    testutil::TempDir tmp;
    const fs::path root(tmp.str());
    const fs::path src = root / "src";
    const std::map<std::string, std::string> files = {
        {"a.log", "log text\n"},
        {"sub/Vantorell.db", randomBytes(1 << 20, 7)},  // several copy buffers long
        {"sub/deeper/empty.ini", ""},
        {"\xc3\xa9t\xc3\xa9.log", "accent"},
    };
    for (const auto &[name, bytes] : files) write(src / name, bytes);
    write(src / "not-listed.txt", "left out");

    // Deliberately not in alphabetical order: the archive has to keep the order in which the files
    // were given.
    const std::vector<std::string> order = {"sub/Vantorell.db", "a.log", "\xc3\xa9t\xc3\xa9.log", "sub/deeper/empty.ini"};
    const std::string archive = (root / "packed.zip").string();
    std::vector<std::string> given = order;
    // The file is found through this untidy path but must be stored as "sub/deeper/empty.ini",
    // which is why `expected` is built from `order` and not from `given`.
    given.back() = "./sub//deeper/empty.ini";  // named as the tidy path
    ckzip::zip(archive, src.string(), given);

    std::vector<ZipEntry> expected;
    for (const std::string &name : order) expected.push_back({name, files.at(name).size()});
    EXPECT_EQ(ckzip::list(archive), expected);

    int code = 0;
    zip_t *za = zip_open(archive.c_str(), ZIP_RDONLY, &code);
    ASSERT_NE(za, nullptr);
    // The compression method is not part of ZipEntry, so it is read through libzip.
    for (zip_int64_t i = 0; i < zip_get_num_entries(za, 0); ++i) {
        zip_stat_t st;
        ASSERT_EQ(zip_stat_index(za, zip_uint64_t(i), 0, &st), 0);
        EXPECT_EQ(st.comp_method, ZIP_CM_STORE) << st.name;
    }
    // Nothing was changed, so the archive is closed without writing it.
    zip_discard(za);

    ckzip::unzip(archive, (root / "back").string());
    for (const auto &[name, bytes] : files) EXPECT_EQ(read(root / "back" / name), bytes) << name;
    EXPECT_FALSE(fs::exists(root / "back" / "not-listed.txt"));
}

TEST(CkzipZip, EmptyListMakesAValidEmptyArchive) {
    testutil::TempDir tmp;
    const std::string archive = tmp.str() + "/empty.zip";
    ckzip::zip(archive, tmp.str(), {});
    // By default libzip writes no file for an archive without entries, so its existence has to be
    // checked before listing.
    ASSERT_TRUE(fs::exists(archive));
    EXPECT_TRUE(ckzip::list(archive).empty());
    EXPECT_TRUE(ckzip::unzip(archive, tmp.str() + "/out").empty());
}

TEST(CkzipFailures, RaiseZipErrorWithClearTexts) {
    testutil::TempDir tmp;
    const fs::path root(tmp.str());
    write(root / "notazip.zip", "this is plain text, not an archive");
    write(root / "src" / "present.txt", "here");

    struct Case { const char *what; std::function<void()> call; std::string mentions; };
    // "../notazip.zip" names a file that does exist next to `src`, so its refusal must come from
    // the path and not from a failed read. The lambdas hold `root` by reference and are called
    // before it goes out of scope.
    const std::vector<Case> cases = {
        {"not an archive", [&] { ckzip::unzip((root / "notazip.zip").string(), (root / "o").string()); }, "notazip.zip"},
        {"list of non-archive", [&] { ckzip::list((root / "notazip.zip").string()); }, "Cannot open archive"},
        {"missing archive", [&] { ckzip::list((root / "missing.zip").string()); }, "missing.zip"},
        {"missing source file", [&] { ckzip::zip((root / "z1.zip").string(), (root / "src").string(), {"present.txt", "absent.txt"}); }, "z1.zip"},
        {"climbing path", [&] { ckzip::zip((root / "z2.zip").string(), (root / "src").string(), {"../notazip.zip"}); }, "not a path inside"},
        {"absolute path", [&] { ckzip::zip((root / "z3.zip").string(), (root / "src").string(), {"/etc/hostname"}); }, "not a path inside"},
    };
    for (const Case &c : cases) {
        try {
            c.call();
            // Recorded without leaving the loop, so the remaining cases still run. An exception
            // other than ZipError is not caught here and fails the test.
            ADD_FAILURE() << c.what << ": no failure raised";
        } catch (const ZipError &e) {
            EXPECT_THAT(e.what(), HasSubstr(c.mentions)) << c.what;
            EXPECT_STREQ(e.typeName(), "ZipError");
            EXPECT_FALSE(e.trace().empty());
        }
    }
    // The first listed file was readable, yet the missing second one must leave no half-made
    // archive behind.
    EXPECT_FALSE(fs::exists(root / "z1.zip"));
    EXPECT_FALSE(fs::exists(root / "z2.zip"));
}

TEST(CkzipFailures, CorruptEntryFailsAndLeavesNoPartialFile) {
    testutil::TempDir tmp;
    const fs::path root(tmp.str());
    const std::string archive = (root / "bad.zip").string();
    const std::string payload = randomBytes(300000, 3);
    // Stored without compression, so the payload appears byte for byte in the archive and can be
    // searched for below.
    buildArchive(archive, {{"good.txt", "fine"}, {"frame.exr", payload}}, ZIP_CM_STORE);

    // Flip one byte inside the stored data: the checksum no longer matches.
    std::string bytes = read(archive);
    const auto at = bytes.find(payload.substr(1000, 64));
    ASSERT_NE(at, std::string::npos);
    // XOR with a nonzero value always changes the byte, while the length and all offsets in the
    // archive stay as they were.
    bytes[at] = char(bytes[at] ^ 0x5a);
    write(archive, bytes);

    EXPECT_THROW(ckzip::unzip(archive, (root / "out").string()), ZipError);
    // The entry before the broken one stays on disk; only the file whose checksum failed is gone.
    EXPECT_EQ(filesUnder(root / "out"), (std::set<std::string>{"good.txt"}));
}

TEST(TechSupportZip, PacksLogsSettingsAndDatabasesOnly) {
    testutil::TempDir tmp;
    const fs::path settings = fs::path(tmp.str()) / "settings";
    const fs::path outgoing = fs::path(tmp.str()) / "outgoing";
    fs::create_directories(outgoing);
    const std::map<std::string, std::string> wanted = {
        {"Vantorell Agent.ini", "[General]\n"},
        {"Vantorell.db", randomBytes(5000, 1)},
        {"logs/Vantorell Agent-2026-01-01.log", "12:00:00.000  hello\n"},
        {"logs/old/deep.log", "deep"},
    };
    for (const auto &[name, bytes] : wanted) write(settings / name, bytes);
    // Near misses of the wanted names: "trace.LOG" shows that the ending is matched with its case,
    // and "Vantorell.db-journal" that ".db" must be the end of the name.
    for (const char *other : {"notes.json", "logs/trace.LOG", "Vantorell.db-journal", "outputFileTracker.txt"})
        write(settings / other, "not for support");

    ASSERT_TRUE(make_tech_support_zip(settings.string(), outgoing.string()));
    // The finished archive must be alone here, with no working file beside it.
    EXPECT_EQ(filesUnder(outgoing), (std::set<std::string>{"techsupport.zip"}));

    std::set<std::string> packed;
    for (const ZipEntry &e : ckzip::list((outgoing / "techsupport.zip").string())) packed.insert(e.name);
    std::set<std::string> expected;
    for (const auto &[name, bytes] : wanted) expected.insert(name);
    EXPECT_EQ(packed, expected);

    ckzip::unzip((outgoing / "techsupport.zip").string(), (fs::path(tmp.str()) / "check").string());
    for (const auto &[name, bytes] : wanted) EXPECT_EQ(read(fs::path(tmp.str()) / "check" / name), bytes);
}

TEST(TechSupportZip, FailureIsLoggedAndLeavesNothingBehind) {
    testutil::TempDir tmp;
    // The log folder is shared by the whole program, so its value is copied first and put back
    // straight after the call, before the checks.
    const std::string saved = LOGDIR;
    setLogDir(tmp.str());
    const fs::path settings = fs::path(tmp.str()) / "settings";
    write(settings / "a.log", "x");
    const bool made = make_tech_support_zip(settings.string(), (fs::path(tmp.str()) / "no-such-outgoing").string());
    setLogDir(saved);

    EXPECT_FALSE(made);
    EXPECT_FALSE(fs::exists(fs::path(tmp.str()) / "no-such-outgoing"));
    std::string logged;
    // Not recursive, so settings/a.log is not mixed into the text that was logged.
    for (auto &e : fs::directory_iterator(tmp.str()))
        if (e.path().extension() == ".log") logged += read(e.path());
    EXPECT_THAT(logged, HasSubstr("Unable to create techsupport.zip: ZipError: "));
}

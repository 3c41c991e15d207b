// IniSettings: accessors, coercions, write-on-change, batches, the secret store.
#include "core/IniSettings.h"
#include "logcapture.h"
#include "testutil.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QEventLoop>
#include <QFileInfo>
#include <QProcess>
#include <QProcessEnvironment>
#include <QThread>

#include <atomic>
#include <cstdlib>
#include <thread>

using namespace vantorell;

namespace {

// Gives each test its own empty folder, an ini path inside it and an unopened settings object.
// Tests open that object, call setters and compare the raw bytes of the file, so the exact layout
// (indentation, quoting, key order, line endings) is part of what they check.
class SettingsIni : public ::testing::Test {
protected:
    // Only builds the name; no file is created. A test that opens path_ without openWith therefore
    // starts from a missing file.
    void SetUp() override { path_ = dir_.str() + "/Vantorell Agent.ini"; }

    // The file must be written before open, because open is what loads and parses it.
    void openWith(const std::string &content) {
        testutil::writeFile(QString::fromStdString(path_), content);
        settings_.open(path_);
    }
    std::string onDisk() const { return testutil::readFile(QString::fromStdString(path_)); }
    bool exists() const { return QFileInfo::exists(QString::fromStdString(path_)); }
    // Counts writes by the file's content changing: each write is preceded by a marker.
    void mark() { testutil::writeFile(QString::fromStdString(path_), "# marker\n"); }
    // A marker that survives proves nothing was written. The settings keep their content in memory
    // and a write replaces the whole file, so the marker neither leaks into later output nor
    // changes what the getters return.
    bool marked() const { return onDisk() == "# marker\n"; }

    // Members are destroyed in reverse order, so settings_ goes while its folder still exists.
    // Keep dir_ declared first.
    testutil::TempDir dir_;
    std::string path_;
    IniSettings settings_;
};

}  // namespace

TEST_F(SettingsIni, OpeningWritesNothingAndAddsMain) {
    // A missing file is not an error: the object counts as open, and [Main] exists in memory until
    // the first setter brings the file into being.
    settings_.open(path_);
    EXPECT_FALSE(exists());
    EXPECT_TRUE(settings_.isOpen());
    settings_.setHostName("studio");
    EXPECT_EQ(onDisk(), "[Main]\n    hostname = studio\n");
}

TEST_F(SettingsIni, DefaultsWhenMissing) {
    settings_.open(path_);
    // Two kinds of accessor show here. Those returning an optional report a missing key as
    // nullopt, while the others substitute a fixed default, so a caller of the latter cannot tell
    // a missing key from a stored default.
    EXPECT_EQ(settings_.agentGuid(), std::nullopt);
    EXPECT_EQ(settings_.hostName(), std::nullopt);
    EXPECT_EQ(settings_.tosVersion(), 0.0);
    EXPECT_EQ(settings_.jobDisplayChunk(), std::nullopt);
    EXPECT_EQ(settings_.windowTab(), std::nullopt);
    EXPECT_EQ(settings_.jobStatusFinishedTimeout(), 86400);
    EXPECT_EQ(settings_.uiDateFormat(), "MM/DD");
    EXPECT_EQ(settings_.osNoteFeedback(), "indefinite");
    EXPECT_EQ(settings_.nightModeIntensity(), 0);
    EXPECT_EQ(settings_.socksProxyAddress(), "");
    EXPECT_EQ(settings_.socksProxyPort(), 0);
    EXPECT_EQ(settings_.timeout(), std::nullopt);
    // The empty value is the text of an empty list, and for plugins the text of an empty map, not
    // an empty string.
    EXPECT_EQ(settings_.all_guids(), "[]");
    EXPECT_EQ(settings_.job_summary_line_max(), 0);
    EXPECT_FALSE(settings_.run_offline());
    EXPECT_EQ(settings_.game_data(), std::nullopt);
    EXPECT_FALSE(settings_.enable_relaxers());
    EXPECT_DOUBLE_EQ(settings_.last_power(), 0.8);
    EXPECT_EQ(settings_.last_autopower(), std::nullopt);
    EXPECT_EQ(settings_.last_download_flm(), std::nullopt);
    EXPECT_EQ(settings_.plugins(), "{}");
    EXPECT_FALSE(settings_.allow_os_sleep_during_job_activity());
}

TEST_F(SettingsIni, StoredValuesAndCoercions) {
    openWith(
        "[Main]\n"
        "    AgentGUID = None\n"
        "    uiDateFormat = \"\"\n"
        "    osNoteFeedback = \"\"\n"
        "    socksProxyPort = \"\"\n"
        "    tosver = 2.5\n"
        "    AgentWindowTab = 3\n"
        "    nightModeIntensity = \" 7 \"\n"
        "    timeout = 12.5\n"
        "    run_offline = True\n"
        "    enable_relaxers = true\n"
        "    lastautopower = False\n"
        "    lastdownloadflm = yes\n"
        "    allow_os_sleep_during_job_activity = True\n"
        "    lastpower = 1.5\n"
        "    AgentWindowLocation = \"100,120,800,600\"\n"
        "    JobLogsLocation = 1, 2, 3, 4\n");
    EXPECT_EQ(settings_.agentGuid(), std::nullopt);  // "None" reads as absent
    // A key that is present but empty falls back to the same default as a missing one, here and in
    // the next two checks.
    EXPECT_EQ(settings_.uiDateFormat(), "MM/DD");
    EXPECT_EQ(settings_.osNoteFeedback(), "indefinite");
    EXPECT_EQ(settings_.socksProxyPort(), 0);
    EXPECT_DOUBLE_EQ(settings_.tosVersion(), 2.5);
    EXPECT_EQ(settings_.windowTab(), 3);
    // The quotes keep the blanks, so the stored text is " 7 "; the integer conversion has to
    // tolerate them to give 7.
    EXPECT_EQ(settings_.nightModeIntensity(), 7);
    EXPECT_EQ(settings_.timeout(), 12.5);
    EXPECT_TRUE(settings_.run_offline());
    EXPECT_FALSE(settings_.enable_relaxers());  // only "True" is true
    EXPECT_EQ(settings_.last_autopower(), false);
    // "yes" is not "True", so it reads as false. It is not nullopt either, since that is kept for
    // a missing key.
    EXPECT_EQ(settings_.last_download_flm(), false);
    EXPECT_TRUE(settings_.allow_os_sleep_during_job_activity());
    EXPECT_DOUBLE_EQ(settings_.last_power(), 1.5);
    EXPECT_EQ(settings_.windowLocation(), "100,120,800,600");
    // Without quotes the parser sees a list of four items. The reader joins them with plain
    // commas, so "1, 2, 3, 4" comes back as "1,2,3,4", the same form as a quoted geometry.
    EXPECT_EQ(settings_.jobLogsLocation(), "1,2,3,4");  // bare commas, edited by hand
}

TEST_F(SettingsIni, UnconvertibleValuesFailTheReader) {
    // Opening succeeds even though no value here converts. Values stay text until a typed getter
    // asks for them, so one bad entry fails only its own reader.
    openWith(
        "[Main]\n"
        "    JobStatusFinishedTimeout = abc\n"
        "    nightModeIntensity = 1.5\n"
        "    AgentWindowTab = two\n"
        "    lastpower = high\n"
        "    tosver = v2\n"
        "    timeout = soon\n"
        "    job_summary_line_max = \"\"\n");
    EXPECT_THROW(settings_.jobStatusFinishedTimeout(), SettingsValueError);
    // An integer setting refuses 1.5 instead of truncating it to 1.
    EXPECT_THROW(settings_.nightModeIntensity(), SettingsValueError);
    EXPECT_THROW(settings_.windowTab(), SettingsValueError);
    EXPECT_THROW(settings_.last_power(), SettingsValueError);
    EXPECT_THROW(settings_.tosVersion(), SettingsValueError);
    EXPECT_THROW(settings_.timeout(), SettingsValueError);
    // Empty text is an error for this key, unlike socksProxyPort, where it reads as 0. Only a
    // missing job_summary_line_max gives 0.
    EXPECT_THROW(settings_.job_summary_line_max(), SettingsValueError);
}

TEST_F(SettingsIni, WritesOnlyOnChange) {
    settings_.open(path_);
    settings_.set_last_email("a@b.c");
    // The marker replaces the file behind the object's back. The next setter compares with the
    // value in memory, not with the disk, which is why the repeated address still counts as
    // unchanged.
    mark();
    settings_.set_last_email("a@b.c");  // same value: no write
    EXPECT_TRUE(marked());
    settings_.set_last_email("d@e.f");
    EXPECT_FALSE(marked());
    EXPECT_NE(onDisk().find("lastemail = d@e.f"), std::string::npos);

    // Absent when already missing: nothing; when present: the key goes.
    mark();
    settings_.setCustomBg(std::nullopt);
    EXPECT_TRUE(marked());
    settings_.setCustomBg("/pics/bg.png");
    EXPECT_NE(onDisk().find("customBg = /pics/bg.png"), std::string::npos);
    // Setting nullopt removes the whole line; an empty value left behind would still be a present
    // key.
    settings_.setCustomBg(std::nullopt);
    EXPECT_EQ(onDisk().find("customBg"), std::string::npos);
    EXPECT_EQ(settings_.customBg(), std::nullopt);
}

TEST_F(SettingsIni, BatchWritesOnceAtTheEnd) {
    settings_.open(path_);
    mark();
    // From here setters change only the memory; finishing the batch does the single write.
    settings_.start_batch_update();
    EXPECT_TRUE(settings_.is_batching());
    settings_.set_last_job_folder("/jobs/a");
    settings_.set_last_render_app("Blender 4.1");
    settings_.set_last_power(0.5);
    settings_.set_last_email("x@y.z");
    settings_.set_last_budget("100");
    settings_.set_last_autopower(true);
    // Six changed values and the marker still stands, so none of the setters wrote on its own.
    EXPECT_TRUE(marked());
    settings_.finish_batch_update();
    EXPECT_FALSE(settings_.is_batching());
    // Keys appear in the order they were first set, and booleans are stored capitalised, which
    // matters because the reader accepts only "True" as true.
    EXPECT_EQ(onDisk(),
              "[Main]\n"
              "    lastjobfolder = /jobs/a\n"
              "    lastrenderapp = Blender 4.1\n"
              "    lastpower = 0.5\n"
              "    lastemail = x@y.z\n"
              "    lastbudget = 100\n"
              "    lastautopower = True\n");
    // An empty batch still writes.
    mark();
    // Finishing writes without checking for changes, so even a batch with no setters replaces the
    // marker.
    settings_.start_batch_update();
    settings_.finish_batch_update();
    EXPECT_FALSE(marked());
}

TEST_F(SettingsIni, JobDisplayIsANestedSectionBelowPlainKeys) {
    // The comment, the trailing remark and the unknown key stand for hand edits that a rewrite
    // must carry through untouched.
    openWith("# mine\n[Main]\n    tosver = 3 # accepted\n    unknown = keep me\n");
    settings_.setJobDisplayChunk(IniDict{{"sortColumn", "2"}, {"widths", "10,20,30"}});
    // Set after the nested section exists, yet it has to land above [[JobDisplay]]. Placed below
    // that header, the line would be read back as part of the nested section instead of [Main].
    settings_.set_last_budget("5");
    EXPECT_EQ(onDisk(),
              "# mine\n"
              "[Main]\n"
              "    tosver = 3 # accepted\n"
              "    unknown = keep me\n"
              "    lastbudget = 5\n"
              "    [[JobDisplay]]\n"
              "        sortColumn = 2\n"
              "        widths = \"10,20,30\"\n");
    IniSettings again;
    again.open(path_);
    // Reading through a second object proves the round trip from disk. The quotes around widths
    // keep "10,20,30" a single string instead of a list of three.
    EXPECT_EQ(again.jobDisplayChunk(), (IniDict{{"sortColumn", "2"}, {"widths", "10,20,30"}}));
    // The same layout again writes nothing.
    mark();
    settings_.setJobDisplayChunk(IniDict{{"sortColumn", "2"}, {"widths", "10,20,30"}});
    EXPECT_TRUE(marked());
}

TEST_F(SettingsIni, WindowGeometryIsQuotedBecauseOfCommas) {
    settings_.open(path_);
    settings_.setWindowLocation("100,120,800,600");
    // Unquoted, the commas would turn the value into a list for the parser.
    EXPECT_EQ(onDisk(), "[Main]\n    AgentWindowLocation = \"100,120,800,600\"\n");
}

TEST_F(SettingsIni, CrlfFileStaysCrlf) {
    openWith("[Main]\r\n    hostname = box\r\n");
    settings_.setUserName("ann");
    // The added line must take the file's own ending; a bare newline would leave the file with
    // mixed endings.
    EXPECT_EQ(onDisk(), "[Main]\r\n    hostname = box\r\n    userName = ann\r\n");
}

TEST_F(SettingsIni, BadFileFailsOpeningWithItsLine) {
    testutil::writeFile(QString::fromStdString(path_), "[Main]\n    ok = 1\n    broken line\n");
    // Caught by hand because EXPECT_THROW could check the type but not the line number the
    // exception carries.
    try {
        settings_.open(path_);
        FAIL() << "opened a broken file";
    } catch (const IniParseError &e) {
        // Lines count from 1: [Main] is 1, "ok = 1" is 2, and the line without an equals sign is
        // 3.
        EXPECT_EQ(e.line(), 3);
    }
}

TEST_F(SettingsIni, WriteFailureReachesTheCaller) {
    // Opening succeeds although the folder is missing, as for any absent file. The problem
    // surfaces at the first write, which by default happens inside the setter and so can throw
    // from it.
    settings_.open(dir_.str() + "/missing-folder/Vantorell Agent.ini");
    EXPECT_THROW(settings_.setHostName("x"), IniWriteError);
}

TEST_F(SettingsIni, WrittenBehindTheSettersLatestFirstAndFlushedOnAsking) {
    settings_.open(path_);
    settings_.writeBehind();
    // Values run from /jobs/0 to /jobs/199. Only the last one is checked, since writes in between
    // may be overtaken by newer content.
    for (int i = 0; i < 200; ++i) settings_.set_last_job_folder("/jobs/" + std::to_string(i));
    EXPECT_EQ(settings_.last_job_folder(), "/jobs/199") << "read back at once";
    // Until flush returns, the file may lag behind the memory, so reading it any earlier would be
    // a race.
    settings_.flush();
    EXPECT_NE(onDisk().find("/jobs/199"), std::string::npos);
    // A write that fails is logged, and the setter carries on.
    testutil::LogCapture log;
    // Write-behind mode stays on across a second open, which is why the setter below does not
    // throw as it does in the test above.
    settings_.open(dir_.str() + "/missing-folder/Vantorell Agent.ini");
    EXPECT_NO_THROW(settings_.setHostName("x"));
    // The failing write has to be over before the log is examined.
    settings_.flush();
    EXPECT_TRUE(log.contains("missing-folder")) << log.text();
    // The value in memory survives the failed write, so the running program keeps using it.
    EXPECT_EQ(settings_.hostName(), "x");
}

TEST_F(SettingsIni, TypedSettersStoreTextForms) {
    settings_.open(path_);
    settings_.setJobStatusFinishedTimeout(3600);
    settings_.set_run_offline(true);
    // A whole number keeps its decimal point: 1.0 is stored as "1.0", not "1".
    settings_.set_last_power(1.0);
    settings_.setWindowTab(2);
    settings_.set_allow_os_sleep_during_job_activity(false);
    EXPECT_EQ(onDisk(),
              "[Main]\n"
              "    JobStatusFinishedTimeout = 3600\n"
              "    run_offline = True\n"
              "    lastpower = 1.0\n"
              "    AgentWindowTab = 2\n"
              "    allow_os_sleep_during_job_activity = False\n");
    EXPECT_EQ(settings_.jobStatusFinishedTimeout(), 3600);
    EXPECT_DOUBLE_EQ(settings_.last_power(), 1.0);
}

// ---------------------------------------------------------------- secret store

namespace {

// Looks only at whether an address is set; no connection is made.
bool haveSessionBus() { return std::getenv("DBUS_SESSION_BUS_ADDRESS") != nullptr; }

}  // namespace

TEST_F(SettingsIni, ProxyPasswordLivesInTheSecretStore) {
    if (!haveSessionBus()) GTEST_SKIP() << "no session bus for the secret store";
    // The process id keeps the entries of test runs going on at the same time apart.
    const std::string service = "Vantorell Agent test " + std::to_string(QCoreApplication::applicationPid());
    openWith("[Main]\n    socksProxyPassword = legacy-secret\n    socksProxyUsername = bob\n");
    // The name selects the store entry, so it must be set before the password is first read or
    // written.
    settings_.setSecretServiceName(service);

    // An older installation's plain value is still read.
    EXPECT_EQ(settings_.socksProxyPassword(), "legacy-secret");

    // Writing moves it into the store and out of the file.
    settings_.setSocksProxyPassword("s3cret, with # signs");
    // Both the key and the secret's text must be gone, which also rules out the value being
    // written under some other key.
    EXPECT_EQ(onDisk().find("socksProxyPassword"), std::string::npos) << onDisk();
    EXPECT_EQ(onDisk().find("s3cret"), std::string::npos);

    // A fresh reader (the next start) gets it back from the store.
    IniSettings next;
    next.open(path_);
    next.setSecretServiceName(service);
    EXPECT_EQ(next.socksProxyPassword(), "s3cret, with # signs");

    // From a worker thread too, while the application's thread runs its loop.
    next.forgetCachedSecret();
    std::string fromThread;
    // Atomic because this thread polls it while the worker sets it. The worker assigns fromThread
    // first, and the join comes before the string is read.
    std::atomic<bool> done{false};
    std::thread worker([&] {
        fromThread = next.socksProxyPassword();
        done = true;
    });
    while (!done) QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    // Joining only after the event loop has seen done keeps this thread responsive throughout the
    // read; joining straight away would stop the loop the test wants running.
    worker.join();
    EXPECT_EQ(fromThread, "s3cret, with # signs");

    // Clearing removes the entry.
    next.setSocksProxyPassword("");
    IniSettings third;
    third.open(path_);
    third.setSecretServiceName(service);
    // A third object has no cached password, and the plain copy left the file earlier, so an empty
    // result means the store entry itself is gone.
    EXPECT_EQ(third.socksProxyPassword(), "");
    EXPECT_FALSE(third.isProxyPasswordForThisRunOnly());
    EXPECT_FALSE(next.isProxyPasswordForThisRunOnly());
}

// Run in a child process whose session bus address leads nowhere.
TEST(SettingsIniSecretChild, UnreachableStore) {
    // In an ordinary run of the whole suite this returns at once and counts as passed. The parent
    // test below sets the variable.
    if (!std::getenv("VANTORELL_SECRET_CHILD")) return;  // only as the child below
    testutil::TempDir dir;
    testutil::LogCapture logs;
    const std::string path = dir.str() + "/Vantorell Agent.ini";
    testutil::writeFile(QString::fromStdString(path), "[Main]\n    socksProxyPassword = old\n");
    IniSettings settings;
    settings.open(path);
    settings.setSecretServiceName("Vantorell Agent unreachable");
    // The legacy value still serves; the failure is logged, not raised.
    EXPECT_EQ(settings.socksProxyPassword(), "old");
    EXPECT_TRUE(logs.contains("Could not read the SOCKS proxy password from the secret store"));
    // A new password holds for this run, never lands in the file, and the old
    // plain copy is not dropped while the store cannot take the new one.
    settings.setSocksProxyPassword("new");
    // Served from memory, since neither the store nor the file has taken it.
    EXPECT_EQ(settings.socksProxyPassword(), "new");
    const std::string onDisk = testutil::readFile(QString::fromStdString(path));
    // The file's only password is "old", so any occurrence of "new" would be the new secret
    // leaking into plain text.
    EXPECT_EQ(onDisk.find("new"), std::string::npos);
    EXPECT_TRUE(logs.contains("Could not store the SOCKS proxy password in the secret store"));
    // The user can be told, and the log says it once however often the store fails.
    EXPECT_TRUE(settings.isProxyPasswordForThisRunOnly());
    settings.setSocksProxyPassword("newer");
    settings.forgetCachedSecret();
    settings.socksProxyPassword();
    // By now two writes and two reads that need the store have been attempted, yet this notice
    // must appear exactly once.
    EXPECT_EQ(logs.count("No secret store is available, so the SOCKS proxy password is kept for this run only"), 1u);
}

TEST(SettingsIniSecret, UnreachableStoreKeepsTheAgentUsable) {
    // The folder is fresh and empty, so the socket path built from it below is certain not to
    // exist.
    testutil::TempDir dir;
    QProcess child;
    // The child gets a changed copy of the environment, so the bad bus address never touches this
    // process or the other tests.
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("VANTORELL_SECRET_CHILD", "1");
    env.insert("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + dir.path() + "/no-bus-here");
    env.remove("DISPLAY");
    child.setProcessEnvironment(env);
    child.setProcessChannelMode(QProcess::MergedChannels);
    // Runs this same test program again. The filter matches only the child suite, not this test,
    // so the child does not start children of its own.
    child.start(QCoreApplication::applicationFilePath(), {"--gtest_filter=SettingsIniSecretChild.*"});
    ASSERT_TRUE(child.waitForFinished(120000));
    const QString out = QString::fromUtf8(child.readAll());
    EXPECT_EQ(child.exitCode(), 0) << out.toStdString();
    // Exit code 0 alone would also come from a filter that matched nothing; the summary line
    // proves that one test really ran.
    EXPECT_TRUE(out.contains("[  PASSED  ] 1 test")) << out.toStdString();
}

/*
 * Holds the Job record to its JSON form, its typed fields and the values derived from them. Each
 * Job comes from from_map, from_json, the setters or the default constructor, and is then compared
 * through to_map, to_json, a getter or the log text. The order of keys is part of the contract,
 * and so is the rule that a refused value raises JobError and leaves the record as it was. The
 * tests share no mutable state.
 */
#include "jobs/Job.h"

#include <gtest/gtest.h>

using namespace vantorell;
using Json = attr_utils::Json;

namespace {

// Gives the keys in iteration order, so that a test can check the order of a record on its own,
// apart from its values.
std::vector<std::string> keys(const Json &map) {
    std::vector<std::string> out;
    for (auto it = map.begin(); it != map.end(); ++it) out.push_back(it.key());
    return out;
}

// A record as the submission fills it in, plus what the farm adds.
const char *FullRecord = R"({
  "agentguid": "4f2a-studio-pc", "destination": "4f2a-render-box", "jobname": "job1234",
  "renderapp": "Blender 4.1", "rendereng": "Cycles", "jobfolder": "/Users/ann/shots/sc01",
  "scenefile": "scenes\\main.blend", "hres": 1920, "vres": "1080", "framelist": "1-100",
  "framecount": 100, "renderorder": "random", "power": 2.5, "rateindex": 1, "budget": "25.00",
  "cost": 3, "outputformat": "PNG", "email": "ann@example.com", "outputfolder": "/Users/ann/out",
  "outputname": "main_", "starttime": 1700000000, "clientstate": "rendering", "progress": "42%",
  "estimate": 12.75, "downloadflm": true, "autopower": 1, "gipass": null, "output": 42,
  "etc": 1700003600, "hold": false, "processor": "GPU", "sampling_level": 3, "giframelist": "1,50",
  "sentmail": "nooutput", "submitmethod": "GUI", "deletesourceafterupload": true,
  "exception": "", "subscene": "Take 1",
  "plugin_job": {"renderapp": "Cinema4D R25", "scenefile": "/a/b.c4d", "framelist": "", "outputname": "",
                 "outputformat": "", "deletesourceafterupload": false, "headless": false, "subscenes": []}
})";

}  // namespace

// A new record is not empty: the delete flag is stored from the start and is written out although
// nobody set it. Other fields read as absent.
TEST(JobRecord, StartsWithOnlyDeleteSourceFalse) {
    Job job;
    EXPECT_EQ(job.to_json(), R"({"deletesourceafterupload":false})");
    EXPECT_EQ(job.deletesourceafterupload(), false);
    EXPECT_FALSE(job.jobname());
    EXPECT_FALSE(job.has("power"));
}

TEST(JobRecord, FullRecordRoundTripsThroughJson) {
    const Json source = Json::parse(FullRecord);
    const Job job = Job::from_map(source);
    EXPECT_EQ(job.to_map(), source);
    // The order of keys gets its own check, so a record that came back complete but reshuffled is
    // caught.
    EXPECT_EQ(keys(job.to_map()), keys(source));
    // The second trip goes through text instead of a Json value, which brings from_json and
    // to_json into the comparison.
    const Job again = Job::from_json(job.to_json());
    EXPECT_EQ(again, job);
    EXPECT_EQ(again.to_json(), job.to_json());

    EXPECT_EQ(job.jobname(), "job1234");
    EXPECT_EQ(job.framecount(), 100);
    EXPECT_DOUBLE_EQ(*job.power(), 2.5);
    EXPECT_DOUBLE_EQ(*job.cost(), 3.0);  // an integer is a real number too
    // These fields keep the kind they arrived in: hres stays the number 1920 and vres stays the
    // text "1080", neither converted to the other.
    EXPECT_EQ(job.hres(), Json(1920));
    EXPECT_EQ(job.vres(), Json("1080"));
    EXPECT_EQ(job.budget(), Json("25.00"));
    EXPECT_EQ(job.hold(), Json(false));
    EXPECT_EQ(job.downloadflm(), true);
    EXPECT_FALSE(job.gipass());  // null counts as absent
    // Empty text is a value, unlike the null of gipass above.
    EXPECT_EQ(job.exception(), "");
    // ASSERT ends the test here if the plug-in job is absent; the next line dereferences it.
    ASSERT_TRUE(job.plugin_job());
    EXPECT_EQ(job.plugin_job()->renderapp, "Cinema4D R25");
}

TEST(JobRecord, TypedSettersStoreWhatGettersRead) {
    PluginJob pj;
    pj.renderapp = "Maya 2024";
    pj.scenefile = "/p/s.ma";
    Job job;
    // The setters chain because each hands the job back. budget and hold are passed as Json since
    // either field takes two kinds of value: text or real, and integer or flag.
    job.set_jobname("job9").set_power(4).set_framecount(12).set_downloadflm(false).set_budget(Json(10.5));
    job.set_hold(Json(1700000000)).set_plugin_job(pj);
    EXPECT_EQ(job.jobname(), "job9");
    EXPECT_DOUBLE_EQ(*job.power(), 4.0);
    EXPECT_EQ(job.framecount(), 12);
    EXPECT_EQ(job.downloadflm(), false);
    EXPECT_EQ(job.budget(), Json(10.5));
    EXPECT_EQ(job.hold(), Json(1700000000));
    EXPECT_EQ(job.plugin_job(), pj);
    job.unset("power");
    EXPECT_FALSE(job.power());
}

TEST(JobRecord, UnknownKeysSurviveInTheirOrder) {
    const Json source = Json::parse(
        R"({"zulu": 1, "jobname": "job5", "filelist": ["b.txt", "a.txt"], "alpha": {"k": [1, 2]}, "mike": null})");
    Job job = Job::from_map(source);
    // The source has no deletesourceafterupload, so the default is appended after the five given
    // keys instead of being put in front.
    EXPECT_EQ(keys(job.to_map()),
              (std::vector<std::string>{"zulu", "jobname", "filelist", "alpha", "mike", "deletesourceafterupload"}));
    EXPECT_EQ(job.get("filelist"), Json::parse(R"(["b.txt", "a.txt"])"));

    // Changing a known field or an unknown key keeps every key where it was.
    const Job changed = job.with(Json{{"alpha", 2}, {"jobname", "job6"}, {"new", "last"}});
    // Only "new" moves to the end. "alpha" turns from an object into a number without complaint,
    // because an unknown key has no declared type.
    EXPECT_EQ(keys(changed.to_map()), (std::vector<std::string>{"zulu", "jobname", "filelist", "alpha", "mike",
                                                                "deletesourceafterupload", "new"}));
    EXPECT_EQ(changed.jobname(), "job6");
    // with() works on a copy; the job it was called on still has its old name.
    EXPECT_EQ(job.jobname(), "job5");

    const Job reread = Job::from_json(changed.to_json());
    EXPECT_EQ(reread.to_json(), changed.to_json());
}

// Sends every bad value down three routes: from_map, set and with. The exact message is compared
// for from_map, while the other two only have to throw.
TEST(JobRecord, WrongTypeIsRefusedNamingFieldAndType) {
    struct Case {
        const char *field;
        Json value;
        const char *message;
    };
    // The messages use the record's own type names: a boolean is a flag and an array is a list.
    // Kinds are not converted, so 1 is no flag and the text "1700000000" is no integer. A whole
    // number does pass as real, which is why no row refuses one.
    const Case cases[] = {
        {"jobname", 1234, R"(Job field "jobname" expects text, got integer)"},
        {"power", "high", R"(Job field "power" expects real, got text)"},
        {"framecount", 10.5, R"(Job field "framecount" expects integer, got real)"},
        {"starttime", "1700000000", R"(Job field "starttime" expects integer, got text)"},
        {"downloadflm", 1, R"(Job field "downloadflm" expects flag, got integer)"},
        {"deletesourceafterupload", "yes", R"(Job field "deletesourceafterupload" expects flag, got text)"},
        {"hold", "held", R"(Job field "hold" expects integer or flag, got text)"},
        {"budget", true, R"(Job field "budget" expects text or real, got flag)"},
        {"sampling_level", Json::array(), R"(Job field "sampling_level" expects text or real, got list)"},
        {"hres", Json::object(), R"(Job field "hres" expects text or real, got object)"},
        {"clientstate", Json::array({"rendering"}), R"(Job field "clientstate" expects text, got list)"},
        {"plugin_job", "plugin1", R"(Job field "plugin_job" expects plug-in job object, got text)"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.field);
        // A valid name and an unknown key stand beside the bad field, so only that field can cause
        // the refusal. In the jobname row the valid name is overwritten.
        Json map = Json::parse(R"({"jobname": "job1", "extra": 1})");
        map[c.field] = c.value;
        try {
            Job::from_map(map);
            ADD_FAILURE() << "from_map accepted it";
        } catch (const JobError &e) {
            EXPECT_STREQ(e.what(), c.message);
        }
        Job job = Job::from_map(Json{{"jobname", "job1"}});
        // Comparing the whole text afterwards also catches a field that was added or dropped
        // before the throw.
        const std::string before = job.to_json();
        EXPECT_THROW(job.set(c.field, c.value), JobError);
        EXPECT_THROW(job.with(Json::object({{c.field, c.value}})), JobError);
        EXPECT_EQ(job.to_json(), before) << "a refused change left a trace";
    }
}

TEST(JobRecord, PluginJobFieldMustHoldAValidPluginJob) {
    try {
        Job::from_map(Json{{"plugin_job", Json{{"renderapp", "Maya 2024"}}}});
        ADD_FAILURE() << "accepted";
    } catch (const JobError &e) {
        // The message must lead to the spot: it names the outer field and the inner one that is
        // missing.
        EXPECT_NE(std::string(e.what()).find("plugin_job"), std::string::npos) << e.what();
        EXPECT_NE(std::string(e.what()).find("scenefile"), std::string::npos) << e.what();
    }
}

TEST(JobRecord, UnreadableJsonIsRefused) {
    EXPECT_THROW(Job::from_json("{\"jobname\": "), JobError);
    // This and the next input are valid JSON, but a record has to be an object at the top level.
    EXPECT_THROW(Job::from_json("[1, 2]"), JobError);
    EXPECT_THROW(Job::from_json("\"job1\""), JobError);
}

TEST(JobRecord, DerivedValues) {
    struct Case {
        Json map;
        bool isCPU;
        std::string bare;
    };
    // A job counts as CPU when processor is absent, null or exactly "CPU"; lower-case "cpu" does
    // not match. The bare guid is what precedes the first hyphen, so "abc-host-name" gives "abc"
    // and "-host" gives empty text.
    const Case cases[] = {
        {Json::object(), true, ""},
        {Json{{"processor", "CPU"}, {"agentguid", "abc-host-name"}}, true, "abc"},
        {Json{{"processor", "GPU"}, {"agentguid", "abc"}}, false, "abc"},
        {Json{{"processor", nullptr}, {"agentguid", "-host"}}, true, ""},
        {Json{{"processor", "cpu"}}, false, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.map.dump());
        const Job job = Job::from_map(c.map);
        EXPECT_EQ(job.isCPU(), c.isCPU);
        EXPECT_EQ(job.bareAgentGuid(), c.bare);
    }
}

TEST(JobRecord, LogFormListsDeclaredFieldsWithValuesInOrder) {
    const Job job = Job::from_map(Json::parse(
        R"({"power": 2.5, "filelist": ["x"], "jobname": "job7", "downloadflm": false, "budget": null, "framecount": 3,
            "hold": 1700000000})"));
    // Fields come in declared order, not input order: power was given first but follows
    // framecount. The null budget and the undeclared filelist are left out, while a false flag is
    // a value and is printed.
    EXPECT_EQ(job.toString(),
              "Job{ jobname: \"job7\", framecount: 3, power: 2.5, downloadflm: False, hold: 1700000000, "
              "deletesourceafterupload: False, }");
    EXPECT_EQ(Job().toString(), "Job{ deletesourceafterupload: False, }");
}

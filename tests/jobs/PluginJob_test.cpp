/*
 * Checks how a PluginJob is built from JSON and turned back into it. Reading is lenient about
 * absent optional members and unknown ones, but strict about types and required members, and a
 * refusal is an AttrError whose exact text is compared. Writing gives every member in a fixed
 * order, so a job survives the trip through a dictionary or through text. Changing a job by with()
 * goes through the same type check.
 */
#include "jobs/PluginJob.h"

#include <gtest/gtest.h>

using namespace vantorell;
using Json = attr_utils::Json;

TEST(PluginJobRecord, MissingMembersTakeDefaultsAndExtrasAreIgnored) {
    const PluginJob job = PluginJob::from_dict(Json::parse(
        R"({"scenefile": "/s/a.c4d", "renderapp": "Cinema4D R25", "colour": "blue",
            "subscenes": [{"name": "Take 1"}, {"name": "Take 2", "framelist": "1-5", "outputname": "t2", "x": 0}]})"));
    EXPECT_EQ(job.renderapp, "Cinema4D R25");
    EXPECT_EQ(job.framelist, "");
    EXPECT_FALSE(job.headless);
    EXPECT_FALSE(job.deletesourceafterupload);
    ASSERT_EQ(job.subscenes.size(), 2u);
    EXPECT_EQ(job.subscenes[0], (PluginSubscene{"Take 1", "", ""}));
    EXPECT_EQ(job.subscenes[1], (PluginSubscene{"Take 2", "1-5", "t2"}));
}

TEST(PluginJobRecord, AsDictHasEveryMemberInOrderAndRoundTrips) {
    PluginJob job;
    job.renderapp = "Maya 2024";
    job.scenefile = "/p/shot.ma";
    job.headless = true;
    job.subscenes = {{"cam1", "", ""}, {"cam2", "1-3", "c2"}};
    const Json dict = job.as_dict();
    // Comparing the dumped text pins the member order as well as the values, and shows that empty
    // strings and false flags are written out, not dropped.
    EXPECT_EQ(dict.dump(),
              R"({"renderapp":"Maya 2024","scenefile":"/p/shot.ma","framelist":"","outputname":"","outputformat":"",)"
              R"("deletesourceafterupload":false,"headless":true,"subscenes":[{"name":"cam1","framelist":"",)"
              R"("outputname":""},{"name":"cam2","framelist":"1-3","outputname":"c2"}]})");
    EXPECT_EQ(PluginJob::from_dict(dict), job);
    EXPECT_EQ(PluginJob::from_dict(Json::parse(dict.dump())), job);
}

// No conversion is attempted: 1 is not accepted as a flag. A null framelist is refused as
// "required", although leaving the member out is fine and gives an empty string.
TEST(PluginJobRecord, RefusesWrongTypesAndMissingMembers) {
    const struct {
        const char *json;
        const char *message;
    } cases[] = {
        {R"({"renderapp": "A 1", "scenefile": "/s", "headless": 1})",
         R"(PluginJob field "headless" expects flag, got integer)"},
        {R"({"renderapp": "A 1"})", R"(PluginJob field "scenefile" is required)"},
        {R"({"renderapp": 3, "scenefile": "/s"})", R"(PluginJob field "renderapp" expects text, got integer)"},
        {R"({"renderapp": "A 1", "scenefile": "/s", "subscenes": [{"framelist": "1"}]})",
         R"(PluginSubscene field "name" is required)"},
        {R"({"renderapp": "A 1", "scenefile": "/s", "subscenes": {"name": "x"}})",
         R"(PluginJob field "subscenes" expects list of PluginSubscene, got object)"},
        {R"({"renderapp": "A 1", "scenefile": "/s", "subscenes": ["cam"]})",
         R"(PluginJob field "subscenes" expects list of PluginSubscene, got an item of kind text)"},
        {R"({"renderapp": "A 1", "scenefile": "/s", "framelist": null})", R"(PluginJob field "framelist" is required)"},
        {R"(["renderapp"])", R"(PluginJob must be built from an object, got list)"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.json);
        try {
            PluginJob::from_dict(Json::parse(c.json));
            // Reached only when from_dict() did not throw. Other exception types are not caught
            // here, so they fail the test too.
            ADD_FAILURE() << "accepted";
        } catch (const attr_utils::AttrError &e) {
            EXPECT_STREQ(e.what(), c.message);
        }
    }
}

TEST(PluginJobRecord, WithChecksTheChange) {
    PluginJob job;
    job.renderapp = "Modo 16";
    job.scenefile = "/x.lxo";
    job.headless = true;
    // with() returns a changed copy, so the job it is called on must still be headless afterwards.
    const PluginJob windowed = job.with(Json{{"headless", false}});
    EXPECT_FALSE(windowed.headless);
    EXPECT_TRUE(job.headless);
    EXPECT_THROW(job.with(Json::object({{"headless", 0}})), attr_utils::AttrError);
}

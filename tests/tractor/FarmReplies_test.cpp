// The farm's "information" answers read by the free readers: the older
// settings take every item they can read, each unreadable one logged and
// left out; integers the farm writes are checked against what they are
// used for, never cast out of range.
#include "tractor/FarmReplies.h"

#include "logcapture.h"

#include <gtest/gtest.h>

using namespace vantorell;
using json = nlohmann::ordered_json;

namespace {

json oldParameters() {
    return json{{"powerlevels", json::array({json{{"power", 1.0}, {"rates", {0.005}}, {"snpri", 22}}})},
                {"pricing caveat", "Prices shown are estimates."},
                {"ports", {7000, 7001}},
                {"bademails", {"a@example.com"}},
                {"addresses", json::object()},
                {"renderappnamelist", {"Blender 3.6"}}};
}

}  // namespace

TEST(FarmReplies, OldFarmParametersPortsAreTakenOnlyWhole) {
    const struct {
        json ports;
        std::optional<std::vector<int>> taken;
    } cases[] = {
        {json::array({7000, 7001}), std::vector<int>{7000, 7001}},
        {json::array({"7000", " 7001 "}), std::vector<int>{7000, 7001}},  // a port written as text
        {json::array({7000.0}), std::vector<int>{7000}},
        {json::array({7000, 70000}), std::nullopt},  // beyond a port
        {json::array({0}), std::nullopt},
        {json::array({1e300}), std::nullopt},  // beyond an int: refused, not cast
        {json::array({"99999999999"}), std::nullopt},
        {json::array({7000.5}), std::nullopt},
        {json::array({"70x"}), std::nullopt},
        {json("7000"), std::nullopt},  // not a list
    };
    for (const auto &c : cases) {
        testutil::LogCapture logs;
        json doc = oldParameters();
        doc["ports"] = c.ports;
        const OldFarmParameters p = old_farm_parameters_from_json(doc);
        EXPECT_EQ(p.ports, c.taken) << c.ports.dump();
        // The other items are read all the same.
        EXPECT_TRUE(p.power_levels && p.pricing_caveat && p.bad_emails && p.addresses && p.render_app_full_names)
            << c.ports.dump();
        EXPECT_EQ(logs.contains("Keeping the current value of old farm parameter \"ports\""), !c.taken) << c.ports.dump();
    }
}

TEST(FarmReplies, OldFarmParametersTakeWhatCanBeRead) {
    testutil::LogCapture logs;
    json doc = oldParameters();
    doc.erase("bademails");
    doc["powerlevels"] = "many";
    doc["pricing caveat"] = 12;
    const OldFarmParameters p = old_farm_parameters_from_json(doc);
    EXPECT_FALSE(p.bad_emails);
    EXPECT_FALSE(p.power_levels);
    EXPECT_FALSE(p.pricing_caveat);
    EXPECT_EQ(p.ports, (std::vector<int>{7000, 7001}));
    EXPECT_EQ(p.render_app_full_names, std::vector<std::string>{"Blender 3.6"});
    for (const char *name : {"bademails", "powerlevels", "pricing caveat"})
        EXPECT_TRUE(logs.contains(std::string("Keeping the current value of old farm parameter \"") + name + "\""))
            << name;
    // Not an object at all: nothing is taken, and nothing escapes.
    const OldFarmParameters none = old_farm_parameters_from_json(json::array());
    EXPECT_FALSE(none.ports || none.power_levels || none.render_app_full_names);
}

TEST(FarmReplies, PowerLevelSnpriMustBeAnInt) {
    for (const json &snpri : {json(1e300), json(22.5), json("x"), json(-1e12)}) {
        const json levels = json::array({json{{"power", 1.0}, {"rates", {0.005}}, {"snpri", snpri}}});
        EXPECT_THROW(power_levels_from_json(levels), TractorReplyError) << snpri.dump();
    }
    const json levels = json::array({json{{"power", 1.0}, {"rates", {0.005}}, {"snpri", "22"}}});
    EXPECT_EQ(power_levels_from_json(levels).at(0).snpri, 22);
}

/*
 * Checks how a Schema turns a JSON map into a complete and verified one. build() tests the given
 * values, adds missing defaults and applies the schema's rule for unknown keys; check() judges a
 * single value, and with() makes a changed copy. Most tests draw on one set of sample fields that
 * comes with each of the three unknown-key rules. Refusals arrive as AttrError, and besides the
 * error itself the tests look at its wording and at what is left of the input.
 */
#include "common/AttrUtils.h"

#include <gtest/gtest.h>

#include <optional>

using namespace vantorell::attr_utils;

namespace {

// The schemas are built on the first call and live until the program ends, so returning a
// reference is fine. The other two copy their fields from keep, which therefore has to come first.
// Of the fields, name must be given and may not be null, count and on have defaults, and ratio has
// none and is simply left out when absent.
const Schema &sample(UnknownKeys unknown) {
    static const Schema keep(
        "Sample",
        {{"name", Text, false}, {"count", Integer, true, Json(3)}, {"ratio", Real}, {"on", Flag, true, Json(false)}},
        UnknownKeys::Keep);
    static const Schema drop("Sample", keep.fields(), UnknownKeys::Drop);
    static const Schema refuse("Sample", keep.fields(), UnknownKeys::Refuse);
    return unknown == UnknownKeys::Keep ? keep : unknown == UnknownKeys::Drop ? drop : refuse;
}

// Lists the keys as the map walks them, so that a test can compare their order and not just their
// presence.
std::vector<std::string> keys(const Json &map) {
    std::vector<std::string> out;
    for (auto it = map.begin(); it != map.end(); ++it) out.push_back(it.key());
    return out;
}

}  // namespace

TEST(AttrUtils, BuildKeepsMapOrderAndAppendsDefaults) {
    const Json built = sample(UnknownKeys::Keep).build(Json::parse(R"({"z": 1, "ratio": 2, "name": "n", "a": [1]})"));
    // The schema's own order would be name, count, ratio, on. Keys that were given stay where the
    // map had them, and the missing count and on follow at the end in schema order.
    EXPECT_EQ(keys(built), (std::vector<std::string>{"z", "ratio", "name", "a", "count", "on"}));
    EXPECT_EQ(built["count"], 3);
    EXPECT_EQ(built["on"], false);
}

TEST(AttrUtils, UnknownKeysKeptDroppedOrRefused) {
    const Json map = Json::parse(R"({"name": "n", "extra": true})");
    EXPECT_TRUE(sample(UnknownKeys::Keep).build(map).contains("extra"));
    EXPECT_FALSE(sample(UnknownKeys::Drop).build(map).contains("extra"));
    EXPECT_THROW(sample(UnknownKeys::Refuse).build(map), AttrError);
}

// Building from a map given away gives what building from a copy gives, and
// refuses the same maps, leaving them whole.
TEST(AttrUtils, BuildFromAMapGivenAwayMatchesACopy) {
    // The maps mix accepted and refused input: some lack the required name, one has it as a number
    // and one is not an object. Those with undeclared keys pass or fail depending on the rule.
    const char *const maps[] = {R"({"z": 1, "ratio": 2, "name": "n", "a": [1]})",
                                R"({"name": "n", "extra": true})",
                                R"({"name": "n", "count": 7, "on": true})",
                                R"({"count": 1})",
                                R"({"name": 5})",
                                R"([1, 2])",
                                R"({"ratio": 1.5})"};
    for (const UnknownKeys unknown : {UnknownKeys::Keep, UnknownKeys::Drop, UnknownKeys::Refuse})
        for (const char *text : maps) {
            SCOPED_TRACE(std::string(text) + " " + std::to_string(int(unknown)));
            const Json map = Json::parse(text);
            // Each stays empty when its build is refused, so comparing the two also shows that
            // both ways accept or refuse the same maps.
            std::optional<Json> copied, moved;
            std::string copyError, moveError;
            try {
                copied = sample(unknown).build(map);
            } catch (const AttrError &e) {
                copyError = e.what();
            }
            Json given = map;
            try {
                moved = sample(unknown).build(std::move(given));
            } catch (const AttrError &e) {
                moveError = e.what();
                // This reads a map after std::move, which holds up as long as build() finishes its
                // checks before it takes anything out.
                EXPECT_EQ(given, map) << "a refused map is left whole";
            }
            EXPECT_EQ(copied, moved);
            EXPECT_EQ(copyError, moveError);
        }
    // A required field after one with a default: nothing is added before the refusal.
    const Schema late("Late", {{"count", Integer, true, Json(3)}, {"name", Text, false}});
    Json given = Json::parse(R"({"other": 1})");
    EXPECT_THROW(late.build(std::move(given)), AttrError);
    EXPECT_EQ(given, Json::parse(R"({"other": 1})"));
}

TEST(AttrUtils, KindChecks) {
    struct Case {
        const char *field;
        Json value;
        bool accepted;
        const char *message;  // part of the refusal
    };
    // Kinds are not converted into each other, with one exception: an integer is accepted as a
    // real. So 2 suits ratio, but 7.5 does not suit count, 1 is no flag and true is no number.
    // Null is refused for name and accepted for count.
    const Case cases[] = {
        {"name", "x", true, ""},
        {"name", 5, false, R"(Sample field "name" expects text, got integer)"},
        {"name", nullptr, false, R"(Sample field "name" is required)"},
        {"count", 7, true, ""},
        {"count", 7u, true, ""},
        {"count", 7.5, false, R"(Sample field "count" expects integer, got real)"},
        {"count", "7", false, R"(Sample field "count" expects integer, got text)"},
        {"count", nullptr, true, ""},
        {"ratio", 2, true, ""},
        {"ratio", 2.5, true, ""},
        {"ratio", true, false, R"(Sample field "ratio" expects real, got flag)"},
        {"on", true, true, ""},
        {"on", 1, false, R"(Sample field "on" expects flag, got integer)"},
        {"on", Json::array(), false, R"(Sample field "on" expects flag, got list)"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.field) + " = " + c.value.dump());
        if (c.accepted) {
            EXPECT_NO_THROW(sample(UnknownKeys::Keep).check(c.field, c.value));
        } else {
            try {
                sample(UnknownKeys::Keep).check(c.field, c.value);
                // Reached when check() did not throw. It records the failure without leaving the
                // loop, so the remaining cases still run.
                ADD_FAILURE() << "accepted";
            } catch (const AttrError &e) {
                // The whole message must match, so a change of wording in the schema code has to
                // be made here too.
                EXPECT_STREQ(e.what(), c.message);
            }
        }
    }
}

TEST(AttrUtils, MissingRequiredFieldIsRefused) {
    EXPECT_THROW(sample(UnknownKeys::Keep).build(Json::object()), AttrError);
    // An array has no fields at all and must be refused like an object without the required name.
    EXPECT_THROW(sample(UnknownKeys::Keep).build(Json::array()), AttrError);
}

TEST(AttrUtils, WithChangesCopyInPlaceAndRefusesAsAWhole) {
    const Schema &s = sample(UnknownKeys::Keep);
    const Json original = s.build(Json::parse(R"({"name": "n", "x": 1})"));
    const Json changed = s.with(original, Json::parse(R"({"x": 2, "name": "m", "y": 3})"));
    // The changes list x before name, yet both keep their old places. The new key y lands after
    // count and on, which build() had already appended to the original.
    EXPECT_EQ(keys(changed), (std::vector<std::string>{"name", "x", "count", "on", "y"}));
    EXPECT_EQ(changed["name"], "m");
    EXPECT_EQ(changed["x"], 2);
    EXPECT_EQ(original["name"], "n");
    // One bad change refuses the whole set.
    EXPECT_THROW(s.with(original, Json::parse(R"({"name": "ok", "count": "bad"})")), AttrError);
}

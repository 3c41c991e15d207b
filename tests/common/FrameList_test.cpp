/*
 * Checks how frame lists are read from text, written back compactly and counted without building
 * the set. Reading and counting each come in two forms, one that returns the error beside the
 * result and one that throws, and the tables run both against the same expectations. Items are
 * taken from left to right, and a fault keeps the frames of the items before it.
 */
#include "common/FrameCount.h"
#include "common/FrameList.h"

#include <gtest/gtest.h>

#include <climits>
#include <optional>

using namespace vantorell;

namespace {

// Both ends are included, so 200 to 300 by 10 gives 11 frames. The step must be positive, and
// `last` must leave room for one more step, or the addition overflows.
std::set<long long> range(long long first, long long last, long long step = 1) {
    std::set<long long> s;
    for (long long f = first; f <= last; f += step) s.insert(f);
    return s;
}

// One row of the reading table. A limit of 0 means none, no error means the whole text was read,
// and `frames` is what must be held when reading stops, also after an error.
struct ReadCase {
    const char *text;
    long long limit;
    std::set<long long> frames;
    std::optional<std::string> error;
};

}  // namespace

TEST(FrameList, ReadsTheNotation) {
    // The limit applies to distinct frames, not to the span or to repeats: 0-1999 by 2 fits a
    // limit of 1000, and 1-60000 given twice fits 100,000. An item too long by itself adds
    // nothing, so 5,1-100001 keeps only 5. When items pass the limit only together, the last one
    // stays in: 1-3,4-6 with limit 5 leaves all six frames.
    const ReadCase cases[] = {
        {"", 0, {}, std::nullopt},
        {"1-5,10", 0, {1, 2, 3, 4, 5, 10}, std::nullopt},
        {"1 to 10 by 3", 0, {1, 4, 7, 10}, std::nullopt},
        {"0:8:4", 0, {0, 4, 8}, std::nullopt},
        {"  7  ", 0, {7}, std::nullopt},
        {"7", 0, {7}, std::nullopt},
        {"0", 0, {0}, std::nullopt},
        {"1 - 3 , 2 : 4", 0, {1, 2, 3, 4}, std::nullopt},
        {"1to3", 0, {1, 2, 3}, std::nullopt},
        {"1-10by4", 0, {1, 5, 9}, std::nullopt},
        {"3-3", 0, {3}, std::nullopt},
        {"1-10-20", 0, {1}, std::nullopt},  // step beyond the range: the first frame only
        {"1:10-3", 0, {1, 4, 7, 10}, std::nullopt},
        {"007,08", 0, {7, 8}, std::nullopt},
        {"10,1,5", 0, {1, 5, 10}, std::nullopt},
        {"1-100, 150, 200-300 by 10", 0,
         [] { auto s = range(1, 100); s.insert(150); auto t = range(200, 300, 10); s.insert(t.begin(), t.end()); return s; }(),
         std::nullopt},
        // Bad items: the error names the item exactly as written, blanks included.
        {"5-1", 0, {}, "Invalid range: 5-1"},
        {"1,5-1", 0, {1}, "Invalid range: 5-1"},
        {"2, 9 - 4 ", 0, {2}, "Invalid range:  9 - 4 "},
        {"1-10 by 0", 0, {}, "Invalid range: 1-10 by 0"},
        {"1,,2", 0, {1}, "Invalid range: "},
        {"1,", 0, {1}, "Invalid range: "},
        {",1", 0, {}, "Invalid range: "},
        {" ", 0, {}, "Invalid range:  "},
        {"1;2", 0, {}, "Invalid range: 1;2"},
        {"a", 0, {}, "Invalid range: a"},
        {"1,x,3", 0, {1}, "Invalid range: x"},
        {"1-5 step 2", 0, {}, "Invalid range: 1-5 step 2"},
        {"1 TO 5", 0, {}, "Invalid range: 1 TO 5"},
        {"1-5 BY 2", 0, {}, "Invalid range: 1-5 BY 2"},
        {"-5", 0, {}, "Invalid range: -5"},
        {"+5", 0, {}, "Invalid range: +5"},
        {"1.5", 0, {}, "Invalid range: 1.5"},
        {"1\t", 0, {}, "Invalid range: 1\t"},
        {"1 2", 0, {}, "Invalid range: 1 2"},
        {"1-", 0, {}, "Invalid range: 1-"},
        {"1-5-", 0, {}, "Invalid range: 1-5-"},
        {"1-5 by 2 by 3", 0, {}, "Invalid range: 1-5 by 2 by 3"},
        {"1 by 5", 0, {}, "Invalid range: 1 by 5"},
        {"1-5 to 2", 0, {}, "Invalid range: 1-5 to 2"},
        // Limits.
        {"1-100000", MaxFramesPerJob, range(1, 100000), std::nullopt},
        {"1-60000,1-60000", MaxFramesPerJob, range(1, 60000), std::nullopt},
        {"1-100001", MaxFramesPerJob, {}, "Range exceeds limit of 100,000"},
        {"5,1-100001", MaxFramesPerJob, {5}, "Range exceeds limit of 100,000"},
        {"1-3,4-6", 5, range(1, 6), "Range exceeds limit of 5"},
        {"1-3,1-3,3", 3, {1, 2, 3}, std::nullopt},
        {"0-1999 by 2", 1000, range(0, 1998, 2), std::nullopt},
        {"1-1000000000000", MaxFramesPerJob, {}, "Range exceeds limit of 100,000"},
        {"1-1234567", 1234566, {}, "Range exceeds limit of 1,234,566"},
        // What cannot be held, with or without a limit.
        {"0-9223372036854775807", 0, {}, "Range is too big"},
        {"1,99999999999999999999", 0, {1}, "Range is too big"},
        {"1-99999999999999999999", 0, {}, "Range is too big"},
        {"0-999999999999", 0, {}, "Range is too big"},
        {"9223372036854775807", 0, {LLONG_MAX}, std::nullopt},
        {"9223372036854775806-9223372036854775807", 0, {LLONG_MAX - 1, LLONG_MAX}, std::nullopt},
        {"0-9223372036854775807 by 4611686018427387904", 0, {0, 4611686018427387904LL}, std::nullopt},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << '"' << c.text << "\" limit " << c.limit);
        // The same row goes through both forms, so the thrown error must carry the same text and
        // the same frames as the returned one.
        const LosarResult r = losar_to_set_checked(c.text, c.limit);
        EXPECT_EQ(r.error, c.error);
        EXPECT_EQ(r.frames, c.frames);
        if (c.error) {
            try {
                losar_to_set(c.text, c.limit);
                ADD_FAILURE() << "no FrameListError";
            } catch (const FrameListError &e) {
                EXPECT_EQ(e.what(), *c.error);
                EXPECT_EQ(e.frames(), c.frames);
            }
        } else {
            EXPECT_EQ(losar_to_set(c.text, c.limit), c.frames);
        }
    }
}

TEST(FrameList, TheLimitCanBeLeftOut) {
    // 200000 is above the 100,000 frames of a job, so this shows that the default is no limit and
    // not the limit for jobs.
    EXPECT_EQ(losar_to_set("1-200000").size(), 200000u);
    EXPECT_EQ(losar_to_set_checked("1-200000").error, std::nullopt);
    EXPECT_EQ(losar_to_set("1-5", 0), range(1, 5));
    EXPECT_THROW(losar_to_set("5-1"), FrameListError);
}

TEST(FrameList, MostFramesHeldWithoutALimit) {
    EXPECT_EQ(losar_to_set_checked("1-" + std::to_string(MaxFramesHeld)).frames.size(), size_t(MaxFramesHeld));
    // Starting at 0 instead of 1 makes it one frame more than can be held.
    const LosarResult r = losar_to_set_checked("0-" + std::to_string(MaxFramesHeld));
    EXPECT_EQ(r.error, "Range is too big");
    // Each half fits alone, but together they make one frame too many. The second item is refused
    // whole, unlike an item that passes a caller's limit.
    const LosarResult split = losar_to_set_checked("1-" + std::to_string(MaxFramesHeld / 2) + "," +
                                                   std::to_string(MaxFramesHeld / 2 + 1) + "-" +
                                                   std::to_string(MaxFramesHeld + 1));
    EXPECT_EQ(split.error, "Range is too big");
    EXPECT_EQ(split.frames.size(), size_t(MaxFramesHeld / 2)) << "the frames before the item stay";
}

// Two neighbours already become a range, as 3-4, while evenly spaced frames such as 1,3,5 are
// spelled out and not turned into a step. The row ending at LLONG_MAX matters because the frame
// after it cannot be computed in a long long.
TEST(FrameList, WritesCompactly) {
    struct Case { std::set<long long> frames; const char *sep; const char *text; };
    const Case cases[] = {
        {{}, "-", ""},
        {{5, 1, 2, 3, 9, 10}, "-", "1-3,5,9-10"},
        {{4}, "-", "4"},
        {{3, 4}, "-", "3-4"},
        {{1, 3, 5}, "-", "1,3,5"},
        {{0, 1, 2, 100}, ":", "0:2,100"},
        {{1, 2, 3}, " to ", "1 to 3"},
        {{-2, -1, 0, 2}, "-", "-2-0,2"},
        {{LLONG_MAX - 1, LLONG_MAX}, "-", "9223372036854775806-9223372036854775807"},
    };
    for (const auto &c : cases) {
        // The dash is the default separator, so these rows are also written without naming one.
        if (std::string(c.sep) == "-") {
            EXPECT_EQ(list_to_losar(c.frames), c.text);
        }
        EXPECT_EQ(list_to_losar(c.frames, c.sep), c.text);
    }
}

TEST(FrameList, WrittenTextReadsBack) {
    // There are no negative frames here: they can be written, but the reader refuses a leading
    // minus. The empty set goes through the empty string.
    const std::set<long long> sets[] = {{}, {0}, {1, 2, 3, 7, 9, 10, 11, 40}, range(0, 1000, 3), range(5, 500)};
    for (const auto &s : sets) EXPECT_EQ(losar_to_set(list_to_losar(s)), s) << list_to_losar(s);
}

TEST(FrameList, ErrorCarriesWhatWasRead) {
    try {
        losar_to_set("1-3,9,x");
        FAIL();
    } catch (const FrameListError &e) {
        EXPECT_STREQ(e.typeName(), "FrameListError");
        ASSERT_EQ(e.locals().size(), 1u);
        // The frames read before the bad item are kept in compact form as a named local of the
        // error.
        EXPECT_EQ(e.locals()[0], std::make_pair(std::string("frames read"), std::string("1-3,9")));
        EXPECT_FALSE(e.trace().empty());
    }
}

// The job list shows how many frames were delivered; a farm's long range is
// counted, not spelled out, and the count is the size of the set a reading
// holds, the frames read before a fault included.
TEST(FrameList, CountsWithoutHoldingTheFrames) {
    // Overlaps must count once, in either order and between plain and stepped ranges: 1-5,3-8,8
    // covers 1 to 8 and gives 8, and 1-10 by 2,2-10 by 2 joins five odd and five even frames to
    // 10. One million frames can be counted and the next one is refused. Stepped ranges have the
    // lower bound of 100,000: 0-199998 by 2 fills it exactly, so the five frames of 1-9 by 2 are
    // refused and the count stays.
    const struct {
        const char *text;
        long long count;
        const char *error;
    } cases[] = {
        {"1-10,15", 11, nullptr},
        {"", 0, nullptr},
        {"1-5,3-8,8", 8, nullptr},
        {"0:8:4", 3, nullptr},
        {"1 to 10 by 3,4", 4, nullptr},
        {"1-10 by 2,2-10 by 2", 10, nullptr},
        {"5,1-3,2", 4, nullptr},
        {"0-999999", 1000000, nullptr},
        {"1-10 by 3,1-20", 20, nullptr},
        {"1-20,1-10 by 3", 20, nullptr},
        {"100-200 by 50,150", 3, nullptr},
        {"1-3,5-7,4", 7, nullptr},
        {"10-20,1-9,21-30", 30, nullptr},
        {"1-5,x", 5, "Invalid range: x"},
        {"1,2,2-4 by 0", 2, "Invalid range: 2-4 by 0"},
        {"3-1", 0, "Invalid range: 3-1"},
        {"1-5,", 5, "Invalid range: "},
        {"0-999999,1000000", 1000000, "Range is too big"},
        {"1-10,0-99999999999999999999", 10, "Range is too big"},
        // Stepped ranges are spelled out, so they may name only a job's frames in all.
        {"0-300000 by 2", 0, "Range is too big"},
        {"0-199998 by 2,1-9 by 2", 100000, "Range is too big"},
    };
    for (const auto &c : cases) {
        const FrameCountResult r = frame_count_checked(c.text);
        EXPECT_EQ(r.count, c.count) << c.text;
        EXPECT_EQ(r.error, c.error ? std::optional<std::string>(c.error) : std::nullopt) << c.text;
        // Compares the count with a real set, leaving out long lists that contain a step.
        if (c.count < 1000 || std::string(c.text).find("by") == std::string::npos) {
            const LosarResult set = losar_to_set_checked(c.text);
            // The two readers may differ here, as the lower bound for stepped ranges belongs to
            // the counter: 0-300000 by 2 names 150,001 frames, which a set read without a limit
            // can hold.
            if (!r.error || *r.error != "Range is too big") {
                EXPECT_EQ(r.count, (long long)set.frames.size()) << c.text;
                EXPECT_EQ(r.error, set.error) << c.text;
            }
        }
        if (c.error)
            EXPECT_THROW(frame_count(c.text), FrameListError) << c.text;
        else
            EXPECT_EQ(frame_count(c.text), c.count) << c.text;
    }
}

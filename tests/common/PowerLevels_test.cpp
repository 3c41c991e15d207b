#include "common/PowerLevels.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <sstream>
#include <thread>

using namespace vantorell;

namespace {

// The published default table: position, power, snpri, then the seven rates.
const char *const DefaultTableText = R"(
| 0 | 0.8 | 23 | 0.0050 | 0.0056 | 0.0090 | 0.0015 | 0.0019 | 0.0071 | 0.0041 |
| 1 | 1.2 | 22 | 0.0075 | 0.0084 | 0.0115 | 0.0023 | 0.0028 | 0.0079 | 0.0048 |
| 2 | 1.7 | 21 | 0.0100 | 0.0112 | 0.0140 | 0.0030 | 0.0038 | 0.0086 | 0.0056 |
| 3 | 2.1 | 20 | 0.0125 | 0.0139 | 0.0165 | 0.0038 | 0.0047 | 0.0094 | 0.0063 |
| 4 | 2.5 | 19 | 0.0150 | 0.0167 | 0.0190 | 0.0045 | 0.0056 | 0.0101 | 0.0071 |
| 5 | 2.9 | 18 | 0.0175 | 0.0195 | 0.0215 | 0.0053 | 0.0065 | 0.0109 | 0.0078 |
| 6 | 3.3 | 17 | 0.0200 | 0.0223 | 0.0240 | 0.0060 | 0.0075 | 0.0116 | 0.0086 |
| 7 | 3.8 | 16 | 0.0225 | 0.0250 | 0.0265 | 0.0068 | 0.0084 | 0.0124 | 0.0093 |
| 8 | 4.2 | 15 | 0.0250 | 0.0278 | 0.0290 | 0.0075 | 0.0093 | 0.0131 | 0.0101 |
| 9 | 4.6 | 14 | 0.0275 | 0.0306 | 0.0315 | 0.0083 | 0.0102 | 0.0139 | 0.0108 |
| 10 | 5.0 | 13 | 0.0300 | 0.0334 | 0.0340 | 0.0090 | 0.0112 | 0.0146 | 0.0116 |
| 11 | 5.4 | 12 | 0.0325 | 0.0362 | 0.0365 | 0.0098 | 0.0121 | 0.0154 | 0.0123 |
| 12 | 5.8 | 11 | 0.0350 | 0.0389 | 0.0390 | 0.0105 | 0.0130 | 0.0161 | 0.0131 |
| 13 | 6.2 | 10 | 0.0375 | 0.0417 | 0.0415 | 0.0113 | 0.0139 | 0.0169 | 0.0138 |
| 14 | 6.7 | 9 | 0.0400 | 0.0445 | 0.0440 | 0.0120 | 0.0149 | 0.0176 | 0.0146 |
| 15 | 7.1 | 8 | 0.0425 | 0.0473 | 0.0465 | 0.0128 | 0.0158 | 0.0184 | 0.0153 |
| 16 | 7.5 | 7 | 0.0450 | 0.0500 | 0.0490 | 0.0135 | 0.0167 | 0.0191 | 0.0161 |
| 17 | 7.9 | 6 | 0.0475 | 0.0528 | 0.0515 | 0.0143 | 0.0176 | 0.0199 | 0.0168 |
| 18 | 8.3 | 5 | 0.0500 | 0.0556 | 0.0540 | 0.0150 | 0.0186 | 0.0206 | 0.0176 |
| 19 | 8.8 | 4 | 0.0525 | 0.0584 | 0.0565 | 0.0158 | 0.0195 | 0.0214 | 0.0183 |
| 20 | 9.2 | 3 | 0.0550 | 0.0612 | 0.0590 | 0.0165 | 0.0204 | 0.0221 | 0.0191 |
| 21 | 9.6 | 2 | 0.0575 | 0.0639 | 0.0615 | 0.0173 | 0.0213 | 0.0229 | 0.0198 |
| 22 | 10.0 | 1 | 0.0600 | 0.0667 | 0.0640 | 0.0180 | 0.0223 | 0.0236 | 0.0206 |
)";

std::string fixed(double v, int decimals) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.*f", decimals, v);
    return buf;
}

// Puts the default table back whatever a test did to the current one.
class PowerLevelsTest : public testing::Test {
protected:
    void TearDown() override { setPowerLevels(defaultPowerLevels()); }
};

PowerLevel level(double power, int snpri, double rate = 0.01) {
    return PowerLevel::make(power, {rate, rate, rate, rate, rate, rate, rate}, snpri);
}

}  // namespace

TEST(PowerLevels, DefaultTableDigitForDigit) {
    const PowerLevelTable table = defaultPowerLevels();
    ASSERT_EQ(table.size(), 23u);
    std::istringstream lines(DefaultTableText);
    std::string line;
    int rows = 0;
    while (std::getline(lines, line)) {
        if (line.empty()) continue;
        std::vector<std::string> cells;
        std::istringstream cellStream(line);
        std::string cell;
        while (std::getline(cellStream, cell, '|')) {
            const auto b = cell.find_first_not_of(' '), e = cell.find_last_not_of(' ');
            if (b != std::string::npos) cells.push_back(cell.substr(b, e - b + 1));
        }
        ASSERT_EQ(cells.size(), 10u) << line;
        const int pos = std::atoi(cells[0].c_str());
        ASSERT_EQ(pos, rows);
        const PowerLevel &l = table[size_t(pos)];
        SCOPED_TRACE(l.toString());
        EXPECT_EQ(fixed(l.power, 1), cells[1]);
        EXPECT_EQ(l.power, std::strtod(cells[1].c_str(), nullptr));
        EXPECT_EQ(std::to_string(l.snpri), cells[2]);
        for (size_t r = 0; r < 7; ++r) {
            EXPECT_EQ(fixed(l.rates[r], 4), cells[3 + r]) << "rate column " << r;
            EXPECT_EQ(l.rates[r], std::strtod(cells[3 + r].c_str(), nullptr)) << "rate column " << r;
        }
        ++rows;
    }
    EXPECT_EQ(rows, 23);
}

TEST(PowerLevels, RateRounding) {
    const std::pair<double, double> cases[] = {
        {0.00501, 0.0051}, {0.0050001, 0.005}, {0.005, 0.005}, {0.0050011, 0.0051}, {0.0, 0.0},
        {0.00500099, 0.005}, {0.0050009, 0.005}, {0.06, 0.06}, {0.005 / 0.9, 0.0056}, {1.23456, 1.2346},
    };
    for (const auto &[in, out] : cases) EXPECT_EQ(roundRate(in), out) << in;
    const PowerLevel l = PowerLevel::make(2.5, {0.00501, 0.0050001, 0, 0, 0, 0, 0}, 7);
    EXPECT_EQ(l.rates[0], 0.0051);
    EXPECT_EQ(l.rates[1], 0.005);
    EXPECT_EQ(l.power, 2.5);
    EXPECT_EQ(l.snpri, 7);
}

TEST(PowerLevels, TextForm) {
    EXPECT_EQ(defaultPowerLevels()[0].toString(),
              "PowerLevel(power=0.8, rates=[0.005, 0.0056, 0.009, 0.0015, 0.0019, 0.0071, 0.0041], snpri=23)");
    EXPECT_EQ(defaultPowerLevels()[22].toString(),
              "PowerLevel(power=10.0, rates=[0.06, 0.0667, 0.064, 0.018, 0.0223, 0.0236, 0.0206], snpri=1)");
}

TEST_F(PowerLevelsTest, LookupsOnTheDefaultTable) {
    EXPECT_EQ(find_powerlevel_by_snpri(23).power, 0.8);
    EXPECT_EQ(find_powerlevel_by_snpri(1).power, 10.0);
    EXPECT_EQ(find_powerlevel_by_snpri(13).power, 5.0);
    for (int bad : {0, 24, -1, 1000}) EXPECT_THROW(find_powerlevel_by_snpri(bad), PowerLevelError) << bad;

    const std::pair<double, double> byPower[] = {{3.0, 2.9}, {0.0, 0.8}, {11.0, 10.0}, {5.0, 5.0}, {6.45, 6.2}, {6.46, 6.7}};
    for (const auto &[asked, found] : byPower) EXPECT_EQ(find_powerlevel_by_power(asked).power, found) << asked;

    const std::pair<double, int> index[] = {{11.0, 22}, {0.0, 0}, {3.0, 5}, {0.8, 0}, {10.0, 22}, {-5, 0}};
    for (const auto &[asked, pos] : index) EXPECT_EQ(find_powerlevelindex_by_power(asked), pos) << asked;
}

TEST_F(PowerLevelsTest, TiesGoToTheEarlierLevel) {
    const PowerLevelTable ascending = {level(1.0, 2), level(2.0, 1)};
    EXPECT_EQ(find_powerlevel_by_power(ascending, 1.5).power, 1.0);
    EXPECT_EQ(find_powerlevelindex_by_power(ascending, 1.5), 0);
    const PowerLevelTable descending = {level(2.0, 2), level(1.0, 1)};
    EXPECT_EQ(find_powerlevel_by_power(descending, 1.5).power, 2.0);
    EXPECT_EQ(find_powerlevelindex_by_power(descending, 1.5), 0);

    setPowerLevels(descending);
    EXPECT_EQ(find_powerlevel_by_power(1.5).power, 2.0);
}

TEST_F(PowerLevelsTest, FarmTableReplacesTheWholeTable) {
    const auto before = powerLevels();
    PowerLevelTable farm;
    for (int i = 0; i < 23; ++i) farm.push_back(PowerLevel::make(1.0 + i, {0.00501, 0.0050001, 0, 0, 0, 0, 0}, 23 - i));
    setPowerLevels(farm);
    const auto after = powerLevels();
    EXPECT_EQ(*after, farm);
    EXPECT_EQ((*after)[0].rates[0], 0.0051);
    EXPECT_EQ((*after)[0].rates[1], 0.005);
    EXPECT_EQ(find_powerlevel_by_snpri(1).power, 23.0);
    // A reader holding the old table keeps it, unchanged.
    EXPECT_EQ(*before, defaultPowerLevels());
}

TEST_F(PowerLevelsTest, SnpriLookupNeedsTheFullNumbering) {
    setPowerLevels({level(1.0, 23), level(2.0, 21)});
    EXPECT_EQ(find_powerlevel_by_snpri(23).power, 1.0);
    EXPECT_THROW(find_powerlevel_by_snpri(22), PowerLevelError) << "position 1 carries 21, not 22";
    EXPECT_THROW(find_powerlevel_by_snpri(21), PowerLevelError) << "position 2 does not exist";
}

TEST_F(PowerLevelsTest, EmptyTableIsRefused) {
    EXPECT_THROW(setPowerLevels({}), PowerLevelError);
    EXPECT_EQ(*powerLevels(), defaultPowerLevels());
    const PowerLevelTable empty;
    EXPECT_THROW(find_powerlevel_by_power(empty, 1.0), PowerLevelError);
    EXPECT_THROW(find_powerlevelindex_by_power(empty, 1.0), PowerLevelError);
    EXPECT_THROW(find_powerlevel_by_snpri(empty, 23), PowerLevelError);
}

TEST_F(PowerLevelsTest, ReadersSeeOneWholeTableWhileItIsReplaced) {
    // Two tables that differ in every level; a reader must see all of one.
    PowerLevelTable a, b;
    for (int i = 0; i < 23; ++i) {
        a.push_back(level(1.0, 23 - i, 0.01));
        b.push_back(level(2.0, 23 - i, 0.02));
    }
    setPowerLevels(a);
    std::atomic<bool> stop{false};
    std::thread writer([&] {
        for (int n = 0; n < 2000; ++n) setPowerLevels(n % 2 ? a : b);
        stop = true;
    });
    long mixed = 0, reads = 0;
    while (!stop || reads < 100) {
        const auto t = powerLevels();
        const double first = t->front().power;
        for (const auto &l : *t) mixed += l.power != first;
        ++reads;
    }
    writer.join();
    EXPECT_EQ(mixed, 0);
}

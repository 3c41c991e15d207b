/*
 * Builds and holds the table of power levels, and looks levels up by priority number or by nearest
 * power. A default table is made on first use, and setPowerLevels replaces the whole table in one
 * atomic step. Readers take a shared pointer to the table current at that moment, so one already
 * being read stays alive and unchanged.
 */
#include "common/PowerLevels.h"

#include <fmt/format.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace vantorell {

// Rounds up to four decimals, but ignores an excess under about a hundredth of the last place:
// 0.00555556 becomes floor(55.5556 + 0.99) = 56, so 0.0056, while 0.0055005 stays at 0.0055.
double roundRate(double rate) { return std::floor(rate * 10000 + 0.99) / 10000; }

PowerLevel PowerLevel::make(double power, std::array<double, 7> rates, int snpri) {
    for (double &r : rates) r = roundRate(r);
    return PowerLevel{power, rates, snpri};
}

namespace {

// A real as the farm's tools print it: the shortest text that reads back the
// same, always with a decimal point or an exponent ("10.0", "0.0056", "5e-05").
std::string realText(double v) {
    std::string s = fmt::format("{}", v);
    // The "n" keeps "nan" and "inf" from getting a ".0".
    if (s.find_first_of(".eEn") == std::string::npos) s += ".0";
    return s;
}

// Rounds to one decimal by the exact value of the double, a value exactly
// half-way going to the even digit. printf rounds by the exact binary value.
double roundToTenth(double v) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.1f", v);
    return std::strtod(buf, nullptr);
}

// Go through atomic_load and atomic_store for this pointer; plain access would race with a swap.
std::shared_ptr<const PowerLevelTable> &currentTable() {
    static std::shared_ptr<const PowerLevelTable> table = std::make_shared<const PowerLevelTable>(defaultPowerLevels());
    return table;
}

}  // namespace

std::string PowerLevel::toString() const {
    std::string r;
    for (double rate : rates) {
        if (!r.empty()) r += ", ";
        r += realText(rate);
    }
    return fmt::format("PowerLevel(power={}, rates=[{}], snpri={})", realText(power), r, snpri);
}

PowerLevelTable defaultPowerLevels() {
    constexpr double MINRATE = 0.005, MAXRATE = 0.06;
    PowerLevelTable table;
    table.reserve(23);
    for (int i = 0; i < 23; ++i) {
        const double rate = MINRATE + i * 0.0025;
        const double gpurate = (150 + 75 * i) / 100000.0;
        // Runs from 0.8 (0.005 / 0.06 * 10 = 0.83) to 10.0, while the priority number falls from
        // 23 to 1.
        const double power = roundToTenth(rate / MAXRATE * 10);
        table.push_back(PowerLevel::make(
            power, {rate, rate / 0.9, rate + 0.004, gpurate, gpurate / 0.81, gpurate + 0.0056, gpurate + 0.0025252525},
            23 - i));
    }
    return table;
}

std::shared_ptr<const PowerLevelTable> powerLevels() { return std::atomic_load(&currentTable()); }

void setPowerLevels(PowerLevelTable table) {
    // The nearest-power lookup needs at least one level to return.
    if (table.empty()) throw PowerLevelError("Refusing an empty power level table");
    std::atomic_store(&currentTable(), std::shared_ptr<const PowerLevelTable>(
                                           std::make_shared<const PowerLevelTable>(std::move(table))));
}

// The temporary pointer keeps the table alive until the level has been copied out.
PowerLevel find_powerlevel_by_snpri(int snpri) { return find_powerlevel_by_snpri(*powerLevels(), snpri); }

PowerLevel find_powerlevel_by_snpri(const PowerLevelTable &table, int snpri) {
    // Number 23 sits at position 0 and 1 at position 22. A table in another order fails the check
    // of the stored number and throws, so no wrong level is returned.
    const long long pos = 23LL - snpri;
    if (pos < 0 || pos >= (long long)table.size() || table[size_t(pos)].snpri != snpri)
        throw PowerLevelError(fmt::format("No power level with priority number {}", snpri));
    return table[size_t(pos)];
}

PowerLevel find_powerlevel_by_power(double power) { return find_powerlevel_by_power(*powerLevels(), power); }

PowerLevel find_powerlevel_by_power(const PowerLevelTable &table, double power) {
    return table[size_t(find_powerlevelindex_by_power(table, power))];
}

int find_powerlevelindex_by_power(double power) { return find_powerlevelindex_by_power(*powerLevels(), power); }

int find_powerlevelindex_by_power(const PowerLevelTable &table, double power) {
    if (table.empty()) throw PowerLevelError("The power level table is empty");
    int best = 0;
    // The strict comparison lets the earlier level win a tie: between 1.0 and 2.0, asking for 1.5
    // gives whichever comes first.
    for (int i = 1; i < int(table.size()); ++i)
        if (std::fabs(table[size_t(i)].power - power) < std::fabs(table[size_t(best)].power - power)) best = i;
    return best;
}

}  // namespace vantorell

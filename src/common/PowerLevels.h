#pragma once
// The farm's power levels: how fast a job renders and what a unit of work
// costs at that speed. One process-wide table, replaced whole, never edited.
#include "common/Error.h"

#include <array>
#include <memory>
#include <string>
#include <vector>

namespace vantorell {

struct PowerLevel {
    double power = 0;               // shown to the user, one decimal
    std::array<double, 7> rates{};  // US dollars per unit of work; 0-2 processor, 3-6 graphics card
    int snpri = 0;                  // the farm's priority number: 23 lowest power .. 1 highest

    // Makes a level with every rate raised to the next multiple of 0.0001
    // (unless it lies less than 0.000001 above one).
    static PowerLevel make(double power, std::array<double, 7> rates, int snpri);
    // "PowerLevel(power=0.8, rates=[0.005, ...], snpri=23)", for the log.
    std::string toString() const;

    bool operator==(const PowerLevel &o) const { return power == o.power && rates == o.rates && snpri == o.snpri; }
};

using PowerLevelTable = std::vector<PowerLevel>;

// A lookup the table cannot answer, or a table that cannot be used.
class PowerLevelError : public VantorellError {
public:
    using VantorellError::VantorellError;
    const char *typeName() const override { return "PowerLevelError"; }
};

// The rate rounding of `PowerLevel::make`.
double roundRate(double rate);

// The built-in table of 23 levels, lowest power first.
PowerLevelTable defaultPowerLevels();

// The current table. Readers keep the table they took for as long as they hold it.
std::shared_ptr<const PowerLevelTable> powerLevels();
// Replaces the whole table in one step. An empty table is refused
// (PowerLevelError) and the current one stays.
void setPowerLevels(PowerLevelTable table);

// The level at position 23 - snpri; fails unless it carries that snpri.
PowerLevel find_powerlevel_by_snpri(int snpri);
PowerLevel find_powerlevel_by_snpri(const PowerLevelTable &table, int snpri);
// The level whose power is nearest; on a tie the earlier one.
PowerLevel find_powerlevel_by_power(double power);
PowerLevel find_powerlevel_by_power(const PowerLevelTable &table, double power);
// The position of the level whose power is nearest; on a tie the lower one.
int find_powerlevelindex_by_power(double power);
int find_powerlevelindex_by_power(const PowerLevelTable &table, double power);

}  // namespace vantorell

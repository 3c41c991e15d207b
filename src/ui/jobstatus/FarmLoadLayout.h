#pragma once
// Where the farm load popup puts the names of the user's running jobs: one
// label per power level (the first name and "+N"), each on the lowest line
// where it does not run into the label before it. No widgets: positions and
// widths are numbers the popup measures.
#include <functional>
#include <string>
#include <vector>

namespace vantorell {

struct FarmLoadLabel {
    int level = 0;                   // the power level's position
    std::string text;                // "job243" or "job243 +2"
    std::vector<std::string> names;  // every job at the level (the tooltip)
    int line = 0;                    // 0 next to the axis, upwards
    int left = 0;                    // where its text starts
    int maxWidth = 0;                // the room it has before the next label on its line
};

// `names[i]` and `levels[i]`: each running job of the user and its level.
// `x(level)` is where the level sits, `width(text)` how wide a text is;
// labels go on at most `lines` lines and end before `right`. A label that
// finds no room takes the line that frees up first, and the one before it
// on that line is cut (`maxWidth`) so that none overlaps another.
std::vector<FarmLoadLabel> farmLoadLabels(const std::vector<std::string> &names, const std::vector<int> &levels,
                                          int lines, int right, const std::function<int(int)> &x,
                                          const std::function<int(const std::string &)> &width);

}  // namespace vantorell

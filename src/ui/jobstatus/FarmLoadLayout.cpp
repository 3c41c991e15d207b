/*
 * Groups the jobs by power level, gives each level one label and picks its text line in one pass
 * from the lowest level up. A second pass then sets the widths, since a label's room depends on a
 * neighbour that is placed after it.
 */
#include "ui/jobstatus/FarmLoadLayout.h"

#include <algorithm>
#include <climits>
#include <map>

namespace vantorell {

std::vector<FarmLoadLabel> farmLoadLabels(const std::vector<std::string> &names, const std::vector<int> &levels,
                                          int lines, int right, const std::function<int(int)> &x,
                                          const std::function<int(const std::string &)> &width) {
    std::map<int, std::vector<std::string>> byLevel;
    // Surplus entries of the longer vector are ignored, and the map hands the levels on in
    // ascending order.
    for (size_t i = 0; i < names.size() && i < levels.size(); ++i) byLevel[levels[i]].push_back(names[i]);
    std::vector<FarmLoadLabel> labels;
    lines = std::max(1, lines);
    std::vector<int> freeFrom(size_t(lines), INT_MIN);  // where each line is free again
    constexpr int Gap = 6;
    for (auto &[level, jobs] : byLevel) {
        FarmLoadLabel label;
        label.level = level;
        label.names = jobs;
        label.text = jobs.front() + (jobs.size() > 1 ? " +" + std::to_string(jobs.size() - 1) : "");
        // Six left of the level, where the popup's triangle has its left corner.
        const int left = x(level) - 6;
        label.left = left;
        int line = -1;
        for (int l = 0; l < lines && line < 0; ++l)
            if (freeFrom[size_t(l)] <= left) line = l;
        if (line < 0)  // no room: the line that frees up first
            line = int(std::min_element(freeFrom.begin(), freeFrom.end()) - freeFrom.begin());
        label.line = line;
        // A text 50 wide at left 54 keeps the line until 110, so a label at 94 looks for another
        // line.
        freeFrom[size_t(line)] = std::max(freeFrom[size_t(line)], left + width(label.text) + Gap);
        labels.push_back(std::move(label));
    }
    // Each label's room: up to the next label on its line, or the right edge.
    for (size_t i = 0; i < labels.size(); ++i) {
        int end = right;
        for (size_t j = i + 1; j < labels.size(); ++j)
            if (labels[j].line == labels[i].line) {
                // With a single line, labels at 54 and 94 leave the first one 94 - 6 - 54 = 34.
                end = labels[j].left - Gap;
                break;
            }
        labels[i].maxWidth = std::max(0, end - labels[i].left);
    }
    return labels;
}

}  // namespace vantorell

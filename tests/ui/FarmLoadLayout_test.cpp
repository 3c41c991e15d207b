// The farm load popup's labels: one per power level, never over each other.
#include "ui/jobstatus/FarmLoadLayout.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>

using namespace vantorell;

TEST(FarmLoadLayout, OneLabelPerLevelAndNoneOverlaps) {
    // 100 running jobs of the user's over 23 levels, 28 pixels apart; text
    // 7 pixels a character.
    std::vector<std::string> names;
    std::vector<int> levels;
    for (int i = 0; i < 100; ++i) {
        names.push_back("job" + std::to_string(200 + i));
        levels.push_back((i * 7) % 23);
    }
    const auto x = [](int level) { return 60 + level * 28; };
    const auto width = [](const std::string &t) { return int(t.size()) * 7; };
    for (const int lines : {1, 3, 5, 13}) {
        SCOPED_TRACE(lines);
        const auto labels = farmLoadLabels(names, levels, lines, 750, x, width);
        EXPECT_EQ(labels.size(), 23u);
        std::map<int, int> perLevel;
        for (const auto &l : labels) {
            ++perLevel[l.level];
            EXPECT_LT(l.line, lines);
            EXPECT_GE(l.line, 0);
            EXPECT_EQ(l.text, l.names.front() + (l.names.size() > 1 ? " +" + std::to_string(l.names.size() - 1) : ""));
        }
        for (const auto &entry : perLevel) EXPECT_EQ(entry.second, 1);
        // What is drawn of each label ends before the next on its line starts.
        for (size_t i = 0; i < labels.size(); ++i)
            for (size_t j = i + 1; j < labels.size(); ++j) {
                if (labels[i].line != labels[j].line) continue;
                const auto &a = labels[i].left < labels[j].left ? labels[i] : labels[j];
                const auto &b = labels[i].left < labels[j].left ? labels[j] : labels[i];
                EXPECT_LE(a.left + std::min(a.maxWidth, width(a.text)), b.left) << a.text << " / " << b.text;
            }
        for (const auto &l : labels) EXPECT_LE(l.left + l.maxWidth, 750);
    }
    // With the popup's thirteen lines, every label is whole.
    const auto roomy = farmLoadLabels(names, levels, 13, 750, x, width);
    for (const auto &l : roomy) EXPECT_GE(l.maxWidth, width(l.text)) << l.text;
}

TEST(FarmLoadLayout, FewJobsSitOnTheFirstLine) {
    const auto labels = farmLoadLabels(
        {"job1", "job2"}, {0, 20}, 4, 750, [](int l) { return 60 + l * 28; },
        [](const std::string &t) { return int(t.size()) * 7; });
    ASSERT_EQ(labels.size(), 2u);
    EXPECT_EQ(labels[0].line, 0);
    EXPECT_EQ(labels[1].line, 0);
    EXPECT_EQ(labels[0].text, "job1");
}

#pragma once
// The job table's columns as a fresh install shows them, and the widths
// they may take: each column fits its contents within its bounds and the
// scene file column takes what the window has to spare. No widgets; widths
// are in pixels from the font's average character width.
#include "jobs/JobRowData.h"

#include <array>

namespace vantorell {

struct JobColumnBounds {
    int minChars = 4;
    int maxChars = 40;
};
JobColumnBounds jobColumnBounds(int column);

// Shown on a fresh install: what an artist decides by (state, progress,
// completion, hold) fits 1024 pixels; the rest is a right-click away.
bool jobColumnShownByDefault(int column);
// The columns in their order on a fresh install.
const std::array<int, JobColumnCount> &defaultJobColumnOrder();

// The width for contents `contentWidth` wide under a header `headerWidth`
// wide: the wider of the two, within the column's bounds.
int fittedColumnWidth(int column, int contentWidth, int headerWidth, int charWidth);
// The scene file column's width: what the viewport leaves after the other
// shown columns, and never under its minimum.
int sceneColumnWidth(int viewportWidth, int othersWidth, int charWidth);

}  // namespace vantorell

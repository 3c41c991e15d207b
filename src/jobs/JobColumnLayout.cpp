#include "jobs/JobColumnLayout.h"

#include <algorithm>

namespace vantorell {

namespace {

// Bounds in characters, by column.
const JobColumnBounds Bounds[JobColumnCount] = {
    {7, 14},    // Job Number
    {8, 22},    // Destination Machine
    {11, 16},   // Submitted On
    {8, 26},    // Render App
    {18, 200},  // Scene File: takes the spare width
    {9, 22},    // Farm Status
    {9, 32},    // Progress (a bar; an upload's figures)
    {8, 16},    // Frames Rendered
    {5, 14},    // Power
    {8, 12},    // Rate
    {8, 12},    // Cost Consumed
    {8, 12},    // Cost Expected
    {6, 12},    // Budget
    {4, 24},    // Exceptions (an icon; the text in the tooltip)
    {10, 18},   // Estimated Completion
    {5, 12},    // Hold
    {5, 9},     // Processor
};

}  // namespace

JobColumnBounds jobColumnBounds(int column) {
    return column >= 0 && column < JobColumnCount ? Bounds[column] : JobColumnBounds{};
}

bool jobColumnShownByDefault(int column) {
    switch (column) {
    case ColDestinationMachine:
    case ColRate:
    case ColCostExpected:
    case ColBudget:
    case ColProcessor: return false;
    default: return true;
    }
}

const std::array<int, JobColumnCount> &defaultJobColumnOrder() {
    static const std::array<int, JobColumnCount> order = {
        ColJobNumber,           ColSubmittedOn, ColSceneFile,      ColRenderApp, ColFarmStatus,   ColProgress,
        ColEstimatedCompletion, ColHold,        ColFramesRendered, ColPower,     ColCostConsumed, ColExceptions,
        ColDestinationMachine,  ColRate,        ColCostExpected,   ColBudget,    ColProcessor,
    };
    return order;
}

int fittedColumnWidth(int column, int contentWidth, int headerWidth, int charWidth) {
    const JobColumnBounds b = jobColumnBounds(column);
    return std::clamp(std::max(contentWidth, headerWidth), b.minChars * charWidth, b.maxChars * charWidth);
}

int sceneColumnWidth(int viewportWidth, int othersWidth, int charWidth) {
    return std::max(jobColumnBounds(ColSceneFile).minChars * charWidth, viewportWidth - othersWidth);
}

}  // namespace vantorell

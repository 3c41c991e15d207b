#include "jobs/LightwaveParser.h"

#include <optional>
#include <utility>

namespace vantorell {

namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// The run of digits at `from`, and where it ends; empty when there is none.
std::pair<std::string, std::size_t> digitsAt(const std::string &line, std::size_t from) {
    std::size_t end = from;
    while (end < line.size() && isDigit(line[end])) ++end;
    return {line.substr(from, end - from), end};
}

// "<keyword> <digits>" at the start of the line: the digits.
std::optional<std::string> leadingNumber(const std::string &line, std::string_view keyword) {
    if (!startsWith(line, keyword) || line.size() <= keyword.size() || line[keyword.size()] != ' ')
        return std::nullopt;
    auto [digits, end] = digitsAt(line, keyword.size() + 1);
    if (digits.empty()) return std::nullopt;
    return digits;
}

// "<keyword> <digits> <digits>" at the start of the line: both numbers.
std::optional<std::pair<std::string, std::string>> leadingSize(const std::string &line, std::string_view keyword) {
    if (!startsWith(line, keyword) || line.size() <= keyword.size() || line[keyword.size()] != ' ')
        return std::nullopt;
    auto [width, widthEnd] = digitsAt(line, keyword.size() + 1);
    if (width.empty() || widthEnd >= line.size() || line[widthEnd] != ' ') return std::nullopt;
    auto [height, heightEnd] = digitsAt(line, widthEnd + 1);
    if (height.empty()) return std::nullopt;
    return std::make_pair(width, height);
}

}  // namespace

SceneFindings lightwave_parser(const std::string &path) {
    // One pass over the lines gives what searching the whole text would:
    // the range runs from the first FirstFrame line to the last LastFrame
    // line after it, and the first size line of each kind counts.
    SceneLineReader reader(path);
    std::optional<std::string> firstFrame, lastFrame;
    std::optional<std::pair<std::string, std::string>> globalSize, frameSize;
    bool useGlobal = false;
    std::string line;
    while (reader.next(line)) {
        if (!firstFrame) {
            firstFrame = leadingNumber(line, "FirstFrame");
        } else if (auto last = leadingNumber(line, "LastFrame")) {
            lastFrame = last;
        }
        if (!useGlobal && line.find("UseGlobalResolution 1") != std::string::npos) useGlobal = true;
        if (!globalSize) globalSize = leadingSize(line, "GlobalFrameSize");
        if (!frameSize) frameSize = leadingSize(line, "FrameSize");
    }

    SceneFindings findings;
    if (firstFrame && lastFrame) findings["framelist"] = *firstFrame + ":" + *lastFrame;
    const auto &size = useGlobal ? globalSize : frameSize;
    if (size) {
        findings["hres"] = size->first;
        findings["vres"] = size->second;
    }
    return findings;
}

}  // namespace vantorell

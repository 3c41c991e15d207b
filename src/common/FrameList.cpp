#include "common/FrameList.h"
#include "common/FrameCount.h"

#include "common/Vantorell.h"

#include <algorithm>
#include <iterator>
#include <limits>
#include <string_view>
#include <utility>
#include <vector>

namespace vantorell {

FrameListError::FrameListError(const std::string &message, std::set<long long> framesRead)
    : VantorellError(message), frames_(std::move(framesRead)) {
    addLocal("frames read", list_to_losar(frames_));
}

namespace {

// One item of the notation: N, N sep M, or N sep M step S.
struct Item {
    unsigned long long first = 0, last = 0, step = 1;
    bool range = false;
    bool tooBig = false;  // a number beyond what a frame number can hold
};

class ItemReader {
public:
    explicit ItemReader(std::string_view text) : s_(text) {}

    // False when the text is not one of the three forms.
    bool read(Item &item) {
        blanks();
        if (!number(item.first, item.tooBig)) return false;
        blanks();
        if (atEnd()) {
            item.last = item.first;
            return true;
        }
        if (!separator("to")) return false;
        blanks();
        if (!number(item.last, item.tooBig)) return false;
        item.range = true;
        blanks();
        if (atEnd()) return true;
        if (!separator("by")) return false;
        blanks();
        if (!number(item.step, item.tooBig)) return false;
        blanks();
        return atEnd();
    }

private:
    bool atEnd() const { return pos_ == s_.size(); }
    // Only the space character counts as a blank.
    void blanks() {
        while (pos_ < s_.size() && s_[pos_] == ' ') ++pos_;
    }
    bool number(unsigned long long &out, bool &tooBig) {
        const size_t start = pos_;
        unsigned long long value = 0;
        constexpr auto max = static_cast<unsigned long long>(std::numeric_limits<long long>::max());
        while (pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '9') {
            const unsigned digit = unsigned(s_[pos_] - '0');
            if (value > (max - digit) / 10) tooBig = true;
            else value = value * 10 + digit;
            ++pos_;
        }
        out = value;
        return pos_ > start;
    }
    // ":" and "-" always; the word form ("to" or "by") in lower case only.
    bool separator(std::string_view word) {
        if (pos_ < s_.size() && (s_[pos_] == ':' || s_[pos_] == '-')) {
            ++pos_;
            return true;
        }
        if (s_.substr(pos_, word.size()) == word) {
            pos_ += word.size();
            return true;
        }
        return false;
    }

    std::string_view s_;
    size_t pos_ = 0;
};

}  // namespace

LosarResult losar_to_set_checked(const std::string &text, long long limit) {
    LosarResult result;
    if (text.empty()) return result;
    auto &frames = result.frames;
    const unsigned long long cap = static_cast<unsigned long long>(MaxFramesHeld);
    size_t start = 0;
    while (true) {
        const size_t comma = text.find(',', start);
        const std::string item = text.substr(start, comma == std::string::npos ? std::string::npos : comma - start);

        Item it;
        if (!ItemReader(item).read(it)) {
            result.error = "Invalid range: " + item;
            return result;
        }
        if (it.tooBig) {
            result.error = "Range is too big";
            return result;
        }
        if (it.range && (it.first > it.last || it.step == 0)) {
            result.error = "Invalid range: " + item;
            return result;
        }
        const unsigned long long count = (it.last - it.first) / it.step + 1;
        if (limit > 0 && count > static_cast<unsigned long long>(limit)) {
            result.error = "Range exceeds limit of " + withCommas(limit);
            return result;
        }
        if (count > cap - frames.size()) {
            result.error = "Range is too big";
            return result;
        }
        // Counting up to `last` by `step` must not step past the largest value.
        for (unsigned long long f = it.first, n = 0; n < count; ++n, f += it.step)
            frames.insert(frames.end(), static_cast<long long>(f));
        if (limit > 0 && frames.size() > static_cast<unsigned long long>(limit)) {
            result.error = "Range exceeds limit of " + withCommas(limit);
            return result;
        }

        if (comma == std::string::npos) break;
        start = comma + 1;
    }
    return result;
}

long long frame_count(const std::string &text) {
    // Plain ranges are merged as intervals; only stepped ranges are spelled
    // out, and those no further than a job's frames can reach.
    std::vector<std::pair<unsigned long long, unsigned long long>> spans;
    std::set<long long> stepped;
    size_t start = 0;
    while (!text.empty()) {
        const size_t comma = text.find(',', start);
        const std::string item = text.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        Item it;
        if (!ItemReader(item).read(it)) throw FrameListError("Invalid range: " + item, {});
        if (it.tooBig) throw FrameListError("Range is too big", {});
        if (it.range && (it.first > it.last || it.step == 0)) throw FrameListError("Invalid range: " + item, {});
        if (it.step == 1 || it.first == it.last) {
            spans.push_back({it.first, it.last});
        } else {
            const unsigned long long count = (it.last - it.first) / it.step + 1;
            if (count > static_cast<unsigned long long>(MaxFramesPerJob) - stepped.size())
                throw FrameListError("Range is too big", {});
            for (unsigned long long f = it.first, n = 0; n < count; ++n, f += it.step)
                stepped.insert(stepped.end(), static_cast<long long>(f));
        }
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
    std::sort(spans.begin(), spans.end());
    std::vector<std::pair<unsigned long long, unsigned long long>> merged;
    for (const auto &s : spans) {
        if (!merged.empty() && s.first <= merged.back().second + 1)
            merged.back().second = std::max(merged.back().second, s.second);
        else
            merged.push_back(s);
    }
    // As many as losar_to_set would hold, no more.
    long long count = 0;
    for (const auto &m : merged) {
        if (m.second - m.first >= static_cast<unsigned long long>(MaxFramesHeld - count))
            throw FrameListError("Range is too big", {});
        count += static_cast<long long>(m.second - m.first + 1);
    }
    for (long long f : stepped) {
        const auto at = std::upper_bound(merged.begin(), merged.end(), std::make_pair(static_cast<unsigned long long>(f),
                                                                                      std::numeric_limits<unsigned long long>::max()));
        if (at == merged.begin() || std::prev(at)->second < static_cast<unsigned long long>(f)) ++count;
    }
    return count;
}

std::set<long long> losar_to_set(const std::string &text) { return losar_to_set(text, 0); }

std::set<long long> losar_to_set(const std::string &text, long long limit) {
    LosarResult r = losar_to_set_checked(text, limit);
    if (r.error) throw FrameListError(*r.error, std::move(r.frames));
    return std::move(r.frames);
}

std::string list_to_losar(const std::set<long long> &frames) { return list_to_losar(frames, "-"); }

std::string list_to_losar(const std::set<long long> &frames, const std::string &rangeSeparator) {
    std::string out;
    auto it = frames.begin();
    while (it != frames.end()) {
        const long long first = *it;
        long long last = first;
        auto next = std::next(it);
        while (next != frames.end() && last != std::numeric_limits<long long>::max() && *next == last + 1) {
            last = *next;
            ++next;
        }
        if (!out.empty()) out += ',';
        out += std::to_string(first);
        if (last != first) out += rangeSeparator + std::to_string(last);
        it = next;
    }
    return out;
}

}  // namespace vantorell

/*
 * Reads frame-list text into a set of frames or into a bare count, and writes sets back as text.
 * Both readers cut the text at commas, parse each piece with the same item parser and apply the
 * same form and size checks. The counter keeps merged intervals where the other keeps single
 * frames, and has an extra bound on stepped ranges. The checked readers return an error beside
 * what was read before it; the plain ones throw it as FrameListError.
 */
#include "common/FrameList.h"
#include "common/FrameCount.h"

#include "common/Vantorell.h"

#include <algorithm>
#include <iterator>
#include <map>
#include <limits>
#include <string_view>
#include <utility>
#include <vector>

namespace vantorell {

FrameListError::FrameListError(const std::string &message, std::set<long long> framesRead)
    : VantorellError(message), frames_(std::move(framesRead)) {
    // Uses the member, because the parameter has already been moved from.
    addLocal("frames read", list_to_losar(frames_));
}

namespace {

// One item of the notation: N, N sep M, or N sep M step S.
struct Item {
    unsigned long long first = 0, last = 0, step = 1;
    bool range = false;
    bool tooBig = false;  // a number beyond what a frame number can hold
};

// A cursor over one item: number() and separator() move pos_ past what they accept and leave it
// alone when they fail. It only views the text, which must outlive it. "1 to 9 by 2" and "1-9:2"
// both give first 1, last 9, step 2.
class ItemReader {
public:
    explicit ItemReader(std::string_view text) : s_(text) {}

    // False when the text is not one of the three forms.
    bool read(Item &item) {
        blanks();
        if (!number(item.first, item.tooBig)) return false;
        blanks();
        if (atEnd()) {
            // A lone number becomes a range of one, so the count formula needs no special case: 7
            // gives (7 - 7) / 1 + 1 = 1.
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
            // Tests before multiplying, so the value cannot wrap. For a final digit 7 the bound is
            // 922337203685477580, which lets 9223372036854775807 through; for 8 it is one less, so
            // 9223372036854775808 is flagged. Digits are still consumed after that, so a malformed
            // item is reported as invalid before it is reported as too big; the value itself is
            // then meaningless.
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
    // Empty text is an empty list, but an empty item is an error, since an item needs a digit:
    // "1,,2" and "1," both fail.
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
        // Also protects the count below: a reversed range would wrap the unsigned subtraction, and
        // a step of 0 would divide by zero.
        if (it.range && (it.first > it.last || it.step == 0)) {
            result.error = "Invalid range: " + item;
            return result;
        }
        // Found without walking the range: 200-300 by 10 gives 100 / 10 + 1 = 11. The checks that
        // follow can so refuse a huge item before anything is inserted.
        const unsigned long long count = (it.last - it.first) / it.step + 1;
        if (limit > 0 && count > static_cast<unsigned long long>(limit)) {
            result.error = "Range exceeds limit of " + withCommas(limit);
            return result;
        }
        // The set never grows past the cap, so the subtraction cannot wrap. Repeated frames count
        // as new here: after "0-599999" the same item again is refused, as 600000 is more than the
        // 400000 left.
        if (count > cap - frames.size()) {
            result.error = "Range is too big";
            return result;
        }
        // Counting up to `last` by `step` must not step past the largest value.
        for (unsigned long long f = it.first, n = 0; n < count; ++n, f += it.step)
            frames.insert(frames.end(), static_cast<long long>(f));
        // Items that each fit the limit can pass it together. With a limit of 10, "1-6,4-12" stops
        // here, and the result still holds all 12 frames.
        if (limit > 0 && frames.size() > static_cast<unsigned long long>(limit)) {
            result.error = "Range exceeds limit of " + withCommas(limit);
            return result;
        }

        if (comma == std::string::npos) break;
        start = comma + 1;
    }
    return result;
}

FrameCountResult frame_count_checked(const std::string &text) {
    // The frames as disjoint, non-adjacent intervals (first -> last), and the
    // frames of stepped ranges that no interval holds. The checks are those of
    // losar_to_set_checked, item by item, so the count is that set's size.
    FrameCountResult result;
    if (text.empty()) return result;
    std::map<unsigned long long, unsigned long long> spans;
    std::set<unsigned long long> stepped;
    unsigned long long inSpans = 0, spelled = 0;
    const unsigned long long cap = static_cast<unsigned long long>(MaxFramesHeld);
    // Adding the two is right only while no stepped frame also lies in an interval; both branches
    // below keep it so.
    const auto distinct = [&] { return inSpans + stepped.size(); };
    // Intervals are disjoint, so only the last one starting at or before f can hold it. With 1-10
    // and 20-30, frame 15 is tested against 1-10 alone.
    const auto covered = [&](unsigned long long f) {
        auto at = spans.upper_bound(f);
        return at != spans.begin() && std::prev(at)->second >= f;
    };
    const auto stop = [&](std::string error) {
        result.count = static_cast<long long>(distinct());
        result.error = std::move(error);
        return result;
    };
    size_t start = 0;
    while (true) {
        const size_t comma = text.find(',', start);
        const std::string item = text.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        Item it;
        if (!ItemReader(item).read(it)) return stop("Invalid range: " + item);
        if (it.tooBig) return stop("Range is too big");
        if (it.range && (it.first > it.last || it.step == 0)) return stop("Invalid range: " + item);
        const unsigned long long count = (it.last - it.first) / it.step + 1;
        if (count > cap - distinct()) return stop("Range is too big");
        // A stepped range that reaches just one frame counts as plain: "5-8 by 10" becomes the
        // interval 5 to 5, which is why the end comes from the count and not from it.last.
        if (it.step == 1 || count == 1) {
            // Merge [first, last] with every interval it overlaps or touches.
            unsigned long long first = it.first, last = it.first + (count - 1);
            // Only the interval before can reach in from the left. With 1-5 and 10-12 held, adding
            // 6-9 steps back to 1-5, absorbs it, then absorbs 10-12 because 10 is 9 + 1. The total
            // goes from 8 down to 0, then up to 12 for 1-12.
            auto at = spans.upper_bound(first);
            if (at != spans.begin() && (std::prev(at)->second >= first || std::prev(at)->second + 1 == first)) --at;
            while (at != spans.end() && (at->first <= last || at->first == last + 1)) {
                first = std::min(first, at->first);
                last = std::max(last, at->second);
                inSpans -= at->second - at->first + 1;
                at = spans.erase(at);
            }
            spans.emplace(first, last);
            inSpans += last - first + 1;
            // Frames the grown interval now holds must leave the stepped set, or they would be
            // counted twice.
            stepped.erase(stepped.lower_bound(first), stepped.upper_bound(last));
        } else {
            // The budget covers the whole text and is charged for repeated frames too, so it
            // bounds the work of the loop below as well as the memory.
            if (count > static_cast<unsigned long long>(MaxFramesPerJob) - spelled) return stop("Range is too big");
            spelled += count;
            for (unsigned long long f = it.first, n = 0; n < count; ++n, f += it.step)
                if (!covered(f)) stepped.insert(f);
        }
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
    result.count = static_cast<long long>(distinct());
    return result;
}

long long frame_count(const std::string &text) {
    FrameCountResult r = frame_count_checked(text);
    if (r.error) throw FrameListError(*r.error, {});
    return r.count;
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
        // Comparing with the largest value first keeps last + 1 from overflowing. The frames 1, 2,
        // 3, 7 come out as "1-3,7".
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

#include "tractor/JobListReader.h"

#include "common/PowerLevels.h"
#include "tractor/FarmReplies.h"

#include <fmt/format.h>

#include <cstring>
#include <optional>
#include <string_view>
#include <unordered_set>

namespace vantorell {

namespace {

using json = nlohmann::ordered_json;

bool isSpace(char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; }

// Finds where JSON values begin and end without reading them. What it
// passes over is checked by the JSON library where it is read, or is bytes
// the library read before.
class Scanner {
public:
    explicit Scanner(std::string_view text) : text_(text) {}
    void skipSpace() {
        while (at_ < text_.size() && isSpace(text_[at_])) ++at_;
    }
    bool take(char c) {
        skipSpace();
        if (at_ >= text_.size() || text_[at_] != c) return false;
        ++at_;
        return true;
    }
    bool peek(char c) {
        skipSpace();
        return at_ < text_.size() && text_[at_] == c;
    }
    bool atEnd() {
        skipSpace();
        return at_ == text_.size();
    }
    // The next value's place; false when the text ends inside it.
    bool value(size_t &from, size_t &size) {
        skipSpace();
        from = at_;
        if (at_ >= text_.size()) return false;
        const char first = text_[at_];
        if (first == '"') {
            if (!string()) return false;
        } else if (first == '[' || first == '{') {
            int depth = 0;
            do {
                if (at_ >= text_.size()) return false;
                const char c = text_[at_];
                if (c == '"') {
                    if (!string()) return false;
                    continue;
                }
                if (c == '[' || c == '{')
                    ++depth;
                else if (c == ']' || c == '}')
                    --depth;
                ++at_;
            } while (depth > 0);
        } else {
            while (at_ < text_.size() && !isSpace(text_[at_]) && !std::strchr(",:]}[{\"", text_[at_])) ++at_;
            if (at_ == from) return false;
        }
        size = at_ - from;
        return true;
    }

private:
    bool string() {
        ++at_;  // the opening quote
        while (at_ < text_.size()) {
            const char c = text_[at_++];
            if (c == '"') return true;
            if (c == '\\') ++at_;
        }
        return false;
    }

    std::string_view text_;
    size_t at_ = 0;
};

// The text does not suit the row-by-row reading: it is read whole.
struct ReadWhole {};

std::uint64_t hashOf(std::string_view bytes) { return std::hash<std::string_view>()(bytes); }

}  // namespace

void JobListReader::forget() {
    text_.clear();
    kept_.clear();
    byBytes_.clear();
}

JobListReader::Rows JobListReader::readWhole(const std::string &text, const JobDisplayContext &context) {
    forget();
    JobListResult list = parse_joblist(parse_reply_json(text));
    Rows out;
    out.cpu = list.cpu;
    out.gpu = list.gpu;
    out.skipped = std::move(list.skipped);
    out.rows.reserve(list.jobs.size());
    for (Job &j : list.jobs) out.rows.push_back(makeJobRow(std::move(j), context));
    out.madeAgain = out.rows.size();
    return out;
}

JobListReader::Rows JobListReader::read(std::string text, const JobDisplayContext &context) {
    const auto wireLevels = powerLevels();
    Context now{context.bareAgentGuid, context.monthFirst, context.pathSeparator, context.levels.get(),
                wireLevels.get()};
    if (!(now == context_)) {
        // Rows made for another account or another way of showing them.
        forget();
        context_ = now;
    }
    try {
        const std::string_view all(text);
        const auto bytesOf = [&](Span s) { return all.substr(s.from, s.size); };
        const auto oldBytesOf = [&](Span s) { return std::string_view(text_).substr(s.from, s.size); };

        // The top level: loads read by the library, the list found and read below.
        Scanner top(all);
        json doc = json::object();
        std::optional<Span> list;
        if (!top.take('{')) throw ReadWhole{};
        if (!top.take('}')) {
            do {
                Span key, value;
                if (!top.peek('"') || !top.value(key.from, key.size) || !top.take(':') ||
                    !top.value(value.from, value.size))
                    throw ReadWhole{};
                const std::string name = json::parse(bytesOf(key)).get<std::string>();
                if (name == "joblist")
                    list = value;
                else
                    doc[name] = json::parse(bytesOf(value));
            } while (top.take(','));
            if (!top.take('}')) throw ReadWhole{};
        }
        if (!top.atEnd() || !list || all[list->from] != '[') throw ReadWhole{};
        Rows out;
        std::tie(out.cpu, out.gpu) = farm_load_from_json(doc);

        // Each row: the last list's when its bytes are the same, else read.
        struct Current {
            Span bytes;
            Kept *was = nullptr;      // the last list's row with these bytes
            std::optional<json> map;  // read afresh
            std::string name;
            bool isList = true;
            bool giPass = false;
        };
        std::vector<Current> rows;
        rows.reserve(kept_.size() + 16);
        const auto table = wireLevels;
        Scanner scan(bytesOf(*list));
        scan.take('[');
        if (!scan.take(']')) {
            do {
                Current c;
                if (!scan.value(c.bytes.from, c.bytes.size)) throw ReadWhole{};
                c.bytes.from += list->from;
                const std::string_view bytes = bytesOf(c.bytes);
                const auto [first, last] = byBytes_.equal_range(hashOf(bytes));
                for (auto it = first; it != last && !c.was; ++it)
                    if (oldBytesOf(kept_[it->second].bytes) == bytes) c.was = &kept_[it->second];
                if (c.was) {
                    c.name = c.was->name;
                    c.giPass = c.was->giPass;
                } else {
                    const json row = json::parse(bytes);
                    if (row.is_array()) {
                        c.map = job_row_to_map(row, *table);
                        c.name = job_map_name(*c.map);
                        c.giPass = is_gi_pass_name(c.name);
                    } else {
                        c.isList = false;
                    }
                }
                rows.push_back(std::move(c));
            } while (scan.take(','));
            if (!scan.take(']') || !scan.atEnd()) throw ReadWhole{};
        }

        // Pre-passes fold into the job of their name: names must tell rows apart.
        std::unordered_set<std::string_view> names;
        names.reserve(rows.size());
        std::unordered_map<std::string_view, size_t> giPassOf;
        for (size_t i = 0; i < rows.size(); ++i) {
            const Current &c = rows[i];
            if (!c.isList) continue;
            if (!names.insert(c.name).second) throw ReadWhole{};
            if (c.giPass) giPassOf.emplace(std::string_view(c.name).substr(0, c.name.size() - 2), i);
        }
        for (const auto &[main, gi] : giPassOf)
            if (is_gi_pass_name(std::string(main))) throw ReadWhole{};

        std::vector<Kept> kept;
        kept.reserve(rows.size());
        std::vector<std::pair<std::string, std::string>> leftOut;
        size_t place = 0;
        for (Current &c : rows) {
            ++place;
            if (!c.isList) {
                out.skipped.emplace_back(fmt::format("row {}", place), "the row is not a list");
                continue;
            }
            Kept k;
            k.bytes = c.bytes;
            k.name = c.name;
            k.giPass = c.giPass;
            if (c.giPass) {
                kept.push_back(std::move(k));
                continue;
            }
            const auto gi = giPassOf.find(c.name);
            if (gi != giPassOf.end()) k.giBytes = rows[gi->second].bytes;
            const bool sameGi = c.was && oldBytesOf(c.was->giBytes) == bytesOf(k.giBytes);
            if (c.was && c.was->hasRow && sameGi) {
                k.hasRow = true;
                k.row = std::move(c.was->row);  // each row of the last list is met once: names differ
                refreshTimeTexts(k.row, context);
                out.rows.push_back(k.row);
                kept.push_back(std::move(k));
                continue;
            }
            json map = c.map ? std::move(*c.map) : job_row_to_map(json::parse(bytesOf(c.bytes)), *table);
            if (gi != giPassOf.end()) {
                const Current &pass = rows[gi->second];
                fold_gi_pass(map, pass.map ? *pass.map : job_row_to_map(json::parse(bytesOf(pass.bytes)), *table));
            }
            try {
                k.row = makeJobRow(Job::from_map(std::move(map)), context);
                k.hasRow = true;
                ++out.madeAgain;
                out.rows.push_back(k.row);
            } catch (const std::exception &e) {
                leftOut.emplace_back(c.name.empty() ? std::string("a row without a name") : c.name, e.what());
            }
            kept.push_back(std::move(k));
        }
        for (auto &l : leftOut) out.skipped.push_back(std::move(l));

        // What the next list is compared with.
        text_ = std::move(text);
        kept_ = std::move(kept);
        byBytes_.clear();
        byBytes_.reserve(kept_.size());
        const std::string_view stored(text_);
        for (size_t i = 0; i < kept_.size(); ++i)
            byBytes_.emplace(hashOf(stored.substr(kept_[i].bytes.from, kept_[i].bytes.size)), i);
        return out;
    } catch (...) {
        // Read whole, which refuses the text as parse_joblist does.
    }
    return readWhole(text, context);
}

}  // namespace vantorell

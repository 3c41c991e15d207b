/*
 * Keeps the table's sort columns as header clicks change them, describes them in words, and works
 * out the row order they give. The columns and their directions are parallel lists, highest
 * priority first, and must change together. To sort, order() has jobSortKey reduce each cell to a
 * number or a text, then compares those keys instead of the displayed strings. The result is a
 * list of row indexes; the rows themselves are not moved.
 */
#include "jobs/JobSortSpec.h"

#include <algorithm>
#include <limits>
#include <numeric>

namespace vantorell {

// Repeated plain clicks on one column go from ascending to descending to unsorted. With shift the
// clicked column takes the same steps while the others keep their place, and a new column joins at
// the lowest priority.
void JobSortSpec::click(int column, bool shift) {
    const auto it = std::find(columns.begin(), columns.end(), column);
    if (it != columns.end()) {
        const size_t i = size_t(it - columns.begin());
        // A plain click while several columns sort falls back to the clicked one alone, ascending,
        // whatever its direction was.
        if (!shift && columns.size() > 1) {
            columns = {column};
            ascending = {true};
        } else if (ascending[i]) {
            ascending[i] = false;
        } else {
            columns.erase(columns.begin() + long(i));
            ascending.erase(ascending.begin() + long(i));
        }
    } else if (shift) {
        columns.push_back(column);
        ascending.push_back(true);
    } else {
        columns = {column};
        ascending = {true};
    }
}

QString JobSortSpec::headerText(int column) const {
    QString text = jobColumnHeader(column);
    for (size_t i = 0; i < columns.size(); ++i)
        if (columns[i] == column) text += ascending[i] ? QStringLiteral("▲") : QStringLiteral("▼");
    return text;
}

// Names the columns in priority order and marks only the descending ones, for example "Your Job
// Queue, sorted by Power desc, Hold:".
QString JobSortSpec::label() const {
    QString text = "Your Job Queue";
    if (!columns.empty()) {
        text += ", sorted by ";
        for (size_t i = 0; i < columns.size(); ++i) {
            if (i) text += ", ";
            text += jobColumn(columns[i]).header;
            if (!ascending[i]) text += " desc";
        }
    }
    return text + ":";
}

// Gives -1, 0 or 1. Text comparison here is case-sensitive, so a key that should ignore case must
// be lower-cased when it is made.
int JobSortKey::compare(const JobSortKey &o) const {
    if (isText || o.isText) {
        const int c = text.compare(o.text);
        return c < 0 ? -1 : c > 0;
    }
    return number < o.number ? -1 : number > o.number;
}

namespace {

// Unlike the displayed budget, a missing or unreadable one needs a place in the order, and it
// sorts as 0.
double budgetKey(const Job &job) {
    const auto b = job.budget();
    if (!b) return 0;
    if (b->is_number()) return b->get<double>();
    if (b->is_string()) try {
            return std::stod(b->get<std::string>());
        } catch (...) {
        }
    return 0;
}

JobSortKey number(double n) { return {n, {}, false}; }
JobSortKey text(QString t) { return {0, std::move(t), true}; }

}  // namespace

JobSortKey jobSortKey(const JobRow &row, int column, const JobDisplayContext &c) {
    const Job &j = row.job;
    switch (column) {
    case ColJobNumber: return text(row.data.text[ColJobNumber]);
    case ColDestinationMachine: return text(row.data.text[ColDestinationMachine].toLower());
    case ColSubmittedOn: return number(double(row.figures.starttime.value_or((long long)c.now)));
    case ColRenderApp: return text(QString::fromStdString(j.renderapp().value_or("")));
    case ColSceneFile: return text(QString::fromStdString(j.scenefile().value_or("")).toLower());
    case ColFarmStatus: {
        const std::string s = groupedState(j.clientstate().value_or(""));
        const auto it = std::find(c.stateOrder.begin(), c.stateOrder.end(), s);
        // A state not in the farm's list sorts behind the listed ones, and all such states tie.
        return number(it == c.stateOrder.end() ? 1000000.0 : double(it - c.stateOrder.begin()));
    }
    case ColProgress: {
        const std::string p = j.progress().value_or("");
        size_t n = 0;
        while (n < p.size() && std::isdigit((unsigned char)p[n])) ++n;
        // Uses the leading digits only: "42%" gives 42, "7.5%" gives 7, and a text without them
        // gives -1, below 0%. The cut at 15 digits keeps the number exact in a double and
        // std::stod within range.
        return number(n ? std::stod(p.substr(0, std::min<size_t>(n, 15))) : -1.0);
    }
    case ColFramesRendered: return number(double(j.framecount().value_or(0)));
    case ColPower:
    case ColRate: return number(j.power().value_or(0));
    case ColCostConsumed: return number(j.cost().value_or(0));
    case ColCostExpected: return number(j.estimate().value_or(0));
    case ColBudget: return number(budgetKey(j));
    case ColExceptions: return text(QString::fromStdString(j.sentmail().value_or("")));
    case ColEstimatedCompletion: {
        const auto etc = j.etc();
        // Without an estimate the job comes before every dated one when ascending, and after them
        // when descending.
        return number(etc ? double(*etc) : -std::numeric_limits<double>::infinity());
    }
    case ColHold: {
        const auto h = j.hold();
        if (!h || h->is_null()) return number(0);
        // A true flag counts as 1, above no hold and below hold times, which are seconds since the
        // epoch.
        if (h->is_boolean()) return number(h->get<bool>() ? 1 : 0);
        return number(h->is_number() ? h->get<double>() : 0);
    }
    case ColProcessor: return text(QString::fromStdString(j.processor().value_or("CPU")));
    default: return number(0);
    }
}

std::vector<int> JobSortSpec::order(const std::vector<JobRow> &rows, const JobDisplayContext &c) const {
    // One stable sort with a composite comparison gives the same order as
    // sorting by time, then by each column from the lowest priority up, then
    // putting the agent's own jobs first.
    const size_t n = rows.size();
    // Keys are made once per row and column, as keys[column][row], so that the many comparisons of
    // the sort do not build them again.
    std::vector<std::vector<JobSortKey>> keys(columns.size());
    for (size_t k = 0; k < columns.size(); ++k) {
        keys[k].reserve(n);
        for (const JobRow &r : rows) keys[k].push_back(jobSortKey(r, columns[k], c));
    }
    std::vector<long long> times(n);
    // Rows without a start time all take the same `now`, so they tie with each other and keep
    // their list order.
    for (size_t i = 0; i < n; ++i) times[i] = rows[i].figures.starttime.value_or((long long)c.now);
    std::vector<int> order(n);
    std::iota(order.begin(), order.end(), 0);
    std::stable_sort(order.begin(), order.end(), [&](int a, int b) {
        // Tested before the columns and their directions, so a descending sort does not move the
        // agent's own jobs down.
        if (rows[size_t(a)].primary != rows[size_t(b)].primary) return rows[size_t(a)].primary;
        for (size_t k = 0; k < columns.size(); ++k) {
            const int cmp = keys[k][size_t(a)].compare(keys[k][size_t(b)]);
            // Descending flips the test and does not negate it: equal rows must compare false both
            // ways, or std::stable_sort has no valid ordering to work with.
            if (cmp) return ascending[k] ? cmp < 0 : cmp > 0;
        }
        return times[size_t(a)] < times[size_t(b)];
    });
    return order;
}

}  // namespace vantorell

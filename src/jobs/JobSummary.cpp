/*
 * Condenses many job rows into one row of short cells, with longer breakdowns as tooltips.
 * summarizeJobs picks the rows, and summaryOf walks them once, gathering sums, extremes and value
 * counts, then formats each column from these. Counted does the tallying for columns that hold
 * repeated values; its order decides which value a cell shows, so the sort before each cell call
 * matters.
 */
#include "jobs/JobSummary.h"

#include "common/Vantorell.h"

#include <QHash>
#include <QStringList>

#include <algorithm>
#include <cmath>
#include <map>

namespace vantorell {

namespace {

// Values with their counts, in the order first met.
struct Counted {
    std::vector<std::pair<QString, int>> items;
    // Maps a value to its index in `items`. Sorting `items` does not update it, so values must all
    // be added before the first sort.
    QHash<QString, size_t> at;
    // True when the value is new.
    bool add(const QString &v) {
        const auto it = at.constFind(v);
        if (it != at.constEnd()) {
            ++items[*it].second;
            return false;
        }
        at.insert(v, items.size());
        items.emplace_back(v, 1);
        return true;
    }
    void byCount() {
        // Stable, so values with equal counts stay in the order first met.
        std::stable_sort(items.begin(), items.end(), [](const auto &a, const auto &b) { return a.second > b.second; });
    }
    // One line: the value all share, or the first (most frequent once
    // sorted) and how many others; the tooltip counts each.
    JobSummaryCell cell(long long lineLimit) const {
        if (items.empty()) return {};
        QStringList lines;
        for (const auto &[value, n] : items) lines << QString("%1 (%2)").arg(value).arg(n);
        const QString first = items.front().first.isEmpty() ? QString("(none)") : items.front().first;
        if (items.size() == 1) return {first, {}};
        // The number is of other values, not of other jobs: three jobs on "A" and two on "B" give
        // "A +1 more", with "A (3)" and "B (2)" in the tooltip.
        return {QString("%1 +%2 more").arg(first).arg(items.size() - 1), limitLines(lines.join('\n'), lineLimit)};
    }
};

// 1234 as it is, 141,738 as "142k": a summary cell has one short line.
QString compactCount(long long n) {
    // 9,999 stays exact, 10,000 becomes "10k", and from ten million on one decimal is kept:
    // 12,345,678 is "12.3M".
    if (n < 10000) return QString::number(n);
    if (n < 10000000) return QString::number(std::llround(double(n) / 1000.0)) + "k";
    return QString::number(double(n) / 1e6, 'f', 1) + "M";
}

// "a – b", or "a" when both ends agree.
QString range(const QString &lo, const QString &hi) { return lo == hi ? lo : lo + QStringLiteral(" \u2013 ") + hi; }

// Drops a leading "in " so that both ends of a range read without it; other text passes unchanged.
QString stripIn(const std::string &relative) {
    return QString::fromStdString(relative.rfind("in ", 0) == 0 ? relative.substr(3) : relative);
}

}  // namespace

QString limitLines(const QString &text, long long limit) {
    if (limit <= 0) return text;
    limit = std::max(3LL, limit);
    const QStringList lines = text.split('\n');
    if (lines.size() <= limit) return text;
    // The dots take the last permitted line: five lines with a limit of 3 become the first two and
    // "...".
    return (lines.mid(0, int(limit - 1)) << "...").join('\n');
}

JobSummaryTexts summaryOf(const std::vector<const JobRow *> &rows, const JobDisplayContext &c) {
    JobSummaryTexts s;
    Counted machines, apps, processors, powers, states;
    QString minTime, maxTime;
    long long delivered = 0, frames = 0;
    QString minRate, maxRate;
    double estimates = 0, costs = 0;
    bool anyEstimate = false, anyCost = false;
    std::vector<long long> etcs;
    int withException = 0, withHold = 0;
    std::map<QString, double> powerNumber;
    for (size_t i = 0; i < rows.size(); ++i) {
        const JobRow &r = *rows[i];
        const auto &t = r.data.text;
        const JobRowFigures &f = r.figures;
        machines.add(t[ColDestinationMachine]);
        // The first row seeds both ends, since an empty minimum would sort before any time.
        if (i == 0 || t[ColSubmittedOn] < minTime) minTime = t[ColSubmittedOn];
        if (i == 0 || t[ColSubmittedOn] > maxTime) maxTime = t[ColSubmittedOn];
        apps.add(t[ColRenderApp]);
        delivered += f.delivered;
        frames += f.frames;
        if (const QString &rate = t[ColRate]; !rate.isEmpty()) {
            if (minRate.isEmpty() || rate < minRate) minRate = rate;
            if (maxRate.isEmpty() || rate > maxRate) maxRate = rate;
        }
        // Sums skip rows without a figure, and the flag tells a total of zero from no figures at
        // all, which leaves the cell empty.
        if (f.estimate) estimates += *f.estimate, anyEstimate = true;
        if (f.cost) costs += *f.cost, anyCost = true;
        // Zero means no completion time and would otherwise become the start of the range.
        if (f.renderingEtc) etcs.push_back(f.renderingEtc);
        processors.add(f.processor);
        // add is true only for a new value, so the number behind each power text is stored once,
        // from the first row with it. Rows without a power are not counted.
        if (!t[ColPower].isEmpty() && powers.add(t[ColPower])) powerNumber[t[ColPower]] = f.power;
        states.add(f.state);
        if (!t[ColExceptions].isEmpty()) ++withException;
        if (!t[ColHold].isEmpty()) ++withHold;
    }
    const int n = int(rows.size());
    const long long limit = c.summaryLineMax;
    machines.byCount();
    apps.byCount();
    processors.byCount();
    s[ColDestinationMachine] = machines.cell(limit);
    // Days apart, the days say enough; the same day, the times.
    if (n) {
        // The first five characters are taken as the day and those from the seventh on as the
        // time: "03-14 09:10" and "03-14 17:30" give "03-14 09:10 – 17:30".
        const bool sameDay = minTime.left(5) == maxTime.left(5);
        s[ColSubmittedOn] = minTime == maxTime ? JobSummaryCell{minTime, {}}
                            : sameDay
                                ? JobSummaryCell{range(minTime, maxTime.mid(6)), {}}
                                : JobSummaryCell{range(minTime.left(5), maxTime.left(5)), range(minTime, maxTime)};
    }
    s[ColRenderApp] = apps.cell(limit);
    // The exact figures go to the tooltip from 10,000 frames on, where compactCount starts
    // rounding.
    s[ColFramesRendered] = {QString("%1 of %2").arg(compactCount(delivered), compactCount(frames)),
                            frames >= 10000 ? QString("%1 of %2 frames").arg(delivered).arg(frames) : QString()};
    if (!minRate.isEmpty()) s[ColRate] = {range(minRate, maxRate), {}};
    if (anyEstimate) s[ColCostExpected] = {"US $" + QString::number(estimates, 'f', 0), {}};
    if (!etcs.empty()) {
        const auto [lo, hi] = std::minmax_element(etcs.begin(), etcs.end());
        if (*lo == *hi)
            s[ColEstimatedCompletion] = {QString::fromStdString(humanize_at(double(*lo), c.now)), {}};
        else
            s[ColEstimatedCompletion] = {
                range(stripIn(humanize_at(double(*lo), c.now)), stripIn(humanize_at(double(*hi), c.now))), {}};
    }
    s[ColProcessor] = processors.cell(limit);
    if (anyCost) s[ColCostConsumed] = {"US $" + QString::number(costs, 'f', 0), {}};
    // Ordered by the stored number, highest first, as the texts themselves need not sort that way.
    std::stable_sort(powers.items.begin(), powers.items.end(),
                     [&](const auto &a, const auto &b) { return powerNumber[a.first] > powerNumber[b.first]; });
    s[ColPower] = powers.cell(limit);
    auto statePos = [&](const QString &st) {
        const auto it = std::find(c.stateOrder.begin(), c.stateOrder.end(), st.toStdString());
        // A state not in the configured order gets the position past its end and so sorts last.
        return it == c.stateOrder.end() ? c.stateOrder.size() : size_t(it - c.stateOrder.begin());
    };
    std::stable_sort(states.items.begin(), states.items.end(),
                     [&](const auto &a, const auto &b) { return statePos(a.first) < statePos(b.first); });
    // States read best by how many are in the most common one.
    Counted common = states;
    common.byCount();
    s[ColFarmStatus] = common.cell(limit);
    // The cell leads with the most common state, but its tooltip lists the states in their
    // configured order.
    if (!s[ColFarmStatus].tooltip.isEmpty()) s[ColFarmStatus].tooltip = states.cell(limit).tooltip;
    const auto yesNo = [&](int yes) {
        return JobSummaryCell{QString("%1 of %2").arg(yes).arg(n), QString("Yes (%1)\nNo (%2)").arg(yes).arg(n - yes)};
    };
    if (n) {
        s[ColExceptions] = yesNo(withException);
        s[ColHold] = yesNo(withHold);
    }
    // With no frames there is no share to give, and the test avoids dividing by zero. 200 of 300
    // shows as "67%".
    if (frames > 0) s[ColProgress] = {QString("%1%").arg(std::lround(double(delivered) * 100.0 / double(frames))), {}};
    return s;
}

JobSummaryTexts summarizeJobs(const std::vector<const JobRow *> &all, const std::vector<const JobRow *> &selected,
                              const JobDisplayContext &c) {
    // A single selected row falls through to the summary of all rows, as its own row already shows
    // everything.
    if (selected.size() > 1) return summaryOf(selected, c);
    if (all.size() > 1) return summaryOf(all, c);
    return {};
}

}  // namespace vantorell

#include "jobs/JobSummary.h"

#include "common/Vantorell.h"

#include <QStringList>

#include <algorithm>
#include <cmath>
#include <map>
#include <set>

namespace vantorell {

namespace {

// Values with their counts, in the order first met.
struct Counted {
    std::vector<std::pair<QString, int>> items;
    void add(const QString &v) {
        for (auto &[value, n] : items)
            if (value == v) {
                ++n;
                return;
            }
        items.emplace_back(v, 1);
    }
    QString text() const {
        QStringList lines;
        for (const auto &[value, n] : items) lines << QString("%1 (%2)").arg(value).arg(n);
        return lines.join('\n');
    }
    void byCount() {
        std::stable_sort(items.begin(), items.end(), [](const auto &a, const auto &b) { return a.second > b.second; });
    }
};

QString stripIn(const std::string &relative) {
    return QString::fromStdString(relative.rfind("in ", 0) == 0 ? relative.substr(3) : relative);
}

}  // namespace

QString limitLines(const QString &text, long long limit) {
    if (limit <= 0) return text;
    limit = std::max(3LL, limit);
    const QStringList lines = text.split('\n');
    if (lines.size() <= limit) return text;
    return (lines.mid(0, int(limit - 1)) << "...").join('\n');
}

std::array<QString, JobColumnCount> summaryOf(const std::vector<const JobRow *> &rows, const JobDisplayContext &c) {
    std::array<QString, JobColumnCount> s;
    Counted machines, apps, processors, powers, states;
    QString minTime, maxTime;
    long long delivered = 0, frames = 0;
    std::set<QString> rates;
    double estimates = 0, costs = 0;
    bool anyEstimate = false, anyCost = false;
    std::vector<long long> etcs;
    int withException = 0, withHold = 0;
    std::map<QString, double> powerNumber;
    for (size_t i = 0; i < rows.size(); ++i) {
        const JobRow &r = *rows[i];
        const auto &t = r.data.text;
        machines.add(t[ColDestinationMachine]);
        if (i == 0 || t[ColSubmittedOn] < minTime) minTime = t[ColSubmittedOn];
        if (i == 0 || t[ColSubmittedOn] > maxTime) maxTime = t[ColSubmittedOn];
        apps.add(t[ColRenderApp]);
        delivered += r.job.output().value_or(0);
        frames += r.job.framecount().value_or(0);
        if (!t[ColRate].isEmpty()) rates.insert(t[ColRate]);
        if (const auto e = r.job.estimate()) estimates += *e, anyEstimate = true;
        if (const auto cost = r.job.cost()) costs += *cost, anyCost = true;
        if (r.job.clientstate().value_or("") == "rendering" && r.job.etc() && *r.job.etc())
            etcs.push_back(*r.job.etc());
        processors.add(r.job.processor() ? QString::fromStdString(*r.job.processor()) : QString("?"));
        if (!t[ColPower].isEmpty()) {
            powers.add(t[ColPower]);
            powerNumber[t[ColPower]] = r.job.power().value_or(0);
        }
        states.add(QString::fromStdString(groupedState(r.job.clientstate().value_or(""))));
        if (!t[ColExceptions].isEmpty()) ++withException;
        if (!t[ColHold].isEmpty()) ++withHold;
    }
    const int n = int(rows.size());
    machines.byCount();
    apps.byCount();
    processors.byCount();
    s[ColDestinationMachine] = machines.text();
    if (n) s[ColSubmittedOn] = minTime + "\nto\n" + maxTime;
    s[ColRenderApp] = apps.text();
    s[ColFramesRendered] = QString("%1\nof\n%2").arg(delivered).arg(frames);
    if (rates.size() == 1) s[ColRate] = *rates.begin();
    else if (rates.size() > 1) s[ColRate] = *rates.begin() + "\nto\n" + *rates.rbegin();
    if (anyEstimate) s[ColCostExpected] = "US $" + QString::number(estimates, 'f', 0);
    if (!etcs.empty()) {
        const auto [lo, hi] = std::minmax_element(etcs.begin(), etcs.end());
        if (*lo == *hi) s[ColEstimatedCompletion] = QString::fromStdString(humanize_at(double(*lo), c.now));
        else
            s[ColEstimatedCompletion] =
                stripIn(humanize_at(double(*lo), c.now)) + "\nto\n" + stripIn(humanize_at(double(*hi), c.now));
    }
    s[ColProcessor] = processors.text();
    if (anyCost) s[ColCostConsumed] = "US $" + QString::number(costs, 'f', 0);
    std::stable_sort(powers.items.begin(), powers.items.end(),
                     [&](const auto &a, const auto &b) { return powerNumber[a.first] > powerNumber[b.first]; });
    s[ColPower] = powers.text();
    auto statePos = [&](const QString &st) {
        const auto it = std::find(c.stateOrder.begin(), c.stateOrder.end(), st.toStdString());
        return it == c.stateOrder.end() ? c.stateOrder.size() : size_t(it - c.stateOrder.begin());
    };
    std::stable_sort(states.items.begin(), states.items.end(),
                     [&](const auto &a, const auto &b) { return statePos(a.first) < statePos(b.first); });
    s[ColFarmStatus] = states.text();
    s[ColExceptions] = QString("Yes (%1)\nNo (%2)").arg(withException).arg(n - withException);
    s[ColHold] = QString("Yes (%1)\nNo (%2)").arg(withHold).arg(n - withHold);
    if (frames > 0) s[ColProgress] = QString("%1%").arg(std::lround(double(delivered) * 100.0 / double(frames)));
    for (auto &text : s) text = limitLines(text, c.summaryLineMax);
    return s;
}

std::array<QString, JobColumnCount> summarizeJobs(const std::vector<const JobRow *> &all,
                                                  const std::vector<const JobRow *> &selected,
                                                  const JobDisplayContext &c) {
    if (selected.size() > 1) return summaryOf(selected, c);
    if (all.size() > 1) return summaryOf(all, c);
    return {};
}

}  // namespace vantorell

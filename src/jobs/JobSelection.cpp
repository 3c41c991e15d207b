/*
 * Turns remembered names into row numbers for each new list: names requested since the last
 * refresh win outright, and without a request the old selection is kept by name.
 */
#include "jobs/JobSelection.h"

namespace vantorell {

void JobSelection::request(const std::set<std::string> &names) { pending_.insert(names.begin(), names.end()); }

JobSelection::Outcome JobSelection::apply(const std::vector<std::string> &names,
                                          const std::set<std::string> &selectedBefore) {
    Outcome out;
    const bool asked = !pending_.empty();
    std::set<std::string> found;
    for (int i = 0; i < int(names.size()); ++i) {
        const std::string &n = names[size_t(i)];
        if (pending_.count(n)) {
            found.insert(n);
            out.rows.push_back(i);
        } else if (!asked && selectedBefore.count(n)) {
            out.rows.push_back(i);
        }
    }
    for (const std::string &n : pending_)
        if (!found.count(n)) out.missing.push_back(n);
    // Missing names are reported once, then forgotten, so the next refresh keeps the selection by
    // name again.
    pending_.clear();
    return out;
}

}  // namespace vantorell

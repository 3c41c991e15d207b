#pragma once
// The job status table's selection across refreshes: names selected stay
// selected while they are listed, and names asked for (after a submission)
// are selected once they appear.
#include <set>
#include <string>
#include <vector>

namespace vantorell {

class JobSelection {
public:
    // Select these after the next refresh; the current selection is then dropped.
    void request(const std::set<std::string> &names);
    const std::set<std::string> &pending() const { return pending_; }
    void dropPending() { pending_.clear(); }

    struct Outcome {
        std::vector<int> rows;             // rows to select, ascending
        std::vector<std::string> missing;  // asked-for names not in the list
    };
    // The new list in display order, and the names selected before it came.
    Outcome apply(const std::vector<std::string> &names, const std::set<std::string> &selectedBefore);

private:
    std::set<std::string> pending_;
};

}  // namespace vantorell

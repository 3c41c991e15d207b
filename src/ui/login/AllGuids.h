#pragma once
// The saved agent IDs a user can switch between, stored in the setting
// "all_guids" as [[ID, name], ...]. The agent keeps one list, loaded once
// its window is up, and hands it to the pages that show or edit it.
#include <QString>
#include <vector>

namespace vantorell {

class AgentState;

struct GuidData {
    QString guid;  // bare agent ID, empty for an empty row
    QString name;
};

class AllGuidsList {
public:
    static constexpr int MaxGuidCount = 5;
    // A name is a short label for the switcher and the settings panel.
    static constexpr int MaxNameLength = 40;
    // `state` tells the ID in use.
    explicit AllGuidsList(const AgentState &state) : state_(state) {}
    void load();
    void save() const;
    QString current_name() const;
    int valid_count() const;
    // The farm's "clear_guids": only the current ID remains, named "main".
    void clear_to_current();
    // The bare ID in use; empty when there is none.
    QString current() const;
    std::vector<GuidData> entries;

private:
    const AgentState &state_;
};

}  // namespace vantorell

#pragma once
// A job handed over by a submission plug-in, in the form the plug-in writes it
// and the job queue stores it. Both records are immutable once built: change
// one through `with`, which checks the result again.
#include "common/AttrUtils.h"

#include <string>
#include <vector>

namespace vantorell {

// One camera or take named by the plug-in.
struct PluginSubscene {
    std::string name;
    std::string framelist;   // "" means the job's frame list applies
    std::string outputname;  // "" means the job's output name applies

    static const attr_utils::Schema &schema();
    // Throws attr_utils::AttrError when a member is missing or of the wrong type.
    static PluginSubscene from_dict(const attr_utils::Json &object);
    attr_utils::Json as_dict() const;

    bool operator==(const PluginSubscene &o) const {
        return name == o.name && framelist == o.framelist && outputname == o.outputname;
    }
    bool operator!=(const PluginSubscene &o) const { return !(*this == o); }
};

struct PluginJob {
    std::string renderapp;
    std::string scenefile;
    std::string framelist;
    std::string outputname;
    std::string outputformat;
    bool deletesourceafterupload = false;
    bool headless = false;
    std::vector<PluginSubscene> subscenes;

    static const attr_utils::Schema &schema();
    // Required members present, every type right (a flag must be true or
    // false), members not listed ignored. Throws attr_utils::AttrError.
    static PluginJob from_dict(const attr_utils::Json &object);
    // All eight members in their order, each subscene with all three of its own.
    attr_utils::Json as_dict() const;
    PluginJob with(const attr_utils::Json &changes) const;
    // Text form for the log: PluginJob(renderapp="...", ...).
    std::string toString() const;

    bool operator==(const PluginJob &o) const;
    bool operator!=(const PluginJob &o) const { return !(*this == o); }
};

}  // namespace vantorell

#pragma once
// The job status table's saved layout: the header's state and the sort, in
// the "JobDisplay" section of the settings file.
#include "core/IniSettings.h"
#include "jobs/JobSortSpec.h"

#include <QByteArray>

#include <optional>
#include <vector>

namespace vantorell {

struct JobDisplayLayout {
    QByteArray headerState;  // the toolkit's header state bytes
    bool headerReadable = true;
    JobSortSpec sort;
    // Columns the user sized by hand; the others follow their contents.
    std::vector<int> userSized;

    // Absent unless the section is there with version "9".
    static std::optional<JobDisplayLayout> fromIni(const std::optional<IniDict> &section);
    IniDict toIni() const;
};

}  // namespace vantorell

/*
 * Splits the typed text once, when it is set, so that testing a row only walks the finished word
 * list. Different words may be found in different columns, and with no words just the account and
 * family conditions decide.
 */
#include "jobs/JobFilter.h"

namespace vantorell {

void JobFilter::setText(const QString &text) {
    text_ = text;
    words_ = text.split(' ', Qt::SkipEmptyParts);
}

bool JobFilter::matches(const JobRow &row) const {
    if (thisAccountOnly && !row.primary) return false;
    if (family && row.family != *family) return false;
    const auto &t = row.data.text;
    for (const QString &word : words_) {
        bool found = false;
        for (const int column : {ColJobNumber, ColSceneFile, ColRenderApp, ColDestinationMachine})
            if (t[size_t(column)].contains(word, Qt::CaseInsensitive)) {
                found = true;
                break;
            }
        if (!found) return false;
    }
    return true;
}

}  // namespace vantorell

#pragma once
// Reads the farm's job list text straight into the status table's rows, and
// keeps the last list's rows with their bytes: a row the farm sends exactly
// as before is neither parsed nor made again, only its clock texts. A studio
// keeps thousands of jobs of which a few change between two refreshes.
//
// What it reads is what parse_joblist reads from the same text: the same
// rows, loads and rows left out. Text it cannot follow row by row (a list
// with names that repeat, a pre-pass of a pre-pass, anything malformed) is
// read as a whole by parse_joblist, which also gives the same errors.
#include "jobs/JobRowData.h"
#include "tractor/FarmRequest.h"

#include <cstdint>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace vantorell {

class JobListReader {
public:
    struct Rows {
        std::vector<JobRow> rows;  // in the farm's order, GI pre-passes folded into their jobs
        ProcessorLoadSummary cpu, gpu;
        std::vector<std::pair<std::string, std::string>> skipped;  // as JobListResult's
        size_t madeAgain = 0;  // rows read and made afresh; the others are the last list's
    };

    // Throws TractorReplyError when the list cannot be read at all.
    Rows read(std::string text, const JobDisplayContext &context);
    // Forgets the last list: the next one is read whole.
    void forget();

private:
    struct Span {
        size_t from = 0, size = 0;
    };
    // One row of the last list: where its bytes are in `text_` and what was made of them.
    struct Kept {
        Span bytes;
        std::string name;  // as job_map_name reads it
        bool giPass = false;
        Span giBytes;         // the pre-pass folded into this job (size 0: none)
        bool hasRow = false;  // false for pre-passes and rows left out
        JobRow row;
    };
    struct Context {
        std::string bareAgentGuid;
        bool monthFirst = true;
        char pathSeparator = '/';
        const void *levels = nullptr;
        const void *wireLevels = nullptr;
        bool operator==(const Context &o) const {
            return bareAgentGuid == o.bareAgentGuid && monthFirst == o.monthFirst && pathSeparator == o.pathSeparator &&
                   levels == o.levels && wireLevels == o.wireLevels;
        }
    };

    Rows readWhole(const std::string &text, const JobDisplayContext &context);

    std::string text_;  // the last list's text
    std::vector<Kept> kept_;
    std::unordered_multimap<std::uint64_t, size_t> byBytes_;  // hash of a row's bytes -> kept_
    Context context_;
};

}  // namespace vantorell

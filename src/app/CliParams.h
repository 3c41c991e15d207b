#pragma once
// The agent's command-line switches. Any argument equal to a switch (letter
// case aside) sets it; everything else is ignored.
#include <string>
#include <vector>

class QStringList;

namespace vantorell {

struct CliParams {
    const bool hide_window = false;                 // "-hide"
    const bool minimize_window = false;             // "-minimize"
    const bool toggle_run_at_startup = false;       // "-togglestartup" (Windows)
    const bool exit_if_duplicate_instance = false;  // "-exitifduplicateinstance"

    static CliParams fromArguments(const std::vector<std::string> &args);
    static CliParams fromArguments(const QStringList &args);
};

}  // namespace vantorell

#include "common/Error.h"

#include <boost/stacktrace.hpp>
#include <sstream>

namespace vantorell {

VantorellError::VantorellError(const std::string &what)
    : std::runtime_error(what), trace_(currentStackTrace(2)) {}

std::string currentStackTrace(int skip) {
    std::ostringstream out;
    boost::stacktrace::stacktrace st(size_t(skip), size_t(64));
    int n = 0;
    for (const auto &frame : st) {
        out << "  #" << n++ << ' ' << frame.name();
        const std::string file = frame.source_file();
        if (!file.empty()) out << " at " << file << ':' << frame.source_line();
        out << '\n';
    }
    return out.str();
}

}  // namespace vantorell

#include "common/Error.h"

#include <boost/stacktrace.hpp>
#include <mutex>
#include <sstream>

namespace vantorell {

namespace {
std::string formatTrace(const boost::stacktrace::stacktrace &st) {
    std::ostringstream out;
    int n = 0;
    for (const auto &frame : st) {
        out << "  #" << n++ << ' ' << frame.name();
        const std::string file = frame.source_file();
        if (!file.empty()) out << " at " << file << ':' << frame.source_line();
        out << '\n';
    }
    return out.str();
}
}  // namespace

struct VantorellError::Trace {
    boost::stacktrace::stacktrace frames;
    std::once_flag resolved;
    std::string text;
};

__attribute__((noinline)) VantorellError::VantorellError(const std::string &what)
    : std::runtime_error(what), trace_(std::make_shared<Trace>()) {
    trace_->frames = boost::stacktrace::stacktrace(1, 64);
}

const std::string &VantorellError::trace() const {
    std::call_once(trace_->resolved, [this] { trace_->text = formatTrace(trace_->frames); });
    return trace_->text;
}

std::string currentStackTrace(int skip) {
    return formatTrace(boost::stacktrace::stacktrace(size_t(skip), size_t(64)));
}

}  // namespace vantorell

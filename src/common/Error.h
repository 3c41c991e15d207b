#pragma once
// Base of the agent's own failure types. The trace of where a failure was
// raised is captured at construction, so the exception guard can log it even
// after the stack has unwound.
#include <stdexcept>
#include <string>

namespace vantorell {

class VantorellError : public std::runtime_error {
public:
    explicit VantorellError(const std::string &what);
    // Multi-line trace of the frames active when the failure was made.
    const std::string &trace() const { return trace_; }
    // Name of the failure type for the log ("FarmTalkError", ...).
    virtual const char *typeName() const { return "VantorellError"; }

private:
    std::string trace_;
};

// Captures the current call stack as text, one frame a line.
std::string currentStackTrace(int skip = 1);

}  // namespace vantorell

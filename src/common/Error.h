#pragma once
// Base of the agent's own failure types. The trace of where a failure was
// raised is captured at construction, so the exception guard can log it even
// after the stack has unwound.
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace vantorell {

class VantorellError : public std::runtime_error {
public:
    explicit VantorellError(const std::string &what);
    // Multi-line trace of the frames active when the failure was made.
    // Only the return addresses are taken when the failure is made; names and
    // lines are resolved on first use, since that costs far more than a throw.
    const std::string &trace() const;
    // Name of the failure type for the log ("FarmTalkError", ...).
    virtual const char *typeName() const { return "VantorellError"; }
    // Values of the raising code worth seeing in the log, in the order added;
    // the exception guard prints them under "Locals:".
    const std::vector<std::pair<std::string, std::string>> &locals() const { return locals_; }

protected:
    void addLocal(std::string name, std::string value) { locals_.emplace_back(std::move(name), std::move(value)); }

private:
    struct Trace;
    std::shared_ptr<Trace> trace_;
    std::vector<std::pair<std::string, std::string>> locals_;
};

// Captures the current call stack as text, one frame a line. Never inlined,
// so that `skip` counts the same frames in every build.
__attribute__((noinline)) std::string currentStackTrace(int skip = 1);

}  // namespace vantorell

/*
 * Turns the raw bytes of a control connection into checked requests, in three stages. Bytes are
 * buffered and handed out as whole lines, each line is parsed into an envelope or an error code
 * with its message, and the members that certain commands need are then checked separately. One
 * feed may complete several lines, so next() has to be called until it gives nothing. Bad input is
 * reported through return values.
 */
#include "common/ControlRequest.h"

#include "common/ControlProtocol.h"

namespace vantorell::control {

void RequestLineReader::feed(const char *data, std::size_t size) {
    if (overlong_) return;
    // Drop what was taken before growing, so a long stream keeps one line's worth.
    if (start_ > 0 && start_ >= buffer_.size() / 2) {
        // Waiting until about half the buffer is taken keeps the bytes moved in proportion to the
        // bytes dropped; erasing after each line would shift the whole remainder every time.
        buffer_.erase(0, start_);
        start_ = 0;
    }
    buffer_.append(data, size);
}

std::optional<std::string> RequestLineReader::next() {
    while (!overlong_) {
        const std::size_t newline = buffer_.find('\n', start_);
        // Without a newline this is the length of the unfinished tail, so an endless line is
        // stopped by the limit and not buffered until its end arrives.
        const std::size_t length = (newline == std::string::npos ? buffer_.size() : newline) - start_;
        if (length > MaxRequestBytes) {
            overlong_ = true;
            buffer_.clear();
            start_ = 0;
            return std::nullopt;
        }
        if (newline == std::string::npos) return std::nullopt;
        std::string line = buffer_.substr(start_, length);
        start_ = newline + 1;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.find_first_not_of(" \t") == std::string::npos) continue;
        return line;
    }
    return std::nullopt;
}

ParsedRequest parseRequestLine(const std::string &line) {
    ParsedRequest r;
    r.body = nlohmann::json::parse(line, nullptr, false);
    if (r.body.is_discarded() || !r.body.is_object()) {
        // Replaces the parser's discarded marker, or a value that is no object, with plain null.
        r.body = nullptr;
        r.errorCode = code::BadRequest;
        r.message = "A request is one JSON object on one line.";
        return r;
    }
    // Taken before the version and command checks, so that their errors can still carry the
    // request's id.
    if (const auto id = r.body.find("id"); id != r.body.end()) r.id = *id;
    const auto v = r.body.find("v");
    // 1 and 1.0 are the same number to a JSON writer.
    if (v == r.body.end() || !v->is_number() || v->get<double>() != double(ProtocolVersion)) {
        r.errorCode = code::BadVersion;
        r.message = "This agent speaks version " + std::to_string(ProtocolVersion) +
                    " (\"v\": " + std::to_string(ProtocolVersion) + ").";
        return r;
    }
    const auto cmd = r.body.find("cmd");
    if (cmd == r.body.end() || !cmd->is_string()) {
        r.errorCode = code::BadRequest;
        r.message = "The request names no \"cmd\".";
        return r;
    }
    r.cmd = cmd->get<std::string>();
    return r;
}

std::optional<std::vector<std::string>> jobNames(const nlohmann::json &request) {
    const auto it = request.find("jobs");
    // On a JSON value that is not an object, find() gives end(), so it is refused here without
    // throwing.
    if (it == request.end() || !it->is_array() || it->empty() || it->size() > 10000) return std::nullopt;
    std::vector<std::string> names;
    names.reserve(it->size());
    for (const auto &n : *it) {
        if (!n.is_string() || n.get_ref<const std::string &>().empty()) return std::nullopt;
        names.push_back(n.get<std::string>());
    }
    return names;
}

std::optional<std::string> memberError(const std::string &cmd, const nlohmann::json &request) {
    if (cmd == "hold" || cmd == "unhold" || cmd == "cancel" || cmd == "power") {
        if (!jobNames(request)) return "\"jobs\" must list one or more job names.";
        if (cmd == "power") {
            const auto p = request.find("power");
            if (p == request.end() || !p->is_number() || !(p->get<double>() > 0))
                return "\"power\" must be a number above 0.";
        }
    } else if (cmd == "logs") {
        const auto job = request.find("job");
        if (job == request.end() || !job->is_string() || job->get_ref<const std::string &>().empty())
            return "\"job\" must name a job.";
    }
    return std::nullopt;
}

}  // namespace vantorell::control

// libFuzzer target over the reader of the agent's control channel: what any
// local program may write to the socket. The first byte picks the sizes the
// stream arrives in; the rest is the stream. Beyond not crashing:
// - the lines read do not depend on how the stream was cut;
// - no line is longer than the limit, holds a newline or is blank;
// - an overlong line ends the stream, and nothing before it is lost;
// - each line is a request (an object with our version and a string cmd)
//   or an error with a known code and a message, and the answer to it
//   serialises to one line that reads back.
#include "ControlFuzz.h"

#include "FuzzSupport.h"
#include "common/ControlProtocol.h"
#include "common/ControlRequest.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

using namespace vantorell;

namespace {

struct Read {
    std::vector<std::string> lines;
    bool overlong = false;
};

Read readAll(const std::string &stream, size_t piece) {
    control::RequestLineReader reader;
    Read r;
    for (size_t at = 0; at < stream.size(); at += piece) {
        reader.feed(stream.data() + at, std::min(piece, stream.size() - at));
        while (auto line = reader.next()) r.lines.push_back(std::move(*line));
    }
    r.overlong = reader.overlong();
    return r;
}

void checkAnswer(const control::ParsedRequest &p) {
    static const char *const codes[] = {control::code::BadRequest, control::code::BadVersion};
    if (std::find(std::begin(codes), std::end(codes), std::string_view(p.errorCode)) == std::end(codes))
        fuzzsupport::finding(std::string("unexpected error code ") + p.errorCode);
    if (p.message.empty()) fuzzsupport::finding("an error without a message");
    const nlohmann::ordered_json answer = {{"v", control::ProtocolVersion},
                                           {"id", p.id},
                                           {"ok", false},
                                           {"error", {{"code", p.errorCode}, {"message", p.message}}}};
    const std::string text = answer.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    if (text.find('\n') != std::string::npos) fuzzsupport::finding("an answer spans lines");
    if (nlohmann::json::parse(text, nullptr, false).is_discarded())
        fuzzsupport::finding("an answer does not read back");
}

}  // namespace

int controlfuzz::fuzzOne(const uint8_t *data, size_t size) {
    if (size < 1) return 0;
    static const size_t pieces[] = {1, 2, 7, 64, 4096, 65536, 65537};
    const size_t piece = pieces[data[0] % 7];
    std::string stream(reinterpret_cast<const char *>(data) + 1, size - 1);
    // Long lines are what the limit is about: a high bit in the first byte
    // repeats the stream until it passes it.
    if ((data[0] & 0x80) && !stream.empty())
        while (stream.size() <= control::MaxRequestBytes + 1) stream += stream;

    const Read whole = readAll(stream, stream.size() + 1);
    const Read cut = readAll(stream, piece);
    if (whole.lines != cut.lines || whole.overlong != cut.overlong)
        fuzzsupport::finding("the lines depend on how the stream was cut");

    size_t consumed = 0;
    for (const std::string &line : whole.lines) {
        if (line.size() > control::MaxRequestBytes) fuzzsupport::finding("a line over the limit");
        if (line.find('\n') != std::string::npos) fuzzsupport::finding("a line holds a newline");
        if (line.find_first_not_of(" \t") == std::string::npos) fuzzsupport::finding("a blank line");
        consumed += line.size();
        const control::ParsedRequest p = control::parseRequestLine(line);
        if (!p.ok()) {
            checkAnswer(p);
            continue;
        }
        if (!p.body.is_object() || p.cmd != p.body["cmd"].get<std::string>())
            fuzzsupport::finding("a request without its command");
        if (p.body["v"].get<double>() != control::ProtocolVersion) fuzzsupport::finding("another version let in");
        if (const auto error = control::memberError(p.cmd, p.body)) {
            if (error->empty()) fuzzsupport::finding("a member error without a message");
            continue;
        }
        // What the agent then relies on is there.
        if (p.cmd == "hold" || p.cmd == "unhold" || p.cmd == "cancel" || p.cmd == "power") {
            const auto names = control::jobNames(p.body);
            if (!names || names->empty()) fuzzsupport::finding("job names let in without names");
            if (p.cmd == "power" && !(p.body["power"].get<double>() > 0)) fuzzsupport::finding("power let in at 0");
        }
        if (p.cmd == "logs" && p.body["job"].get<std::string>().empty()) fuzzsupport::finding("logs of no job");
    }
    if (!whole.overlong && consumed > stream.size()) fuzzsupport::finding("more read than sent");
    return 0;
}

#include "tractor/RequestClient.h"

#include <algorithm>

namespace vantorell {

namespace {

Message onTheWire(const TractorCommand &c) {
    Message m{"command_header", *c.id};
    m.insert(m.end(), c.outgoing_parts.begin(), c.outgoing_parts.end());
    return m;
}

}  // namespace

RequestClient::RequestClient(Inbox &inbox, Setup setup) : inbox_(inbox), setup_(std::move(setup)) {}

double RequestClient::fixedTimeout(double seconds) const {
    if (setup_.timeoutOverride) {
        const auto local = setup_.timeoutOverride();
        if (local && *local != 0) return *local;
    }
    return seconds;
}

double RequestClient::timeoutFor(const RawRequest &request) const {
    return request.timeoutSetting ? fixedTimeout(setup_.setting(request.timeoutSetting))
                                  : fixedTimeout(request.fixedTimeout);
}

void RequestClient::send(RawRequest request, TractorInterface::RawCompletion done) {
    if (request.keyword() == "jobredirect2") {
        // A redirected job may be the one whose output was held back.
        done = [this, done = std::move(done)](FarmResult<Message> reply) {
            if (reply.ok() && !reply.value().empty() && reply.value()[0] == "ok")
                inbox_.post(inbox::JustRedirectedJob{});
            done(std::move(reply));
        };
    }
    // Not running, the tractor may not even have its setup: answer at once.
    double timeout = 0;
    std::string unsendable;
    if (!setup_.canSend || !setup_.canSend()) {
        unsendable = "the agent is not connected to the farm";
    } else {
        try {
            timeout = timeoutFor(request);
        } catch (const std::exception &e) {
            unsendable = e.what();
        }
    }
    auto command = std::make_shared<TractorCommand>(std::move(request.fields), std::move(done), timeout);
    if (!unsendable.empty()) {
        command->complete(FarmError{FarmError::Kind::NoAnswer, unsendable});
        return;
    }
    deadlines_.add(command);
    inbox_.post(inbox::SendCommand{command});
}

std::optional<Message> RequestClient::carry(const std::shared_ptr<TractorCommand> &command) {
    if (command->done()) return std::nullopt;
    command->id = std::to_string(++lastId_);
    inFlight_.push_back(command);
    return onTheWire(*command);
}

bool RequestClient::answer(const std::string &id, Message fields) {
    const auto it = std::find_if(inFlight_.begin(), inFlight_.end(), [&](const auto &c) { return c->id == id; });
    if (it == inFlight_.end()) return false;
    const auto command = *it;
    inFlight_.erase(it);
    return command->complete(std::move(fields));
}

std::vector<Message> RequestClient::resend() const {
    std::vector<Message> out;
    for (const auto &c : inFlight_)
        if (!c->done()) out.push_back(onTheWire(*c));
    return out;
}

void RequestClient::dropCompleted() {
    inFlight_.erase(std::remove_if(inFlight_.begin(), inFlight_.end(), [](const auto &c) { return c->done(); }),
                    inFlight_.end());
}

void RequestClient::completeLeft() {
    const FarmError stopping{FarmError::Kind::NoAnswer, "the agent is stopping"};
    for (const auto &c : inFlight_) c->complete(stopping);
    inFlight_.clear();
    for (const auto &c : inbox_.takeCommands())
        if (c) c->complete(stopping);
}

}  // namespace vantorell

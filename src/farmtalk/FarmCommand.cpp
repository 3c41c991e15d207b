// One-shot commands: one message out, one answer back, over a short-lived
// connection with the static link key, retried until the deadline.
#include "farmtalk/FarmTalk.h"

#include <fmt/format.h>

namespace vantorell {

// Sends a command and waits for the first message that comes back. response() opens the connection
// through connect() if there is none, queues the command with sendMessage(), then alternates
// between flushing and reading until an answer or the deadline. An error during the exchange
// closes the connection and starts over, while a failed connect() ends the attempt at once. After
// an answer the connection stays open for the next command.
FarmCommand::FarmCommand(std::string staticLinkKey, std::optional<std::string> agentguid, Address address,
                         std::optional<double> timeout, std::string version, bool addSequence,
                         int max_connection_attempts)
    : staticLinkKey_(std::move(staticLinkKey)),
      agentguid_(std::move(agentguid)),
      address_(std::move(address)),
      timeout_(timeout),
      version_(std::move(version)),
      addSequence_(addSequence),
      max_connection_attempts_(max_connection_attempts) {}

FarmCommand::~FarmCommand() { close(); }

void FarmCommand::close() {
    if (fconn_) fconn_->close();
    fconn_.reset();
}

// Only queues the message; the loop in response() puts it on the wire. With numbering on, the
// sequence number becomes the first field.
void FarmCommand::sendMessage(const Message &fields) {
    if (!addSequence_) {
        fconn_->send(fields);
        return;
    }
    Message numbered;
    numbered.reserve(fields.size() + 1);
    numbered.emplace_back(std::to_string(sequence_++));
    numbered.insert(numbered.end(), fields.begin(), fields.end());
    fconn_->send(numbered);
}

bool FarmCommand::connect(double timeout) {
    if (fconn_) return true;
    ++connection_attempts_;
    // Attempts add up over the life of the object, also across commands. With a limit of 3 the
    // fourth call fails without trying; 0 or less means no limit.
    if (max_connection_attempts_ > 0 && connection_attempts_ > max_connection_attempts_) return false;
    int fd = -1;
    try {
        fd = make_socket().connect(address_, timeout);
        fconn_ = std::make_unique<FarmConnection>(fd, local_address(fd));
        fd = -1;  // the connection owns it now
        fconn_->setupSender(staticLinkKey_);
        // Numbering restarts with each connection, so with numbering on, "iam" is 0 and the first
        // command after it is 1.
        sequence_ = 0;
        if (agentguid_) sendMessage({"iam", *agentguid_, "False", version_});
        return true;
    } catch (const std::exception &) {
        // Any failure here means no connection; response() reports it as no answer.
    }
    close_socket(fd);
    close();
    return false;
}

std::optional<Message> FarmCommand::response(const Message &command, double timeout) {
    const double wait = timeout_.value_or(timeout);
    const double deadline = monotonic() + wait;
    while (monotonic() < deadline) {
        try {
            if (!connect(wait)) break;
            sendMessage(command);
            while (monotonic() < deadline) {
                const double slice = std::max(1.0, deadline - monotonic());
                if (fconn_->outgoing.len()) {
                    wait_socket(fconn_->socket, true, slice);
                    fconn_->send();
                } else {
                    wait_socket(fconn_->socket, false, slice);
                    fconn_->receive();
                }
                if (!fconn_->message_list.empty()) {
                    Message answer = std::move(fconn_->message_list.front());
                    // Other messages from the same read are dropped, so that they are not taken
                    // for the answer to the next command.
                    fconn_->message_list.clear();
                    if (addSequence_ && !answer.empty()) answer.erase(answer.begin());
                    return answer;
                }
            }
        } catch (const SocketError &) {
            // The next round connects anew and sends the command again, even if the peer had
            // already received it.
            close();
        } catch (const FarmTalkError &) {
            close();
        }
    }
    close();
    return std::nullopt;
}

}  // namespace vantorell

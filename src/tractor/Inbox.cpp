#include "tractor/Inbox.h"

#include <algorithm>
#include <poll.h>

namespace vantorell {

void Inbox::open() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!pair_) pair_ = std::make_unique<SocketPair>();
}

void Inbox::close() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (pair_) {
        pair_->close();
        pair_.reset();
    }
}

void Inbox::wake() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (pair_) pair_->notify();
}

void Inbox::post(InboxMessage message) {
    std::lock_guard<std::mutex> lock(mutex_);
    messages_.push_back(std::move(message));
    if (pair_) pair_->notify();
}

std::optional<InboxMessage> Inbox::pop() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (messages_.empty()) return std::nullopt;
    InboxMessage m = std::move(messages_.front());
    messages_.pop_front();
    return m;
}

bool Inbox::empty() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return messages_.empty();
}

std::vector<std::shared_ptr<TractorCommand>> Inbox::takeCommands() {
    std::vector<std::shared_ptr<TractorCommand>> taken;
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto &m : messages_)
        if (auto *c = std::get_if<inbox::SendCommand>(&m)) taken.push_back(std::move(c->command));
    messages_.erase(std::remove_if(messages_.begin(), messages_.end(),
                                   [](const InboxMessage &m) { return std::holds_alternative<inbox::SendCommand>(m); }),
                    messages_.end());
    return taken;
}

bool Inbox::wait(double seconds) {
    pollfd p{pair_->read_socket, POLLIN, 0};
    const bool woken = ::poll(&p, 1, int(std::max(0.0, seconds) * 1000)) > 0;
    if (woken) pair_->clear_notifications();
    return woken;
}

void Inbox::clearNotifications() { pair_->clear_notifications(); }

}  // namespace vantorell

#pragma once
// A tractor with no farm behind it, for tests of one screen alone: each
// request waits until the test answers it (by keyword, with the farm's reply
// fields or a FarmError), or is answered at once by a rule the test set.
// Everything happens on the test's thread; the answers still arrive through
// the main thread's queue, as from the real tractor.
#include "tractor/TractorInterface.h"

#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace tractortest {

class FakeTractor : public vantorell::TractorInterface {
public:
    struct Pending {
        vantorell::RawRequest request;
        RawCompletion done;
    };
    // Answers a request at once when it returns a result; else it waits.
    std::function<std::optional<vantorell::FarmResult<vantorell::Message>>(const vantorell::RawRequest &)> rule;
    std::vector<std::string> sent;  // keywords, in order

    void start() override { running_ = true; }
    void start_stopping() override { running_ = false; }
    void join() override {}
    bool is_running() const override { return running_; }
    void reset_because_farm_addresses_changed() override {}
    void pickup_new_job() override {}
    bool make_tech_support_zip_in_outgoing_folder() override { return true; }
    bool receiving() const override { return true; }
    std::vector<std::string> heldjobs() const override { return {}; }
    std::shared_ptr<const std::map<std::string, std::string>> outputfolder() const override {
        return std::make_shared<const std::map<std::string, std::string>>();
    }

    void send_raw(vantorell::RawRequest request, RawCompletion done) override {
        sent.push_back(request.keyword());
        if (rule)
            if (auto answer = rule(request)) return done(std::move(*answer));
        pending_.push_back({std::move(request), std::move(done)});
    }

    // Requests still waiting with this keyword.
    int waiting(const std::string &keyword) const {
        int n = 0;
        for (const auto &p : pending_) n += p.request.keyword() == keyword;
        return n;
    }
    // Completes the oldest waiting request with this keyword; false when none waits.
    bool answer(const std::string &keyword, vantorell::FarmResult<vantorell::Message> reply) {
        for (auto it = pending_.begin(); it != pending_.end(); ++it) {
            if (it->request.keyword() != keyword) continue;
            RawCompletion done = std::move(it->done);
            pending_.erase(it);
            done(std::move(reply));
            return true;
        }
        return false;
    }
    bool fail(const std::string &keyword, vantorell::FarmError::Kind kind = vantorell::FarmError::Kind::NoAnswer,
              const std::string &why = "no answer within 1 s") {
        return answer(keyword, vantorell::FarmError{kind, why});
    }

private:
    bool running_ = true;
    std::deque<Pending> pending_;
};

}  // namespace tractortest

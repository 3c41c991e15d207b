#pragma once
// The farm requests the submission needs, as an interface. The tractor owns
// the real ones; until it is started (or in offline mode) the default answers
// every request with its no-answer value, exactly as the tractor does when no
// reply comes in time.
#include "common/PowerLevels.h"

#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace vantorell {

// The account states the farm reports ("checkaccount").
enum class AccountStatus {
    Active = 1,
    NotActivated = 2,
    Invalid = 3,
    Suspended = 4,
    Upgrade = 5,
    CreditCardExpired = 6,
};

// A known state, or the farm's own text when it sent one we do not know.
using AccountStatusValue = std::variant<AccountStatus, std::string>;

// "Active" -> Active, ..., "Credit Card Expired" -> CreditCardExpired; other text unchanged.
AccountStatusValue account_status_from_text(const std::string &text);
// The farm's text for a state ("Credit Card Expired"), or the carried text.
std::string account_status_text(const AccountStatusValue &status);

// The answer to `preregister_job`.
struct JobPreregistration {
    PowerLevelTable power_levels;
    std::string pricing_caveat;
    AccountStatusValue account_status = std::string();
    std::string job_number;  // "job" followed by the farm's number
    std::string tos_ver;     // current terms-of-service version, as the farm wrote it
    std::vector<std::string> render_app_full_names;
};

class FarmRequests {
public:
    virtual ~FarmRequests() = default;

    // Power levels, pricing caveat, account status, a new job number, the terms
    // version and the supported applications in one request. Absent when no
    // reply came within "JobInitTimeout".
    virtual std::optional<JobPreregistration> preregister_job() = 0;
    // `count` more job numbers, each "job" and a number; empty on no reply or
    // any reply other than "ok".
    virtual std::vector<std::string> get_job_numbers(int count) = 0;
    // Wakes the tractor to look for newly queued jobs; returns at once.
    virtual void pickup_new_job() = 0;
};

// Every request unanswered: what the agent gets while no tractor runs.
class NoFarmRequests : public FarmRequests {
public:
    std::optional<JobPreregistration> preregister_job() override { return std::nullopt; }
    std::vector<std::string> get_job_numbers(int) override { return {}; }
    void pickup_new_job() override {}
};

}  // namespace vantorell

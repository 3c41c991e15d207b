/*
 * Converts account statuses to and from text through one shared table, so both directions agree.
 */
#include "jobs/FarmRequests.h"

namespace vantorell {

namespace {

struct StatusName {
    AccountStatus status;
    const char *text;
};

constexpr StatusName StatusNames[] = {
    {AccountStatus::Active, "Active"},   {AccountStatus::NotActivated, "NotActivated"},
    {AccountStatus::Invalid, "Invalid"}, {AccountStatus::Suspended, "Suspended"},
    {AccountStatus::Upgrade, "Upgrade"}, {AccountStatus::CreditCardExpired, "Credit Card Expired"},
};

}  // namespace

AccountStatusValue account_status_from_text(const std::string &text) {
    for (const StatusName &n : StatusNames)
        if (text == n.text) return n.status;
    // Unknown text is kept as it is, and account_status_text() returns it unchanged.
    return text;
}

std::string account_status_text(const AccountStatusValue &status) {
    if (const auto *text = std::get_if<std::string>(&status)) return *text;
    const AccountStatus value = std::get<AccountStatus>(status);
    for (const StatusName &n : StatusNames)
        if (n.status == value) return n.text;
    // A status missing from the table is written as its number.
    return std::to_string(static_cast<int>(value));
}

}  // namespace vantorell

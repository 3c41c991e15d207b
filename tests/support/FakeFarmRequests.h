#pragma once
// The farm as the submission pipeline asks it, answering what the test set:
// a preregistration (or none: no answer in time) and spare job numbers.
#include "jobs/FarmRequests.h"

#include <optional>
#include <string>
#include <vector>

namespace testsupport {

class FakeFarmRequests : public vantorell::FarmRequests {
public:
    std::optional<vantorell::JobPreregistration> preregistration;
    std::vector<std::string> extraNumbers;  // handed out by get_job_numbers, as many as asked and available
    std::vector<int> numbersAsked;
    int pickups = 0;

    // An active account with job number `number` and terms version 0.
    static vantorell::JobPreregistration active(const std::string &number = "job100") {
        vantorell::JobPreregistration p;
        p.pricing_caveat = "Prices may vary";
        p.account_status = vantorell::AccountStatus::Active;
        p.job_number = number;
        p.tos_ver = "0";
        return p;
    }

    std::optional<vantorell::JobPreregistration> preregister_job() override { return preregistration; }
    std::vector<std::string> get_job_numbers(int count) override {
        numbersAsked.push_back(count);
        std::vector<std::string> out;
        for (int i = 0; i < count && i < static_cast<int>(extraNumbers.size()); ++i) out.push_back(extraNumbers[i]);
        return out;
    }
    void pickup_new_job() override { ++pickups; }
};

}  // namespace testsupport

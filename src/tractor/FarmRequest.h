#pragma once
// The requests the agent makes of the farm, as typed values: what each sends,
// how long it may wait and how its reply is read. A request completes once,
// with its reply or a FarmError; TractorInterface::send carries them.
#include "common/Error.h"
#include "common/Result.h"
#include "core/OldFarmParameters.h"
#include "farmtalk/FarmMessage.h"
#include "jobs/FarmRequests.h"
#include "jobs/Job.h"

#include <nlohmann/json.hpp>

#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace vantorell {

// Why a request has no reply.
struct FarmError {
    enum class Kind {
        NoAnswer,    // nothing came back in time (or the agent is offline or stopping)
        Refused,     // the farm answered no
        Unreadable,  // the reply lacks what the request reads
    };
    Kind kind = Kind::NoAnswer;
    std::string why;
};
template <typename T>
using FarmResult = Result<T, FarmError>;

// "no answer", "refused", "unreadable reply".
const char *farm_error_kind_text(FarmError::Kind kind);

// A reply that lacks what a request reads.
class TractorReplyError : public VantorellError {
public:
    using VantorellError::VantorellError;
    const char *typeName() const override { return "TractorReplyError"; }
};

struct ProcessorLoadSummary {
    double load = 0;
    std::optional<double> lowPower;
    std::optional<double> highPower;
    bool operator==(const ProcessorLoadSummary &o) const {
        return load == o.load && lowPower == o.lowPower && highPower == o.highPower;
    }
};

struct SliceLog {
    std::string output;
    std::string frames;
    std::optional<std::string> ui_tab_title;
};

struct JobListResult {
    std::vector<Job> jobs;
    ProcessorLoadSummary cpu;
    ProcessorLoadSummary gpu;
    // Rows left out because they could not be read: the job's name (or its
    // place in the list when it has none) and why.
    std::vector<std::pair<std::string, std::string>> skipped;
};

// A request the farm answers with "ok" and nothing else worth keeping.
struct Done {};

// What a request puts on the wire and how long its answer may take.
struct RawRequest {
    Message fields;                // keyword first
    const char *timeoutSetting{};  // a farm setting in seconds, or null for fixedTimeout
    double fixedTimeout = 10;
    std::string keyword() const { return fields.empty() ? std::string() : fields.front().str(); }
};

// Why a budget change is refused when the job is past it.
inline constexpr const char *BudgetTooLate = "too late";

namespace request {

struct Preregister {
    using Reply = JobPreregistration;
    RawRequest raw() const;
    static Reply read(const Message &reply);
};

struct JobNumbers {
    int count = 1;
    using Reply = std::vector<std::string>;  // each "job" and a number
    RawRequest raw() const;
    static FarmResult<Reply> read(const Message &reply);
};

struct CurrentJobs {
    // Finished jobs younger than this are listed too.
    long long finishedWithinSeconds = 86400;
    using Reply = JobListResult;
    RawRequest raw() const;
    static Reply read(const Message &reply);
};

// The same list as the farm wrote it, for a reader that keeps the last one
// (JobListReader) and reads only what changed.
struct CurrentJobsText {
    CurrentJobs list;
    using Reply = std::string;
    RawRequest raw() const { return list.raw(); }
    static Reply read(const Message &reply);
};

// The load of the CPU and GPU farms with the power range running now.
struct FarmLoad {
    using Reply = std::pair<ProcessorLoadSummary, ProcessorLoadSummary>;
    RawRequest raw() const;
    static Reply read(const Message &reply);
};

// The jobs running now at each power level, for the farm load popup; lists
// prepared by prepare_running_powers.
struct RunningPowers {
    struct Reply {
        nlohmann::ordered_json cpu;
        nlohmann::ordered_json gpu;
    };
    RawRequest raw() const;
    static Reply read(const Message &reply);
};

struct CancelJobs {
    std::vector<std::string> names;
    using Reply = Done;
    RawRequest raw() const;
    static FarmResult<Reply> read(const Message &reply);
};

struct RedirectJob {
    std::string name;
    std::string folder;
    using Reply = Done;
    RawRequest raw() const;
    static FarmResult<Reply> read(const Message &reply);
};

struct ChangePower {
    std::vector<std::string> names;
    double power = 0;
    using Reply = Done;
    RawRequest raw() const;
    static FarmResult<Reply> read(const Message &reply);
};

// Refused with why "too late" when the job is past changing.
struct ChangeBudget {
    std::string name;
    std::string budget;
    bool autopower = false;
    using Reply = Done;
    RawRequest raw() const;
    static FarmResult<Reply> read(const Message &reply);
};

// Holds or releases jobs; the reply names the jobs the farm did not change.
struct HoldJobs {
    std::vector<std::string> names;
    bool hold = true;
    struct Reply {
        std::vector<std::string> failed;
    };
    RawRequest raw() const;
    static Reply read(const Message &reply);
};

struct SliceLogs {
    std::string name;
    using Reply = std::vector<SliceLog>;
    RawRequest raw() const;
    static FarmResult<Reply> read(const Message &reply);
};

struct FarmParameters {
    using Reply = nlohmann::ordered_json;
    RawRequest raw() const;
    static FarmResult<Reply> read(const Message &reply);
};

// A reply that cannot be read keeps the current values (an empty record).
struct OldFarmParameters {
    using Reply = vantorell::OldFarmParameters;
    RawRequest raw() const;
    static Reply read(const Message &reply);
};

struct OkayToQuit {
    bool forSleep = false;
    using Reply = bool;
    RawRequest raw() const;
    static Reply read(const Message &reply);
};

// The account's state as the farm words it ("Active", ...).
struct AccountStatus {
    using Reply = std::string;
    RawRequest raw() const;
    static Reply read(const Message &reply);
};

struct AccountsStatuses {
    std::vector<std::string> identifiers;
    using Reply = std::map<std::string, AccountStatusValue>;
    RawRequest raw() const;
    static Reply read(const Message &reply);
};

}  // namespace request

// The farm's job list (reply to "joblist6" and the pushed "joblist6data"),
// read row by row: a row that cannot be read is left out and named in
// `skipped`. TractorReplyError when the list itself cannot be read.
JobListResult parse_joblist(const nlohmann::ordered_json &document);

}  // namespace vantorell

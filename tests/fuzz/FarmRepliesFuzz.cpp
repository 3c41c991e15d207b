// libFuzzer target over the farm's JSON answers: the job list ("joblist6",
// "joblist6data"), the "information" answers (preregistration, farm load,
// account status, old farm parameters), the running powers, the slice logs
// and the account statuses. The first byte picks the reader, the rest is the
// JSON field as it comes off the wire. An answer is used or refused with a
// VantorellError (what the tractor turns into a failed request or the end of
// the conversation); nothing else may escape. Job rows name levels of the
// built-in power table. A job list is also read row by row as the status tab
// reads it (JobListReader), which must read what the whole text reads.
#include "FarmRepliesFuzz.h"

#include "FuzzSupport.h"
#include "tractor/FarmReplies.h"
#include "tractor/JobListReader.h"

#include <fmt/format.h>

#include <cstdint>
#include <string>
#include <tuple>
#include <vector>

using namespace vantorell;
using json = nlohmann::ordered_json;

namespace {

// A list of three jobs, one with a pre-pass, to read the input after.
const std::string BaseList =
    R"({"farmload": 5, "runninglow": null, "runninghigh": null, "gpuload": 0, "gpupowerlow": null,)"
    R"( "gpupowerhigh": null, "joblist": [["job1", 1765000000, "Blender 4.2", 10, 23, "1-3", 12.5, "rendering",)"
    R"( "30%", "a.blend", "", "", "abc-host", 1.5, 0, 0, "", 1765000600, "abc-host", "/out", 0, "CPU", "", ""],)"
    R"( ["job2", 1765000000, "Maya 2024", 5, "", "", 0, "waiting", "0%", "b.ma"],)"
    R"( ["job2GI", 1765000000, "Maya 2024", 5, "", "", 0, "rendering", "50%", "b.ma"]]})";

void read(uint8_t which, const json &doc) {
    switch (which % 8) {
    case 0: {
        const JobListResult r = parse_joblist(doc);
        for (const Job &j : r.jobs) {
            (void)j.toString();
            try {
                (void)Job::from_json(j.to_json());
            } catch (const VantorellError &e) {
                fuzzsupport::finding(std::string("a job from the list does not read back: ") + e.what());
            }
        }
        break;
    }
    case 1: (void)preregistration_from_json(doc); break;
    case 2: (void)farm_load_from_json(doc); break;
    case 3: (void)old_farm_parameters_from_json(doc); break;
    case 4: (void)account_status_from_json(doc); break;
    case 5: (void)prepare_running_powers(doc); break;
    case 6: (void)slice_logs_from_json(doc); break;
    case 7: (void)accounts_statuses_from_json(doc); break;
    }
}

// What reading the list gives, as text: the records, loads and rows left
// out, or the refusal.
template <typename Read>
std::string outcomeOf(Read read) {
    try {
        const auto [jobs, cpu, gpu, skipped] = read();
        std::string out =
            fmt::format("{} {} {} {}\n", cpu.load, gpu.load, cpu.lowPower.value_or(-1), gpu.highPower.value_or(-1));
        for (const Job &j : jobs) out += j.to_json() + "\n";
        for (const auto &[name, why] : skipped) out += name + ": " + why + "\n";
        return out;
    } catch (const std::exception &e) {
        return std::string("refused: ") + e.what();
    }
}

using ListParts = std::tuple<std::vector<Job>, ProcessorLoadSummary, ProcessorLoadSummary,
                             std::vector<std::pair<std::string, std::string>>>;

ListParts byRows(JobListReader &reader, const std::string &text) {
    JobListReader::Rows r = reader.read(text, JobDisplayContext::defaults("abc-host", 1765000000));
    std::vector<Job> jobs;
    for (const JobRow &row : r.rows) jobs.push_back(row.job);
    return {jobs, r.cpu, r.gpu, r.skipped};
}

// The reader that keeps the last list reads what the whole text reads, read
// fresh, again, and after another list.
void compareReaders(const std::string &field) {
    const std::string whole = outcomeOf([&] {
        JobListResult r = parse_joblist(parse_reply_json(field));
        return ListParts{r.jobs, r.cpu, r.gpu, r.skipped};
    });
    JobListReader reader;
    for (const char *when : {"fresh", "again"})
        if (outcomeOf([&] { return byRows(reader, field); }) != whole)
            fuzzsupport::finding(std::string("the job list read by rows differs, read ") + when);
    JobListReader after;
    (void)outcomeOf([&] { return byRows(after, BaseList); });
    if (outcomeOf([&] { return byRows(after, field); }) != whole)
        fuzzsupport::finding("the job list read by rows differs after another list");
}

}  // namespace

int farmrepliesfuzz::fuzzOne(const uint8_t *data, size_t size) {
    if (size < 1) return 0;
    const std::string field(reinterpret_cast<const char *>(data) + 1, size - 1);
    if (data[0] % 8 == 0) compareReaders(field);
    try {
        read(data[0], parse_reply_json(field));
    } catch (const VantorellError &) {
        // The expected way to refuse an answer.
    }
    return 0;
}

// libFuzzer target over the farm's JSON answers: the job list ("joblist6",
// "joblist6data"), the "information" answers (preregistration, farm load,
// account status, old farm parameters), the running powers, the slice logs
// and the account statuses. The first byte picks the reader, the rest is the
// JSON field as it comes off the wire. An answer is used or refused with a
// VantorellError (what the tractor turns into a failed request or the end of
// the conversation); nothing else may escape. Job rows name levels of the
// built-in power table.
#include "FarmRepliesFuzz.h"

#include "FuzzSupport.h"
#include "tractor/FarmReplies.h"

#include <cstdint>
#include <string>

using namespace vantorell;
using json = nlohmann::ordered_json;

namespace {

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

}  // namespace

int farmrepliesfuzz::fuzzOne(const uint8_t *data, size_t size) {
    if (size < 1) return 0;
    const std::string field(reinterpret_cast<const char *>(data) + 1, size - 1);
    try {
        read(data[0], parse_reply_json(field));
    } catch (const VantorellError &) {
        // The expected way to refuse an answer.
    }
    return 0;
}

#pragma once
// The job record: what the submission fills in, what the local queue stores
// and sends to the farm when registering, and what the farm's job list is read
// back into. It is a checked JSON map: the fields below are verified by type
// whenever the record is built or changed, and any other key (such as
// "filelist") is carried along in its place.
#include "common/AttrUtils.h"
#include "jobs/PluginJob.h"

#include <optional>
#include <string>
#include <string_view>

namespace vantorell {

// A job record could not be built or read.
class JobError : public attr_utils::AttrError {
public:
    using attr_utils::AttrError::AttrError;
    const char *typeName() const override { return "JobError"; }
};

// X(field, C++ type of its getter, accepted kinds), in declaration order.
// `plugin_job` follows them; it holds a plug-in job record.
#define VANTORELL_JOB_FIELDS(X)                                                              \
    X(agentguid, std::string, attr_utils::Text)                                              \
    X(destination, std::string, attr_utils::Text)                                            \
    X(jobname, std::string, attr_utils::Text)                                                \
    X(renderapp, std::string, attr_utils::Text)                                              \
    X(rendereng, std::string, attr_utils::Text)                                              \
    X(jobfolder, std::string, attr_utils::Text)                                              \
    X(scenefile, std::string, attr_utils::Text)                                              \
    X(hres, attr_utils::Json, attr_utils::Real | attr_utils::Text)                           \
    X(vres, attr_utils::Json, attr_utils::Real | attr_utils::Text)                           \
    X(framelist, std::string, attr_utils::Text)                                              \
    X(framecount, long long, attr_utils::Integer)                                            \
    X(renderorder, std::string, attr_utils::Text)                                            \
    X(power, double, attr_utils::Real)                                                       \
    X(rateindex, long long, attr_utils::Integer)                                             \
    X(budget, attr_utils::Json, attr_utils::Text | attr_utils::Real)                         \
    X(cost, double, attr_utils::Real)                                                        \
    X(outputformat, std::string, attr_utils::Text)                                           \
    X(email, std::string, attr_utils::Text)                                                  \
    X(outputfolder, std::string, attr_utils::Text)                                           \
    X(outputname, std::string, attr_utils::Text)                                             \
    X(starttime, long long, attr_utils::Integer)                                             \
    X(clientstate, std::string, attr_utils::Text)                                            \
    X(progress, std::string, attr_utils::Text)                                               \
    X(estimate, double, attr_utils::Real)                                                    \
    X(downloadflm, bool, attr_utils::Flag)                                                   \
    X(autopower, long long, attr_utils::Integer)                                             \
    X(gipass, attr_utils::Json, attr_utils::AnyKind)                                         \
    X(output, long long, attr_utils::Integer)                                                \
    X(etc, long long, attr_utils::Integer)                                                   \
    X(hold, attr_utils::Json, attr_utils::Integer | attr_utils::Flag)                        \
    X(processor, std::string, attr_utils::Text)                                              \
    X(sampling_level, attr_utils::Json, attr_utils::Text | attr_utils::Real)                 \
    X(giframelist, std::string, attr_utils::Text)                                            \
    X(sentmail, std::string, attr_utils::Text)                                               \
    X(submitmethod, std::string, attr_utils::Text)                                           \
    X(deletesourceafterupload, bool, attr_utils::Flag)                                       \
    X(exception, std::string, attr_utils::Text)                                              \
    X(subscene, std::string, attr_utils::Text)

class Job : public attr_utils::Record<Job> {
public:
    using Json = attr_utils::Json;

    // Every field absent except `deletesourceafterupload`, which is false.
    Job() = default;

    static const attr_utils::Schema &schema();

    // Builds from a JSON object (a stored record, a farm row made into a map).
    // Every key is copied in; known fields must have the right type, else
    // JobError names the field and the expected type.
    static Job from_map(const Json &map);
    // Parses JSON text holding an object, then as from_map.
    static Job from_json(std::string_view text);
    // The record as JSON text, keys in the record's order.
    std::string to_json() const;

    // Typed reads: nullopt when the field is absent (missing or null).
#define VANTORELL_JOB_GETTER(field, type, kinds) std::optional<type> field() const;
    VANTORELL_JOB_FIELDS(VANTORELL_JOB_GETTER)
#undef VANTORELL_JOB_GETTER
    std::optional<PluginJob> plugin_job() const;

    // Typed writes.
#define VANTORELL_JOB_SETTER(field, type, kinds) Job &set_##field(type value);
    VANTORELL_JOB_FIELDS(VANTORELL_JOB_SETTER)
#undef VANTORELL_JOB_SETTER
    Job &set_plugin_job(const PluginJob &value);

    // Checked changes; rethrown as JobError.
    Job &set(std::string_view field, Json value);
    Job with(const Json &changes) const;

    // True when `processor` is "CPU" or absent.
    bool isCPU() const;
    // The part of `agentguid` before the first hyphen ("" when absent).
    std::string bareAgentGuid() const;
    // The log form: Job{ name: value, ... }, declared fields with a value only.
    std::string toString() const;
};

}  // namespace vantorell

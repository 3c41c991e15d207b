#include "jobs/Job.h"

#include <fmt/format.h>

namespace vantorell {

using attr_utils::AttrError;
using attr_utils::Field;
using attr_utils::Json;

namespace {

// Callers name T themselves, because a lambda gives std::function nothing to deduce it from.
template <typename T>
T rethrowAsJobError(const std::function<T()> &f) {
    try {
        return f();
    } catch (const JobError &) {
        // This clause must stay first: JobError is itself an AttrError, and the next clause would
        // rebuild it from its text alone.
        throw;
    } catch (const AttrError &e) {
        throw JobError(e.what());
    }
}

std::string valueText(const Json &value) {
    if (value.is_string()) return "\"" + value.get<std::string>() + "\"";
    if (value.is_boolean()) return value.get<bool>() ? "True" : "False";
    return value.dump();
}

}  // namespace

const attr_utils::Schema &Job::schema() {
    static const attr_utils::Schema s = [] {
        std::vector<Field> fields;
#define VANTORELL_JOB_SCHEMA(field, type, kinds) fields.push_back(Field{#field, kinds});
        VANTORELL_JOB_FIELDS(VANTORELL_JOB_SCHEMA)
#undef VANTORELL_JOB_SCHEMA
        for (Field &f : fields)
            if (f.name == "deletesourceafterupload") f.default_value = Json(false);
        fields.push_back(Field{"plugin_job", attr_utils::Object, true, std::nullopt,
                               [](const Json &value) {
                                   try {
                                       PluginJob::from_dict(value);
                                   } catch (const AttrError &e) {
                                       throw AttrError(
                                           fmt::format("Job field \"plugin_job\" expects a plug-in job: {}", e.what()));
                                   }
                               },
                               "plug-in job object"});
        return attr_utils::Schema("Job", std::move(fields), attr_utils::UnknownKeys::Keep);
    }();
    return s;
}

Job Job::from_map(const Json &map) {
    return rethrowAsJobError<Job>([&] { return Record<Job>::from_map(map); });
}

Job Job::from_json(std::string_view text) {
    Json map;
    try {
        // Parse errors are not AttrErrors, so rethrowAsJobError would let them through; they are
        // converted here.
        map = Json::parse(text);
    } catch (const Json::exception &e) {
        throw JobError(fmt::format("Job JSON could not be read: {}", e.what()));
    }
    return from_map(map);
}

std::string Job::to_json() const { return values_->dump(); }

#define VANTORELL_JOB_GETTER(field, type, kinds)  \
    std::optional<type> Job::field() const {      \
        const Json &value = get(#field);          \
        if (value.is_null()) return std::nullopt; \
        return value.get<type>();                 \
    }
VANTORELL_JOB_FIELDS(VANTORELL_JOB_GETTER)
#undef VANTORELL_JOB_GETTER

std::optional<PluginJob> Job::plugin_job() const {
    if (!has("plugin_job")) return std::nullopt;
    return PluginJob::from_dict(get("plugin_job"));
}

#define VANTORELL_JOB_SETTER(field, type, kinds) \
    Job &Job::set_##field(type value) { return set(#field, Json(std::move(value))); }
VANTORELL_JOB_FIELDS(VANTORELL_JOB_SETTER)
#undef VANTORELL_JOB_SETTER

Job &Job::set_plugin_job(const PluginJob &value) { return set("plugin_job", value.as_dict()); }

Job &Job::set(std::string_view field, Json value) {
    // Passed through as a pointer so that the caller gets this same record back for chaining, not
    // a copy.
    return *rethrowAsJobError<Job *>([&] { return &Record<Job>::set(field, std::move(value)); });
}

Job Job::with(const Json &changes) const {
    return rethrowAsJobError<Job>([&] { return Record<Job>::with(changes); });
}

bool Job::isCPU() const {
    auto p = processor();
    // The match is exact: "cpu" or an empty text is not CPU.
    return !p || *p == "CPU";
}

std::string Job::bareAgentGuid() const {
    auto guid = agentguid();
    if (!guid) return {};
    // "ab12-7" gives "ab12"; without a hyphen find() returns npos and the whole text is kept.
    return guid->substr(0, guid->find('-'));
}

std::string Job::toString() const {
    std::string out = "Job{ ";
    for (const Field &f : schema().fields()) {
        if (!has(f.name)) continue;
        const Json &value = get(f.name);
        std::string text;
        if (f.name == "plugin_job")
            text = PluginJob::from_dict(value).toString();
        else
            text = valueText(value);
        out += f.name + ": " + text + ", ";
    }
    return out + "}";
}

}  // namespace vantorell

/*
 * Turns the JSON of a submission plug-in into PluginJob and PluginSubscene records and back, and
 * compares and prints them. Input passes through a schema first, which checks types, fills in
 * defaults and drops unknown members; only then does from_dict copy the values into the plain
 * struct. A new member therefore has to be added to the struct, the schema, from_dict, as_dict,
 * toString and the comparison alike.
 */
#include "jobs/PluginJob.h"

#include <fmt/format.h>

namespace vantorell {

using attr_utils::AttrError;
using attr_utils::Field;
using attr_utils::Json;
using attr_utils::Schema;
using attr_utils::UnknownKeys;

const Schema &PluginSubscene::schema() {
    // Built once, on the first call, and shared afterwards. Only "name" has no default and must be
    // given; the other two become "" when absent.
    static const Schema s("PluginSubscene",
                          {
                              {"name", attr_utils::Text, false},
                              {"framelist", attr_utils::Text, false, Json("")},
                              {"outputname", attr_utils::Text, false, Json("")},
                          },
                          UnknownKeys::Drop);
    return s;
}

PluginSubscene PluginSubscene::from_dict(const Json &object) {
    // The copy in m is complete, with defaults filled in, so the lookups below need no checks.
    // Each name read there must be listed in the schema.
    const Json m = schema().build(object);
    return PluginSubscene{m["name"].get<std::string>(), m["framelist"].get<std::string>(),
                          m["outputname"].get<std::string>()};
}

// Empty members are written out too, so from_dict on the result gives an equal record.
Json PluginSubscene::as_dict() const {
    Json out = Json::object();
    out["name"] = name;
    out["framelist"] = framelist;
    out["outputname"] = outputname;
    return out;
}

const Schema &PluginJob::schema() {
    static const Schema s(
        "PluginJob",
        {
            {"renderapp", attr_utils::Text, false},
            {"scenefile", attr_utils::Text, false},
            {"framelist", attr_utils::Text, false, Json("")},
            {"outputname", attr_utils::Text, false, Json("")},
            {"outputformat", attr_utils::Text, false, Json("")},
            {"deletesourceafterupload", attr_utils::Flag, false, Json(false)},
            {"headless", attr_utils::Flag, false, Json(false)},
            {"subscenes", attr_utils::List, false, Json::array(),
             [](const Json &list) {
                 // Checks each item while the whole job is being checked, so one bad subscene
                 // rejects the job. The kind is tested first so that the error names the field.
                 for (const Json &item : list) {
                     if (!item.is_object())
                         throw AttrError(fmt::format(
                             "PluginJob field \"subscenes\" expects list of PluginSubscene, got an item of kind {}",
                             attr_utils::kindOf(item)));
                     // The record is thrown away; the call is made for the exception it raises on
                     // a bad item.
                     PluginSubscene::from_dict(item);
                 }
             },
             "list of PluginSubscene"},
        },
        UnknownKeys::Drop);
    return s;
}

PluginJob PluginJob::from_dict(const Json &object) {
    const Json m = schema().build(object);
    PluginJob job;
    job.renderapp = m["renderapp"].get<std::string>();
    job.scenefile = m["scenefile"].get<std::string>();
    job.framelist = m["framelist"].get<std::string>();
    job.outputname = m["outputname"].get<std::string>();
    job.outputformat = m["outputformat"].get<std::string>();
    job.deletesourceafterupload = m["deletesourceafterupload"].get<bool>();
    job.headless = m["headless"].get<bool>();
    // The items already passed the schema's check, so this second conversion only collects them,
    // in their given order.
    for (const Json &item : m["subscenes"]) job.subscenes.push_back(PluginSubscene::from_dict(item));
    return job;
}

Json PluginJob::as_dict() const {
    Json out = Json::object();
    out["renderapp"] = renderapp;
    out["scenefile"] = scenefile;
    out["framelist"] = framelist;
    out["outputname"] = outputname;
    out["outputformat"] = outputformat;
    out["deletesourceafterupload"] = deletesourceafterupload;
    out["headless"] = headless;
    Json list = Json::array();
    for (const PluginSubscene &s : subscenes) list.push_back(s.as_dict());
    out["subscenes"] = std::move(list);
    return out;
}

PluginJob PluginJob::with(const Json &changes) const {
    // Goes through the dictionary form and from_dict, so changed values meet the same checks as
    // plug-in input. This job stays as it was, also when the changes are refused with an
    // exception.
    return from_dict(schema().with(as_dict(), changes));
}

std::string PluginJob::toString() const {
    std::string subs;
    for (const PluginSubscene &s : subscenes)
        subs += fmt::format("{}PluginSubscene(name=\"{}\", framelist=\"{}\", outputname=\"{}\")",
                            subs.empty() ? "" : ", ", s.name, s.framelist, s.outputname);
    return fmt::format(
        "PluginJob(renderapp=\"{}\", scenefile=\"{}\", framelist=\"{}\", outputname=\"{}\", outputformat=\"{}\", "
        "deletesourceafterupload={}, headless={}, subscenes=[{}])",
        renderapp, scenefile, framelist, outputname, outputformat, deletesourceafterupload ? "True" : "False",
        headless ? "True" : "False", subs);
}

// Subscenes are compared in order: the same ones in another sequence make a different job.
bool PluginJob::operator==(const PluginJob &o) const {
    return renderapp == o.renderapp && scenefile == o.scenefile && framelist == o.framelist &&
           outputname == o.outputname && outputformat == o.outputformat &&
           deletesourceafterupload == o.deletesourceafterupload && headless == o.headless &&
           subscenes == o.subscenes;
}

}  // namespace vantorell

/*
 * Checks JSON objects against a declared field list and turns them into complete, ordered records.
 * Building looks up each key in a name index, passes its value through a null, kind and validator
 * test, marks the field as given, then refuses missing required fields and appends defaults.
 * Changing a record runs the same test over every change before a copy is touched. Failures
 * surface as AttrError naming the record, and the field where one is involved. The schema's
 * members are set in its constructor and only read by the methods here.
 */
#include "common/AttrUtils.h"

#include <fmt/format.h>

namespace vantorell::attr_utils {

namespace {

bool suits(unsigned kinds, const Json &value) {
    if ((kinds & Text) && value.is_string()) return true;
    if ((kinds & Integer) && value.is_number_integer()) return true;
    if ((kinds & Real) && value.is_number()) return true;
    if ((kinds & Flag) && value.is_boolean()) return true;
    if ((kinds & Object) && value.is_object()) return true;
    if ((kinds & List) && value.is_array()) return true;
    return false;
}

}  // namespace

std::string kindOf(const Json &value) {
    switch (value.type()) {
    case Json::value_t::string: return "text";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned: return "integer";
    case Json::value_t::number_float: return "real";
    case Json::value_t::boolean: return "flag";
    case Json::value_t::object: return "object";
    case Json::value_t::array: return "list";
    case Json::value_t::null: return "null";
    default: return "binary";
    }
}

std::string describeKinds(unsigned kinds) {
    // All bits must be set for this wording; a partial set is spelled out below.
    if ((kinds & AnyKind) == AnyKind) return "any value";
    std::vector<std::string> names;
    if (kinds & Text) names.push_back("text");
    // Real already admits integers, so Integer is named only without it: Text | Integer gives
    // "text or integer", Integer | Real gives just "real".
    if (kinds & Real)
        names.push_back("real");
    else if (kinds & Integer)
        names.push_back("integer");
    if (kinds & Flag) names.push_back("flag");
    if (kinds & Object) names.push_back("object");
    if (kinds & List) names.push_back("list");
    std::string out;
    for (const std::string &n : names) out += (out.empty() ? "" : " or ") + n;
    return out;
}

bool hasValue(const Json &map, std::string_view key) {
    if (!map.is_object()) return false;
    auto it = map.find(std::string(key));
    return it != map.end() && !it->is_null();
}

Schema::Schema(std::string recordName, std::vector<Field> fields, UnknownKeys unknown)
    : name_(std::move(recordName)), fields_(std::move(fields)), unknown_(unknown) {
    // Positions rather than pointers are stored; emplace keeps the first position if a name occurs
    // twice.
    for (size_t i = 0; i < fields_.size(); ++i) index_.emplace(fields_[i].name, i);
}

const Field *Schema::find(std::string_view field) const {
    const auto it = index_.find(std::string(field));
    // The pointer leads into fields_, which lets build recover the field's position by
    // subtraction; it is valid only as long as the schema's vector is.
    return it == index_.end() ? nullptr : &fields_[it->second];
}

void Schema::checkField(const Field &field, const Json &value) const {
    // Null means absent, so it is settled before the kind test, which would reject it. A validator
    // therefore never sees null or a value of the wrong kind.
    if (value.is_null()) {
        if (field.may_be_absent) return;
        throw AttrError(fmt::format("{} field \"{}\" is required", name_, field.name));
    }
    if (!suits(field.kinds, value))
        throw AttrError(fmt::format("{} field \"{}\" expects {}, got {}", name_, field.name,
                                    field.expected.empty() ? describeKinds(field.kinds) : field.expected,
                                    kindOf(value)));
    if (field.validate) field.validate(value);
}

void Schema::check(std::string_view field, const Json &value) const {
    if (const Field *f = find(field)) {
        // Unknown keys pass silently under both Keep and Drop; discarding them is left to the
        // caller.
        checkField(*f, value);
    } else if (unknown_ == UnknownKeys::Refuse) {
        throw AttrError(fmt::format("{} has no field \"{}\"", name_, field));
    }
}

Json Schema::defaults() const {
    Json out = Json::object();
    for (const Field &f : fields_)
        if (f.default_value) out[f.name] = *f.default_value;
    return out;
}

Json Schema::build(const Json &map) const {
    if (!map.is_object()) throw AttrError(fmt::format("{} must be built from an object, got {}", name_, kindOf(map)));
    Json out = Json::object();
    // The map's keys are unique already: appended without a search.
    auto &entries = out.get_ref<Json::object_t &>();
    entries.reserve(map.size() + fields_.size());
    std::vector<char> given(fields_.size(), 0);
    for (auto it = map.begin(); it != map.end(); ++it) {
        const Field *f = find(it.key());
        if (f) {
            checkField(*f, it.value());
            // An explicit null counts as given too, so it stays null and the field's default does
            // not replace it.
            given[size_t(f - fields_.data())] = 1;
        } else if (unknown_ == UnknownKeys::Refuse) {
            throw AttrError(fmt::format("{} has no field \"{}\"", name_, it.key()));
        } else if (unknown_ == UnknownKeys::Drop) {
            continue;
        }
        entries.emplace_back(it.key(), it.value());
    }
    completeWithDefaults(entries, given);
    return out;
}

// A required field with a default is filled in rather than refused. With a required "a" and a
// default of 5 for "b", {a: 1} becomes {a: 1, b: 5}. Defaults are appended without passing through
// checkField.
void Schema::completeWithDefaults(Json::object_t &entries, const std::vector<char> &given) const {
    // Every required field is there before anything is added, so a refused
    // map is left as it came.
    for (size_t i = 0; i < fields_.size(); ++i)
        if (!given[i] && !fields_[i].default_value && !fields_[i].may_be_absent)
            throw AttrError(fmt::format("{} field \"{}\" is required", name_, fields_[i].name));
    for (size_t i = 0; i < fields_.size(); ++i)
        if (!given[i] && fields_[i].default_value) entries.emplace_back(fields_[i].name, *fields_[i].default_value);
}

Json Schema::build(Json &&map) const {
    if (!map.is_object()) throw AttrError(fmt::format("{} must be built from an object, got {}", name_, kindOf(map)));
    // Checked where it stands; unknown keys dropped, defaults appended.
    auto &entries = map.get_ref<Json::object_t &>();
    std::vector<char> given(fields_.size(), 0);
    bool dropped = false;
    for (auto &entry : entries) {
        const Field *f = find(entry.first);
        if (f) {
            checkField(*f, entry.second);
            given[size_t(f - fields_.data())] = 1;
        } else if (unknown_ == UnknownKeys::Refuse) {
            throw AttrError(fmt::format("{} has no field \"{}\"", name_, entry.first));
        } else if (unknown_ == UnknownKeys::Drop) {
            dropped = true;
        }
    }
    // The copying overload leaves the unknown keys out and adds the defaults itself, so nothing
    // may be appended before this point. It checks every known field again, running validators a
    // second time.
    if (dropped) return build(static_cast<const Json &>(map));
    completeWithDefaults(entries, given);
    return std::move(map);
}

Json Schema::with(const Json &values, const Json &changes) const {
    if (!changes.is_object())
        throw AttrError(fmt::format("Changes to {} must be an object, got {}", name_, kindOf(changes)));
    // Check everything before changing anything, so a refused change leaves no trace.
    for (auto it = changes.begin(); it != changes.end(); ++it) check(it.key(), it.value());
    // The existing values are taken as already checked, and no defaults are added here.
    Json out = values;
    for (auto it = changes.begin(); it != changes.end(); ++it) {
        // The check above let this key through, so it has to be skipped here to stay out of the
        // record.
        if (unknown_ == UnknownKeys::Drop && !find(it.key())) continue;
        // Assigning by key overwrites in place or appends: {a: 1, b: 2} changed by {b: 3, c: 4}
        // gives {a: 1, b: 3, c: 4} when "c" is accepted.
        out[it.key()] = it.value();
    }
    return out;
}

}  // namespace vantorell::attr_utils

#pragma once
// Typed record fields over JSON values.
//
// A record is an ordered map from field name to JSON value, described by a
// Schema: each field accepts some kinds of value, may have a default and may
// be allowed to be absent. Every value is checked when a record is built or
// changed, so a wrong type is caught where it enters, naming the field.
// Keys the schema does not know are kept (in their order), dropped or refused,
// as the schema says. Two operations serve every record: a copy with some
// fields changed (`with`) and the map itself (`to_map`).
#include "common/Error.h"

#include <nlohmann/json.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace vantorell::attr_utils {

using Json = nlohmann::ordered_json;

// Kinds of JSON value a field accepts; combine with |.
enum Kind : unsigned {
    Text = 1u << 0,     // JSON string
    Integer = 1u << 1,  // JSON number without fraction
    Real = 1u << 2,     // any JSON number (integers included)
    Flag = 1u << 3,     // true or false; numbers are refused
    Object = 1u << 4,
    List = 1u << 5,
    AnyKind = Text | Integer | Real | Flag | Object | List,
};

// A record could not be built or changed.
class AttrError : public VantorellError {
public:
    using VantorellError::VantorellError;
    const char *typeName() const override { return "AttrError"; }
};

struct Field {
    std::string name;
    unsigned kinds = AnyKind;
    // Absent fields are missing from the map or hold null.
    bool may_be_absent = true;
    // Filled in when a record is built from a map that lacks the field.
    std::optional<Json> default_value = std::nullopt;
    // Further check after the kind check (a nested record, say); throws AttrError.
    std::function<void(const Json &)> validate = nullptr;
    // How the expected type is named in errors; derived from kinds when empty.
    std::string expected = {};
};

enum class UnknownKeys { Keep, Drop, Refuse };

class Schema {
public:
    Schema(std::string recordName, std::vector<Field> fields, UnknownKeys unknown = UnknownKeys::Keep);

    const std::string &name() const { return name_; }
    const std::vector<Field> &fields() const { return fields_; }
    const Field *find(std::string_view field) const;

    // Throws AttrError when the value does not suit the named field (or the
    // key is unknown and the schema refuses unknown keys).
    void check(std::string_view field, const Json &value) const;

    // A checked copy of the map, keys in the map's order; defaults of
    // missing fields are appended in declaration order.
    Json build(const Json &map) const;
    Json build(Json &&map) const;
    // A checked copy of `values` with `changes` applied: existing keys keep
    // their place, new ones are appended. A null change on a field that may be
    // absent is kept as null (absent).
    Json with(const Json &values, const Json &changes) const;
    // Only the defaults, in declaration order (required fields not yet given).
    Json defaults() const;

private:
    void checkField(const Field &field, const Json &value) const;
    // Refuses a record without a required field; else appends the defaults of those not `given`.
    void completeWithDefaults(Json::object_t &entries, const std::vector<char> &given) const;

    std::string name_;
    std::vector<Field> fields_;
    UnknownKeys unknown_;
    // Field positions by name: records are built by the thousand (a job list).
    std::unordered_map<std::string, size_t> index_;
};

// "text", "integer", "real", "flag", "object", "list" or "null".
std::string kindOf(const Json &value);
// "text or integer", ...
std::string describeKinds(unsigned kinds);

// True when the map holds a non-null value under the key.
bool hasValue(const Json &map, std::string_view key);

// Base of records whose storage is the checked map. Derived types give the
// schema through a static `schema()`; the base keeps every value checked.
// The map is shared between copies and never changed in place: a job list
// copies thousands of records between threads, and a copy costs a count.
template <typename Derived>
class Record {
public:
    static Derived from_map(const Json &map) {
        Derived record;
        record.values_ = std::make_shared<const Json>(Derived::schema().build(map));
        return record;
    }
    // The same, taking the map's values rather than copying them.
    static Derived from_map(Json &&map) {
        Derived record;
        record.values_ = std::make_shared<const Json>(Derived::schema().build(std::move(map)));
        return record;
    }
    const Json &to_map() const { return *values_; }
    Derived with(const Json &changes) const {
        Derived copy = static_cast<const Derived &>(*this);
        copy.values_ = std::make_shared<const Json>(Derived::schema().with(*values_, changes));
        return copy;
    }
    bool has(std::string_view field) const { return hasValue(*values_, field); }
    // The stored value, or null when absent.
    const Json &get(std::string_view field) const {
        static const Json absent;
        // Looked through in place: a record has a few dozen keys, and a job
        // list reads thousands of records.
        if (values_->is_object())
            for (const auto &[key, value] : values_->get_ref<const Json::object_t &>())
                if (key == field) return value;
        return absent;
    }
    // Changes one field in place, checked.
    Derived &set(std::string_view field, Json value) {
        Json change = Json::object();
        change[std::string(field)] = std::move(value);
        values_ = std::make_shared<const Json>(Derived::schema().with(*values_, change));
        return static_cast<Derived &>(*this);
    }
    // Removes a field that may be absent (or an unknown key).
    Derived &unset(std::string_view field) {
        const Field *f = Derived::schema().find(field);
        if (f && !f->may_be_absent)
            throw AttrError(Derived::schema().name() + " field \"" + std::string(field) + "\" is required");
        auto changed = std::make_shared<Json>(*values_);
        changed->erase(std::string(field));
        values_ = std::move(changed);
        return static_cast<Derived &>(*this);
    }
    bool operator==(const Record &other) const { return values_ == other.values_ || *values_ == *other.values_; }
    bool operator!=(const Record &other) const { return !(*this == other); }

protected:
    Record() : values_(emptyRecord()) {}
    std::shared_ptr<const Json> values_;

private:
    static const std::shared_ptr<const Json> &emptyRecord() {
        static const std::shared_ptr<const Json> defaults = std::make_shared<const Json>(Derived::schema().defaults());
        return defaults;
    }
};

}  // namespace vantorell::attr_utils

#pragma once
// The record reader of the JSON inputs that callers hand the C interface: a record is declared once
// as its fields in order, and every input record is read by the same rules.
//
// - The text holds exactly one JSON value (json_parse_strict_members); an empty or blank text, or
//   anything but white space after the value, is refused.
// - Object form: keys are matched exactly; a key the record does not declare is skipped with its
//   value, however deeply nested; a declared key given twice is refused; a required field that is
//   missing is refused. Map-valued fields keep the last value of a repeated member name.
// - Array form: the fields' values in declaration order, at least `min_array_len` of them (the
//   record's shortest form) and at most one per field.
// - A null value is the same as an absent one, except for fields that refuse null and for required
//   fields.
// - Integers are JSON integers inside the field's range: 4.0, 1e3 and -1 are refused for an unsigned
//   field, and so is 65536 for a 16-bit one.
// Nested records and arrays of records are checked by the same rules while the outer record is read,
// so a record that reads is complete; converters then take its fields with the accessors below.
//
// A reading failure carries a short reason for tests and logs; the C exports drop it.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.hpp"

namespace qel::json_record {

using Json = nlohmann::ordered_json;

enum class Kind : uint8_t {
    String,
    Bool,
    Unsigned,  // a JSON integer from 0 to `max`
    Number,    // any JSON number
    Array,     // elements of `element` kind (and range / record); an element of kind Array is an array of strings
    Object,    // a nested record (`record`)
    Map,       // an object of any member names with values of `element` kind; a repeated name keeps the last
};

struct RecordSpec;

struct Field {
    std::string_view name;
    Kind kind = Kind::String;
    bool required = false;
    bool null_refused = false;  // null is a failure instead of "absent"
    uint64_t max = UINT64_MAX;  // Unsigned, and the elements of an Unsigned Array or Map
    Kind element = Kind::String;
    const RecordSpec* record = nullptr;  // Object, and Array / Map elements of kind Object
};

struct RecordSpec {
    std::string_view name;
    std::span<const Field> fields;
    size_t min_array_len = 0;  // the shortest array form
};

// A read record: one entry per declared field, null when the field is absent (or null-as-absent).
class Record {
public:
    Record() = default;
    Record(const RecordSpec* spec, std::vector<const Json*> values) : spec_(spec), values_(std::move(values)) {}

    const Json* get(std::string_view field) const;
    bool has(std::string_view field) const { return get(field) != nullptr; }

    std::optional<std::string> string(std::string_view field) const;
    std::optional<bool> boolean(std::string_view field) const;
    std::optional<uint64_t> unsigned_int(std::string_view field) const;
    // A nested record (already checked while the outer one was read).
    std::optional<Record> record(std::string_view field) const;

    const RecordSpec* spec() const noexcept { return spec_; }

private:
    const RecordSpec* spec_ = nullptr;
    std::vector<const Json*> values_;
};

// Reads `value` (object or array form) as a record of `spec`.
Result<Record, TextError> read(const Json& value, const RecordSpec& spec);

// Parses `text` and reads it; the parsed document is kept in `doc`, which the record points into.
Result<Record, TextError> read_text(std::string_view text, const RecordSpec& spec, Json& doc);

// Elements of an array value already checked by `read`.
std::vector<std::string> strings_of(const Json& array);
std::vector<uint64_t> unsigned_of(const Json& array);
// Members of a map value already checked by `read`, in first-appearance order, a repeated name
// holding its last value.
std::vector<std::pair<std::string, uint64_t>> unsigned_map_of(const Json& map);

}  // namespace qel::json_record

#pragma once
// A strict reader for the small JSON records of the authority directory. A record is an object with
// known fields (each at most once, required ones present) or an array of its field values in field
// order; nothing but whitespace may follow the top-level value. Errors are stable texts followed by
// " at line L column C" (1-based line, column = bytes read on that line):
//   unknown field `x`, expected one of `a`, `b`          duplicate field `x`        missing field `x`
//   invalid length N, expected struct R with K elements   trailing characters
//   invalid type: string "s", expected u32                invalid value: integer `-1`, expected u32
//   expected value | expected `:` | expected `,` or `}` | expected `,` or `]` | key must be a string
//   EOF while parsing a value | an object | a list | a string
// The text is read by the shared JSON scanner (strings taken as bytes, without a UTF-8 check); the
// scanner's faults are worded and placed here.

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_scan.hpp"
#include "base/result.hpp"

namespace qel::zere::authority {

// A record's shape for RecordJson::read_record: its type as errors name it ("struct PersistedFloor"),
// its field names in order, and how many of the leading fields must be present (the rest may be left
// out, in either form).
struct RecordFields {
    std::string_view type;
    std::span<const std::string_view> names;
    size_t required = 0;
};

class RecordJson {
public:
    explicit RecordJson(std::string_view text);

    // The start of a record: '{' or '['. Anything else: "invalid type: X, expected <expecting>".
    Result<char, TextError> begin_record(std::string_view expecting);
    // The start of a list: '['; anything else: "invalid type: X, expected a sequence".
    Result<void, TextError> begin_list();

    // Inside an object: the next key (the ':' after it is consumed with the value), or nullopt at '}'.
    Result<std::optional<std::string>, TextError> next_key();
    // Inside an array: true when another element follows, false at ']' (consumed).
    Result<bool, TextError> next_element();
    // After the last element a record wants: ']' must follow.
    Result<void, TextError> end_array();

    // A number that must fit in [0, max]; `type` ("u32", "u64") names it in errors.
    Result<uint64_t, TextError> read_unsigned(std::string_view type, uint64_t max);
    Result<std::string, TextError> read_string();

    // A whole record, object or array form: `field(i)` reads the value of field i (in the array form
    // in order; in the object form as its key comes). The refusals: "invalid type: X, expected
    // <type>", "invalid length N, expected <type> with K elements", "unknown field `x`, expected `a`
    // or `b`" (three or more: "expected one of `a`, `b`, `c`"), "duplicate field `x`", "missing field
    // `x`", and those of the array's end.
    Result<void, TextError> read_record(const RecordFields& record,
                                        const std::function<Result<void, TextError>(size_t)>& field);

    // Only whitespace may remain.
    Result<void, TextError> finish();

    // `message` followed by the current position.
    TextError error_here(std::string_view message) const;

private:
    Result<void, TextError> value_prefix();  // the pending ':' of an object value
    TextError error_at(std::string_view message, size_t consumed) const;
    size_t string_fault_at(const json::ScanFault& f) const;
    TextError string_fault() const;
    TextError structure_fault(bool list_end) const;
    Result<std::string, TextError> string_value();
    // Describes the value at the current place for "invalid type" errors, consuming it when scalar;
    // `end` is where the error is reported.
    std::string describe_unexpected(size_t& end);
    std::string describe_number();
    TextError wrong_type(std::string_view expected);

    std::string_view text_;
    json::Scanner s_;
    bool colon_pending_ = false;
};

}  // namespace qel::zere::authority

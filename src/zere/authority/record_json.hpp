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
// The text is read by the shared record text reader (strings taken as bytes, without a UTF-8 check),
// which words and places the scanner's faults; only the record shape is checked here.

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_record_text.hpp"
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
    explicit RecordJson(std::string_view text) : rd_(text) {}

    // The start of a record: '{' or '['. Anything else: "invalid type: X, expected <expecting>".
    Result<char, TextError> begin_record(std::string_view expecting);
    // The start of a list: '['; anything else: "invalid type: X, expected a sequence" (a map is
    // refused just after its '{').
    Result<void, TextError> begin_list();

    // Inside an object: the next key (the ':' after it is consumed with the value), or nullopt at '}'.
    Result<std::optional<std::string>, TextError> next_key() { return rd_.next_key(); }
    // Inside an array: true when another element follows, false at ']' (consumed).
    Result<bool, TextError> next_element() { return rd_.next_element(); }
    // After the last element a record wants: ']' must follow.
    Result<void, TextError> end_array() { return rd_.end_array(); }

    // A number that must fit in [0, max]; `type` ("u32", "u64") names it in errors.
    Result<uint64_t, TextError> read_unsigned(std::string_view type, uint64_t max) {
        return rd_.read_unsigned(type, max);
    }
    Result<std::string, TextError> read_string() { return rd_.read_string(); }

    // A whole record, object or array form: `field(i)` reads the value of field i (in the array form
    // in order; in the object form as its key comes). The refusals: "invalid type: X, expected
    // <type>", "invalid length N, expected <type> with K elements", "unknown field `x`, expected `a`
    // or `b`" (three or more: "expected one of `a`, `b`, `c`"), "duplicate field `x`", "missing field
    // `x`", and those of the array's end. Unlike the application layer's records, an authority record
    // refuses a key it does not declare.
    Result<void, TextError> read_record(const RecordFields& record,
                                        const std::function<Result<void, TextError>(size_t)>& field);

    // Only whitespace may remain.
    Result<void, TextError> finish() { return rd_.finish(); }

    // `message` followed by the current position.
    TextError error_here(std::string_view message) const { return rd_.error_here(message); }

private:
    json_record::TextReader rd_;
};

}  // namespace qel::zere::authority

#pragma once
// Canonical JSON: the one definition of the bytes that every payment signature, record digest and
// registry hash covers. No white space; object members sorted by the UTF-8 bytes of their keys;
// strings escaped as json_append_quoted does (the seven short escapes, \u00xx for the other control
// characters, everything else as its UTF-8 bytes); integers in plain decimal. Floats are refused
// wherever they sit, integral ones (1.0) and integers beyond the u64 / i64 ranges (read as floats)
// included, since two writers could print them differently.
//
// Also the generic value reader used where records keep JSON values they do not interpret.

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/json_value_text.hpp"
#include "base/result.hpp"
#include "payments/envelope/envelope_error.hpp"

namespace qel::payments::envelope {

Result<std::string, EnvelopeError> canonical_json(const nlohmann::json& value);
Result<std::string, EnvelopeError> canonical_json(const nlohmann::ordered_json& value);

// The value at the reader's position as a generic JSON value (objects keep the last of a repeated
// member name). The reader's own nesting limit and UTF-8 check apply.
using json_record::read_json_value;

// A member a document does not name: its value (read_json_value) kept in `extra` under `key`; the
// unknown-member reader of the payment documents for json_record::read_object_fields.
Result<void, TextError> keep_member(json_record::TextReader& rd, nlohmann::json& extra, std::string key);

// A float in plain decimal with the fewest digits that read back as the same value, never in exponent
// form: 1.5 -> "1.5", 1e2 -> "100", 1e-7 -> "0.0000001".
std::string format_float_plain(double v);

}  // namespace qel::payments::envelope

#pragma once
// How operators look inside a row. A row has two intrinsic fields, "origin" and "seq"; every other
// field name is a dotted path into the payload read as JSON (split at every ".", empty segments kept).
//
// A payload is JSON when it is exactly one document nested at most 127 levels deep followed by
// nothing but whitespace; any other payload simply has no payload fields. Nothing here is an error:
// absence is an empty optional.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "zere/predicate/predicate.hpp"
#include "zeredb/query.hpp"

namespace qel::zeredb::row {

// The payload read once, for the several fields a step may need from it.
class ParsedPayload {
public:
    explicit ParsedPayload(const Bytes& payload);
    bool is_json() const noexcept { return ok_; }
    // The value at the dotted path, or null when absent (or not JSON).
    const nlohmann::json* find(std::string_view path) const noexcept;
    const nlohmann::json& document() const noexcept { return doc_; }

private:
    nlohmann::json doc_;
    bool ok_ = false;
};

// A payload scanned once for a few top-level members, without building a document. `scan_members`
// answers only for payloads it can decide exactly by itself: one strict JSON object (nesting at most
// 100 levels, trailing whitespace only) whose strings hold no \u escapes, whose top-level names hold
// no escapes, whose wanted members each occur once and that has no "" member holding an object (its
// members would flatten without a prefix). For any other payload it returns false and the caller reads
// it through `ParsedPayload`, so every answer equals the full reader's.
struct MemberValue {
    enum class Kind : uint8_t { Absent, Null, Bool, Integer, Float, String, Array, Object };
    Kind kind = Kind::Absent;
    // The literal: a string's contents without quotes (no escapes), a number's text, "true"/"false".
    std::string_view text;
};
// Names must be non-empty and free of "." (a plain top-level member, as a path or a flattened key).
bool scan_members(std::string_view payload, std::span<const std::string> names, std::span<MemberValue> out) noexcept;
// True when `name` can be read by `scan_members`.
bool plain_member_name(std::string_view name) noexcept;
// The member as `extract_numeric` reads it: numbers and booleans (true 1.0).
std::optional<double> member_numeric(const MemberValue& v) noexcept;
// The member's text as a flattened pair writes it, into `buf` when it must be made; none for null,
// arrays, objects and absent members.
std::optional<std::string_view> member_pair_text(const MemberValue& v, std::string& buf);

std::optional<double> extract_numeric(const ResultRow& row, std::string_view field);
std::optional<double> extract_numeric(const ResultRow& row, const ParsedPayload& payload, std::string_view field);

std::optional<std::string> canonical_string(const ResultRow& row, std::string_view field);
std::optional<std::string> canonical_string(const ResultRow& row, const ParsedPayload& payload, std::string_view field);

// Key bytes: Origin, Seq 8 bytes LE; OriginSeq 16 bytes; Field "seq", "origin", "origin,seq" the same,
// any other name the canonical string's bytes.
std::optional<std::string> key_bytes(const ResultRow& row, const JoinKeyMode& mode);
std::optional<std::string> key_bytes(const ResultRow& row, const ParsedPayload* payload, const JoinKeyMode& mode);
// True when the mode needs the payload.
bool key_needs_payload(const JoinKeyMode& mode) noexcept;

// The payload's leaf pairs: objects walked depth first, keys ascending, nested keys joined with ".".
std::vector<std::pair<std::string, std::string>> flatten_payload(const Bytes& payload);

// The capability record of a row: ("origin", 16 hex digits), ("seq", decimal), then the flattened
// pairs; every pair an axis-3 tag with "=" and a metadata entry (later keys replace earlier ones).
zere::predicate::CapabilityRecord tag_view(const ResultRow& row);

// The same record restricted to the pairs whose key is in `keys` (sorted, unique). A predicate that
// names only those keys evaluates exactly as over the full view.
zere::predicate::CapabilityRecord tag_view_for(const ResultRow& row, const ParsedPayload* payload,
                                               const std::vector<std::string>& keys);

// A double as flattening and canonical texts write it: shortest round trip, whole values with ".0",
// exponent form below 1e-5 and from 1e16 (1e21, 1.5e-7).
std::string float_text(double v);
// 16 lower-case hex digits.
std::string origin_text(uint64_t origin);
// Compact JSON with object keys in byte order and numbers as above.
std::string canonical_json(const nlohmann::json& v);

}  // namespace qel::zeredb::row

#pragma once
// The predicate exports' readers and writers: a predicate from its wire JSON, capability records
// (tags and metadata) from JSON, the trace and the aggregate debug report as JSON, and the redaction
// of metadata values from clause labels, reports and traces.
//
// Every reader takes one strict JSON text (one value, at most 127 levels of nesting, only white space
// after it) and gives nullopt for anything it refuses; the exports turn that into -3. Output JSON is
// compact with the keys of every object in ascending byte order.

#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "zere/predicate/predicate.hpp"
#include "zere/predicate/trace.hpp"

namespace qel::ffi::predicate_debug {

using ::qel::zere::predicate::CapabilityRecord;
using ::qel::zere::predicate::Predicate;
using ::qel::zere::predicate::PredicateTraceNode;
using RedactionKeys = std::set<std::string, std::less<>>;

// The wire form read and rebuilt: malformed JSON, an invalid shape and a tree beyond the predicate
// bounds (256 levels, 65,536 nodes once shared nodes are expanded) are all refused.
std::optional<Predicate> read_predicate(std::string_view text);

// A tags text: an array of non-empty strings, each parsed as a capability tag (in the order given).
std::optional<std::vector<::qel::zere::predicate::Tag>> read_tags(std::string_view text);
// A metadata text: an object whose values are all strings; a key given twice keeps the later value.
std::optional<CapabilityRecord> read_record(std::string_view tags_text, std::string_view metadata_text);
// An array of records, each {"tags": [...], "metadata": {...}} (both required, unknown keys ignored, a
// key given twice refused) or [tags, metadata].
std::optional<std::vector<CapabilityRecord>> read_records(std::string_view text);
// An array of strings; duplicates collapse.
std::optional<RedactionKeys> read_keys(std::string_view text);

// {"children":[...],"label":"...","result":true}
std::string trace_json(const PredicateTraceNode& root);

// The aggregate debug report of `p` over `records`.
std::string aggregate_report_json(const Predicate& p, const std::vector<CapabilityRecord>& records);

// The label with the value of a redacted metadata key replaced by "<redacted>" (MetadataEquals,
// MetadataMatches and MetadataNumericAtLeast labels only; every other label is returned unchanged).
std::string redact_metadata_label(std::string_view label, const RedactionKeys& keys);

// A report text rewritten with redacted labels (entries whose labels coincide merged); nullopt when
// the text is not JSON or has no `clause_stats` array of objects with string labels.
std::optional<std::string> redact_report(std::string_view report_text, const RedactionKeys& keys);
// A trace text rewritten with redacted labels; nullopt only when the text is not JSON.
std::optional<std::string> redact_trace(std::string_view trace_text, const RedactionKeys& keys);

// The canonical wire JSON of the predicate, or nullopt when it is longer than 4096 bytes.
inline constexpr size_t kMaxWhereHeaderBytes = 4096;
std::optional<std::string> where_header_value(const Predicate& p);

}  // namespace qel::ffi::predicate_debug

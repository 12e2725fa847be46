#pragma once
// The JSON forms of what a ZereOS runtime shows operators: the snapshot, the audit record, the admin
// event inside it and the blast-radius preview.
//
// Written compact, keys in a fixed order, maps keyed by id as objects with decimal-string keys in
// ascending order, absent values as null, non-finite floats as null, durations as {"secs","nanos"},
// enumerations by variant name ("Active", or {"Degraded":{"reason":"..."}} for a variant with fields).
// Floats are written in their shortest round-trip form (an f32 0.05 as 0.05) and keep a fraction part
// (1.0, not 1). A text that is not valid UTF-8 (a daemon's log line, a peer's version string) has each
// bad byte replaced by U+FFFD, so one bad string never makes the whole view unreadable.

#include <string>

#include "zereos/signing.hpp"
#include "zereos/snapshot.hpp"

namespace qel::zereos {

// A failure to write one of these forms: kind "snapshot_serialize_failed", "audit_serialize_failed" or
// "blast_serialize_failed", the message naming the record ("ZereOsSnapshot JSON serialize: ...").
struct SerializeError {
    std::string kind;
    std::string message;
    const std::string& to_string() const noexcept { return message; }
};

Result<std::string, SerializeError> serialize_snapshot(const ZereOsSnapshot& snapshot);
Result<std::string, SerializeError> serialize_audit_record(const AdminAuditRecord& record);
Result<std::string, SerializeError> serialize_blast_radius(const BlastRadius& blast);

// The admin event alone, as it appears in an audit record.
std::string admin_event_json(const AdminEvent& event);

}  // namespace qel::zereos

#pragma once
// The QelDb snapshot bundle: the snapshots of a database's two models in one opaque byte string that a
// caller persists and hands back to reopen the database. Shared by the C interface and the Python
// face, so a bundle written by either is read by the other.
//
// Layout (the compact record encoding: unsigned LEB128 varints, shortest form when written):
//   tasks     optional model snapshot
//   memories  optional model snapshot
// an optional value being one tag byte, 0 (absent) or 1 (present, then the value), and a model
// snapshot the record
//   state_bytes  varint byte count, then the bytes (the model's own snapshot: counter and state)
//   last_seq     optional varint: the sequence the fold had applied through, absent before the first
// No magic, version, length or checksum surround it: a database without models is 00 00, one with an
// empty, never-written tasks model only 01 03 00 01 00 00 00. The reader stops after the memories
// entry and ignores whatever follows. It refuses a tag other than 0 or 1, a varint longer than ten
// bytes or whose tenth byte is above 1, and a field cut by the end of the input; a byte count is
// checked against the bytes left before anything is copied.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/result.hpp"

namespace qel::cortex {

// One model's entry: its snapshot bytes and the applied-through mark they cover.
struct BundleEntry {
    std::vector<uint8_t> state_bytes;
    std::optional<uint64_t> last_seq;
    friend bool operator==(const BundleEntry&, const BundleEntry&) = default;
};

struct QelDbBundle {
    std::optional<BundleEntry> tasks;
    std::optional<BundleEntry> memories;
    friend bool operator==(const QelDbBundle&, const QelDbBundle&) = default;
};

// Why a bundle did not decode; to_string() is the decoder's one-line message.
struct BundleDecodeError {
    enum class Kind : uint8_t { EndOfInput, BadTag, BadVarint };
    Kind kind = Kind::EndOfInput;
    uint8_t tag = 0;  // BadTag: the byte found

    std::string to_string() const;
    friend bool operator==(const BundleDecodeError&, const BundleDecodeError&) = default;
};

std::vector<uint8_t> encode_qeldb_bundle(const QelDbBundle& bundle);
Result<QelDbBundle, BundleDecodeError> decode_qeldb_bundle(std::span<const uint8_t> bytes);

}  // namespace qel::cortex

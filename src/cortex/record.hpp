#pragma once
// The Cortex event record: one change to a model, appended as one RedEX entry to the model's channel.
//
//   offset  size  field
//   0       1     dispatch  the event code (per channel: tasks 1-4, memories 16-20, workflow 1-7)
//   1       1     flags     written 0, covered by the checksum
//   2       2     reserved  written 0, hashed as zero whatever it holds
//   4       8     origin    u64 LE, the writing handle's origin hash
//   12      8     seq       u64 LE, the writing handle's event counter (not the RedEX sequence)
//   20      4     checksum  u32 LE
//   24      rest  body      the event's fields in the compact record encoding
//
// Checksum v2 (written): low 32 bits of XXH3-64 (seed 0) over the header with bytes 2, 3 and 20-23
// zeroed, then the body. v1 (read only, from writers that predate header coverage): low 32 bits of
// XXH3-64 of the body alone; tried only when v2 does not match.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/record_codec.hpp"
#include "base/result.hpp"
#include "redex/error.hpp"

namespace qel::cortex {

enum class Model : uint8_t { Tasks, Memories, Workflow };

// "tasks", "memories" or "workflow": the word the record check's messages start with.
std::string_view model_word(Model m) noexcept;
// "cortex/tasks", "cortex/memories" or "cortex/workflow".
std::string_view model_channel(Model m) noexcept;
// Whether `code` names an event of the model's channel.
bool is_known_code(Model m, uint8_t code) noexcept;

inline constexpr size_t kHeaderLen = 24;
inline constexpr size_t kChecksumOffset = 20;
// Usual record sizes; a longer body grows the buffer.
inline constexpr size_t kRecordReserve = 152;
inline constexpr size_t kWorkflowRecordReserve = 88;

struct EventMeta {
    uint8_t dispatch = 0;
    uint8_t flags = 0;
    uint16_t reserved = 0;
    uint64_t origin = 0;
    uint64_t seq = 0;
    uint32_t checksum = 0;

    // The header of a record of at least 24 bytes.
    static EventMeta parse(std::span<const uint8_t> record) noexcept;
    friend bool operator==(const EventMeta&, const EventMeta&) = default;
};

// v2 over a whole record (header + body); the stored reserved and checksum bytes do not count.
uint32_t checksum_v2(std::span<const uint8_t> record) noexcept;
// v1 over the body alone.
uint32_t checksum_v1(std::span<const uint8_t> body) noexcept;

// Builds one record in one buffer: the header (checksum zero) goes in first, the caller encodes the
// body through writer(), and finish() stores the v2 checksum and hands the buffer over.
class RecordBuilder {
public:
    RecordBuilder(uint8_t dispatch, uint64_t origin, uint64_t seq, size_t reserve = kRecordReserve);
    // The same in `buffer` (emptied first, its capacity kept).
    RecordBuilder(std::vector<uint8_t> buffer, uint8_t dispatch, uint64_t origin, uint64_t seq,
                  size_t reserve = kRecordReserve);
    RecordWriter& writer() noexcept { return w_; }
    std::vector<uint8_t> finish();

private:
    RecordWriter w_;
};

// The same record built in a caller's fixed buffer (a small record costs no heap buffer and no
// vector bookkeeping per field): the same header, the body in the codec's encoding (u64 varints,
// strings as their length then their bytes), then seal() stores the v2 checksum. The caller sizes the
// buffer with room() for what it writes.
class FixedRecordBuilder {
public:
    // Bytes a body of `varints` u64 fields and strings of `string_bytes` bytes in all (counting
    // `strings` length prefixes) takes at most, header included.
    static constexpr size_t room(size_t varints, size_t strings, size_t string_bytes) noexcept {
        return kHeaderLen + 10 * (varints + strings) + string_bytes;
    }

    FixedRecordBuilder(std::span<uint8_t> buffer, uint8_t dispatch, uint64_t origin, uint64_t seq) noexcept;
    void put_u64(uint64_t v) noexcept {
        while (v >= 0x80) {
            *end_++ = static_cast<uint8_t>(v | 0x80);
            v >>= 7;
        }
        *end_++ = static_cast<uint8_t>(v);
    }
    void put_string(std::string_view s) noexcept;
    std::span<const uint8_t> seal() noexcept;

private:
    uint8_t* const begin_;
    uint8_t* end_;
};

// A record that passed the check: its code is one of the model's and its body follows the header.
struct CheckedRecord {
    uint8_t dispatch = 0;
    std::span<const uint8_t> body;
};

// Whether a record's checksum is to be checked: Sealed names bytes this process built (and summed)
// itself and has held since, such as the record a write folds right after appending it, whose check
// could only pass.
enum class Checksum : uint8_t { Verify, Sealed };

// The record check every fold makes before decoding a body, given the entry's RedEX sequence and
// payload: length, then checksum (v2, else v1), then the code. A code the model does not know
// (0 included) yields nullopt: the record is skipped, not refused. Failures are RedEX decode errors.
Result<std::optional<CheckedRecord>, redex::RedexError> check_record(Model m, uint64_t redex_seq,
                                                                     std::span<const uint8_t> payload,
                                                                     Checksum checksum = Checksum::Verify);

// The first body field of a checked record (the id of every tasks and memories event) into `key`;
// false when the body does not start with a varint. (A flag and an out-parameter: an optional
// returned from behind the fold's function pointer was written and read back through memory, and
// stalled every fold on it.)
bool read_record_key(std::span<const uint8_t> payload, uint64_t& key) noexcept;
inline std::optional<uint64_t> record_key(std::span<const uint8_t> payload) noexcept {
    uint64_t key = 0;
    if (read_record_key(payload, key)) return key;
    return std::nullopt;
}

// The decode error text of a codec failure while reading a body. `varint_width` is the byte limit of
// the varint being read when the failure is a varint that does not end.
std::string codec_message(RecordError e, unsigned varint_width = 10);

}  // namespace qel::cortex

#pragma once
// The payload of one stream entry: the `d` field holds {"r":<raw event bytes>,"t":<ts>,"s":<shard>},
// written byte for byte in that form, and the `dedup_id` field "<nonce hex>:<shard>:<seq start>:<index>"
// names the event stably across retried writes of its batch.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace qel::bus {

struct StoredFormat {
    std::string_view raw;  // the exact text of the `r` value, a view into the decoded input
    uint64_t insertion_ts = 0;
    uint16_t shard_id = 0;

    // Appends the entry text of one event to `out`. The raw bytes go in unchanged: not escaped, not
    // quoted, not validated.
    static void encode_into(std::string& out, std::span<const uint8_t> raw, uint64_t insertion_ts, uint16_t shard_id);
    static std::string encode(std::span<const uint8_t> raw, uint64_t insertion_ts, uint16_t shard_id);

    // Reads an entry text: an object with a required `r` (any JSON value) and optional `t` (u64) and
    // `s` (u16), each at most once, other keys ignored; or an array [r, t?, s?]. White space may
    // surround the value. Anything else (bad JSON, bad UTF-8, a missing `r`, a repeated key, a value
    // of the wrong type or range) gives nothing.
    static std::optional<StoredFormat> decode(std::string_view text);
};

// Length of the well-formed UTF-8 sequence that starts at s[i] (1 for ASCII), 0 when none does.
size_t utf8_sequence_length(std::string_view s, size_t i) noexcept;

// "<nonce in lower-case hex>:<shard>:<sequence start>", the part every event of a batch shares.
std::string dedup_id_prefix(uint64_t producer_nonce, uint16_t shard_id, uint64_t sequence_start);

}  // namespace qel::bus

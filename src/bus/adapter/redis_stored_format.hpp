#pragma once
// The payload of one stream entry: the `d` field holds {"r":<raw event bytes>,"t":<ts>,"s":<shard>},
// written byte for byte in that form, and the `dedup_id` field "<nonce hex>:<shard>:<seq start>:<index>"
// names the event stably across retried writes of its batch.
//
// An event whose bytes are not exactly one JSON value cannot stand verbatim in `r` (the entry would not
// read back). Such an event, when it is UTF-8 text, is written as a JSON string holding its text, with
// one more member that says so: {"r":"<text, escaped>","t":<ts>,"s":<shard>,"q":1}. Readers that know
// `q` hand back the text itself; others see the string. Events that are JSON keep the plain form, so
// entries written before this marker existed read back unchanged. Bytes that are neither JSON nor UTF-8
// have no JSON form and go in verbatim as before; their entry cannot be decoded and is counted as such
// by the poll.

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
    bool quoted = false;  // `q` was 1: `r` is a JSON string holding the event's text
    std::string text;     // that text, unescaped (only when quoted)

    // The event's bytes: the text of a quoted entry, otherwise `raw`.
    std::string_view event() const noexcept { return quoted ? std::string_view(text) : raw; }

    // Appends the entry text of one event to `out`. An event that is one JSON value goes in unchanged
    // (not escaped, not re-serialised); other UTF-8 text goes in quoted, with "q":1.
    static void encode_into(std::string& out, std::span<const uint8_t> raw, uint64_t insertion_ts, uint16_t shard_id);
    static std::string encode(std::span<const uint8_t> raw, uint64_t insertion_ts, uint16_t shard_id);

    // Reads an entry text: an object with a required `r` (any JSON value) and optional `t` (u64), `s`
    // (u16) and `q` (0 or 1; with 1, `r` must be a string), each at most once, other keys ignored; or
    // an array [r, t?, s?]. White space may surround the value. Anything else (bad JSON, bad UTF-8, a
    // missing `r`, a repeated key, a value of the wrong type or range) gives nothing.
    static std::optional<StoredFormat> decode(std::string_view text);

    // True when the bytes are exactly one JSON value (white space around it allowed), as `r` must be.
    static bool is_json_value(std::string_view bytes);
};

// Length of the well-formed UTF-8 sequence that starts at s[i] (1 for ASCII), 0 when none does.
size_t utf8_sequence_length(std::string_view s, size_t i) noexcept;

// "<nonce in lower-case hex>:<shard>:<sequence start>", the part every event of a batch shares.
std::string dedup_id_prefix(uint64_t producer_nonce, uint16_t shard_id, uint64_t sequence_start);

}  // namespace qel::bus

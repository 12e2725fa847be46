#pragma once
// RedexError: the error of every RedEX operation. The kind says what failed; to_string() renders the
// whole message (channel, encode, decode and io carry a detail text behind their fixed prefix).

#include <cstdint>
#include <string>

namespace qel::redex {

struct RedexError {
    enum class Kind {
        PayloadTooLarge,
        SegmentOffsetOverflow,
        SequenceOutOfRange,
        SeqGuard,
        Channel,
        Encode,
        Decode,
        Unauthorized,
        Io,
        Closed,
        Lagged,
        // A replicated file's append at a member that does not lead: retry at the leader. Shown as the
        // channel error it reads as ("channel error: replication: not leader of '<name>'").
        NotLeader,
    };

    Kind kind = Kind::Io;
    // Channel, Encode, Decode, Io, NotLeader: the text after the kind's prefix. The numeric kinds: the whole
    // message. Unauthorized, Closed, Lagged: empty.
    std::string detail;

    std::string to_string() const;

    static RedexError payload_too_large(uint64_t len, uint64_t max);
    static RedexError segment_offset_overflow(uint64_t offset);
    static RedexError sequence_out_of_range(uint64_t seq, uint64_t first, uint64_t end);
    static RedexError seq_guard(uint64_t expected, uint64_t found);
    static RedexError channel(std::string text) { return {Kind::Channel, std::move(text)}; }
    static RedexError encode(std::string text) { return {Kind::Encode, std::move(text)}; }
    static RedexError decode(std::string text) { return {Kind::Decode, std::move(text)}; }
    static RedexError io(std::string text) { return {Kind::Io, std::move(text)}; }
    static RedexError unauthorized() { return {Kind::Unauthorized, {}}; }
    static RedexError closed() { return {Kind::Closed, {}}; }
    static RedexError lagged() { return {Kind::Lagged, {}}; }
    static RedexError not_leader(const std::string& name) {
        return {Kind::NotLeader, "replication: not leader of '" + name + "'"};
    }

    friend bool operator==(const RedexError&, const RedexError&) = default;
};

// The io text of a segment whose failed rollback left the files out of step with memory.
inline constexpr const char* kPoisonedText =
    "redex segment is poisoned (partial-write rollback could not restore on-disk state to match "
    "in-memory); close and re-open the channel to recover";

}  // namespace qel::redex

#pragma once
// RedexError: the error of every RedEX operation. The kind says what failed; to_string() renders the
// whole message (channel, encode, decode and io carry a detail text behind their fixed prefix).

#include <cstdint>
#include <optional>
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
        // A replicated file whose member list lost to a list agreed apart from it (a mesh cut when
        // both agreed): the entries its list acknowledged are not in the name's log. Shown as the
        // channel error it reads as ("channel error: replication: the members of '<name>' disagree
        // ...").
        ListConflict,
    };

    Kind kind = Kind::Io;
    // Channel, Encode, Decode, Io, NotLeader, ListConflict: the text after the kind's prefix. The numeric kinds: the
    // whole message. Unauthorized, Closed, Lagged: empty.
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
    static RedexError list_conflict(std::string text) { return {Kind::ListConflict, std::move(text)}; }
    // With the leader this node knows, so that the writer goes to it rather than trying every member.
    static RedexError not_leader(const std::string& name, std::optional<uint64_t> leader);

    friend bool operator==(const RedexError&, const RedexError&) = default;
};

// The io text of a segment whose failed rollback left the files out of step with memory.
inline constexpr const char* kPoisonedText =
    "redex segment is poisoned (partial-write rollback could not restore on-disk state to match "
    "in-memory); close and re-open the channel to recover";

}  // namespace qel::redex

#pragma once
// The error of replication's own operations: sending a message to a member, the mesh's chain
// announcement, the state files beside a channel (entry epochs, write ids, votes, the agreed member
// list) and the move of a diverged tail to quarantine. Each kind is what a caller branches on; the
// text is the whole message, as a log line or a test shows it (to_string() gives it unchanged).
//
// Appends and catch-ups report RedexError (a refusal of an append is a RedexError with the
// "replication: " texts); this type is for what the runtime does around them.

#include <cstdint>
#include <string>
#include <utility>

#include <fmt/format.h>

namespace qel::redex::replication {

struct ReplicationError {
    enum class Kind : uint8_t {
        // Sending: nothing of the message left.
        UnknownPeer,  // the node has no session with the peer (the session may have gone mid-send)
        LaneFull,     // too many messages already wait for the peer behind a long one
        Stopped,      // the runtime stopped before the message's turn came
        // Sending: the node's send failed (part of a long message may have left).
        SendFailed,
        // The mesh refused to announce or withdraw the channel's chain (the role change stays).
        Announce,
        // A state file beside the channel could not be read or written.
        StateFile,
        // An entry-epoch label older than the labels before it (the labels are left as they were).
        EpochOrder,
        // Moving a diverged tail aside: the copy into quarantine failed (nothing was cut), or the cut
        // after it did (the copy is kept), or the blocking job ended without a result.
        Quarantine,
        Truncate,
        Aborted,
    };
    Kind kind = Kind::SendFailed;
    std::string text;

    std::string to_string() const { return text; }

    // "replication: peer {:#x} unknown"
    static ReplicationError unknown_peer(uint64_t peer) {
        return {Kind::UnknownPeer, fmt::format("replication: peer {:#x} unknown", peer)};
    }
    static ReplicationError lane_full(uint64_t peer) {
        return {Kind::LaneFull, fmt::format("replication: too many messages waiting for peer {:#x}", peer)};
    }
    static ReplicationError stopped() { return {Kind::Stopped, "replication: runtime stopped before the send"}; }
    static ReplicationError send_failed(std::string t) { return {Kind::SendFailed, std::move(t)}; }
    static ReplicationError announce(std::string t) { return {Kind::Announce, std::move(t)}; }
    static ReplicationError state_file(std::string t) { return {Kind::StateFile, std::move(t)}; }
    static ReplicationError epoch_order(std::string t) { return {Kind::EpochOrder, std::move(t)}; }
    static ReplicationError quarantine(std::string t) { return {Kind::Quarantine, std::move(t)}; }
    static ReplicationError truncate(std::string t) { return {Kind::Truncate, std::move(t)}; }
    static ReplicationError aborted(std::string t) { return {Kind::Aborted, std::move(t)}; }

    friend bool operator==(const ReplicationError&, const ReplicationError&) = default;
};

}  // namespace qel::redex::replication

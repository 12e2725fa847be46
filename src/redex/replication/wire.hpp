#pragma once
// Replication messages on mesh subprotocol 0x0E00: their byte layout, encoders and decoders, and the
// fragments a message too large for one packet travels in.
//
// Every message is one event and starts with the same head, all integers little-endian:
//   0  u16  0x0E00 (bytes 00 0E)
//   2  u8   tag
//   3  32   replication channel id
// Per tag, after byte 34:
//   0x20 SYNC_REQUEST   35 u64 from_seq; 43 u32 max_bytes; 47 u64 nonce; 55 u8 class (optional: a
//                       55-byte request has class 0; a class byte other than 1 or 2 reads as 0);
//                       56 u64 via leader, 64 u64 via epoch (optional, 72 bytes: a request to a
//                       member that is not the leader, for entries the leader could not serve; it
//                       is answered only by a member that follows that leader in that epoch, from
//                       the log it verified against it, else refused as not leader)
//   0x21 SYNC_RESPONSE  35 u64 first_seq; 43 u64 first_retained; 51 u64 nonce; 59 u32 count;
//                       63 entries, each u64 seq, u32 length, payload; then, optional, the
//                       serving leader's epoch ranges: u64 leader epoch, u64 leader next_seq,
//                       u32 pair count (at most
//                       kMaxEpochPairs), pairs of u64 first seq, u64 epoch (ascending in both: the
//                       entries from a pair's first seq up to the next pair's were written under
//                       its epoch). A response without them is "epochs unknown": a replica applies
//                       it only on a prefix it verified against that leader in that epoch.
//                       After the ranges, optional: u32 mark count (at most kMaxDedupMarks), marks
//                       of u64 seq and a 16-byte write id (dedup_ids.hpp), ascending by seq.
//   0x22 HEARTBEAT      35 u64 next_seq; 43 u8 role (< 4); 44 u64 wall clock (Unix ms);
//                       52 u64 log epoch; 60 u64 following; 68 u64 following epoch (the bytes
//                       from 52 are optional: a 52-byte heartbeat reads 0, 0, 0 and a 68-byte one
//                       following epoch 0); 76 u8 member count (1-16), then the ids as u64: the
//                       member list the sender holds, sent under "standard" placement only (absent:
//                       none; a count of 0, above 16 or cut short makes the message undecodable);
//                       after the ids, optional: u64 proposer (the node whose choice the list is,
//                       0 none) and u8 flags (bit 0: the list is agreed; bit 1: the sender has not
//                       opened the channel and answers for the name; members.hpp); then,
//                       optional, u64 committed: a leader's, the seq below which every entry is
//                       committed (outside readers are served only that: runtime.hpp); then,
//                       optional, u8 backer count (1 to kMaxHeartbeatBackers) and the ids as u64:
//                       the nodes the sender heard holding the list, itself included, while it is
//                       not agreed (a count of 0, above the cap or cut short makes the message
//                       undecodable)
//   0x23 SYNC_REJECT    35 u64 from_seq; 43 u8 reason (1-5); 44 u64 resume_seq; 52 u64 nonce;
//                       60 u16 text length; 62 text (UTF-8). Reason 5 unservable: the leader
//                       holds the seq but cannot read it ("leader cannot serve seq N: <why>");
//                       the replica keeps its log and asks again after its stall back-off.
//   0x24 FRAGMENT       35 u64 message id; 43 u32 total length; 47 u32 offset; 51 chunk (<= 8053 bytes)
//                       A message longer than kMaxEventBytes travels as fragments of its encoded
//                       bytes, in order; the receiver puts them together (reassembly.hpp).
//   0x25 VOTE           35 u8 kind (0 request, 1 answer, 2 pre-vote request, 3 pre-vote answer);
//                       36 u64 epoch; 44 u64 log epoch; 52 u64 next_seq; 60 u8 granted (answers:
//                       1 granted, 0 refused; requests 0). 61 bytes. A pre-vote asks whether the
//                       member would vote for the candidate in that epoch; it changes no state.
//                       A pre-vote answer's log epoch is the highest epoch the member heard.
// Bytes after the last field are ignored by every decoder.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "base/bytes.hpp"
#include "base/result.hpp"
#include "redex/entry.hpp"

namespace qel::redex::replication {

inline constexpr uint16_t kSubprotocol = 0x0E00;

inline constexpr uint8_t kTagSyncRequest = 0x20;
inline constexpr uint8_t kTagSyncResponse = 0x21;
inline constexpr uint8_t kTagHeartbeat = 0x22;
inline constexpr uint8_t kTagSyncReject = 0x23;
inline constexpr uint8_t kTagFragment = 0x24;
inline constexpr uint8_t kTagVote = 0x25;

inline constexpr size_t kHeadBytes = 35;
inline constexpr size_t kHeartbeatBytes = 52;
inline constexpr size_t kHeartbeatExtendedBytes = 68;
inline constexpr size_t kHeartbeatFollowingEpochBytes = 76;
inline constexpr size_t kMaxHeartbeatMembers = 16;
inline constexpr size_t kMaxHeartbeatBackers = 64;
inline constexpr size_t kSyncRequestMinBytes = 55;
inline constexpr size_t kSyncRequestBytes = 56;
inline constexpr size_t kSyncRequestViaBytes = 72;
inline constexpr size_t kSyncResponseHeadBytes = 63;
inline constexpr size_t kSyncRejectHeadBytes = 62;
inline constexpr size_t kFragmentHeadBytes = 51;
inline constexpr size_t kVoteBytes = 61;

// The largest event one packet carries; a longer message goes as fragments.
inline constexpr size_t kMaxEventBytes = 8104;
inline constexpr size_t kMaxFragmentChunk = kMaxEventBytes - kFragmentHeadBytes;  // 8053
// A response decoder reserves room for at most this many entries ahead of reading them.
inline constexpr size_t kMaxReservedEntries = 4096;
inline constexpr size_t kMaxRejectText = 65535;
// The most epoch pairs a sync response carries (the latest ones).
inline constexpr size_t kMaxEpochPairs = 4096;
// The most write ids a sync response carries (the highest seqs).
inline constexpr size_t kMaxDedupMarks = 4096;

// Roles as a heartbeat carries them.
enum class WireRole : uint8_t { Leader = 0, Replica = 1, Candidate = 2, Idle = 3 };

enum class RejectReason : uint8_t { NotLeader = 1, SkipAhead = 2, Throttled = 3, ChannelMismatch = 4, Unservable = 5 };

struct Heartbeat {
    ChannelId channel_id{};
    uint64_t next_seq = 0;
    uint8_t role = 0;
    uint64_t clock_ms = 0;
    // A leader's epoch, else the epoch under which the sender's last entries were appended.
    uint64_t log_epoch = 0;
    // The leader the sender verified its log against (0: none), and that leader's epoch then.
    uint64_t following = 0;
    uint64_t following_epoch = 0;
    // The member list the sender holds ("standard" placement, members.hpp); empty: none sent. With
    // it, the node whose choice the list is (0: not said) and whether its members agreed on it.
    std::vector<uint64_t> members;
    uint64_t proposer = 0;
    bool agreed = false;
    uint64_t committed = 0;
    // The sender has not opened the channel: it answers for the name with the proposal it holds.
    bool unopened = false;
    // The nodes the sender heard holding the list (itself included), while it is not agreed; at most
    // kMaxHeartbeatBackers, the smallest ids.
    std::vector<uint64_t> backers;
    friend bool operator==(const Heartbeat&, const Heartbeat&) = default;
};

struct SyncRequest {
    ChannelId channel_id{};
    uint64_t from_seq = 0;
    uint32_t max_bytes = 0;
    uint64_t nonce = 0;
    uint8_t budget_class = 0;
    // A request to another member (0: to the leader): the leader it must follow, in this epoch.
    uint64_t via_leader = 0;
    uint64_t via_epoch = 0;
    friend bool operator==(const SyncRequest&, const SyncRequest&) = default;
};

struct SyncEntry {
    uint64_t seq = 0;
    Bytes payload;
    friend bool operator==(const SyncEntry& a, const SyncEntry& b) {
        return a.seq == b.seq && std::ranges::equal(a.payload, b.payload);
    }
};

// Entries from `first_seq` on (up to the next pair's first seq) were written under `epoch`.
struct EpochPair {
    uint64_t first_seq = 0;
    uint64_t epoch = 0;
    friend bool operator==(const EpochPair&, const EpochPair&) = default;
};

// A leader's epoch and the epoch ranges of its log.
struct EpochRanges {
    uint64_t leader_epoch = 0;
    uint64_t next_seq = 0;
    std::vector<EpochPair> pairs;
    friend bool operator==(const EpochRanges&, const EpochRanges&) = default;
};

// A client's write id (dedup_ids.hpp) and the seq of the first entry of the write it names.
using DedupId = std::array<uint8_t, 16>;
struct DedupMark {
    uint64_t seq = 0;
    DedupId id{};
    friend bool operator==(const DedupMark&, const DedupMark&) = default;
};

struct SyncResponse {
    ChannelId channel_id{};
    uint64_t first_seq = 0;
    uint64_t first_retained = 0;
    uint64_t nonce = 0;
    std::vector<SyncEntry> entries;
    std::optional<EpochRanges> epochs;
    // Sent only with `epochs`: the write ids of the entries served (and of those of the sender's
    // previous response to this member), ascending by seq.
    std::vector<DedupMark> dedup;
    friend bool operator==(const SyncResponse&, const SyncResponse&) = default;
};

struct SyncReject {
    ChannelId channel_id{};
    uint64_t from_seq = 0;
    RejectReason reason = RejectReason::NotLeader;
    uint64_t resume_seq = 0;
    uint64_t nonce = 0;
    std::string text;
    friend bool operator==(const SyncReject&, const SyncReject&) = default;
};

struct Fragment {
    ChannelId channel_id{};
    uint64_t message_id = 0;
    uint32_t total = 0;
    uint32_t offset = 0;
    Bytes chunk;
};

struct Vote {
    enum class Kind : uint8_t { Request = 0, Answer = 1, PreRequest = 2, PreAnswer = 3 };
    ChannelId channel_id{};
    Kind kind = Kind::Request;
    uint64_t epoch = 0;
    uint64_t log_epoch = 0;  // requests: the candidate's log epoch; pre-vote answers: the highest epoch heard
    uint64_t next_seq = 0;   // requests: the candidate's next_seq
    bool granted = false;    // answers
    friend bool operator==(const Vote&, const Vote&) = default;
};

using MessageBody = std::variant<Heartbeat, SyncRequest, SyncResponse, SyncReject, Vote>;

// An inbound message with its sender.
struct ReplicationMessage {
    uint64_t from = 0;
    MessageBody body;
    const ChannelId& channel_id() const noexcept;
};

struct DecodeError {
    enum class Kind { Truncated, WrongPrefix, WrongTag, BadCode, InvalidUtf8 };
    Kind kind = Kind::Truncated;
    uint64_t needed = 0;     // Truncated: the whole length needed (UINT64_MAX when it overflows)
    uint64_t available = 0;  // Truncated: the length there was
    uint16_t prefix = 0;     // WrongPrefix: the u16 found
    uint8_t found = 0;       // WrongTag, BadCode: the byte found
    uint8_t expected = 0;    // WrongTag: the tag expected (0: any replication tag)

    std::string to_string() const;
    friend bool operator==(const DecodeError&, const DecodeError&) = default;
};

// The bytes of each message.
std::vector<uint8_t> encode(const Heartbeat& m);
std::vector<uint8_t> encode(const SyncRequest& m);
std::vector<uint8_t> encode(const SyncResponse& m);
// A text over 65535 bytes is cut back to the last character boundary at or below 65535 bytes.
std::vector<uint8_t> encode(const SyncReject& m);
std::vector<uint8_t> encode(const Fragment& m);
std::vector<uint8_t> encode(const Vote& m);
std::vector<uint8_t> encode(const MessageBody& m);

// The length of the longest prefix of `text` of at most `max` bytes that ends on a UTF-8 character
// boundary.
size_t utf8_cut(std::string_view text, size_t max) noexcept;

Result<Heartbeat, DecodeError> decode_heartbeat(std::span<const uint8_t> b);
Result<SyncRequest, DecodeError> decode_sync_request(std::span<const uint8_t> b);
Result<SyncResponse, DecodeError> decode_sync_response(std::span<const uint8_t> b);
// What a sync response cut short still says: its head and the entries that are whole, none after the
// first that is not (the count is set to those). None when the head is not there, the bytes are not
// a sync response, or not one entry is whole. For the head of a response whose tail was lost.
std::optional<SyncResponse> decode_sync_response_prefix(std::span<const uint8_t> b);
Result<SyncReject, DecodeError> decode_sync_reject(std::span<const uint8_t> b);
Result<Fragment, DecodeError> decode_fragment(std::span<const uint8_t> b);
Result<Vote, DecodeError> decode_vote(std::span<const uint8_t> b);

// Any message of tags 0x20-0x23 and 0x25 by its tag byte. A fragment (0x24) is WrongTag here: it is
// put together first (reassembly.hpp) and the whole decoded again.
Result<MessageBody, DecodeError> decode_message(std::span<const uint8_t> b);

// The channel id of an event with a replication head (prefix checked), none when shorter than 35
// bytes or not 0x0E00.
std::optional<ChannelId> peek_channel(std::span<const uint8_t> b) noexcept;

// The events a message goes as: itself when it fits in kMaxEventBytes, else fragments of
// kMaxFragmentChunk bytes carrying `message_id`, in order.
std::vector<Bytes> split_for_send(std::vector<uint8_t> encoded, const ChannelId& channel_id, uint64_t message_id);

}  // namespace qel::redex::replication

#pragma once
// Putting fragmented replication messages back together (the fragment layout is in wire.hpp).
//
// A partial message is keyed by (sender, channel, message id). Chunks are kept as they arrive, never
// in a buffer sized from the declared total, so a sender that declares a large total and sends
// little costs only what it sent. A partial is abandoned when a chunk reaches past its total, names
// another total, or overlaps an earlier chunk with different bytes; a duplicate chunk changes nothing.
// Bounds: at most 4 partials per (sender, channel), completed ones waiting included (a fifth drops
// the oldest), a total of at most 63 + 64 MiB, 128 MiB of chunks held per node (the oldest partials
// go first), 4096 partials in all, and 5 s from a partial's first chunk or a message's completion (an
// older one is dropped when the table is next touched).
//
// A sender sends the fragments of one message in order and nothing else of that channel in between,
// but datagrams can arrive out of order, so a piece of a message may come after pieces of the next
// one, or after a whole message sent behind it. `arrive` is what the route does with each message of
// a (sender, channel), handing messages on in the order they were sent (a sender's ids count up per
// channel, modulo 2^64: of the messages held, those within 2^63 before the one that arrived first
// count as sent before it):
//   - a fragment is put with its message and closes nothing. A message it completes is handed on
//     once no message sent before it is still in pieces; until then it waits (bounded as partials
//     are, and expiring as they do).
//   - a whole message closes the partials of its sender and channel: the sender sent it after the
//     last piece of each, and a response whose tail was lost is better used at once as far as it
//     goes (the replica asks for the rest) than waited for. What waited behind them is handed on
//     after their heads.
// Closing hands back the bytes a partial held from offset 0 on without a gap (what the caller can
// still use of a sync response, see decode_sync_response_prefix) and drops it.

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <tuple>
#include <vector>

#include "base/bytes.hpp"
#include "redex/entry.hpp"
#include "redex/replication/wire.hpp"

namespace qel::redex::replication {

struct ReassemblyLimits {
    uint64_t max_total = kSyncResponseHeadBytes + (64ull << 20);
    size_t partials_per_sender_channel = 4;
    size_t max_partials = 4096;
    uint64_t max_held_bytes = 128ull << 20;
    uint64_t lifetime_ns = 5'000'000'000ull;
};

struct ReassemblyCounters {
    uint64_t completed = 0;
    uint64_t abandoned = 0;  // conflict, past total, another total, total too large
    uint64_t expired = 0;
    uint64_t evicted = 0;  // pushed out by a per-key, count or byte cap
    uint64_t closed = 0;   // closed by a whole message of their sender and channel before they completed
};

// What one arrival hands the route, in the order the messages were sent: whole messages, and the
// heads of messages closed before they completed.
struct Handed {
    Bytes bytes;
    bool whole = false;
};
struct Arrival {
    std::vector<Handed> messages;
};

class Reassembly {
public:
    explicit Reassembly(ReassemblyLimits limits = {}) : limits_(limits) {}

    // One message of `from` on `channel`: a fragment (`fragment` set, of that channel) or a whole
    // message (null), with the rules above.
    Arrival arrive(uint64_t from, const ChannelId& channel, const Fragment* fragment, uint64_t now_ns);

    // Takes one fragment from `from`; the whole message's bytes when this fragment completes it.
    std::optional<Bytes> offer(uint64_t from, const Fragment& f, uint64_t now_ns) {
        std::lock_guard g(lock_);
        auto whole = offer_locked(from, f, now_ns);
        if (whole) drop_locked(partials_.find(Key{from, f.channel_id, f.message_id}));
        return whole;
    }

    // Defined here: only tests and tools read them.
    size_t partials() const {
        std::lock_guard g(lock_);
        return partials_.size();
    }
    uint64_t held_bytes() const {
        std::lock_guard g(lock_);
        return held_;
    }
    ReassemblyCounters counters() const {
        std::lock_guard g(lock_);
        return counters_;
    }

private:
    using Key = std::tuple<uint64_t, ChannelId, uint64_t>;
    struct Partial {
        uint32_t total = 0;
        uint64_t started_ns = 0;
        uint64_t order = 0;  // arrival order of the first chunk, for "oldest"
        uint64_t held = 0;
        bool done = false;  // complete (its one chunk is the whole), waiting for a message sent before it
        std::map<uint32_t, Bytes> chunks;  // by offset
    };

    // As offer, but a message it completes stays in the table, done.
    std::optional<Bytes> offer_locked(uint64_t from, const Fragment& f, uint64_t now_ns);
    // Hands back what `it` holds from offset 0 up to its first gap (when anything) and drops it.
    void close_locked(std::map<Key, Partial>::iterator it, std::vector<Handed>& out);

    void expire_locked(uint64_t now_ns);
    void drop_locked(std::map<Key, Partial>::iterator it);
    // Drops the oldest partial other than `keep`; false when there is none.
    bool evict_oldest_locked(const Key* keep);
    // False when `chunk` at `offset` conflicts with a chunk already held.
    static bool consistent(const Partial& p, uint32_t offset, const Bytes& chunk);
    static bool complete(const Partial& p);

    ReassemblyLimits limits_;
    mutable std::mutex lock_;
    std::map<Key, Partial> partials_;
    uint64_t held_ = 0;
    uint64_t next_order_ = 0;
    ReassemblyCounters counters_;
};

}  // namespace qel::redex::replication

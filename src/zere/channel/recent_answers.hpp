#pragma once
// The publisher's memory of the membership requests it answered lately: per peer, the Acks of its
// last few nonces. A requester sends a request again under the same nonce while its Ack has not come
// (the datagram, or the Ack, was lost), so a nonce seen before is answered with the first answer and
// changes nothing: no second roster entry, no second strike, and a repeat that arrives after a later
// request of the peer does not undo that request (an old Subscribe after the Unsubscribe that
// followed it).
//
// Bounded: `kPerPeer` nonces a peer (the oldest goes first) and `kPeers` peers (the peer answered
// longest ago goes first).

#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <unordered_map>

#include "zere/channel/membership_msg.hpp"

namespace qel::zere::channel {

class RecentAnswers {
public:
    static constexpr size_t kPerPeer = 16;
    static constexpr size_t kPeers = 4096;

    // What to do with a request of `peer` under `nonce`: decide it (a new nonce, now claimed), answer
    // it with the remembered Ack, or drop it (the same nonce is being decided right now; that decision
    // answers).
    struct Claim {
        enum class Kind { Fresh, Answered, Deciding } kind;
        std::optional<Ack> earlier;  // with Answered
    };
    Claim claim(uint64_t peer, uint64_t nonce);
    // Records the answer of a claimed request; an answer already held under the nonce stays.
    void settle(uint64_t peer, const Ack& ack);

    size_t peers() const;
    size_t answers_of(uint64_t peer) const;

private:
    struct PeerAnswers {
        struct Entry {
            uint64_t nonce = 0;
            std::optional<Ack> ack;  // none while it is decided
        };
        std::deque<Entry> entries;  // oldest first
        uint64_t touched = 0;
    };
    PeerAnswers& touch(uint64_t peer);
    void evict_oldest_peer();

    mutable std::mutex mu_;
    std::unordered_map<uint64_t, PeerAnswers> by_peer_;
    uint64_t tick_ = 0;
};

}  // namespace qel::zere::channel

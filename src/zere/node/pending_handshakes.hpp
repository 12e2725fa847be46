#pragma once
// PendingHandshakes: the node's registry of direct connects waiting for the responder's answer once the
// receive loop owns the socket. A connect registers under the peer's address before it sends message 1;
// the receive loop, for a handshake datagram (flag 0x10) from that address, takes the entry and hands
// over the bytes after the 68-byte header. A datagram from an address without an entry is dropped.
//
// What the receive path calls: `take_pending_handshake(source, payload)`.
// What connect calls: `register_waiter(addr)` before sending, `remove(addr, token)` when it gives up.
//
// Keys compare exactly (family, address bytes, port; for IPv6 also flow label and scope id), so an IPv4
// address and its IPv6-mapped form are different keys. One entry per address: a newer registration
// replaces the older, whose waiter then sees its channel closed.

#include <cstdint>
#include <memory>

#include "base/bytes.hpp"
#include "base/keyed_hash.hpp"
#include "base/sharded_map.hpp"
#include "platform/net.hpp"
#include "runtime/channel.hpp"

namespace qel::zere::connect {

using SocketAddr = platform::SocketAddr;

// The length of a handshake answer (message 2 with its empty payload): the responder's ephemeral key
// and the tag. A handshake datagram of any other length cannot be an answer; it is dropped without
// touching the registration it names, so junk sent from (or as if from) a peer's address cannot end
// a connect that waits there.
inline constexpr size_t kHandshakeAnswerLen = 32 + 16;

class PendingHandshakes {
public:
    struct Waiter {
        uint64_t token = 0;                   // identifies this registration for remove()
        rt::oneshot::Receiver<Bytes> answer;  // message 2, or closed when replaced
    };

    // Registers a waiter for the handshake answer from `addr`. An earlier waiter for the same address
    // is replaced; its channel closes.
    Waiter register_waiter(const SocketAddr& addr);

    // The receive path's hand-off: removes the entry of `source` and sends it `payload` (every byte
    // after the 68-byte header). False when no connect waits for `source`; the caller drops the datagram.
    bool take_pending_handshake(const SocketAddr& source, Bytes payload);

    // A waiter that gives up removes its entry, but only while the entry is still its own: a newer
    // connect to the same address keeps its registration. True when something was removed.
    bool remove(const SocketAddr& addr, uint64_t token);

    bool contains(const SocketAddr& addr) const { return entries_.contains(addr); }
    size_t size() const { return entries_.size(); }

private:
    struct Entry {
        uint64_t token = 0;
        std::shared_ptr<rt::oneshot::Sender<Bytes>> sender;
    };
    ShardedMap<SocketAddr, Entry, KeyedHash<SocketAddr>> entries_;
    std::atomic<uint64_t> next_token_{1};
};

}  // namespace qel::zere::connect

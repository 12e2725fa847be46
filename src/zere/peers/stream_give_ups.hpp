#pragma once
// Where the streams layer tells the node's other parts that a reliable stream with a peer gave up.
//
// A stream gives up when the peer acknowledged nothing for the give-up silence: this node's own stream
// (its sender closes it and resets it at the peer), or the peer's stream to this node (its reset names
// the retransmissions exhausted). Traffic that opens a fresh stream on the next send (the RPC calls)
// would otherwise never learn that what it sent, or what it waits for, was lost: the listeners are told
// (peer node id, stream id, whose stream, the reason as text) and fail what was pending there.
//
// Listeners are installed by the node's own components, a handful at most, never by peers: the list is
// bounded by the code, not by traffic. Each is held weakly by its owner's token; a listener whose token
// is gone is skipped and forgotten.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "zere/peers/owned_listeners.hpp"

namespace qel::zere::peers {

enum class GaveUpSide : uint8_t {
    Local = 0,  // this node's stream to the peer gave up
    Peer = 1,   // the peer's stream to this node gave up (its reset said so)
};

struct StreamGiveUp {
    uint64_t peer = 0;
    uint64_t stream_id = 0;
    GaveUpSide side = GaveUpSide::Local;
    std::string reason;
};

class StreamGiveUps {
public:
    using Listener = std::function<void(const StreamGiveUp&)>;

    // Adds `listener`, called while `owner` lives (the listener must not outlive what it captures).
    // `last`: called after every other listener (the node's failure of the whole peer, which would
    // otherwise end the waits on the stream with a text that does not name the stream).
    void listen(std::weak_ptr<const void> owner, Listener listener, bool last = false) {
        std::lock_guard lock(mu_);
        listeners_.add(std::move(owner), std::move(listener), last);
    }

    // Calls every live listener, outside the lock.
    void notify(const StreamGiveUp& g) const {
        OwnedListeners<Listener>::Live live;
        {
            std::lock_guard lock(mu_);
            live = listeners_.live();
        }
        OwnedListeners<Listener>::call(live, g);
    }

    size_t listeners() const {
        std::lock_guard lock(mu_);
        return listeners_.size();
    }

private:
    mutable std::mutex mu_;
    OwnedListeners<Listener> listeners_;
};

}  // namespace qel::zere::peers

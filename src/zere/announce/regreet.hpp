#pragma once
// Greeting a peer once more when its session is first heard from a running node.
//
// A session brings each side's greeting (the node's announcement, pushed at bring-up), but a greeting
// reaches nobody while the peer is not reading its socket: a node that accepts several dialers before
// start reads only inside each accept, which discards ordinary packets, so only the last dialler's
// greeting may wait in the socket. A heartbeat comes only from a started node, whose receive loop runs:
// the first verified heartbeat of each session of a peer therefore sends the peer this node's
// announcement again (the stored one, as at bring-up). A copy the peer holds already is dropped there;
// nothing new goes on the wire, one more announcement per session at most. A dialler greeted by a
// started peer needs it too: a peer that still held a session of an earlier life of this node parks
// the new one while it probes the old, and drops what comes on it meanwhile, the greeting included;
// from this end the two cases look alike.
//
// The table of sessions greeted so is bounded (kCapacity peers, one session each); at the cap an
// arbitrary entry goes, whose peer then may be greeted once more.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "zere/announce/state.hpp"

namespace qel::zere::connect {
class AnnouncementPush;
}

namespace qel::zere::announce {

class FirstHeartbeats {
public:
    static constexpr size_t kCapacity = 4096;
    // True the first time `session_id` of `peer` is seen (a newer session of the peer replaces the
    // older one's entry).
    bool first(uint64_t peer, uint64_t session_id);
    size_t size() const;
    uint64_t evictions() const;

private:
    mutable std::mutex mu_;
    std::unordered_map<uint64_t, uint64_t> sessions_;  // peer -> session greeted again
    uint64_t evictions_ = 0;
};

// Installs the rule into `push`: each first heartbeat of a session greets the peer again, on the
// node's runtime, and is told to `also` (peer, session id; the hand-over of others' announcements that
// went with the greeting). Every verified heartbeat, the first included, is told to `every` (the
// announcement repair's digest; it must not wait). False when a rule was installed before.
using FirstHeard = std::function<void(uint64_t peer, uint64_t session_id)>;
bool install_regreeting(const std::shared_ptr<AnnounceComponent>& c, connect::AnnouncementPush& push,
                        std::shared_ptr<FirstHeartbeats> table = std::make_shared<FirstHeartbeats>(),
                        FirstHeard also = {}, FirstHeard every = {});

}  // namespace qel::zere::announce

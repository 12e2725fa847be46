#pragma once
// Whether a greeting proves a later life of the peer that sent it.
//
// A node restarted with its identity (a new process, a new static key) dials a peer that may still
// hold its old life's session; that peer parks the new session while it probes the old one, since
// anyone holding the mesh key can make a handshake under any id (peers/pending_sessions.hpp). The new
// life greets at once over its session with its own announcement. That announcement proves the later
// life when its entity (the one the peer's node id derives from) signed it, it came straight from the
// peer (hop count 0), its version lies above every version this node holds of the peer (versions count
// up from the wall clock in microseconds, so a later life's lie above an earlier life's), and it names
// a Noise static key other than the one this node holds of the peer (a new process: the periodic
// re-announce of the live life keeps its key, and proves nothing). Nothing held of the peer, no key in
// either, or versions not counted from the wall clock: no proof, and the probe decides as before.

#include <cstdint>
#include <memory>
#include <span>

#include "zere/announce/state.hpp"

namespace qel::zere::connect {
class AnnouncementPush;
}

namespace qel::zere::announce {

// The rule above, against `c`'s index and peer bindings.
bool proves_later_life(const AnnounceComponent& c, uint64_t peer, std::span<const uint8_t> announcement);

// Installs the rule into `push` (holding the component weakly); false when a rule was installed before.
bool install_later_life(const std::shared_ptr<AnnounceComponent>& c, connect::AnnouncementPush& push);

}  // namespace qel::zere::announce

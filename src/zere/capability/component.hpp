#pragma once
// The capabilities component as construction makes it: what the node knows of announcements it has
// handled, the debounce of announcement handling, and its own current announcement, capability set
// and version source. The owner-certificate flag and the announce generation live with the authority
// component; this one holds clones of them. What a session bring-up pushes to a new peer, which the
// capability layer fills, is held by the peers component (connect reads it below this tier).

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>

#include "runtime/sync.hpp"
#include "zere/node/tables.hpp"

namespace qel::zere::node {
class GenerationWatch;
}

namespace qel::zere::capability {

struct CapabilityAnnouncement;  // the signed announcement, made by the announce path
struct CapabilitySet;           // the announced capability set
class OrgCapabilityExpiry;      // what the capability garbage collection needs of the organisation index

struct AnnouncementSeen {
    uint64_t version = 0;
    uint8_t byte = 0;
};

struct AnnouncementDebounce {
    bool pending = false;
    uint64_t deferral_at_last = 0;
    uint64_t window_start_ns = 0;
    uint64_t deferrals = 0;
};

struct CapabilitiesComponent {
    std::shared_ptr<node::NodeMap<uint64_t, AnnouncementSeen>> announcements_seen;
    std::shared_ptr<node::NodeMap<node::EntityId, AnnouncementDebounce>> announcement_debounce;
    std::shared_ptr<std::atomic<std::shared_ptr<const CapabilityAnnouncement>>> local_announcement;
    struct AnnouncedSet {
        mutable std::shared_mutex lock;
        std::shared_ptr<const CapabilitySet> set;
    };
    std::shared_ptr<AnnouncedSet> announced_capabilities;
    std::shared_ptr<std::atomic<uint64_t>> announcement_version;
    std::shared_ptr<std::atomic<bool>> reannounce_flag;          // shared with the authority component
    std::shared_ptr<std::atomic<uint64_t>> announce_generation;  // shared with the authority component
    // The organisation capability index the capability garbage collection expires (empty until the
    // node has an organisation layer) and the generation watch its changes are published on.
    std::shared_ptr<OrgCapabilityExpiry> org_capability_index;
    std::shared_ptr<node::GenerationWatch> org_capability_generation;
    // Held by every edit of the node's own tags that reads the base set, changes it and announces the
    // result ("causal:" chain tags, "heat:" tags): without it two edits at once each start from the same
    // set and the later announcement drops the earlier edit.
    std::shared_ptr<rt::AsyncMutex> tag_edit_lock = std::make_shared<rt::AsyncMutex>();
};

}  // namespace qel::zere::capability

#pragma once
// Reusing the node's stored announcement. A refresh returns the stored announcement in its wire form
// while nothing it depends on has changed; rebuilds it under the announce lock (new version, timestamp
// and signature) when only the node's own owner certificate changed, then looks again; and returns
// nothing when the record is missing or stale otherwise (the served services changed, the owner record
// or the revocation state moved), so the caller runs a full announce. At most 16 attempts.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

#include "zere/announce/state.hpp"

namespace qel::zere::announce {

inline constexpr int kMaxRefreshAttempts = 16;

// A snapshot of the owner and revocation state that an announcement was built against. Kind 0: no
// revocation state; 1: present and usable; 2: unusable. Identities are the shared objects themselves.
struct AnnounceInputs {
    uint8_t kind = 0;
    std::shared_ptr<const void> revocation;
    uint64_t revision = 0;
    std::shared_ptr<authority::NodeAuthority> owner;
    uint64_t epoch = 0;
};
AnnounceInputs capture_announce_inputs(const AnnounceComponent& c);

rt::Task<std::optional<RefreshedAnnouncement>> refresh_local_announcement(std::shared_ptr<AnnounceComponent> c,
                                                                          uint64_t now_secs);

// The wire size of `a` in its largest form: version, time stamp, ttl and hop count at their widest, a
// signature in place and the widest "seen_at" a relay may add. What fits one message in this form fits on
// every later announce of the same set, whatever version or time it goes out with, and also as a relay
// forwards it (hop count raised, "seen_at" written).
std::size_t largest_form_bytes(CapabilityAnnouncement a);

// Indexes `announcement` as this node's own entry.
void self_index(const AnnounceComponent& c, const CapabilityAnnouncement& announcement);

}  // namespace qel::zere::announce

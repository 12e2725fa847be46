#pragma once
// The direct-path upgrade: once a second, a node looks for peers it reaches through a relay and, where
// the two NAT types allow a direct path, tries one; a session with a direct path replaces the relayed
// one only while the peer's session is still the one the attempt started from.
//
// Of each pair only the node with the smaller id tries. A peer whose session is busy is put off by 1 s:
// busy is unacknowledged reliable packets, or data sent or received on a stream a caller opened within
// the quiet window (the node's heartbeat interval; `TraversalSettings::upgrade_quiet`), measured from
// the attempts' own looks at the session. A stream left open after its last message does not keep the
// pair relayed. After the handshake the session is looked at again: a call that began meanwhile keeps
// its path and the attempt is put off as busy. Pair strategies:
//   - direct: a handshake straight to the peer's advertised reflexive address, or, when it advertises
//     none, to where the first relay of its announcement saw it ("seen_at"; retried like connect);
//   - punch: put off by 22.5-30 s; when the relayed path's relay is a connected peer, a coordinated
//     punch through it runs first, and an acknowledged punch is followed by the direct handshake;
//   - relay: put off by 225-300 s.
// Failures back off exponentially: 2^(min(failures, 5) + 1) s less up to a quarter, jittered.
//
// Jitter r = mix(x): the SplitMix64 finaliser of x + 0x9E3779B97F4A7C15 without its closing xor-shift,
// top 24 bits; a jittered delay is base - span x r / 2^24.

#include <cstdint>
#include <memory>

#include "runtime/runtime.hpp"
#include "zere/node/lifecycle.hpp"
#include "zere/traversal/component.hpp"

namespace qel::zere::upgrade {

uint64_t mix(uint64_t x) noexcept;
constexpr uint64_t swap32(uint64_t n) noexcept { return n << 32 | n >> 32; }
// base - span x r / 2^24, in nanoseconds.
uint64_t jittered_ns(uint64_t base_ns, uint64_t span_ns, uint64_t r) noexcept;
// The deferral of a punch pair (30 s, span 7.5 s) or a relay pair (300 s, span 75 s).
uint64_t pair_deferral_ns(traversal::PairStrategy strategy, uint64_t own_id, uint64_t peer) noexcept;
// The back-off after `failures` failures (already counted).
uint64_t failure_backoff_ns(uint32_t failures, uint64_t own_id, uint64_t peer) noexcept;

// One tick: collects the candidates and spawns an attempt for each that is due.
void upgrade_tick(const std::shared_ptr<traversal::TraversalComponent>& layer);
// One attempt for `peer`; clears the entry's in-flight mark however it ends.
rt::Task<void> direct_upgrade_attempt(std::shared_ptr<traversal::TraversalComponent> layer, uint64_t peer);

// The pass the node's upgrade loop runs once a second.
node::UpgradePass upgrade_pass(std::weak_ptr<traversal::TraversalComponent> layer);

}  // namespace qel::zere::upgrade

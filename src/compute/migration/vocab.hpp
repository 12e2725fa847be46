#pragma once
// The migration layer's narrow view of the compute core: the error vocabularies, the snapshot codec,
// the daemon registry and its hosts. The protocol code reaches them only through these helpers.

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/bytes.hpp"
#include "base/result.hpp"
#include "compute/daemon_host.hpp"
#include "compute/errors.hpp"
#include "compute/registry.hpp"
#include "compute/snapshot.hpp"
#include "zere/identity/entity_keypair.hpp"

namespace qel::compute::migration {

// ---- errors --------------------------------------------------------------------------------------

inline MigrationError state_failed(std::string text) { return MigrationError::state_failed(std::move(text)); }
inline MigrationError daemon_not_found(uint64_t o) { return MigrationError::daemon_not_found(o); }
inline MigrationError already_migrating(uint64_t o) { return MigrationError::already_migrating(o); }
inline MigrationError wrong_phase(MigrationPhase expected, MigrationPhase got) {
    return MigrationError::wrong_phase(expected, got);
}
inline MigrationError snapshot_too_large(uint64_t size, uint64_t max) {
    return MigrationError::snapshot_too_large(size, max);
}
inline MigrationError buffer_full(uint64_t events, uint64_t bytes) {
    return MigrationError::buffer_full(events, bytes);
}
inline MigrationError wrong_peer(uint64_t o, uint64_t from, uint64_t expected) {
    return MigrationError::wrong_peer(o, from, expected);
}
inline std::string error_text(const MigrationError& e) { return e.to_string(); }
inline std::string error_debug(const MigrationError& e) { return e.debug(); }

// ---- failure reasons -----------------------------------------------------------------------------

inline uint16_t reason_code(const MigrationFailureReason& r) { return r.code(); }
inline const std::string* reason_text(const MigrationFailureReason& r) {
    using K = MigrationFailureReason::Kind;
    return r.kind == K::StateFailed || r.kind == K::IdentityTransportFailed ? &r.text : nullptr;
}
inline uint8_t reason_attempts(const MigrationFailureReason& r) { return r.attempts; }
// From a wire code (0 to 6) with its text or attempts.
inline MigrationFailureReason make_reason(uint16_t code, std::string text = {}, uint8_t attempts = 0) {
    MigrationFailureReason r;
    r.kind = static_cast<MigrationFailureReason::Kind>(code);
    if (code == 3 || code == 5) r.text = std::move(text);
    if (code == 6) r.attempts = attempts;
    return r;
}
inline std::string reason_debug(const MigrationFailureReason& r) { return r.debug(); }
inline MigrationFailureReason reason_state_failed(std::string text) {
    return MigrationFailureReason::state_failed(std::move(text));
}

// ---- snapshots -----------------------------------------------------------------------------------

// Shares the storage of `bytes`.
inline std::optional<StateSnapshot> decode_snapshot(const Bytes& bytes) { return StateSnapshot::from_bytes(bytes); }
Result<Bytes, std::string> encode_snapshot(const StateSnapshot& s);
inline uint64_t snapshot_origin(const StateSnapshot& s) { return origin_hash_of(s.entity_id); }
inline bool snapshot_has_envelope(const StateSnapshot& s) { return s.identity_envelope.has_value(); }
// BLAKE3 of "qel compute snapshot binding v1" then the snapshot's encoding up to its envelope tag.
std::array<uint8_t, 32> snapshot_binding(const StateSnapshot& s);
// Seals the keypair's seed to the target's X25519 key and puts the envelope into the snapshot.
Result<void, std::string> seal_snapshot_identity(StateSnapshot& s, const zere::EntityKeypair& keypair,
                                                 const std::array<uint8_t, 32>& target_static);

// ---- registry and hosts --------------------------------------------------------------------------

inline std::string daemon_error_text(const DaemonError& e) { return e.to_string(); }
inline std::string daemon_error_debug(const DaemonError& e) { return e.debug(); }

inline bool registry_contains(DaemonRegistry& r, uint64_t o) { return r.contains(o); }
inline std::optional<zere::EntityKeypair> registry_keypair_of(DaemonRegistry& r, uint64_t o) { return r.keypair_of(o); }
inline Result<void, DaemonError> registry_unregister(DaemonRegistry& r, uint64_t o) { return r.unregister(o); }

// The daemon's snapshot under its host's mutex, with `then` run under the same hold (the source opens
// its entry there). None: the daemon keeps no state.
Result<std::optional<StateSnapshot>, DaemonError> snapshot_locked(
    DaemonRegistry& registry, uint64_t origin, const std::function<void(const StateSnapshot&)>& then);
// One delivery under the host's mutex; `divert` runs first under the same hold and, when it returns true,
// the event is not applied (none comes back).
Result<std::optional<std::vector<CausalEvent>>, DaemonError> deliver_locked(
    DaemonRegistry& registry, uint64_t origin, CausalEvent& event, const std::function<bool(CausalEvent&)>& divert);
Result<CausalLink, DaemonError> head_locked(DaemonRegistry& registry, uint64_t origin);
// Builds a host from a snapshot and registers it (refused when the origin is registered).
Result<void, DaemonError> restore_host(DaemonRegistry& registry, std::unique_ptr<ZereDaemon> daemon,
                                       zere::EntityKeypair keypair, const StateSnapshot& snapshot,
                                       DaemonHostConfig config);

}  // namespace qel::compute::migration

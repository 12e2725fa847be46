#pragma once
// The bytes operators sign: the admin signing payload, the ICE signing payload and the blast hash.
//
// These are a signed wire format that a signer may build on another machine from the layout alone,
// so every byte is fixed:
//
//   admin payload   "qel.meshos.admin.v1" 0x00      bytes 0-19
//                   issued_at_ms, u64 little-endian  bytes 20-27
//                   the command's compact record     from byte 28
//   ICE payload     "qel.meshos.ice.v1" 0x00        bytes 0-17
//                   issued_at_ms, u64 little-endian  bytes 18-25
//                   blast hash (32 bytes)            bytes 26-57
//                   the ICE action's compact record  from byte 58 (variant index = command kind - 9)
//   blast hash      plain BLAKE3 (no key, no context) of the blast radius's compact record:
//                   affected_nodes (list u64), affected_replicas (list u64), affected_daemons (list of
//                   {id u64, name string}), estimated_drain_delay (option of {secs u64, nanos u32}),
//                   placement_stability_delta (f32, raw little-endian bits), warnings (list of
//                   {variant index, its u64 fields}); lists are hashed in the order given.
//
// A proposal that was never simulated carries 32 zero bytes as its blast hash; the verifier refuses
// that hash, so no real digest is ever compared with it.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "zereos/events.hpp"

namespace qel::zereos {

inline constexpr std::array<uint8_t, 20> kAdminSigningDomain = {'q', 'e', 'l', '.', 'm', 'e', 's', 'h', 'o', 's',
                                                                '.', 'a', 'd', 'm', 'i', 'n', '.', 'v', '1', 0x00};
inline constexpr std::array<uint8_t, 18> kIceSigningDomain = {'q', 'e', 'l', '.', 'm', 'e', 's', 'h', 'o',
                                                              's', '.', 'i', 'c', 'e', '.', 'v', '1', 0x00};

inline constexpr size_t kAdminPayloadHeader = kAdminSigningDomain.size() + 8;   // 28
inline constexpr size_t kIcePayloadHeader = kIceSigningDomain.size() + 8 + 32;  // 58

using BlastHash = std::array<uint8_t, 32>;
inline constexpr BlastHash kSimulationSentinel{};

// The command kind as operators name it: "enter_maintenance" ... "kill_migration".
const char* admin_event_kind(const AdminEvent& e) noexcept;

// The admin signing payload of `event` issued at `issued_at_ms`.
std::vector<uint8_t> admin_signing_payload(const AdminEvent& event, uint64_t issued_at_ms);
// The ICE signing payload; `action` must be one of the seven ICE kinds (a programming fault otherwise).
std::vector<uint8_t> ice_signing_payload(const AdminEvent& action, uint64_t issued_at_ms, const BlastHash& blast_hash);

struct DaemonRef {
    uint64_t id = 0;
    std::string name;
    friend bool operator==(const DaemonRef&, const DaemonRef&) = default;
};

// What a simulated ICE action warns about. Every field is a u64; `fields` holds them in the order of
// `warning_field_names` (unused places stay 0).
struct IceWarning {
    enum class Kind : uint8_t {
        ClusterFreezeBlocksOperatorActions = 0,
        ThawResumesPendingReconciles = 1,
        ThawHasNoFreezeToCancel = 2,
        GlobalAvoidFlushMayReEmit = 3,
        AvoidFlushLocalToTargetNodeOnly = 4,
        AvoidFlushRecoversPeer = 5,
        ForcedEvictionBypassesCooldown = 6,
        ForcedEvictionTargetsUnknownChain = 7,
        ForcedEvictionTargetsNonHolder = 8,
        ForcedRestartBypassesBackoff = 9,
        ForcedRestartTargetsUnknownDaemon = 10,
        ForcedRestartDaemonNotInBackoff = 11,
        ForcedCutoverBypassesPlacementScorer = 12,
        ForcedCutoverTargetsUnknownChain = 13,
        ForcedCutoverTargetAlreadyHolder = 14,
        KillMigrationDispatcherIntegrationPending = 15,
    };
    Kind kind = Kind::ClusterFreezeBlocksOperatorActions;
    std::array<uint64_t, 2> fields{};
    friend bool operator==(const IceWarning&, const IceWarning&) = default;
};

inline constexpr uint32_t kIceWarningKinds = 16;
const char* warning_name(IceWarning::Kind k) noexcept;
// The names of a warning's fields, in encoding order ("peer", "chain", "victim", "daemon_id", "target",
// "migration"); the count is 0, 1 or 2.
struct WarningFields {
    std::array<const char*, 2> names{};
    size_t count = 0;
};
WarningFields warning_field_names(IceWarning::Kind k) noexcept;

struct BlastRadius {
    std::vector<uint64_t> affected_nodes;
    std::vector<uint64_t> affected_replicas;
    std::vector<DaemonRef> affected_daemons;
    std::optional<Span> estimated_drain_delay;
    float placement_stability_delta = 0.0f;
    std::vector<IceWarning> warnings;

    struct Encoded {
        std::vector<uint8_t> bytes;
        BlastHash hash{};
    };
    // The compact record and its BLAKE3 digest, computed together.
    Encoded encode() const;
    BlastHash hash() const { return encode().hash; }

    // Bitwise equality (so -0.0 and +0.0 differ, as their hashes do).
    friend bool operator==(const BlastRadius& a, const BlastRadius& b);
};

}  // namespace qel::zereos

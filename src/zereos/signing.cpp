#include "zereos/signing.hpp"

#include <cstring>

#include "base/invariant.hpp"
#include "base/le_bytes.hpp"
#include "crypto/blake3.hpp"

namespace qel::zereos {

const char* admin_event_kind(const AdminEvent& e) noexcept {
    static constexpr const char* names[] = {"enter_maintenance",
                                            "exit_maintenance",
                                            "drain",
                                            "cordon",
                                            "uncordon",
                                            "restart_all_daemons",
                                            "clear_avoid_list",
                                            "drop_replicas",
                                            "invalidate_placement",
                                            "freeze_cluster",
                                            "thaw_cluster",
                                            "flush_avoid_lists",
                                            "force_evict_replica",
                                            "force_restart_daemon",
                                            "force_cutover",
                                            "kill_migration"};
    return names[e.index()];
}

namespace {

// A usual command body is a handful of bytes; a daemon name or a chain list makes it longer.
constexpr size_t kTypicalBody = 32;

}  // namespace

std::vector<uint8_t> admin_signing_payload(const AdminEvent& event, uint64_t issued_at_ms) {
    RecordWriter w;
    w.reserve(kAdminPayloadHeader + kTypicalBody);
    w.put_fixed(kAdminSigningDomain);
    uint8_t stamp[8];
    le::put64(stamp, issued_at_ms);
    w.put_fixed(stamp);
    encode_admin_event(w, event);
    return w.take();
}

std::vector<uint8_t> ice_signing_payload(const AdminEvent& action, uint64_t issued_at_ms, const BlastHash& blast_hash) {
    QEL_INVARIANT(action.index() >= kFirstIceKind, "IceActionProposal encoding cannot fail");
    RecordWriter w;
    w.reserve(kIcePayloadHeader + kTypicalBody);
    w.put_fixed(kIceSigningDomain);
    uint8_t stamp[8];
    le::put64(stamp, issued_at_ms);
    w.put_fixed(stamp);
    w.put_fixed(blast_hash);
    encode_ice_action(w, action);
    return w.take();
}

const char* warning_name(IceWarning::Kind k) noexcept {
    static constexpr const char* names[kIceWarningKinds] = {
        "ClusterFreezeBlocksOperatorActions",
        "ThawResumesPendingReconciles",
        "ThawHasNoFreezeToCancel",
        "GlobalAvoidFlushMayReEmit",
        "AvoidFlushLocalToTargetNodeOnly",
        "AvoidFlushRecoversPeer",
        "ForcedEvictionBypassesCooldown",
        "ForcedEvictionTargetsUnknownChain",
        "ForcedEvictionTargetsNonHolder",
        "ForcedRestartBypassesBackoff",
        "ForcedRestartTargetsUnknownDaemon",
        "ForcedRestartDaemonNotInBackoff",
        "ForcedCutoverBypassesPlacementScorer",
        "ForcedCutoverTargetsUnknownChain",
        "ForcedCutoverTargetAlreadyHolder",
        "KillMigrationDispatcherIntegrationPending",
    };
    const auto i = static_cast<size_t>(k);
    return i < kIceWarningKinds ? names[i] : "";
}

WarningFields warning_field_names(IceWarning::Kind k) noexcept {
    using K = IceWarning::Kind;
    switch (k) {
        case K::AvoidFlushRecoversPeer: return {{"peer", nullptr}, 1};
        case K::ForcedEvictionBypassesCooldown:
        case K::ForcedEvictionTargetsNonHolder: return {{"chain", "victim"}, 2};
        case K::ForcedEvictionTargetsUnknownChain:
        case K::ForcedCutoverTargetsUnknownChain: return {{"chain", nullptr}, 1};
        case K::ForcedRestartBypassesBackoff:
        case K::ForcedRestartTargetsUnknownDaemon:
        case K::ForcedRestartDaemonNotInBackoff: return {{"daemon_id", nullptr}, 1};
        case K::ForcedCutoverBypassesPlacementScorer:
        case K::ForcedCutoverTargetAlreadyHolder: return {{"chain", "target"}, 2};
        case K::KillMigrationDispatcherIntegrationPending: return {{"migration", nullptr}, 1};
        default: return {};
    }
}

BlastRadius::Encoded BlastRadius::encode() const {
    RecordWriter w;
    w.reserve(16 + 9 * (affected_nodes.size() + affected_replicas.size()) + 24 * affected_daemons.size() +
              19 * warnings.size());
    w.put_list(affected_nodes, [](RecordWriter& o, const uint64_t& v) { o.put_u64(v); });
    w.put_list(affected_replicas, [](RecordWriter& o, const uint64_t& v) { o.put_u64(v); });
    w.put_list(affected_daemons, [](RecordWriter& o, const DaemonRef& d) {
        o.put_u64(d.id);
        o.put_string(d.name);
    });
    w.put_option(estimated_drain_delay, [](RecordWriter& o, const Span& s) {
        o.put_u64(s.secs);
        o.put_u32(s.nanos);
    });
    w.put_f32(placement_stability_delta);
    w.put_list(warnings, [](RecordWriter& o, const IceWarning& warning) {
        QEL_INVARIANT(static_cast<uint32_t>(warning.kind) < kIceWarningKinds, "BlastRadius encoding cannot fail");
        o.put_variant(static_cast<uint32_t>(warning.kind));
        const size_t n = warning_field_names(warning.kind).count;
        for (size_t i = 0; i < n; ++i) o.put_u64(warning.fields[i]);
    });
    Encoded out;
    out.bytes = w.take();
    out.hash = crypto::Blake3Hasher().update(out.bytes).finalize();
    return out;
}

bool operator==(const BlastRadius& a, const BlastRadius& b) {
    return a.affected_nodes == b.affected_nodes && a.affected_replicas == b.affected_replicas &&
           a.affected_daemons == b.affected_daemons && a.estimated_drain_delay == b.estimated_drain_delay &&
           std::memcmp(&a.placement_stability_delta, &b.placement_stability_delta, sizeof(float)) == 0 &&
           a.warnings == b.warnings;
}

}  // namespace qel::zereos

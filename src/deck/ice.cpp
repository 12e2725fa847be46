#include "deck/ice.hpp"

#include <algorithm>

#include "base/invariant.hpp"

namespace qel::deck {

using zereos::AdminEvent;
using zereos::BlastRadius;
using zereos::IceWarning;
namespace admin = zereos::admin;
namespace ev = zereos::ev;

IceProposal::IceProposal(AdminEvent action, uint64_t issued_at_ms)
    : action_(std::move(action)), issued_at_ms_(issued_at_ms) {
    QEL_INVARIANT(action_.index() >= zereos::kFirstIceKind, "an ordinary admin command is not an ICE action");
}

IceProposal IceProposal::freeze_cluster(uint64_t ttl_ms, const rt::NodeClock& clock) {
    return IceProposal(admin::FreezeCluster{zereos::Span::from_ms(ttl_ms)}, zereos::wall_ms(clock));
}
IceProposal IceProposal::thaw_cluster(const rt::NodeClock& clock) {
    return IceProposal(admin::ThawCluster{}, zereos::wall_ms(clock));
}
IceProposal IceProposal::flush_avoid_lists(admin::FlushAvoidLists::Scope scope, uint64_t node,
                                           const rt::NodeClock& clock) {
    if (scope == admin::FlushAvoidLists::Scope::Global) node = 0;
    return IceProposal(admin::FlushAvoidLists{scope, node}, zereos::wall_ms(clock));
}
IceProposal IceProposal::force_evict_replica(uint64_t chain, uint64_t victim, const rt::NodeClock& clock) {
    return IceProposal(admin::ForceEvictReplica{chain, victim}, zereos::wall_ms(clock));
}
IceProposal IceProposal::force_restart_daemon(uint64_t id, std::string name, const rt::NodeClock& clock) {
    return IceProposal(admin::ForceRestartDaemon{id, std::move(name)}, zereos::wall_ms(clock));
}
IceProposal IceProposal::force_cutover(uint64_t chain, uint64_t target, const rt::NodeClock& clock) {
    return IceProposal(admin::ForceCutover{chain, target}, zereos::wall_ms(clock));
}
IceProposal IceProposal::kill_migration(uint64_t migration, const rt::NodeClock& clock) {
    return IceProposal(admin::KillMigration{migration}, zereos::wall_ms(clock));
}

namespace {

IceWarning warn(IceWarning::Kind k, uint64_t a = 0, uint64_t b = 0) { return IceWarning{k, {a, b}}; }

std::vector<uint64_t> all_nodes(const zereos::ZereOsSnapshot& s) {
    std::vector<uint64_t> out;
    out.reserve(s.peers.size());
    for (const auto& [id, p] : s.peers) {
        (void)p;
        out.push_back(id);  // a std::map: ascending
    }
    return out;
}

}  // namespace

BlastRadius simulate_blast(const AdminEvent& action, const zereos::ZereOsSnapshot& s) {
    using K = IceWarning::Kind;
    BlastRadius b;
    std::visit(
        [&](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, admin::FreezeCluster>) {
            b.affected_nodes = all_nodes(s);
            b.warnings.push_back(warn(K::ClusterFreezeBlocksOperatorActions));
            b.estimated_drain_delay = v.ttl;
        } else if constexpr (std::is_same_v<T, admin::ThawCluster>) {
            b.warnings.push_back(
                warn(s.freeze_remaining_ms ? K::ThawResumesPendingReconciles : K::ThawHasNoFreezeToCancel));
        } else if constexpr (std::is_same_v<T, admin::FlushAvoidLists>) {
            switch (v.scope) {
                case admin::FlushAvoidLists::Scope::Local:
                    b.affected_nodes = {v.node};
                    b.warnings.push_back(warn(K::AvoidFlushLocalToTargetNodeOnly));
                    break;
                case admin::FlushAvoidLists::Scope::OnPeer:
                    b.affected_nodes = all_nodes(s);
                    b.warnings.push_back(warn(K::AvoidFlushRecoversPeer, v.node));
                    b.placement_stability_delta = 0.05f;
                    break;
                case admin::FlushAvoidLists::Scope::Global:
                    b.affected_nodes = all_nodes(s);
                    b.warnings.push_back(warn(K::GlobalAvoidFlushMayReEmit));
                    b.placement_stability_delta = 0.1f;
                    break;
            }
        } else if constexpr (std::is_same_v<T, admin::ForceEvictReplica>) {
            b.affected_nodes = {v.victim};
            b.affected_replicas = {v.chain};
            b.warnings.push_back(warn(K::ForcedEvictionBypassesCooldown, v.chain, v.victim));
            auto it = s.replicas.find(v.chain);
            if (it == s.replicas.end())
                b.warnings.push_back(warn(K::ForcedEvictionTargetsUnknownChain, v.chain));
            else if (std::find(it->second.holders.begin(), it->second.holders.end(), v.victim) ==
                     it->second.holders.end())
                b.warnings.push_back(warn(K::ForcedEvictionTargetsNonHolder, v.chain, v.victim));
            b.placement_stability_delta = 0.15f;
        } else if constexpr (std::is_same_v<T, admin::ForceRestartDaemon>) {
            b.affected_daemons = {zereos::DaemonRef{v.id, v.name}};
            b.warnings.push_back(warn(K::ForcedRestartBypassesBackoff, v.id));
            auto it = s.daemons.find(v.id);
            if (it == s.daemons.end())
                b.warnings.push_back(warn(K::ForcedRestartTargetsUnknownDaemon, v.id));
            else if (it->second.restart_state.kind == zereos::RestartState::Kind::Idle)
                b.warnings.push_back(warn(K::ForcedRestartDaemonNotInBackoff, v.id));
        } else if constexpr (std::is_same_v<T, admin::ForceCutover>) {
            b.affected_nodes = {v.target};
            b.affected_replicas = {v.chain};
            b.warnings.push_back(warn(K::ForcedCutoverBypassesPlacementScorer, v.chain, v.target));
            auto it = s.replicas.find(v.chain);
            if (it == s.replicas.end())
                b.warnings.push_back(warn(K::ForcedCutoverTargetsUnknownChain, v.chain));
            else if (std::find(it->second.holders.begin(), it->second.holders.end(), v.target) !=
                     it->second.holders.end())
                b.warnings.push_back(warn(K::ForcedCutoverTargetAlreadyHolder, v.chain, v.target));
            b.placement_stability_delta = 0.15f;
        } else if constexpr (std::is_same_v<T, admin::KillMigration>) {
            const bool in_flight =
                s.in_flight_migrations &&
                std::any_of(s.in_flight_migrations->begin(), s.in_flight_migrations->end(),
                            [&](const zereos::MigrationRecordView& m) { return m.daemon_origin == v.migration; });
            if (in_flight) b.affected_daemons = {zereos::DaemonRef{v.migration, ""}};
            b.warnings.push_back(warn(K::KillMigrationDispatcherIntegrationPending, v.migration));
        }
        // The ordinary kinds are refused when the proposal is built.
        },
        action);
    return b;
}

Result<SimulatedIceProposal, DeckError> IceProposal::simulate(const DeckClient& client) {
    if (simulated_) return std::unexpected(DeckError{"already_simulated", "this ICE proposal was already simulated"});
    simulated_ = true;
    auto snapshot = client.latest_snapshot();
    BlastRadius blast = simulate_blast(action_, *snapshot);
    return SimulatedIceProposal(action_, issued_at_ms_, std::move(blast), client);
}

SimulatedIceProposal::SimulatedIceProposal(AdminEvent action, uint64_t issued_at_ms, BlastRadius blast,
                                           DeckClient client)
    : action_(std::move(action)),
      issued_at_ms_(issued_at_ms),
      blast_(std::move(blast)),
      hash_(blast_.hash()),
      client_(std::move(client)) {}

namespace {

DeckError already_committed() { return DeckError{"already_committed", "this ICE proposal was already committed"}; }

}  // namespace

Result<std::vector<uint8_t>, DeckError> SimulatedIceProposal::signing_payload() const {
    if (committed_->load()) return std::unexpected(already_committed());
    return zereos::ice_signing_payload(action_, issued_at_ms_, hash_);
}

Result<zereos::OperatorSignature, DeckError> SimulatedIceProposal::sign_proposal(
    const zere::EntityKeypair& operator_key) const {
    auto payload = signing_payload();
    if (!payload) return std::unexpected(payload.error());
    auto sig = operator_key.try_sign(*payload);
    if (!sig) return std::unexpected(DeckError{"no_secret", "the operator keypair has no secret part to sign with"});
    return zereos::OperatorSignature{operator_key.origin_hash(), std::vector<uint8_t>(sig->begin(), sig->end())};
}

namespace {

constexpr const char* kNeedsRegistry = "ICE needs an operator registry to verify signatures";

std::string count_text(size_t threshold, size_t got) {
    return "ICE commit requires " + std::to_string(threshold) + " operator signatures; got " + std::to_string(got);
}

std::string distinct_text(size_t threshold, size_t got) {
    return "ICE commit requires " + std::to_string(threshold) + " distinct operator signatures; got " +
           std::to_string(got) + " distinct";
}

rt::Task<Result<ChainCommit, DeckError>> commit_steps(DeckClient client, AdminEvent action, uint64_t issued_at_ms,
                                                      BlastRadius blast, std::vector<zereos::OperatorSignature> sigs,
                                                      std::shared_ptr<CommitOutcome> outcome);

// Held by the commit's frame: a frame destroyed before the commit was queued or refused (dropped
// unstarted, or cancelled while waiting for room) leaves the outcome Dropped.
struct OutcomeGuard {
    std::shared_ptr<CommitOutcome> outcome;
    explicit OutcomeGuard(std::shared_ptr<CommitOutcome> o) : outcome(std::move(o)) {}
    OutcomeGuard(OutcomeGuard&& o) noexcept = default;
    OutcomeGuard& operator=(OutcomeGuard&&) = delete;
    ~OutcomeGuard() {
        if (outcome) outcome->dropped();
    }
};

rt::Task<Result<ChainCommit, DeckError>> refused_at_once(DeckError e) { co_return std::unexpected(std::move(e)); }

rt::Task<Result<ChainCommit, DeckError>> commit_checked(DeckClient client, AdminEvent action, uint64_t issued_at_ms,
                                                        BlastRadius blast, std::vector<zereos::OperatorSignature> sigs,
                                                        OutcomeGuard guard) {
    auto r = co_await commit_steps(client, std::move(action), issued_at_ms, std::move(blast), std::move(sigs),
                                   guard.outcome);
    if (!r) guard.outcome->refused(r.error());
    co_return r;
}

rt::Task<Result<ChainCommit, DeckError>> commit_steps(DeckClient client, AdminEvent action, uint64_t issued_at_ms,
                                                      BlastRadius blast, std::vector<zereos::OperatorSignature> sigs,
                                                      std::shared_ptr<CommitOutcome> outcome) {
    // The hash is worked out again from the blast radius itself, not taken from a cached field.
    const zereos::BlastHash hash = blast.hash();
    const size_t threshold = client.ice_signature_threshold();
    if (sigs.size() < threshold)
        co_return std::unexpected(DeckError{"insufficient_signatures", count_text(threshold, sigs.size())});
    // A bundle larger than any policy needs is refused before a single check, as the loop's verifier
    // would refuse it: a caller's list must not buy unbounded signature checks or queue space.
    if (sigs.size() > std::max(zereos::kMaxBundleFloor, threshold))
        co_return std::unexpected(DeckError::from(zereos::AdminVerifyError::insufficient(sigs.size(), threshold)));
    // A proposal stamped longer ago than the runtime's freshness window would be refused there: say so
    // before anything is queued (the loop checks again, and also refuses a bundle it already applied).
    if (const uint64_t now = zereos::wall_ms(*client.clock());
        now > issued_at_ms && now - issued_at_ms > client.freshness_window_ms())
        co_return std::unexpected(
            DeckError::from(zereos::AdminVerifyError::expired(issued_at_ms, now, client.freshness_window_ms())));
    std::vector<uint64_t> signers;
    signers.reserve(sigs.size());
    // Every signature is checked before it counts. Without a registry of its own the client checks
    // against the keys it knows; an operator it has no key for cannot be checked, so the commit is
    // refused rather than counting a signature nobody verified.
    const std::vector<uint8_t> payload = zereos::ice_signing_payload(action, issued_at_ms, hash);
    const auto& registry = client.registry();
    const zereos::OperatorRegistry& keys = registry ? *registry : client.known_keys();
    for (const auto& s : sigs) {
        if (!registry && !client.knows_policy() && !keys.contains(s.operator_id))
            co_return std::unexpected(DeckError{"not_authorized", kNeedsRegistry});
        if (auto r = keys.verify(s, payload); !r) co_return std::unexpected(DeckError::from(r.error()));
    }
    for (const auto& s : sigs) signers.push_back(s.operator_id);
    std::sort(signers.begin(), signers.end());
    const size_t distinct = static_cast<size_t>(std::unique(signers.begin(), signers.end()) - signers.begin());
    if (distinct < threshold)
        co_return std::unexpected(DeckError{"insufficient_signatures", distinct_text(threshold, distinct)});
    std::string kind = zereos::admin_event_kind(action);
    // Named before the await (see the g++ 12 note in runtime/runtime.hpp).
    ev::IceCommit commit{std::move(sigs), std::move(action), hash, issued_at_ms};
    co_return co_await client.submit_ice_commit(std::move(commit), std::move(kind), std::move(outcome));
}

}  // namespace

rt::Task<Result<ChainCommit, DeckError>> SimulatedIceProposal::commit(
    std::vector<zereos::OperatorSignature> signatures) {
    if (committed_->exchange(true)) return refused_at_once(already_committed());
    return commit_checked(client_, action_, issued_at_ms_, blast_, std::move(signatures), OutcomeGuard(outcome_));
}

}  // namespace qel::deck

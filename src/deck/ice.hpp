#pragma once
// Emergency ("ICE") operator actions: a proposal is built, simulated once against the Deck's current
// snapshot (giving its blast radius and the hash operators sign), then committed once with the
// operators' signatures.
//
// The commit checks what it can before anything is queued: at least the threshold's number of
// signatures; the proposal's stamp within the runtime's freshness window; each signature in the order
// given (against the registry, or the keys the client knows); then the threshold's number of distinct
// signers. A refusal here queues nothing and takes no commit id. The commit goes to the loop as an ICE
// commit (with or without a registry), where the runtime's own policy decides: the commit returns
// once the loop has, and fails with the loop's refusal (a replayed bundle among them).

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "deck/client.hpp"
#include "zereos/signing.hpp"

namespace qel::deck {

class SimulatedIceProposal;

class IceProposal {
public:
    // `action` must be one of the seven ICE kinds.
    IceProposal(zereos::AdminEvent action, uint64_t issued_at_ms);

    // Each stamped with `clock`'s wall time (the system clock unless given).
    static IceProposal freeze_cluster(uint64_t ttl_ms, const rt::NodeClock& clock = *rt::system_node_clock());
    static IceProposal thaw_cluster(const rt::NodeClock& clock = *rt::system_node_clock());
    static IceProposal flush_avoid_lists(zereos::admin::FlushAvoidLists::Scope scope, uint64_t node = 0,
                                         const rt::NodeClock& clock = *rt::system_node_clock());
    static IceProposal force_evict_replica(uint64_t chain, uint64_t victim,
                                           const rt::NodeClock& clock = *rt::system_node_clock());
    static IceProposal force_restart_daemon(uint64_t id, std::string name,
                                            const rt::NodeClock& clock = *rt::system_node_clock());
    static IceProposal force_cutover(uint64_t chain, uint64_t target,
                                     const rt::NodeClock& clock = *rt::system_node_clock());
    static IceProposal kill_migration(uint64_t migration, const rt::NodeClock& clock = *rt::system_node_clock());

    const zereos::AdminEvent& action() const noexcept { return action_; }
    uint64_t issued_at_ms() const noexcept { return issued_at_ms_; }
    // "freeze_cluster", ...
    const char* name() const noexcept { return zereos::admin_event_kind(action_); }

    // Reads the client's latest snapshot and works out the blast radius. Once only: a second call is
    // refused with kind "already_simulated".
    Result<SimulatedIceProposal, DeckError> simulate(const DeckClient& client);

private:
    zereos::AdminEvent action_;
    uint64_t issued_at_ms_ = 0;
    bool simulated_ = false;
};

// The blast radius of `action` against `snapshot` (pure).
zereos::BlastRadius simulate_blast(const zereos::AdminEvent& action, const zereos::ZereOsSnapshot& snapshot);

class SimulatedIceProposal {
public:
    const zereos::AdminEvent& action() const noexcept { return action_; }
    uint64_t issued_at_ms() const noexcept { return issued_at_ms_; }
    const zereos::BlastRadius& blast() const noexcept { return blast_; }
    // The blast radius as JSON.
    Result<std::string, zereos::SerializeError> blast_radius() const { return zereos::serialize_blast_radius(blast_); }
    const zereos::BlastHash& blast_hash() const noexcept { return hash_; }
    // The bytes operators sign (possibly elsewhere); refused with "already_committed" after the commit.
    Result<std::vector<uint8_t>, DeckError> signing_payload() const;
    // An operator's signature over the signing payload.
    Result<zereos::OperatorSignature, DeckError> sign_proposal(const zere::EntityKeypair& operator_key) const;

    // Checks and queues the commit. Once only: the first call takes the proposal (also when its task is
    // dropped before it runs); a second one fails "already_committed".
    rt::Task<Result<ChainCommit, DeckError>> commit(std::vector<zereos::OperatorSignature> signatures);
    // What became of the commit, also after its task was dropped or cancelled (Pending before the first
    // commit call and while it runs).
    CommitOutcome::View outcome() const { return outcome_->view(); }

private:
    friend class IceProposal;
    SimulatedIceProposal(zereos::AdminEvent action, uint64_t issued_at_ms, zereos::BlastRadius blast,
                         DeckClient client);

    zereos::AdminEvent action_;
    uint64_t issued_at_ms_;
    zereos::BlastRadius blast_;
    zereos::BlastHash hash_{};
    DeckClient client_;
    std::shared_ptr<std::atomic<bool>> committed_ = std::make_shared<std::atomic<bool>>(false);
    std::shared_ptr<CommitOutcome> outcome_ = std::make_shared<CommitOutcome>();
};

}  // namespace qel::deck

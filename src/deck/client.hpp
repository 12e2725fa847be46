#pragma once
// The Deck client: an operator's handle on one node's ZereOS runtime. It reads the runtime's
// published snapshots (one-shot, as a summary, as streams, through audit queries) and commits the
// nine ordinary admin commands and simulated ICE proposals (deck/ice.hpp).
//
// A client whose operator keypair holds a secret signs every admin command (the admin signing
// payload, stamped with the wall clock) and submits it as a signed command; a public-only keypair
// submits unsigned commands, which a runtime with an operator policy refuses. Commands of one client
// are stamped, signed and queued one at a time; two identical commands within one millisecond get
// distinct stamps, so the loop's replay guard does not take the second for a replay of the first.
//
// A command is done when the loop has decided it: every commit waits (up to `commit_timeout`) for the
// loop's verdict and fails with the loop's refusal (its kind and text: "replayed",
// "envelope_expired", "not_authorized", "freeze_in_effect", ...), so a refused command never reads
// as committed. Copies of a client share everything, the commit counter included.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "deck/streams.hpp"
#include "deck/summary.hpp"
#include "deck/view.hpp"
#include "runtime/runtime.hpp"
#include "runtime/sync.hpp"
#include "zere/identity/entity_keypair.hpp"
#include "zereos/audit_chain.hpp"
#include "zereos/json.hpp"
#include "zereos/runtime.hpp"
#include "zereos/verifier.hpp"

namespace qel::deck {

// A refused command or read: a kind ("loop_closed", "insufficient_signatures", "not_authorized",
// "already_simulated", ...) and a message.
struct DeckError {
    std::string kind;
    std::string message;
    const std::string& to_string() const noexcept { return message; }
    static DeckError loop_closed() { return {"loop_closed", "ZereOS loop has exited"}; }
    static DeckError from(const zereos::AdminVerifyError& e) { return {e.kind_text(), e.message}; }
};

// What an accepted (queued) command returns, for audit correlation.
struct ChainCommit {
    uint64_t commit_id = 0;
    uint64_t operator_id = 0;
    std::string event_kind;
    uint64_t committed_at_ms = 0;
    // {"commit_id":..,"operator_id":..,"event_kind":"..","committed_at_ms":..}
    std::string to_json() const;
    friend bool operator==(const ChainCommit&, const ChainCommit&) = default;
};

// What became of one ICE commit, readable after its awaitable was dropped or cancelled: Pending while it
// runs, Queued with its ChainCommit once the loop's channel took it and until the loop decides,
// Committed once the loop applied it, Refused with the Deck's or the loop's refusal, Dropped when it
// ended (was cancelled) before it was queued, in which case nothing was committed.
class CommitOutcome {
public:
    enum class State : uint8_t { Pending, Queued, Committed, Refused, Dropped };
    struct View {
        State state = State::Pending;
        std::optional<ChainCommit> commit;
        std::optional<DeckError> error;
    };
    // Pending -> Queued (the verdict may have come first: it is applied then).
    void queued(const ChainCommit& c);
    // The loop's verdict: Queued -> Committed or Refused.
    void decided(const zereos::AuditOutcome& verdict);
    // Pending -> Refused (the Deck refused it before queueing).
    void refused(const DeckError& e);
    // Queued -> Refused: the loop ended before it took the command, which never applied.
    void lost(const DeckError& e);
    // Pending -> Dropped.
    void dropped();
    View view() const;

private:
    void settle_locked();
    mutable std::mutex mu_;
    View v_;
    std::optional<zereos::AuditOutcome> verdict_;
};

struct DeckClientConfig {
    // The cluster's operator policy as this client knows it: ICE commits are checked against it
    // before they are queued. Absent: ICE signatures are checked against the keys the client knows
    // (its own, the attached runtime's policy), and a signature by any other operator is refused; an
    // unchecked signature is never counted.
    std::optional<zereos::OperatorRegistry> registry;
    size_t ice_signature_threshold = 1;  // 0 counts as 1
    std::chrono::nanoseconds snapshot_poll_interval{std::chrono::milliseconds(100)};
    // The loop's future-skew tolerance as this client knows it: a stamp never runs further ahead of
    // the wall clock than this (the client waits instead).
    uint64_t future_skew_ms = zereos::kDefaultFutureSkewMs;
    // How long a commit waits for the loop's verdict once its command is queued; past it the commit
    // fails "verdict_timeout" (the command stays queued and may still apply).
    std::chrono::milliseconds commit_timeout{10'000};
};

class SimulatedIceProposal;

class DeckClient {
public:
    // On a running runtime: shares its source channel, snapshot cell and change notification.
    static DeckClient attach(const zereos::ZereOsRuntime& runtime, zere::EntityKeypair operator_key,
                             DeckClientConfig config = {});
    // With a private runtime of its own (worker threads and a ZereOS runtime), stopped with the last
    // copy of the client or by shutdown().
    static Result<DeckClient, DeckError> start_private(zereos::ZereOsConfig config, zere::EntityKeypair operator_key,
                                                       DeckClientConfig config_deck = {}, zereos::LoopHooks hooks = {});

    uint64_t operator_id() const noexcept;
    bool signs() const noexcept;
    const std::optional<zereos::OperatorRegistry>& registry() const noexcept;
    // The operator keys this client can check ICE signatures against without a registry of its own:
    // its own key, and the operator policy of the runtime it is attached to (when that has one).
    const zereos::OperatorRegistry& known_keys() const noexcept;
    // Whether `known_keys` holds a runtime's operator policy (not only this client's own key).
    bool knows_policy() const noexcept;
    size_t ice_signature_threshold() const noexcept;
    // The freshness window of the runtime this client commits to: an ICE proposal stamped longer ago
    // is refused before it is queued.
    uint64_t freshness_window_ms() const noexcept;
    const std::shared_ptr<rt::NodeClock>& clock() const noexcept;
    // The private runtime's handle (empty for an attached client).
    zereos::ZereOsRuntime* private_runtime() const noexcept;

    // Reads.
    std::shared_ptr<const zereos::ZereOsSnapshot> latest_snapshot() const;
    Result<std::string, zereos::SerializeError> status() const;
    StatusSummary status_summary() const;
    SnapshotStream snapshots() const;
    StatusSummaryStream status_summary_stream() const;
    const DeckView& view() const noexcept;
    // The head of the runtime's stored journal, to be kept elsewhere (a later check against it shows a
    // cut tail); nothing for a runtime without a store or one that has stopped.
    std::optional<zereos::ChainHead> audit_head() const;
    // Checks the runtime's stored journal end to end (every entry's checksum and link, the checkpoint
    // against the entries it covers, and `expected` when given); "no_store" for a runtime without one.
    Result<zereos::ChainHead, DeckError> verify_journal(std::optional<zereos::ChainHead> expected = {}) const;

    // The nine ordinary admin commands. Durations in ms become (ms / 1000 s, (ms % 1000) * 10^6 ns).
    rt::Task<Result<ChainCommit, DeckError>> enter_maintenance(uint64_t node,
                                                               std::optional<uint64_t> drain_for_ms) const;
    rt::Task<Result<ChainCommit, DeckError>> exit_maintenance(uint64_t node) const;
    rt::Task<Result<ChainCommit, DeckError>> drain(uint64_t node, uint64_t drain_for_ms) const;
    rt::Task<Result<ChainCommit, DeckError>> cordon(uint64_t node) const;
    rt::Task<Result<ChainCommit, DeckError>> uncordon(uint64_t node) const;
    rt::Task<Result<ChainCommit, DeckError>> restart_all_daemons(uint64_t node) const;
    rt::Task<Result<ChainCommit, DeckError>> clear_avoid_list(uint64_t node) const;
    rt::Task<Result<ChainCommit, DeckError>> drop_replicas(uint64_t node, std::vector<uint64_t> chains) const;
    rt::Task<Result<ChainCommit, DeckError>> invalidate_placement(uint64_t node) const;
    // Any command, signed when this client signs; `event_kind` names it in the commit.
    rt::Task<Result<ChainCommit, DeckError>> sign_and_enqueue(zereos::AdminEvent event, std::string event_kind) const;
    // Queues an ICE commit as given, for the loop to verify (SimulatedIceProposal::commit checks first).
    // `outcome`, when given, learns of the queueing in the same step that queues it.
    rt::Task<Result<ChainCommit, DeckError>> submit_ice_commit(zereos::ev::IceCommit commit, std::string event_kind,
                                                               std::shared_ptr<CommitOutcome> outcome = nullptr) const;

    // Stops the private runtime (nothing for an attached client); later commands fail "loop_closed".
    rt::Task<Result<zereos::ShutdownReport, DeckError>> shutdown() const;

    struct Core;

private:
    explicit DeckClient(std::shared_ptr<Core> core) : core_(std::move(core)) {}
    std::shared_ptr<Core> core_;
};

}  // namespace qel::deck

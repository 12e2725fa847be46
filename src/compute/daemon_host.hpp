#pragma once
// DaemonHost: one running daemon object with what the system keeps about it: its identity, the head
// of its causal chain, the payload the head names, its observed horizon, its subscription ledger, its
// configuration and counters.
//
// Chain rule: for each output P of a delivery, the next link has sequence + 1, parent_hash =
// XXH3-64(head's 32 bytes ‖ last payload) and the delivery's horizon word; then P becomes the last
// payload. The horizon word is a 64-bit Bloom encoding of the set of origins seen: for each origin K,
// h = XXH3-64(K as 8 LE bytes), k = ((h >> 32) | 1) as u32, bits h, h + k and h + 2k (mod 64).
//
// A registered host is only touched with its registry cell's mutex held (DaemonRegistry).

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/bytes.hpp"
#include "base/result.hpp"
#include "compute/errors.hpp"
#include "compute/ledger.hpp"
#include "compute/snapshot.hpp"
#include "zere/capability/filter.hpp"
#include "zere/identity/entity_keypair.hpp"

namespace qel::compute {

struct DaemonHostConfig {
    uint64_t auto_snapshot_interval = 0;
    uint32_t max_log_entries = 10000;
    friend bool operator==(const DaemonHostConfig&, const DaemonHostConfig&) = default;
};

// What every daemon object implements.
class ZereDaemon {
public:
    virtual ~ZereDaemon() = default;
    virtual std::string name() const = 0;
    // What the daemon needs of the node that runs it (the empty filter: any node).
    virtual zere::capability::CapabilityFilter placement() const { return {}; }
    // The outputs of one delivered event (possibly none), or the daemon's failure.
    virtual Result<std::vector<Bytes>, DaemonError> process(const CausalEvent& event) = 0;
    // The daemon's state, or nothing when it keeps none.
    virtual std::optional<Bytes> snapshot() { return std::nullopt; }
    virtual Result<void, DaemonError> restore(const Bytes& state) {
        (void)state;
        return {};
    }
};

// Builds a fresh daemon object of one kind.
using DaemonFactory = std::function<std::unique_ptr<ZereDaemon>()>;

// Where a forked daemon's chain continues.
struct ForkPoint {
    Bytes last_payload;
    uint64_t chain_origin = 0;
    CausalLink head;
};

// The horizon word of a set of origins (the bits of each ORed together; 0 for none).
uint64_t horizon_bits(uint64_t origin) noexcept;

// parent_hash of the link that follows `head` whose payload was `last_payload`.
uint64_t next_parent_hash(const CausalLink& head, std::span<const uint8_t> last_payload) noexcept;

class DaemonHost {
public:
    DaemonHost(std::unique_ptr<ZereDaemon> daemon, zere::EntityKeypair keypair, DaemonHostConfig config);
    // Restores the daemon from `snapshot` (its entity must be the keypair's; the daemon's restore runs
    // before the ledger is read from bindings_bytes).
    static Result<DaemonHost, DaemonError> from_snapshot(std::unique_ptr<ZereDaemon> daemon,
                                                         zere::EntityKeypair keypair, const StateSnapshot& snapshot,
                                                         DaemonHostConfig config);
    // Continues a chain at `fork` (its chain origin must be the keypair's origin hash); restore is not called.
    static Result<DaemonHost, DaemonError> from_fork(std::unique_ptr<ZereDaemon> daemon, zere::EntityKeypair keypair,
                                                     const ForkPoint& fork, DaemonHostConfig config);

    DaemonHost(DaemonHost&&) noexcept = default;
    DaemonHost& operator=(DaemonHost&&) noexcept = default;

    // Records the event in the horizon, runs the daemon and links its outputs into this daemon's chain.
    Result<std::vector<CausalEvent>, DaemonError> process_event(const CausalEvent& event);
    // The daemon's snapshot, or nothing for a stateless daemon. The host is not changed.
    std::optional<StateSnapshot> take_snapshot();
    std::vector<LedgerEntry> ledger_entries() const { return ledger_->entries(); }

    const zere::EntityKeypair& keypair() const noexcept { return keypair_; }
    uint64_t origin_hash() const noexcept { return keypair_.origin_hash(); }
    std::string name() const { return daemon_->name(); }
    ZereDaemon& daemon() noexcept { return *daemon_; }
    const CausalLink& head() const noexcept { return head_; }
    const Bytes& last_payload() const noexcept { return last_payload_; }
    uint64_t chain_origin() const noexcept { return chain_origin_; }
    const std::unordered_map<uint64_t, uint64_t>& horizon() const noexcept { return horizon_; }
    uint64_t horizon_advances() const noexcept { return horizon_advances_; }
    // The horizon word of the current horizon.
    uint64_t horizon_word() const noexcept { return horizon_word_; }
    const std::shared_ptr<SubscriptionLedger>& ledger() const noexcept { return ledger_; }
    const DaemonHostConfig& config() const noexcept { return config_; }
    uint64_t events_processed() const noexcept { return events_processed_; }
    uint64_t outputs_emitted() const noexcept { return outputs_emitted_; }
    uint64_t process_failures() const noexcept { return process_failures_; }

private:
    void recompute_horizon_word() noexcept;

    zere::EntityKeypair keypair_;
    std::unique_ptr<ZereDaemon> daemon_;
    Bytes last_payload_;
    uint64_t chain_origin_ = 0;
    CausalLink head_;
    std::unordered_map<uint64_t, uint64_t> horizon_;
    uint64_t horizon_advances_ = 0;
    // The word depends only on the set of origins, so it is kept up to date as origins are added rather
    // than rebuilt from the whole map on every delivery.
    uint64_t horizon_word_ = 0;
    std::shared_ptr<SubscriptionLedger> ledger_;
    DaemonHostConfig config_;
    uint64_t events_processed_ = 0;
    uint64_t outputs_emitted_ = 0;
    uint64_t process_failures_ = 0;
};

}  // namespace qel::compute

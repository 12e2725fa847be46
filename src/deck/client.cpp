#include "deck/client.hpp"

#include <algorithm>
#include <mutex>

#include <fmt/format.h>

#include "zereos/signing.hpp"
#include "zereos/wait.hpp"

namespace qel::deck {

using zereos::AdminEvent;
namespace admin = zereos::admin;
namespace ev = zereos::ev;

struct DeckClient::Core {
    Core(zere::EntityKeypair k, DeckClientConfig c, zereos::SourceSender t, DeckView v)
        : key(k), config(std::move(c)), tx(std::move(t)), view(std::move(v)) {
        if (config.ice_signature_threshold == 0) config.ice_signature_threshold = 1;
    }
    ~Core() {
        // A private runtime goes with its client: its tasks are stopped, then its threads.
        std::unique_ptr<zereos::ZereOsRuntime> zr;
        {
            std::lock_guard lock(own_mutex);
            zr = std::move(own);
        }
        zr.reset();
        if (own_rt) own_rt->shutdown();
    }

    const zere::EntityKeypair key;
    DeckClientConfig config;
    zereos::OperatorRegistry known;  // set before the client is shared
    bool knows_policy = false;
    const zereos::SourceSender tx;
    const DeckView view;
    uint64_t freshness_window_ms = zereos::kDefaultFreshnessWindowMs;  // set before the client is shared
    std::atomic<uint64_t> commits{0};
    // Stamping, signing and queueing happen one command at a time, so the stamps of one client are
    // queued in increasing order.
    rt::AsyncMutex order;
    uint64_t last_stamp = 0;  // under `order`
    // The signing payloads queued with `last_stamp` (under `order`): only an identical command within
    // one millisecond needs a later stamp, or it would be refused as a replay of the first.
    std::vector<std::vector<uint8_t>> at_last_stamp;

    std::weak_ptr<zereos::Journal> journal;  // the runtime owns it; a client must not keep its file open
    std::shared_ptr<rt::Runtime> own_rt;
    std::mutex own_mutex;
    std::unique_ptr<zereos::ZereOsRuntime> own;
    zereos::ZereOsRuntime* own_raw = nullptr;
};

std::string ChainCommit::to_json() const {
    // The kind is one of the fixed command names, which need no escaping.
    return fmt::format(R"({{"commit_id":{},"operator_id":{},"event_kind":"{}","committed_at_ms":{}}})", commit_id,
                       operator_id, event_kind, committed_at_ms);
}

DeckClient DeckClient::attach(const zereos::ZereOsRuntime& runtime, zere::EntityKeypair operator_key,
                              DeckClientConfig config) {
    DeckView view{runtime.snapshot_cell(), runtime.snapshot_changes(), runtime.clock(), config.snapshot_poll_interval};
    auto core =
        std::make_shared<Core>(std::move(operator_key), std::move(config), runtime.source_sender(), std::move(view));
    core->journal = runtime.journal();
    if (const auto& verifier = runtime.verifier()) {
        core->freshness_window_ms = verifier->policy().freshness_window_ms;
        if (verifier->enforces_signatures()) {
            core->known = verifier->policy().registry;
            core->knows_policy = true;
        }
    }
    core->known.insert(core->key.origin_hash(), core->key.entity_id());
    return DeckClient(std::move(core));
}

Result<DeckClient, DeckError> DeckClient::start_private(zereos::ZereOsConfig config, zere::EntityKeypair operator_key,
                                                        DeckClientConfig config_deck, zereos::LoopHooks hooks) {
    rt::RuntimeOptions o;
    o.worker_threads = 2;
    o.thread_name = "qel-deck";
    auto threads = rt::Runtime::create(o);
    if (!threads) return std::unexpected(DeckError{"runtime_failed", threads.error().to_string()});
    auto zr = zereos::ZereOsRuntime::start((*threads)->handle(), std::move(config), nullptr, std::move(hooks));
    if (!zr) {
        (*threads)->shutdown();
        return std::unexpected(DeckError{zr.error().kind, zr.error().message});
    }
    DeckClient client = attach(**zr, operator_key, std::move(config_deck));
    client.core_->own_rt = std::move(*threads);
    client.core_->own_raw = zr->get();
    client.core_->own = std::move(*zr);
    return client;
}

uint64_t DeckClient::operator_id() const noexcept { return core_->key.origin_hash(); }
bool DeckClient::signs() const noexcept { return !core_->key.is_read_only(); }
const std::optional<zereos::OperatorRegistry>& DeckClient::registry() const noexcept { return core_->config.registry; }
const zereos::OperatorRegistry& DeckClient::known_keys() const noexcept { return core_->known; }
bool DeckClient::knows_policy() const noexcept { return core_->knows_policy; }
size_t DeckClient::ice_signature_threshold() const noexcept { return core_->config.ice_signature_threshold; }
uint64_t DeckClient::freshness_window_ms() const noexcept { return core_->freshness_window_ms; }
const std::shared_ptr<rt::NodeClock>& DeckClient::clock() const noexcept { return core_->view.clock; }
const DeckView& DeckClient::view() const noexcept { return core_->view; }

zereos::ZereOsRuntime* DeckClient::private_runtime() const noexcept {
    std::lock_guard lock(core_->own_mutex);
    return core_->own ? core_->own_raw : nullptr;
}

std::optional<zereos::ChainHead> DeckClient::audit_head() const {
    auto journal = core_->journal.lock();
    if (!journal) return std::nullopt;
    return zereos::journal_head(*journal);
}

Result<zereos::ChainHead, DeckError> DeckClient::verify_journal(std::optional<zereos::ChainHead> expected) const {
    auto journal = core_->journal.lock();
    if (!journal) return std::unexpected(DeckError{"no_store", "this runtime keeps no journal (or has stopped)"});
    auto r = zereos::verify_journal(*journal, expected);
    if (!r) return std::unexpected(DeckError{"journal_corrupt", r.error().to_string()});
    return *r;
}

std::shared_ptr<const zereos::ZereOsSnapshot> DeckClient::latest_snapshot() const { return core_->view.load(); }

Result<std::string, zereos::SerializeError> DeckClient::status() const {
    return zereos::serialize_snapshot(*core_->view.load());
}

StatusSummary DeckClient::status_summary() const { return summarize(*core_->view.load()); }
SnapshotStream DeckClient::snapshots() const { return SnapshotStream(core_->view); }
StatusSummaryStream DeckClient::status_summary_stream() const { return StatusSummaryStream(core_->view); }

namespace detail {

// Carries the loop's verdict on one queued command to its commit (and to the commit's outcome, which
// hears it even after the commit's task was dropped). Dropped undecided: the loop ended first.
class VerdictRelay final : public zereos::VerdictSink {
public:
    VerdictRelay(rt::oneshot::Sender<zereos::AuditOutcome> tx, std::shared_ptr<CommitOutcome> outcome)
        : tx_(std::move(tx)), outcome_(std::move(outcome)) {}
    ~VerdictRelay() override {
        if (!decided_ && outcome_) outcome_->lost(DeckError::loop_closed());
    }
    void decided(const zereos::AuditOutcome& verdict) override {
        decided_ = true;
        if (outcome_) outcome_->decided(verdict);
        (void)tx_.send(verdict);
    }

private:
    rt::oneshot::Sender<zereos::AuditOutcome> tx_;
    std::shared_ptr<CommitOutcome> outcome_;
    bool decided_ = false;
};

DeckError verdict_timeout(const std::string& kind, std::chrono::milliseconds waited) {
    return DeckError{"verdict_timeout", fmt::format("the ZereOS loop gave no verdict on {} within {} ms; the command "
                                                    "is queued and may still apply",
                                                    kind, waited.count())};
}

// Queues one event built (and, for admin commands, stamped and signed) while the client's order lock
// is held, then waits for the loop's verdict. `build` gets the stamp to sign with.
template <class Build>
rt::Task<Result<ChainCommit, DeckError>> enqueue(std::shared_ptr<DeckClient::Core> c, std::string kind, Build build,
                                                 std::shared_ptr<CommitOutcome> outcome = nullptr) {
    rt::NodeClock& clock = *c->view.clock;
    // No structured binding here (see the g++ 12 note in runtime/runtime.hpp).
    auto channel = rt::oneshot::channel<zereos::AuditOutcome>();
    rt::oneshot::Receiver<zereos::AuditOutcome> verdict_rx = std::move(channel.second);
    ChainCommit done;
    {
        auto guard = co_await c->order.lock();
        // Never earlier than this client's previous stamp; a later one only for a command identical to
        // one already queued with that stamp.
        uint64_t stamp = std::max(zereos::wall_ms(clock), c->last_stamp);
        zereos::SourceItem item{build(stamp), nullptr};
        auto payload_of = [](const zereos::ZereOsEvent& e, uint64_t at) -> std::optional<std::vector<uint8_t>> {
            if (const auto* s = std::get_if<ev::SignedAdminCommand>(&e))
                return zereos::admin_signing_payload(s->event, at);
            return std::nullopt;
        };
        auto payload = payload_of(item.event, stamp);
        if (payload && stamp == c->last_stamp && stamp < UINT64_MAX &&
            std::find(c->at_last_stamp.begin(), c->at_last_stamp.end(), *payload) != c->at_last_stamp.end()) {
            ++stamp;
            item = zereos::SourceItem{build(stamp), nullptr};
            payload = payload_of(item.event, stamp);
        }
        // A stamp ahead of the wall clock by more than the loop tolerates would be refused as from the
        // future: wait until it is not.
        if (payload) {
            while (stamp > zereos::wall_ms(clock) + c->config.future_skew_ms)
                co_await clock.sleep(std::chrono::milliseconds(1));
        }
        // The queue holds the only reference to the relay: a loop that ends without taking the
        // command drops it, which ends the wait below.
        item.verdict = std::make_shared<VerdictRelay>(std::move(channel.first), outcome);
        auto sent = co_await c->tx.send(std::move(item));
        if (!sent) co_return std::unexpected(DeckError::loop_closed());
        if (payload) {
            if (stamp != c->last_stamp) c->at_last_stamp.clear();
            c->last_stamp = stamp;
            c->at_last_stamp.push_back(std::move(*payload));
        }
        const uint64_t id = c->commits.fetch_add(1, std::memory_order_relaxed) + 1;
        done = ChainCommit{id, c->key.origin_hash(), kind, zereos::wall_ms(clock)};
        if (outcome) outcome->queued(done);  // before any later suspension: a cancel cannot come in between
    }
    const auto waited = c->config.commit_timeout;
    auto got = co_await zereos::detail::recv_or_deadline(verdict_rx, clock,
                                                         rt::NodeClock::deadline_after(clock.monotonic_ns(), waited));
    if (!got.value) {
        if (got.closed) co_return std::unexpected(DeckError::loop_closed());
        co_return std::unexpected(verdict_timeout(kind, waited));
    }
    if (got.value->kind == zereos::AuditOutcome::Kind::Rejected)
        co_return std::unexpected(DeckError{got.value->reject_kind, got.value->reject_message});
    co_return done;
}

rt::Task<Result<ChainCommit, DeckError>> sign_and_enqueue(std::shared_ptr<DeckClient::Core> c, AdminEvent event,
                                                          std::string kind) {
    auto core = c;
    auto build = [core, event = std::move(event)](uint64_t stamp) -> zereos::ZereOsEvent {
        if (core->key.is_read_only()) return ev::AdminCommand{event};
        const std::vector<uint8_t> payload = zereos::admin_signing_payload(event, stamp);
        const zere::Signature sig = core->key.sign(payload);
        return ev::SignedAdminCommand{
            event, zereos::OperatorSignature{core->key.origin_hash(), std::vector<uint8_t>(sig.begin(), sig.end())},
            stamp};
    };
    co_return co_await enqueue(std::move(c), std::move(kind), std::move(build));
}

rt::Task<Result<ChainCommit, DeckError>> submit_ice(std::shared_ptr<DeckClient::Core> c, ev::IceCommit commit,
                                                    std::string kind, std::shared_ptr<CommitOutcome> outcome) {
    auto build = [commit = std::move(commit)](uint64_t) mutable -> zereos::ZereOsEvent { return std::move(commit); };
    co_return co_await enqueue(std::move(c), std::move(kind), std::move(build), std::move(outcome));
}

}  // namespace detail

rt::Task<Result<ChainCommit, DeckError>> DeckClient::submit_ice_commit(ev::IceCommit commit, std::string event_kind,
                                                                       std::shared_ptr<CommitOutcome> outcome) const {
    return detail::submit_ice(core_, std::move(commit), std::move(event_kind), std::move(outcome));
}

void CommitOutcome::settle_locked() {
    if (v_.state != State::Queued || !verdict_) return;
    if (verdict_->kind == zereos::AuditOutcome::Kind::Rejected) {
        v_.state = State::Refused;
        v_.error = DeckError{verdict_->reject_kind, verdict_->reject_message};
    } else {
        v_.state = State::Committed;
    }
}
void CommitOutcome::queued(const ChainCommit& c) {
    std::lock_guard lock(mu_);
    if (v_.state != State::Pending) return;
    v_.state = State::Queued;
    v_.commit = c;
    settle_locked();
}
void CommitOutcome::decided(const zereos::AuditOutcome& verdict) {
    std::lock_guard lock(mu_);
    if (verdict_) return;
    verdict_ = verdict;
    settle_locked();
}
void CommitOutcome::refused(const DeckError& e) {
    std::lock_guard lock(mu_);
    if (v_.state != State::Pending) return;
    v_.state = State::Refused;
    v_.error = e;
}
void CommitOutcome::lost(const DeckError& e) {
    std::lock_guard lock(mu_);
    if (v_.state != State::Queued || verdict_) return;
    v_.state = State::Refused;
    v_.error = e;
}
void CommitOutcome::dropped() {
    std::lock_guard lock(mu_);
    if (v_.state == State::Pending) v_.state = State::Dropped;
}
CommitOutcome::View CommitOutcome::view() const {
    std::lock_guard lock(mu_);
    return v_;
}

rt::Task<Result<ChainCommit, DeckError>> DeckClient::sign_and_enqueue(AdminEvent event, std::string event_kind) const {
    return detail::sign_and_enqueue(core_, std::move(event), std::move(event_kind));
}

rt::Task<Result<ChainCommit, DeckError>> DeckClient::enter_maintenance(uint64_t node,
                                                                       std::optional<uint64_t> drain_for_ms) const {
    std::optional<zereos::Span> d;
    if (drain_for_ms) d = zereos::Span::from_ms(*drain_for_ms);
    return sign_and_enqueue(admin::EnterMaintenance{node, d}, "enter_maintenance");
}
rt::Task<Result<ChainCommit, DeckError>> DeckClient::exit_maintenance(uint64_t node) const {
    return sign_and_enqueue(admin::ExitMaintenance{node}, "exit_maintenance");
}
rt::Task<Result<ChainCommit, DeckError>> DeckClient::drain(uint64_t node, uint64_t drain_for_ms) const {
    return sign_and_enqueue(admin::Drain{node, zereos::Span::from_ms(drain_for_ms)}, "drain");
}
rt::Task<Result<ChainCommit, DeckError>> DeckClient::cordon(uint64_t node) const {
    return sign_and_enqueue(admin::Cordon{node}, "cordon");
}
rt::Task<Result<ChainCommit, DeckError>> DeckClient::uncordon(uint64_t node) const {
    return sign_and_enqueue(admin::Uncordon{node}, "uncordon");
}
rt::Task<Result<ChainCommit, DeckError>> DeckClient::restart_all_daemons(uint64_t node) const {
    return sign_and_enqueue(admin::RestartAllDaemons{node}, "restart_all_daemons");
}
rt::Task<Result<ChainCommit, DeckError>> DeckClient::clear_avoid_list(uint64_t node) const {
    return sign_and_enqueue(admin::ClearAvoidList{node}, "clear_avoid_list");
}
rt::Task<Result<ChainCommit, DeckError>> DeckClient::drop_replicas(uint64_t node, std::vector<uint64_t> chains) const {
    return sign_and_enqueue(admin::DropReplicas{node, std::move(chains)}, "drop_replicas");
}
rt::Task<Result<ChainCommit, DeckError>> DeckClient::invalidate_placement(uint64_t node) const {
    return sign_and_enqueue(admin::InvalidatePlacement{node}, "invalidate_placement");
}

namespace {

rt::Task<Result<zereos::ShutdownReport, DeckError>> shutdown_private(std::shared_ptr<DeckClient::Core> c) {
    std::unique_ptr<zereos::ZereOsRuntime> zr;
    {
        std::lock_guard lock(c->own_mutex);
        zr = std::move(c->own);
    }
    if (!zr)
        co_return std::unexpected(
            DeckError{"no_private_runtime", "this Deck client has no runtime of its own to stop"});
    auto r = co_await zereos::ZereOsRuntime::shutdown(std::move(zr));
    if (!r) co_return std::unexpected(DeckError{"shutdown_failed", r.error().message()});
    co_return *r;
}

}  // namespace

rt::Task<Result<zereos::ShutdownReport, DeckError>> DeckClient::shutdown() const { return shutdown_private(core_); }

}  // namespace qel::deck

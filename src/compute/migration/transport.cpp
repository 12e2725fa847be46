#include "compute/migration/transport.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <exception>

#include "base/le_bytes.hpp"
#include "base/xxh3.hpp"
#include "crypto/noise.hpp"
#include "zere/channel/handler_table.hpp"
#include "zere/maintenance/liveness_component.hpp"
#include "zere/node/node.hpp"
#include "zere/peers/liveness.hpp"
#include "zere/peers/peers.hpp"
#include "zere/receive/dispatch_slots.hpp"
#include "zere/rpc/rpc_component.hpp"
#include "zere/streams/send.hpp"

namespace qel::compute::migration {

namespace {

constexpr uint64_t kStreamBit = 1ULL << 48;

template <class T, size_t I = 0>
constexpr uint8_t tag_of() {
    if constexpr (std::is_same_v<std::variant_alternative_t<I, MigrationMessageKind>, T>)
        return static_cast<uint8_t>(I);
    else
        return tag_of<T, I + 1>();
}
constexpr uint8_t kChunkTag = tag_of<SnapshotReady>();
constexpr uint8_t kFailedTag = tag_of<MigrationFailed>();
constexpr uint8_t kActivateAckTag = tag_of<ActivateAck>();

// Every message begins with its tag and its daemon's origin (see messages.hpp).
struct Head {
    uint8_t tag = 0;
    uint64_t origin = 0;
};
std::optional<Head> head_of(const Bytes& b) {
    if (b.size() < 9) return std::nullopt;
    return Head{b[0], le::get<uint64_t>(b.span(), 1)};
}

// The stream's frames, handed over by the channel layer with the authenticated sender.
class StreamSink final : public zere::channel::ChannelFrameSink {
public:
    explicit StreamSink(std::weak_ptr<MigrationTransport> t) : transport_(std::move(t)) {}
    void on_frame(const zere::channel::ChannelFrame& frame) override {
        auto t = transport_.lock();
        if (!t) return;
        const auto& e = frame.event;
        Bytes bytes = e.buffer.size() == e.bytes.size() ? e.buffer : Bytes::copy_from(e.bytes);
        t->on_stream_event(e.from_node, e.sequence, e.index, std::max<uint32_t>(e.event_count, 1), std::move(bytes),
                           e.consumption);
    }

private:
    std::weak_ptr<MigrationTransport> transport_;
};

// One-shot 0x0500 packets: each event is one message.
class OneShot final : public zere::node::SubprotocolHandler {
public:
    explicit OneShot(std::weak_ptr<MigrationTransport> t) : transport_(std::move(t)) {}
    void handle(const zere::node::InboundEvent& e) override {
        if (auto t = transport_.lock()) t->receive(e.from_node, e.bytes);
    }

private:
    std::weak_ptr<MigrationTransport> transport_;
};

// Whether handling a message is quick: a snapshot chunk that does not complete its snapshot (most of a
// migration's messages). Anything else may take long (a snapshot taken, encoded and cut into chunks; a
// snapshot restored; a buffer of events applied).
bool is_quick(const Bytes& b) {
    if (b.size() < 29 || b[0] != kChunkTag) return false;
    const uint64_t index = le::get<uint32_t>(b.span(), 17);
    const uint64_t total = le::get<uint32_t>(b.span(), 21);
    return index + 1 < total;
}

std::shared_ptr<zere::Session> session_of(const zere::node::ZereNode& node, uint64_t peer) {
    auto s = node.peers()->peers->with(peer, [](const zere::peers::PeerInfo& p) { return p.session; });
    return s ? *s : nullptr;
}

}  // namespace

uint64_t migration_channel_hash() noexcept { return xxh3_64(std::string_view("qel:compute:migration")) & ~kStreamBit; }
uint64_t migration_stream_id() noexcept { return migration_channel_hash() | kStreamBit; }

Result<std::optional<zere::EntityKeypair>, std::string> NodeMigrationIdentity::unseal_snapshot(const StateSnapshot& s) {
    if (!s.identity_envelope) return std::optional<zere::EntityKeypair>();
    std::array<uint8_t, 32> secret{};
    const auto priv = node_->static_keypair().private_key();
    std::copy(priv.begin(), priv.end(), secret.begin());
    auto opened = zere::open_from_snapshot(s.identity(snapshot_binding(s)), secret);
    if (!opened) return std::unexpected(opened.error().to_string());
    return std::move(*opened);
}

MigrationHooks node_migration_hooks(const std::shared_ptr<zere::node::ZereNode>& node) {
    MigrationHooks hooks;
    hooks.identity = std::make_shared<NodeMigrationIdentity>(node);
    std::weak_ptr<zere::node::ZereNode> weak = node;
    hooks.peer_static_key = [weak](uint64_t peer) -> std::optional<std::array<uint8_t, 32>> {
        auto n = weak.lock();
        if (!n) return std::nullopt;
        auto key = n->peers()->peers->with(peer, [](const zere::peers::PeerInfo& p) { return p.static_key; });
        if (!key || std::all_of(key->begin(), key->end(), [](uint8_t b) { return b == 0; })) return std::nullopt;
        return *key;
    };
    return hooks;
}

MigrationTransport::MigrationTransport(std::shared_ptr<zere::node::ZereNode> node,
                                       std::shared_ptr<MigrationHandler> handler)
    : node_(std::move(node)), handler_(std::move(handler)) {}

MigrationTransport::~MigrationTransport() { stop(); }

std::shared_ptr<MigrationTransport> MigrationTransport::start(std::shared_ptr<zere::node::ZereNode> node,
                                                              std::shared_ptr<MigrationHandler> handler) {
    auto t = std::shared_ptr<MigrationTransport>(new MigrationTransport(std::move(node), std::move(handler)));
    t->one_shot_ = std::make_shared<OneShot>(t);
    t->sink_id_ =
        t->node_->rpc()->handlers->register_handler(migration_channel_hash(), std::make_shared<StreamSink>(t));
    // The probe watches the nodes a migration waits on, so that a killed target (or source) is found
    // failed within a few round trips instead of at the session time-out.
    std::weak_ptr<MigrationTransport> weak = t;
    t->node_->peers()->peer_failures->add_waited_source(t, [weak](std::vector<uint64_t>& out) {
        auto self = weak.lock();
        if (!self || self->stopped_.load(std::memory_order_acquire)) return;
        for (uint64_t n : self->handler_->involved_nodes()) out.push_back(n);
    });
    t->watcher_ = rt::spawn(t->node_->runtime(), watch(t, t->node_->clock()));
    return t;
}

void MigrationTransport::stop() {
    if (stopped_.exchange(true)) return;
    if (sink_id_ && node_) (void)node_->rpc()->handlers->remove(migration_channel_hash(), *sink_id_);
    if (watcher_) watcher_->abort();
    std::lock_guard lock(peers_mutex_);
    for (auto& [id, out] : out_) {
        std::lock_guard l(out->mutex);
        out->queue.clear();
        out->failed_at.clear();
    }
    std::lock_guard kept(kept_mutex_);
    kept_.clear();
    kept_peers_.store(0, std::memory_order_release);
}

bool MigrationTransport::PeerOut::superseded(const Queued& q) const {
    const auto head = head_of(q.bytes);
    if (!head || head->tag != kChunkTag) return false;
    auto it = failed_at.find(head->origin);
    return it != failed_at.end() && it->second > q.order;
}

std::shared_ptr<zere::node::SubprotocolHandler> MigrationTransport::one_shot_handler() { return one_shot_; }

void MigrationTransport::receive(uint64_t from, std::span<const uint8_t> bytes) {
    if (stopped_.load(std::memory_order_acquire)) return;
    if (!enqueue(Ready{from, Bytes::copy_from(bytes), nullptr, true}))
        counters_.one_shot_dropped.fetch_add(1, std::memory_order_relaxed);
}

bool MigrationTransport::enqueue(Ready r) {
    bool here = false;
    {
        std::lock_guard lock(ready_mutex_);
        if (!draining_ && ready_.empty() && is_quick(r.bytes)) {
            draining_ = true;  // whatever comes meanwhile waits behind this one
            here = true;
        } else {
            if (r.one_shot) {
                if (ready_one_shots_ >= kMaxQueuedOneShots) return false;
                ++ready_one_shots_;
            }
            ready_.push_back(std::move(r));
            if (draining_) return true;
            draining_ = true;
        }
    }
    if (here) {
        handle_ready(r);
        r.consumption.reset();  // consumed: its credit goes back
        std::lock_guard lock(ready_mutex_);
        if (ready_.empty()) {
            draining_ = false;
            return true;
        }
    }
    if (rt::submit_blocking(node_->runtime(), [self = shared_from_this()] { self->drain(); })) return true;
    // The runtime is shutting down: nothing will be handled any more.
    std::deque<Ready> dropped;
    {
        std::lock_guard lock(ready_mutex_);
        dropped.swap(ready_);
        ready_one_shots_ = 0;
        draining_ = false;
    }
    return true;
}

void MigrationTransport::drain() {
    for (;;) {
        Ready r;
        std::deque<Ready> dropped;  // released outside the lock: a credit's return may send
        {
            std::lock_guard lock(ready_mutex_);
            if (ready_.empty() || stopped_.load(std::memory_order_acquire)) {
                dropped.swap(ready_);
                ready_one_shots_ = 0;
                draining_ = false;
                return;
            }
            r = std::move(ready_.front());
            ready_.pop_front();
            if (r.one_shot) --ready_one_shots_;
        }
        handle_ready(r);
        r.consumption.reset();  // consumed: its credit goes back
    }
}

void MigrationTransport::handle_ready(const Ready& r) {
    // The job must not end by an exception: the queue would wait for a drain that never comes.
    try {
        if (r.one_shot) {
            counters_.one_shot_received.fetch_add(1, std::memory_order_relaxed);
        } else {
            forget_kept(r.from, r.bytes);
            counters_.received.fetch_add(1, std::memory_order_relaxed);
        }
        process(r.from, handler_->handle_migration_message(r.from, r.bytes.span()));
    } catch (const std::exception&) {
        counters_.handler_errors.fetch_add(1, std::memory_order_relaxed);
    }
}

void MigrationTransport::on_stream_event(uint64_t from, uint64_t sequence, uint32_t index, uint32_t count, Bytes bytes,
                                         std::shared_ptr<void> consumption) {
    if (stopped_.load(std::memory_order_acquire)) return;
    std::shared_ptr<PeerIn> in;
    {
        std::lock_guard lock(peers_mutex_);
        auto it = in_.find(from);
        if (it == in_.end()) {
            // Bounded: a table full of peers sheds those whose stream is gone first.
            if (in_.size() >= kReorderMaxPeers) {
                for (auto i = in_.begin(); i != in_.end();)
                    i = i->second->incarnation.expired() ? in_.erase(i) : std::next(i);
                if (in_.size() >= kReorderMaxPeers) {
                    counters_.reorder_dropped.fetch_add(1, std::memory_order_relaxed);
                    return;
                }
            }
            it = in_.emplace(from, std::make_shared<PeerIn>()).first;
        }
        in = it->second;
    }
    std::shared_ptr<void> state;
    if (auto session = session_of(*node_, from)) state = session->streams().get(migration_stream_id());

    std::lock_guard lock(in->mutex);
    // A new incarnation of the stream (a new session, a reset) starts again at sequence 0.
    if (state && in->incarnation.lock() != state) {
        in->incarnation = state;
        in->next = {0, 0};
        in->held.clear();
        in->held_bytes = 0;
    }
    // Queued under the peer's lock, so the peer's events reach the queue in stream order.
    auto handle_one = [&](Bytes b, std::shared_ptr<void> c) { (void)enqueue(Ready{from, std::move(b), std::move(c)}); };
    // The event after (sequence, index) of a packet of `n` events: the packet's next one, or the next
    // packet's first once this packet's last was handed over. A later packet therefore waits for every
    // event of the packets before it, also one resent and arriving behind it.
    auto advance = [&](std::pair<uint64_t, uint32_t> k, uint32_t n) {
        in->next = k.second + 1 < n ? std::pair{k.first, k.second + 1} : std::pair{k.first + 1, 0u};
    };
    const std::pair<uint64_t, uint32_t> key{sequence, index};
    if (key != in->next) {
        if (key < in->next) return;  // had it
        if (in->held.size() >= kReorderMaxPackets || in->held_bytes + bytes.size() > kReorderMaxBytes) {
            counters_.reorder_dropped.fetch_add(1, std::memory_order_relaxed);
            return;
        }
        if (in->held.emplace(key, Held{bytes, std::move(consumption), count}).second) in->held_bytes += bytes.size();
        return;
    }
    handle_one(std::move(bytes), std::move(consumption));
    advance(key, count);
    // Then whatever was held and follows now.
    for (auto it = in->held.find(in->next); it != in->held.end(); it = in->held.find(in->next)) {
        const auto k = it->first;
        Held h = std::move(it->second);
        in->held.erase(it);
        in->held_bytes -= std::min(in->held_bytes, h.bytes.size());
        handle_one(std::move(h.bytes), std::move(h.consumption));
        advance(k, h.count);
    }
}

void MigrationTransport::process(uint64_t from, Result<OutgoingList, MigrationError> first) {
    (void)from;
    if (!first) {
        counters_.handler_errors.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    const uint64_t local = handler_->local_node();
    std::deque<Outgoing> work(std::make_move_iterator(first->begin()), std::make_move_iterator(first->end()));
    size_t hand_backs = 0;
    while (!work.empty()) {
        Outgoing o = std::move(work.front());
        work.pop_front();
        if (o.destination == local) {
            if (hand_backs >= kMaxLocalHandBacks) {
                counters_.hand_backs_dropped.fetch_add(1, std::memory_order_relaxed);
                continue;
            }
            ++hand_backs;
            auto r = handler_->handle(local, std::move(o.message));
            if (!r) {
                counters_.handler_errors.fetch_add(1, std::memory_order_relaxed);
                continue;
            }
            for (auto& x : *r) work.push_back(std::move(x));
            continue;
        }
        auto bytes = o.message.to_bytes();
        if (!bytes) {
            counters_.send_failures.fetch_add(1, std::memory_order_relaxed);
            continue;
        }
        queue_remote(o.destination, Bytes(std::move(*bytes)), std::nullopt, false, std::move(o.under_record));
    }
}

void MigrationTransport::dispatch(OutgoingList list) { process(handler_->local_node(), std::move(list)); }

void MigrationTransport::queue_remote(uint64_t peer, Bytes bytes, std::optional<InitialSend> initial, bool was_kept,
                                      std::shared_ptr<MigrationOrchestrator::Cell> under_record) {
    if (stopped_.load(std::memory_order_acquire)) return;
    if (!was_kept) forget_kept(peer, bytes);
    std::shared_ptr<PeerOut> out;
    {
        std::lock_guard lock(peers_mutex_);
        auto& slot = out_[peer];
        if (!slot) slot = std::make_shared<PeerOut>();
        out = slot;
    }
    bool spawn_pump = false;
    std::vector<InitialSend> dropped_last;  // the last first message of a start, dropped
    [&] {
        std::lock_guard lock(out->mutex);
        // Decided here, under the queue's lock: an abort ends the record before its failure takes this
        // lock, so a message whose record is still current here is queued ahead of that failure.
        if (under_record) {
            const auto head = head_of(bytes);
            if (!head || handler_->orchestrator()->cell(head->origin) != under_record) {
                counters_.superseded.fetch_add(1, std::memory_order_relaxed);
                if (initial && initial->last) dropped_last.push_back(*initial);
                return;
            }
        }
        Queued q{std::move(bytes), initial, out->next_order++};
        if (const auto head = head_of(q.bytes); head && head->tag == kFailedTag) {
            out->failed_at.insert_or_assign(head->origin, q.order);
            const size_t before = out->queue.size();
            std::erase_if(out->queue, [&](const Queued& x) {
                if (!out->superseded(x)) return false;
                if (x.initial && x.initial->last) dropped_last.push_back(*x.initial);
                return true;
            });
            counters_.superseded.fetch_add(before - out->queue.size(), std::memory_order_relaxed);
        }
        out->queue.push_back(std::move(q));
        if (!out->running) {
            out->running = true;
            spawn_pump = true;
        }
        }();
    // The start those messages began has ended (its failure is what superseded them).
    for (const auto& s : dropped_last) initial_sent(s, std::nullopt);
    if (spawn_pump) rt::spawn(node_->runtime(), pump(shared_from_this(), peer)).detach();
}

bool MigrationTransport::take_turn(PeerOut& out, const Queued& q) {
    {
        std::lock_guard lock(out.mutex);
        if (!out.superseded(q)) {
            // A failure's turn: the chunks queued behind it belong to a later attempt.
            if (const auto head = head_of(q.bytes); head && head->tag == kFailedTag) {
                auto it = out.failed_at.find(head->origin);
                if (it != out.failed_at.end() && it->second == q.order) out.failed_at.erase(it);
            }
            return true;
        }
    }
    counters_.superseded.fetch_add(1, std::memory_order_relaxed);
    if (q.initial && q.initial->last) initial_sent(*q.initial, std::nullopt);
    return false;
}

rt::Task<void> MigrationTransport::pump(std::shared_ptr<MigrationTransport> self, uint64_t peer) {
    (void)self;  // held by the task's frame for as long as it runs
    std::shared_ptr<PeerOut> out;
    {
        std::lock_guard lock(peers_mutex_);
        out = out_[peer];
    }
    auto ctx = zere::streams::StreamSendContext::from_node(*node_);
    // A peer this node judged failed is still told (of the migration's failure, behind the chunks in
    // flight) once the links heal: its sends wait through the failure, bounded by the credit budget.
    ctx.ends_at_peer_failure = false;
    const zere::StreamConfig config{kMigrationStreamWindow, 1, true, false};
    // A failed start's remaining first messages are not sent.
    std::optional<uint64_t> failed_start;
    auto skipped = [&](const Queued& q) { return q.initial && failed_start && q.initial->start_id == *failed_start; };
    auto fail = [&](const Queued& q, const std::string& error) {
        counters_.send_failures.fetch_add(1, std::memory_order_relaxed);
        if (!q.initial) return;
        failed_start = q.initial->start_id;
        initial_sent(*q.initial, error);
    };
    for (;;) {
        std::vector<Queued> batch;
        {
            std::lock_guard lock(out->mutex);
            size_t bytes = 0;
            while (!out->queue.empty() && batch.size() < 256 && bytes < (1u << 20)) {
                bytes += out->queue.front().bytes.size();
                batch.push_back(std::move(out->queue.front()));
                out->queue.pop_front();
            }
            if (batch.empty() || stopped_.load(std::memory_order_acquire)) {
                out->queue.clear();
                out->failed_at.clear();
                out->running = false;
                co_return;
            }
        }
        auto handle =
            zere::streams::open_stream(ctx, peer, migration_stream_id(), config, node_->config().maintenance_count);
        if (!handle) {
            for (const auto& q : batch) {
                if (!take_turn(*out, q) || skipped(q)) continue;
                const auto head = head_of(q.bytes);
                if (!q.initial && head && (head->tag == kFailedTag || head->tag == kActivateAckTag))
                    keep(peer, q.bytes);
                else
                    fail(q, handle.error().to_string());
            }
            continue;
        }
        // One message per packet: the receiver orders by packet sequence alone. Back-pressure is waited
        // out for the stream layer's credit budget: the retries of one send can all be spent on wake-ups
        // that bring no credit (acknowledgements of earlier packets) while a loaded peer is still
        // handling what came before, and a message given up on then would be missing from the middle
        // of the stream.
        for (auto& q : batch) {
            if (!take_turn(*out, q) || skipped(q)) continue;
            const uint64_t deadline =
                rt::NodeClock::deadline_after(ctx.clock->monotonic_ns(), zere::streams::kPacketCreditBudget);
            Result<void, zere::streams::StreamSendError> sent;
            for (;;) {
                std::vector<Bytes> one{q.bytes};
                sent = co_await zere::streams::send_with_retry(ctx, *handle, std::move(one), 64);
                if (sent || sent.error().kind != zere::streams::StreamSendError::Kind::Backpressure) break;
                if (stopped_.load(std::memory_order_acquire) || ctx.clock->monotonic_ns() >= deadline) break;
            }
            if (!sent) {
                fail(q, sent.error().to_string());
                continue;
            }
            counters_.sent.fetch_add(1, std::memory_order_relaxed);
            if (q.initial && q.initial->last) initial_sent(*q.initial, std::nullopt);
        }
    }
}

void MigrationTransport::initial_sent(const InitialSend& s, const std::optional<std::string>& error) {
    {
        std::lock_guard lock(starts_mutex_);
        auto it = starts_in_flight_.find(s.origin);
        // A later start of the origin took over; this one's outcome no longer matters.
        if (it == starts_in_flight_.end() || it->second != s.start_id) return;
        starts_in_flight_.erase(it);
        if (!error) return;
        if (!handler_->orchestrator()->phase_of(s.origin)) return;  // the record ended meanwhile
        if (send_failures_.size() >= kMaxKeptSendFailures) send_failures_.erase(send_failures_.begin());
        send_failures_.insert_or_assign(s.origin, state_failed(fmt::format("send_subprotocol failed: {}", *error)));
    }
    counters_.initial_send_failures.fetch_add(1, std::memory_order_relaxed);
    if (s.retry) return;  // a restart's failure leaves the record to its waiter
    const auto e = state_failed(fmt::format("send_subprotocol failed: {}", *error));
    (void)abort(s.origin, reason_state_failed(fmt::format("initial send failed: {}", e.to_string())));
}

std::optional<MigrationError> MigrationTransport::take_send_failure(uint64_t daemon_origin) {
    std::lock_guard lock(starts_mutex_);
    auto it = send_failures_.find(daemon_origin);
    if (it == send_failures_.end()) return std::nullopt;
    auto e = std::move(it->second);
    send_failures_.erase(it);
    return e;
}

Result<void, MigrationError> MigrationTransport::start_migration(uint64_t o, uint64_t source_node, uint64_t target_node,
                                                                 bool transport_identity, bool retry) {
    auto first = handler_->start_migration(o, source_node, target_node);
    if (!first) return std::unexpected(first.error());
    if (transport_identity && source_node == handler_->local_node()) {
        std::vector<MigrationMessage> chunks;
        for (auto& m : *first) chunks.push_back(std::move(m.message));
        auto sealed = handler_->seal_migration_snapshot(std::move(chunks), target_node);
        if (!sealed) {
            const std::string text =
                sealed.error().text.rfind("rechunk after seal failed", 0) == 0
                    ? sealed.error().text
                    : fmt::format("envelope seal failed: migration failed: {}", sealed.error().to_string());
            (void)handler_->orchestrator()->abort(o, reason_state_failed(text));
            return std::unexpected(sealed.error());
        }
        first->clear();
        for (auto& m : *sealed) first->push_back({std::move(m), target_node});
    }
    // The first message decides where the whole list goes: TakeSnapshot to the source, the snapshot's
    // chunks to the target. Anything else would leave a record nobody drives.
    if (first->empty()) {
        (void)handler_->orchestrator()->abort(o, reason_state_failed(retry ? "orchestrator returned no retry messages"
                                                                           : "orchestrator returned no messages"));
        return std::unexpected(state_failed(retry ? "orchestrator returned no migration messages on retry"
                                                  : "orchestrator returned no migration messages"));
    }
    const auto& head = first->front().message;
    const bool take = head.as<TakeSnapshot>() != nullptr;
    if (!take && head.as<SnapshotReady>() == nullptr) {
        const std::string shown = head.debug();
        (void)handler_->orchestrator()->abort(
            o, reason_state_failed(retry ? "unexpected retry message" : "unexpected initial message"));
        return std::unexpected(
            state_failed(retry ? fmt::format("unexpected retry initial message: {}", shown)
                               : fmt::format("orchestrator returned unexpected initial migration message: {}", shown)));
    }
    const uint64_t destination = take ? source_node : target_node;
    // A destination this node has no session with cannot be sent to, and a source or target already
    // known failed would never answer (its failure was reported before this record existed, so nothing
    // would end the record but a phase deadline). A first start gives its record up; a restart keeps
    // it, as it keeps it on any send failure.
    const auto known_failed = [&](uint64_t n) {
        if (n == handler_->local_node()) return false;
        auto liveness = node_->liveness() ? node_->liveness()->peer_liveness : nullptr;
        if (!liveness) return false;
        auto st = liveness->entries().with(n, [](const zere::peers::PeerLivenessEntry& e) { return e.state; });
        return st && *st == zere::peers::LivenessState::Failed;
    };
    std::optional<uint64_t> unavailable;
    if (destination != handler_->local_node() && !node_->peers()->peers->contains(destination))
        unavailable = destination;
    else if (known_failed(source_node))
        unavailable = source_node;
    else if (known_failed(target_node))
        unavailable = target_node;
    if (unavailable) {
        const auto e = MigrationError::target_unavailable(*unavailable);
        if (!retry)
            (void)handler_->orchestrator()->abort(
                o, reason_state_failed(fmt::format("initial send failed: {}", e.to_string())));
        return std::unexpected(e);
    }
    if (destination == handler_->local_node()) {
        for (auto& m : *first) m.destination = destination;
        dispatch(std::move(*first));
        return {};
    }
    // Encoded first: a message that cannot be encoded ends the start before anything leaves.
    std::vector<Bytes> encoded;
    encoded.reserve(first->size());
    for (const auto& m : *first) {
        auto bytes = m.message.to_bytes();
        if (!bytes) {
            const MigrationError e = bytes.error();
            if (!retry) (void)abort(o, reason_state_failed(fmt::format("initial send failed: {}", e.to_string())));
            return std::unexpected(e);
        }
        encoded.emplace_back(std::move(*bytes));
    }
    // Made under this record: an abort that ended it meanwhile has told both peers already, and what
    // is left of the start stays here (see the top of the header).
    auto record = handler_->orchestrator()->cell(o);
    if (!record) return {};
    // Sent in order on the destination's stream, each send followed (see the top of the header).
    InitialSend tag{o, 0, retry, false};
    {
        std::lock_guard lock(starts_mutex_);
        tag.start_id = ++next_start_;
        starts_in_flight_.insert_or_assign(o, tag.start_id);
        if (!retry) send_failures_.erase(o);  // a stale failure of an earlier attempt
    }
    for (size_t i = 0; i < encoded.size(); ++i) {
        tag.last = i + 1 == encoded.size();
        queue_remote(destination, std::move(encoded[i]), tag, false, record);
    }
    return {};
}

Result<void, MigrationError> MigrationTransport::abort(uint64_t o, MigrationFailureReason reason) {
    auto list = handler_->abort(o, std::move(reason));
    if (!list) return std::unexpected(list.error());
    dispatch(std::move(*list));
    return {};
}

void MigrationTransport::watch_node(uint64_t node) {
    std::lock_guard lock(failed_mutex_);
    ++watched_[node].count;
}

void MigrationTransport::unwatch_node(uint64_t node) {
    std::lock_guard lock(failed_mutex_);
    auto it = watched_.find(node);
    if (it == watched_.end()) return;
    if (--it->second.count == 0) watched_.erase(it);
}

NodeFailureSubscription MigrationTransport::subscribe_node_failures(std::function<void(uint64_t node)> listener) {
    uint64_t id = 0;
    {
        std::lock_guard lock(failed_mutex_);
        id = ++next_listener_;
        failure_listeners_.emplace(id, std::move(listener));
    }
    std::weak_ptr<MigrationTransport> weak = weak_from_this();
    return std::shared_ptr<void>(nullptr, [weak, id](void*) {
        if (auto t = weak.lock()) {
            std::lock_guard lock(t->failed_mutex_);
            t->failure_listeners_.erase(id);
        }
    });
}

void MigrationTransport::check_liveness() {
    auto liveness = node_->liveness() ? node_->liveness()->peer_liveness : nullptr;
    std::set<uint64_t> involved = handler_->involved_nodes();
    std::set<uint64_t> nodes = involved;
    std::set<uint64_t> unseen;  // watched only, and never seen as a live peer yet
    std::vector<std::function<void(uint64_t)>> listeners;
    {
        std::lock_guard lock(failed_mutex_);
        for (const auto& [n, w] : watched_) {
            nodes.insert(n);
            if (!w.seen && !involved.contains(n)) unseen.insert(n);
        }
        for (const auto& [id, l] : failure_listeners_) listeners.push_back(l);
    }
    const auto& board = node_->peers()->peer_failures;
    for (uint64_t n : nodes) {
        bool failed = !node_->peers()->peers->contains(n);
        if (!failed && liveness) {
            auto st = liveness->entries().with(n, [](const zere::peers::PeerLivenessEntry& e) { return e.state; });
            failed = st && *st == zere::peers::LivenessState::Failed;
        }
        // The node's failure of the peer (a session time-out, a stream's give-up, the probe of a peer
        // waited on), with its text for the waiter.
        std::optional<std::string> cause = board ? board->failure_of(n) : std::nullopt;
        if (cause) failed = true;
        bool report = false;
        {
            std::lock_guard lock(failed_mutex_);
            if (unseen.contains(n)) {
                if (failed) continue;
                if (auto it = watched_.find(n); it != watched_.end()) it->second.seen = true;
            }
            if (failed)
                report = reported_failed_.insert(n).second;
            else
                reported_failed_.erase(n);
        }
        if (report) {
            counters_.failures_reported.fetch_add(1, std::memory_order_relaxed);
            dispatch(handler_->on_node_failure(n, cause ? std::string_view(*cause) : std::string_view()));
            for (auto& l : listeners) l(n);
        }
    }
}

void MigrationTransport::keep(uint64_t peer, Bytes bytes) {
    const uint64_t now = node_->clock()->monotonic_ns();
    size_t dropped = 0;
    {
        std::lock_guard lock(kept_mutex_);
        if (!kept_.contains(peer) && kept_.size() >= kMaxKeptPeers) {
            counters_.kept_dropped.fetch_add(1, std::memory_order_relaxed);
            return;
        }
        auto& list = kept_[peer];
        kept_peers_.store(kept_.size(), std::memory_order_release);
        while (list.size() >= kMaxKeptPerPeer) {
            list.pop_front();
            ++dropped;
        }
        list.push_back(Kept{std::move(bytes), now});
    }
    counters_.kept.fetch_add(1, std::memory_order_relaxed);
    counters_.kept_dropped.fetch_add(dropped, std::memory_order_relaxed);
}

void MigrationTransport::forget_kept(uint64_t peer, const Bytes& message) {
    if (kept_peers_.load(std::memory_order_acquire) == 0) return;
    const auto head = head_of(message);
    if (!head) return;
    size_t dropped = 0;
    {
        std::lock_guard lock(kept_mutex_);
        auto it = kept_.find(peer);
        if (it == kept_.end()) return;
        dropped = std::erase_if(it->second, [&](const Kept& k) {
            const auto h = head_of(k.bytes);
            return h && h->origin == head->origin;
        });
        if (it->second.empty()) kept_.erase(it);
        kept_peers_.store(kept_.size(), std::memory_order_release);
    }
    counters_.kept_dropped.fetch_add(dropped, std::memory_order_relaxed);
}

void MigrationTransport::resend_kept() {
    const uint64_t now = node_->clock()->monotonic_ns();
    std::vector<std::pair<uint64_t, std::deque<Kept>>> ready;
    size_t dropped = 0;
    {
        std::lock_guard lock(kept_mutex_);
        for (auto it = kept_.begin(); it != kept_.end();) {
            auto& list = it->second;
            while (!list.empty() && now - std::min(now, list.front().since_ns) >= kKeptMaxAgeNs) {
                list.pop_front();
                ++dropped;
            }
            if (!list.empty() && session_of(*node_, it->first)) {
                ready.emplace_back(it->first, std::move(list));
                list.clear();
            }
            it = list.empty() ? kept_.erase(it) : std::next(it);
        }
        kept_peers_.store(kept_.size(), std::memory_order_release);
    }
    counters_.kept_dropped.fetch_add(dropped, std::memory_order_relaxed);
    for (auto& [peer, list] : ready) {
        counters_.kept_sent.fetch_add(list.size(), std::memory_order_relaxed);
        for (auto& k : list) queue_remote(peer, std::move(k.bytes), std::nullopt, true);
    }
}

rt::Task<void> MigrationTransport::watch(std::weak_ptr<MigrationTransport> weak, std::shared_ptr<rt::NodeClock> clock) {
    for (;;) {
        co_await clock->sleep(std::chrono::nanoseconds(kWatchPeriodNs));
        auto self = weak.lock();
        if (!self || self->stopped_.load(std::memory_order_acquire)) co_return;
        self->dispatch(self->handler_->tick());
        self->check_liveness();
        self->resend_kept();
    }
}

}  // namespace qel::compute::migration

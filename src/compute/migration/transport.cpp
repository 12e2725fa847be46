#include "compute/migration/transport.hpp"
#include "compute/migration/transport_parts.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <exception>

#include "base/le_bytes.hpp"
#include "base/xxh3.hpp"
#include "crypto/noise.hpp"
#include "zere/channel/handler_table.hpp"
#include "zere/node/node.hpp"
#include "zere/peers/peer_lives.hpp"
#include "zere/peers/peers.hpp"
#include "zere/receive/dispatch_slots.hpp"
#include "zere/rpc/rpc_component.hpp"
#include "zere/streams/send.hpp"

namespace qel::compute::migration {

using detail::head_of;
using detail::session_of;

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
    t->node_->peers()->peer_lives->add_waited_source(t, [weak](std::vector<uint64_t>& out) {
        auto self = weak.lock();
        if (!self || self->stopped_.load(std::memory_order_acquire)) return;
        for (uint64_t n : self->handler_->involved_nodes()) out.push_back(n);
    });
    t->node_->peers()->peer_lives->listen(t, [weak](const zere::peers::PeerFailureRecord& f) {
        if (auto self = weak.lock()) self->on_peer_failed(f.value());
    });
    // A peer gone from the tables (evicted) is reported when it goes, with its failure's text.
    t->node_->peers()->peer_lives->listen_evictions(t, [weak](uint64_t peer) {
        auto self = weak.lock();
        if (!self) return;
        auto record = self->node_->peers()->peer_lives->record_of(peer);
        self->on_peer_failed(record ? record->value() : qel::PeerFailure{peer, {}, {}});
    });
    // A peer with a session again (installed, or its failure cleared): what was kept for it is sent,
    // and a node watched or reported failed is looked at again.
    t->node_->peers()->peer_lives->listen_back(t, [weak](uint64_t peer) {
        if (auto self = weak.lock()) self->on_peer_back(peer);
    });
    t->ticker_ = rt::spawn(t->node_->runtime(), tick(t, t->node_->clock()));
    return t;
}

void MigrationTransport::stop() {
    if (stopped_.exchange(true)) return;
    if (sink_id_ && node_) (void)node_->rpc()->handlers->remove(migration_channel_hash(), *sink_id_);
    if (ticker_) ticker_->abort();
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
        // A chunk that does not complete its snapshot makes no node part of a migration but its sender;
        // any other message may (a source's target, a target's orchestrator).
        if (!is_quick(r.bytes)) look_at_involved();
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
    // What the handler did may have made a node one the migration waits on: the probe, asleep while
    // nobody waits, looks again.
    node_->peers()->peer_lives->wait_begun();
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

void MigrationTransport::dispatch(OutgoingList list) {
    if (list.empty()) return;
    process(handler_->local_node(), std::move(list));
    look_at_involved();
}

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
            // No session: whether a node a migration waits on has failed is its record's to say.
            look_at(peer);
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

}  // namespace qel::compute::migration

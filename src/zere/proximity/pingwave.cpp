#include "zere/proximity/pingwave.hpp"

#include <algorithm>
#include <chrono>
#include <iterator>
#include <optional>
#include <utility>

#include "runtime/time.hpp"

namespace qel::zere::proximity {

std::string_view to_string(PingwaveDisposition d) noexcept {
    switch (d) {
        case PingwaveDisposition::WrongSize: return "wrong size";
        case PingwaveDisposition::Ignored: return "ignored";
        case PingwaveDisposition::Full: return "full";
        case PingwaveDisposition::Expired: return "expired";
        case PingwaveDisposition::Forwarded: return "forwarded";
    }
    return "unknown";
}

PingwaveDisposition accept_pingwave_into(const PingwavePath& path, std::span<const uint8_t> datagram,
                                         const SocketAddr& source, uint64_t from_node, Bytes& forward,
                                         std::vector<SocketAddr>& targets) {
    auto pw = decode_pingwave(datagram);
    if (!pw) return PingwaveDisposition::WrongSize;

    const auto outcome = path.graph->record_pingwave(*pw, node_key(from_node), source, path.clock->monotonic_ns(),
                                                     path.clock->wall_ns() / 1000);
    PingwaveDisposition disposition = PingwaveDisposition::Forwarded;
    switch (outcome.kind) {
        case PingwaveOutcome::Kind::Ignored: return PingwaveDisposition::Ignored;
        case PingwaveOutcome::Kind::Full: return PingwaveDisposition::Full;
        case PingwaveOutcome::Kind::Expired: disposition = PingwaveDisposition::Expired; break;
        case PingwaveOutcome::Kind::Forward: break;
    }

    // The origin is hop_count + 1 hops beyond the sender, itself one hop away.
    const uint64_t origin = key_node_id(pw->origin);
    path.routing_table->add_route(origin, source, static_cast<uint16_t>(pw->hop_count + 2));
    if (disposition == PingwaveDisposition::Expired) return disposition;

    const auto encoded = encode_pingwave(outcome.forward);
    forward = Bytes::copy_from(std::span<const uint8_t>(encoded));
    const auto towards_origin = path.routing_table->best_route(origin);
    // The index holds each address once.
    path.addr_index->for_each([&](const SocketAddr& addr, uint64_t) {
        if (addr == source || (towards_origin && addr == *towards_origin)) return;
        if (path.partitioned && path.partitioned->contains(addr)) return;
        targets.push_back(addr);
    });
    return disposition;
}

PingwaveReceipt accept_pingwave(const PingwavePath& path, std::span<const uint8_t> datagram, const SocketAddr& source,
                                uint64_t from_node) {
    PingwaveReceipt out;
    out.disposition = accept_pingwave_into(path, datagram, source, from_node, out.forward, out.targets);
    return out;
}

namespace {

// The deadline of the sends that wait for room, as a single datagram's.
constexpr std::chrono::seconds kForwardDeadline{5};

// Sends `frames[i]` to `to[i]` in order, waiting for room while the socket is full; a datagram the
// socket refuses for good is skipped and the rest go on. The datagrams that left, and those dropped.
rt::Task<std::pair<uint64_t, uint64_t>> send_waiting(std::shared_ptr<Transport> transport, std::vector<Bytes> frames,
                                                     std::vector<SocketAddr> to) {
    size_t from = 0;
    uint64_t sent = 0;
    while (from < frames.size()) {
        auto r = co_await rt::timeout(kForwardDeadline,
                                      transport->send_batch(std::span<const Bytes>(frames).subspan(from),
                                                            std::span<const SocketAddr>(to).subspan(from)));
        if (!r) break;
        from += r->sent + (r->error ? 1 : 0);
        sent += r->sent;
        if (!r->error && r->sent == 0) break;
    }
    co_return std::pair<uint64_t, uint64_t>{sent, frames.size() - sent};
}

using Count = std::shared_ptr<std::atomic<uint64_t>>;

rt::Task<void> send_rest(std::shared_ptr<Transport> transport, Count sent_count, Count dropped_count,
                         std::vector<Bytes> frames, std::vector<SocketAddr> to, DetachedBudget::Permit permit) {
    (void)permit;
    const auto [sent, dropped] = co_await send_waiting(std::move(transport), std::move(frames), std::move(to));
    sent_count->fetch_add(sent, std::memory_order_relaxed);
    dropped_count->fetch_add(dropped, std::memory_order_relaxed);
}

// Pingwaves queued past which take() sends at once rather than waiting for the batch's or the hold's
// end: a receive batch's worth, so the queue holds at most that many pingwaves' sends for a caller
// that never flushes, and a hold at most that many.
constexpr size_t kQueuedWaves = Transport::kRecvBatch;

}  // namespace

rt::Task<void> forward_pingwave(std::shared_ptr<Transport> transport, PingwaveReceipt receipt) {
    std::vector<Bytes> frames(receipt.targets.size(), receipt.forward);
    (void)co_await send_waiting(std::move(transport), std::move(frames), std::move(receipt.targets));
}

PingwaveForwarder::PingwaveForwarder(PingwavePath path, rt::RuntimeHandle runtime)
    : path_(std::move(path)), runtime_(std::move(runtime)) {}

void PingwaveForwarder::take(const Datagram& datagram, uint64_t from_node) {
    std::optional<uint64_t> arm;
    {
        std::lock_guard lock(lock_);
        scratch_.clear();
        Bytes forward;
        if (accept_pingwave_into(path_, datagram.data.span(), datagram.source, from_node, forward, scratch_) !=
            PingwaveDisposition::Forwarded)
            return;
        if (scratch_.empty()) return;
        const uint64_t now = path_.clock->monotonic_ns();
        if (frames_.empty()) {
            // A pingwave that follows the last one within the window is likely to be followed again:
            // hold this one's forwards to gather those with it. Only a forwarder a shared pointer owns
            // can time a hold.
            const bool hold = path_.forward_hold.count() > 0 && any_wave_ &&
                              now - last_wave_ns_ < static_cast<uint64_t>(path_.forward_hold.count()) &&
                              !weak_from_this().expired();
            due_ns_ = hold ? rt::NodeClock::deadline_after(now, path_.forward_hold) : now;
            if (hold && !timer_armed_) {
                timer_armed_ = true;
                arm = due_ns_;
            }
        }
        last_wave_ns_ = now;
        any_wave_ = true;
        for (const SocketAddr& target : scratch_) {
            frames_.push_back(forward);
            to_.push_back(target);
        }
        if (++waves_ >= kQueuedWaves) flush_locked();
    }
    // Outside the lock: a spawned task may start on this thread.
    if (arm) rt::spawn(runtime_, send_when_due(weak_from_this(), path_.clock, *arm)).detach();
}

rt::Task<void> PingwaveForwarder::send_when_due(std::weak_ptr<PingwaveForwarder> weak,
                                                std::shared_ptr<rt::NodeClock> clock, uint64_t due_ns) {
    for (;;) {
        co_await clock->sleep_until(due_ns);
        auto self = weak.lock();
        if (!self) co_return;
        std::lock_guard lock(self->lock_);
        if (!self->frames_.empty() && clock->monotonic_ns() < self->due_ns_) {
            // A later hold opened after the one this timer was set for left early (the queue's cap).
            due_ns = self->due_ns_;
            continue;
        }
        self->flush_locked();
        self->timer_armed_ = false;
        co_return;
    }
}

size_t PingwaveForwarder::queued() const {
    std::lock_guard lock(lock_);
    return waves_;
}

void PingwaveForwarder::group_by_peer() {
    // A counting sort on the peer: each peer's slot in first-seen order, then every send placed after
    // the earlier sends of its slot, so each peer's pingwaves keep their order.
    const size_t n = frames_.size();
    slot_of_.clear();
    slot_start_.clear();
    slot_of_send_.resize(n);
    for (size_t i = 0; i < n; ++i) {
        const auto [it, added] = slot_of_.try_emplace(to_[i], static_cast<uint32_t>(slot_start_.size()));
        if (added) slot_start_.push_back(0);
        slot_of_send_[i] = it->second;
        ++slot_start_[it->second];
    }
    uint32_t start = 0;
    for (uint32_t& s : slot_start_) start += std::exchange(s, start);
    grouped_frames_.resize(n);
    grouped_to_.resize(n);
    for (size_t i = 0; i < n; ++i) {
        const uint32_t at = slot_start_[slot_of_send_[i]]++;
        grouped_frames_[at] = std::move(frames_[i]);
        grouped_to_[at] = to_[i];
    }
    frames_.swap(grouped_frames_);
    to_.swap(grouped_to_);
    // The old order's buffers are let go now, not at the next batch.
    grouped_frames_.clear();
    grouped_to_.clear();
}

void PingwaveForwarder::flush() {
    std::lock_guard lock(lock_);
    if (!frames_.empty() && path_.clock->monotonic_ns() >= due_ns_) flush_locked();
}

void PingwaveForwarder::flush_locked() {
    if (frames_.empty()) return;
    // One pingwave's targets are distinct already.
    if (waves_ > 1) group_by_peer();
    waves_ = 0;
    Transport& transport = *path_.transport;
    size_t from = 0;
    uint64_t sent = 0;
    while (from < frames_.size()) {
        const auto r = transport.try_send_batch(std::span<const Bytes>(frames_).subspan(from),
                                                std::span<const SocketAddr>(to_).subspan(from));
        from += r.sent;
        sent += r.sent;
        if (!r.error) break;
        // Refused by the socket for good (an unreachable peer, say): the others still go.
        ++from;
        dropped_->fetch_add(1, std::memory_order_relaxed);
    }
    sent_->fetch_add(sent, std::memory_order_relaxed);
    if (from < frames_.size()) {
        // The socket is full: the rest waits for room in a task of its own, within the transport's cap
        // of forwards in flight (beyond it they are dropped, as the transport's budget counts).
        auto permit = transport.detached_budget().try_acquire(DetachedKind::PingwaveForward);
        if (permit) {
            std::vector<Bytes> frames(std::make_move_iterator(frames_.begin() + static_cast<std::ptrdiff_t>(from)),
                                      std::make_move_iterator(frames_.end()));
            std::vector<SocketAddr> to(to_.begin() + static_cast<std::ptrdiff_t>(from), to_.end());
            rt::spawn(runtime_,
                      send_rest(path_.transport, sent_, dropped_, std::move(frames), std::move(to), std::move(*permit)))
                .detach();
        } else {
            dropped_->fetch_add(frames_.size() - from, std::memory_order_relaxed);
        }
    }
    // Cleared, not swapped: the room stays for the next batch.
    frames_.clear();
    to_.clear();
}

PingwaveHandlers make_pingwave_entry(PingwavePath path, rt::RuntimeHandle runtime) {
    auto forwarder = std::make_shared<PingwaveForwarder>(std::move(path), std::move(runtime));
    PingwaveHandlers h;
    h.take = [forwarder](const Datagram& datagram, uint64_t from_node) { forwarder->take(datagram, from_node); };
    h.flush = [forwarder] { forwarder->flush(); };
    h.forwarder = forwarder;
    return h;
}

}  // namespace qel::zere::proximity

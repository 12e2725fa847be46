#include "zere/proximity/pingwave.hpp"

#include <algorithm>
#include <chrono>
#include <iterator>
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

// Queued sends past which take() sends at once rather than waiting for the batch's end.
constexpr size_t kQueuedSends = 4 * Transport::kSendBatch;

}  // namespace

rt::Task<void> forward_pingwave(std::shared_ptr<Transport> transport, PingwaveReceipt receipt) {
    std::vector<Bytes> frames(receipt.targets.size(), receipt.forward);
    (void)co_await send_waiting(std::move(transport), std::move(frames), std::move(receipt.targets));
}

PingwaveForwarder::PingwaveForwarder(PingwavePath path, rt::RuntimeHandle runtime)
    : path_(std::move(path)), runtime_(std::move(runtime)) {}

void PingwaveForwarder::take(const Datagram& datagram, uint64_t from_node) {
    std::lock_guard lock(lock_);
    scratch_.clear();
    Bytes forward;
    if (accept_pingwave_into(path_, datagram.data.span(), datagram.source, from_node, forward, scratch_) !=
        PingwaveDisposition::Forwarded)
        return;
    for (const SocketAddr& target : scratch_) {
        frames_.push_back(forward);
        to_.push_back(target);
    }
    if (frames_.size() >= kQueuedSends) flush_locked();
}

void PingwaveForwarder::flush() {
    std::lock_guard lock(lock_);
    flush_locked();
}

void PingwaveForwarder::flush_locked() {
    if (frames_.empty()) return;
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

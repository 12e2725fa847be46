#include "zere/streams/credit.hpp"

#include "zere/wire/session.hpp"

#include <algorithm>
#include <mutex>
#include <utility>
#include <vector>

namespace qel::zere::streams {
namespace {

uint64_t last_granted(const StreamState& s) noexcept {
    return s.rx_grant_limit.load(std::memory_order_acquire) - s.rx_window.load(std::memory_order_relaxed);
}

}  // namespace

bool record_consumed(StreamState& s, uint64_t cost) noexcept {
    s.rx_consumed.fetch_add(cost, std::memory_order_acq_rel);
    return grant_due(s);
}

bool grant_due(const StreamState& s) noexcept {
    const uint32_t window = s.rx_window.load(std::memory_order_relaxed);
    if (window == 0) return false;
    const uint64_t consumed = s.rx_consumed.load(std::memory_order_acquire);
    const uint64_t granted = last_granted(s);
    return consumed > granted && consumed - granted >= window / 4;
}

bool ungranted(const StreamState& s) noexcept {
    return s.rx_consumed.load(std::memory_order_acquire) > last_granted(s);
}

std::optional<uint64_t> take_grant(StreamState& s) noexcept {
    const uint64_t window = s.rx_window.load(std::memory_order_relaxed);
    uint64_t limit = s.rx_grant_limit.load(std::memory_order_acquire);
    for (;;) {
        const uint64_t consumed = s.rx_consumed.load(std::memory_order_acquire);
        if (consumed <= limit - window) return std::nullopt;
        if (s.rx_grant_limit.compare_exchange_weak(limit, consumed + window, std::memory_order_acq_rel))
            return consumed;
    }
}

void queue_control_work(node::StreamsComponent& streams, uint64_t peer_node_id, uint64_t stream_id, bool grant,
                        bool ack) {
    {
        std::lock_guard lock(streams.stream_control_pending->lock);
        node::StreamControlWork& w = streams.stream_control_pending->work[{peer_node_id, stream_id}];
        w.grant = w.grant || grant;
        w.ack = w.ack || ack;
    }
    streams.subprotocol_wake->notify_one();
}

void queue_reset(node::StreamsComponent& streams, uint64_t peer_node_id, uint64_t stream_id, uint8_t reason) {
    {
        std::lock_guard lock(streams.stream_control_pending->lock);
        node::StreamControlWork& w = streams.stream_control_pending->work[{peer_node_id, stream_id}];
        w.reset = true;
        w.reset_reason = reason;
    }
    streams.subprotocol_wake->notify_one();
}

void queue_final_ack(node::StreamsComponent& streams, uint64_t peer_node_id, uint64_t stream_id, uint64_t base,
                     std::vector<std::pair<uint64_t, uint64_t>> held) {
    {
        std::lock_guard lock(streams.stream_control_pending->lock);
        node::StreamControlWork& w = streams.stream_control_pending->work[{peer_node_id, stream_id}];
        w.final_ack = true;
        w.final_base = base;
        w.final_held = std::move(held);
    }
    streams.subprotocol_wake->notify_one();
}

void queue_close_confirmation(node::StreamsComponent& streams, uint64_t peer_node_id, uint64_t stream_id,
                              uint64_t reset_seq) {
    {
        std::lock_guard lock(streams.stream_control_pending->lock);
        node::StreamControlWork& w = streams.stream_control_pending->work[{peer_node_id, stream_id}];
        w.confirm_close = true;
        w.confirm_seq = std::max(w.confirm_seq, reset_seq);
    }
    streams.subprotocol_wake->notify_one();
}

uint64_t next_reset_sequence(Session& session) {
    // The control sender numbers the reset packets of a session from the implicit state of their
    // subprotocol id (0x0B02).
    auto counter = session.streams().get(0x0B02);
    return counter ? counter->tx_seq.load(std::memory_order_acquire) : 0;
}

void CreditGrantHook::consumed(uint64_t from_node, uint64_t stream_id, StreamState& state, uint64_t) {
    if (!grant_due(state)) return;
    if (auto streams = streams_.lock()) queue_control_work(*streams, from_node, stream_id, true, false);
}

size_t queue_ungranted_grants(node::StreamsComponent& streams, const peers::PeerMap& peers) {
    // A snapshot first, so that no lock of the peer table is held while the streams are walked.
    std::vector<std::pair<uint64_t, std::shared_ptr<Session>>> sessions;
    peers.for_each([&](const uint64_t& node_id, const peers::PeerInfo& info) {
        if (info.session) sessions.emplace_back(node_id, info.session);
    });
    std::vector<uint64_t> due;
    size_t queued = 0;
    for (auto& [node_id, session] : sessions) {
        due.clear();
        session->streams().for_each([&](uint64_t stream_id, const std::shared_ptr<StreamState>& s) {
            if (ungranted(*s)) due.push_back(stream_id);
        });
        for (uint64_t stream_id : due) queue_control_work(streams, node_id, stream_id, true, false);
        queued += due.size();
    }
    return queued;
}

}  // namespace qel::zere::streams

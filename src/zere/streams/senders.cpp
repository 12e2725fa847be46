#include "zere/streams/senders.hpp"

#include <algorithm>
#include <map>

#include "base/invariant.hpp"
#include "base/saturating.hpp"
#include "zere/node/node.hpp"
#include "zere/node/routing.hpp"
#include "zere/streams/credit.hpp"
#include "zere/streams/send.hpp"
#include "zere/wire/outbound.hpp"
#include "zere/wire/stream_table.hpp"

namespace qel::zere::streams {
namespace {

// Payload room of one packet: an event costs 4 + its length, the payload stays below 8109 bytes.
constexpr size_t kPayloadRoom = 8108;

struct PeerSession {
    SocketAddr addr;
    std::shared_ptr<Session> session;
};

std::optional<PeerSession> reachable_peer(const StreamSendersContext& ctx, uint64_t node_id) {
    auto peer = ctx.peers->peers->get(node_id);
    if (!peer || !peer->session) return std::nullopt;
    const SocketAddr addr = peers::path_addr(peer->path);
    if (ctx.partitioned && ctx.partitioned->contains(addr)) return std::nullopt;
    return PeerSession{addr, peer->session};
}

// The control messages of one peer for one pass, by subprotocol id.
struct PeerBatch {
    PeerSession peer;
    std::array<std::vector<Bytes>, 4> by_id;  // 0x0B00 - 0x0B03
};

rt::Task<size_t> flush(const StreamSendersContext& ctx, std::map<uint64_t, PeerBatch>& batches) {
    size_t sent = 0;
    for (auto& [node_id, batch] : batches) {
        for (uint16_t i = 0; i < 4; ++i) {
            if (batch.by_id[i].empty()) continue;
            const size_t n = batch.by_id[i].size();
            auto r = co_await send_control_events(ctx.transport, batch.peer.session, batch.peer.addr,
                                                  static_cast<uint16_t>(kCreditGrantId + i), std::move(batch.by_id[i]));
            if (r) sent += n;
        }
    }
    co_return sent;
}

rt::Task<bool> resend(const StreamSendersContext& ctx, const PeerSession& peer, uint64_t stream_id,
                      const StreamPacket& packet) {
    auto sent = co_await send_stream_packet(ctx.transport, peer.session, peer.addr, stream_id, packet);
    co_return sent.has_value();
}

}  // namespace

StreamSendersContext StreamSendersContext::from_node(const node::ZereNode& node) {
    StreamSendersContext c;
    c.peers = node.peers();
    c.transport = node.routing()->transport;
    const auto& receive = node.receive();
    c.partitioned = std::shared_ptr<const PartitionSet>(receive, &receive->suppressed_addrs);
    c.streams = node.streams();
    c.counters = node.streams()->stream_control_counters;
    c.resends = std::make_shared<ResendQueue>();
    c.clock = node.clock();
    c.wake = node.streams()->retransmit_wake;
    c.resends->set_wake(c.wake);
    c.heartbeat_period_ns = node::effective_period_ns(node.config().heartbeat_interval);
    return c;
}

rt::Task<Result<void, TextError>> send_control_events(std::shared_ptr<Transport> transport,
                                                      std::shared_ptr<Session> session, SocketAddr to,
                                                      uint16_t subprotocol_id, std::vector<Bytes> events) {
    auto counter = session->streams().get_or_create_default(subprotocol_id);
    size_t begin = 0;
    while (begin < events.size()) {
        size_t end = begin, payload = 0;
        while (end < events.size() && payload + 4 + events[end].size() <= kPayloadRoom)
            payload += 4 + events[end++].size();
        if (end == begin) co_return text_error("control message too large");
        Bytes datagram;
        {
            PooledBuilder builder = session->pool().acquire();
            if (!builder.on_loan()) QEL_BUG("BUG: PooledBuilder used after drop");
            const uint64_t seq = counter->tx_seq.fetch_add(1, std::memory_order_acq_rel);
            auto built = builder->build_subprotocol(
                subprotocol_id, seq, std::span<const Bytes>(events.data() + begin, end - begin), 0, subprotocol_id);
            if (!built) co_return text_error(built.error().to_string());
            datagram = std::move(*built);
        }
        // Named, not a temporary of the co_await expression (see the g++ 12 note in runtime/runtime.hpp).
        Bytes framed = relay::outbound(*session, std::move(datagram));
        auto sent = co_await send_datagram_with_timeout(transport, std::move(framed), to);
        if (!sent) co_return std::unexpected(sent.error());
        begin = end;
    }
    co_return Result<void, TextError>{};
}

rt::Task<size_t> control_sender_pass(const StreamSendersContext& ctx, NackMemory& memory) {
    auto& pending = *ctx.streams->stream_control_pending;
    std::unique_lock pending_lock(pending.lock);
    // Made with the pending map's hash keys: a default one would draw fresh keys (two system calls)
    // on every pass.
    decltype(pending.work) work(0, pending.work.hash_function());
    std::swap(work, pending.work);
    pending_lock.unlock();
    std::map<uint64_t, PeerBatch> batches;
    bool granted = false;
    for (const auto& [key, w] : work) {
        const auto [node_id, stream_id] = key;
        auto peer = reachable_peer(ctx, node_id);
        if (!peer) continue;
        if (w.reset) {
            batches.try_emplace(node_id, PeerBatch{*peer, {}})
                .first->second.by_id[2]
                .push_back(encode(StreamReset{stream_id, w.reset_reason}));
            bump(*ctx.counters, ControlCounter::ResetsSent);
        }
        if (w.confirm_close) {
            const SeqRange echo{w.confirm_seq, w.confirm_seq};
            batches.try_emplace(node_id, PeerBatch{*peer, {}})
                .first->second.by_id[3]
                .push_back(SelectiveAck::of(stream_id, 0, std::span<const SeqRange>(&echo, 1)).encode());
            bump(*ctx.counters, ControlCounter::AcksSent);
        }
        auto state = peer->session->streams().get(stream_id);
        if (!state) {
            memory.last_nacked.erase({node_id, stream_id});
            if (w.final_ack) {
                std::vector<SeqRange> held;
                for (const auto& [start, end] : w.final_held) held.push_back(SeqRange{start, end});
                batches.try_emplace(node_id, PeerBatch{*peer, {}})
                    .first->second.by_id[3]
                    .push_back(SelectiveAck::of(stream_id, w.final_base, held).encode());
                bump(*ctx.counters, ControlCounter::AcksSent);
            }
            continue;
        }
        PeerBatch& batch = batches.try_emplace(node_id, PeerBatch{*peer, {}}).first->second;
        if (w.grant) {
            if (auto figure = take_grant_to_send(state, ctx.streams->credit_ledger.get(), ctx.clock->monotonic_ns())) {
                batch.by_id[0].push_back(encode(CreditGrant{stream_id, *figure}));
                state->credit_grants_sent.fetch_add(1, std::memory_order_relaxed);
                bump(*ctx.counters, ControlCounter::GrantsSent);
                granted = true;
            }
        }
        if (w.ack && state->reliable) {
            uint64_t base = 0;
            std::vector<SeqRange> held;
            {
                std::lock_guard lock(state->mutex);
                base = state->reliability->expected();
                held = state->reliability->received_ranges(kMaxAckRanges);
            }
            batch.by_id[3].push_back(SelectiveAck::of(stream_id, base, held).encode());
            bump(*ctx.counters, ControlCounter::AcksSent);
            const auto key = std::make_pair(node_id, stream_id);
            if (held.empty()) {
                memory.last_nacked.erase(key);
            } else {
                auto [it, fresh] = memory.last_nacked.try_emplace(key, base);
                if (fresh || it->second != base) {
                    it->second = base;
                    batch.by_id[1].push_back(encode(StreamNack{stream_id, base}));
                    bump(*ctx.counters, ControlCounter::NacksSent);
                }
            }
        }
    }
    // The retransmission sender watches the grants until the sender shows it has them.
    if (granted && ctx.wake) ctx.wake->notify_one();
    co_return co_await flush(ctx, batches);
}

std::optional<uint64_t> take_grant_to_send(const std::shared_ptr<StreamState>& s, CreditLedger* ledger,
                                           uint64_t now_ns) {
    auto figure = ledger ? take_growing_grant(*ledger, s, now_ns) : take_grant(*s);
    if (figure) note_grant_sent(*s, *figure, now_ns);
    return figure;
}

void note_grant_sent(StreamState& s, uint64_t figure, uint64_t now_ns) {
    std::lock_guard lock(s.mutex);
    auto& g = s.grant_retry;
    // The sender's limit before this grant is the largest figure sent before it plus the window: a
    // figure taken from the consumption and growth of the last grant would be lower whenever that
    // grant repeated a larger figure (a window that shrank), and data the sender sent on the larger
    // one would then pass for proof that this grant arrived.
    g.prev_limit = g.figure + s.rx_window.load(std::memory_order_relaxed);
    g.figure = std::max(g.figure, figure);
    g.pending = true;
    g.sent_ns = now_ns;
    g.backoff_ns = kGrantResendInitialNs;
    g.resends = 0;
}

std::optional<uint64_t> grant_resend_due(StreamState& s, uint64_t now_ns) {
    std::lock_guard lock(s.mutex);
    auto& g = s.grant_retry;
    if (!g.pending) return std::nullopt;
    const uint32_t window = s.rx_window.load(std::memory_order_relaxed);
    // Data beyond the limit the sender had before the grant shows that the grant arrived.
    if (window == 0 || s.rx_received.load(std::memory_order_acquire) > g.prev_limit) {
        g.pending = false;
        return std::nullopt;
    }
    // Data still coming: the sender is not waiting on this grant (yet).
    const uint64_t last = std::max(g.sent_ns, s.rx_last_data_ns.load(std::memory_order_acquire));
    if (now_ns < last || now_ns - last < g.backoff_ns) return std::nullopt;
    if (g.resends >= kMaxGrantResends) {
        g.pending = false;
        return std::nullopt;
    }
    ++g.resends;
    g.sent_ns = now_ns;
    g.backoff_ns = std::min(g.backoff_ns * 2, kGrantResendMaxNs);
    // The figure already granted, as it was sent: a repeat is harmless.
    return g.figure;
}

GiveUpReport give_up_report(const StreamState& s, std::vector<StreamPacket> undelivered) {
    GiveUpReport r;
    r.ordinal = s.ordinal;
    r.accepted = s.tx_events_accepted.load(std::memory_order_acquire);
    std::vector<SeqRange> ranges;
    for (const StreamPacket& p : undelivered)
        if (p.event_count() > 0) ranges.push_back(SeqRange{p.first_event, p.first_event + p.event_count()});
    std::sort(ranges.begin(), ranges.end(), [](const SeqRange& a, const SeqRange& b) { return a.start < b.start; });
    for (const SeqRange& x : ranges) {
        if (!r.undelivered.empty() && r.undelivered.back().end >= x.start)
            r.undelivered.back().end = std::max(r.undelivered.back().end, x.end);
        else
            r.undelivered.push_back(x);
    }
    return r;
}

namespace {

// Sends the resends that loss reports and acknowledgements queued.
rt::Task<size_t> resend_queued(const StreamSendersContext& ctx) {
    size_t resent = 0;
    for (ResendQueue::Item& item : ctx.resends->take()) {
        auto peer = reachable_peer(ctx, item.peer_node_id);
        if (peer && co_await resend(ctx, *peer, item.stream_id, item.packet)) ++resent;
    }
    co_return resent;
}

}  // namespace

rt::Task<size_t> retransmit_pass(const StreamSendersContext& ctx) {
    size_t resent = co_await resend_queued(ctx);

    std::vector<std::pair<uint64_t, PeerSession>> sessions;
    ctx.peers->peers->for_each([&](const uint64_t& node_id, const peers::PeerInfo& info) {
        if (info.session) sessions.emplace_back(node_id, PeerSession{peers::path_addr(info.path), info.session});
    });
    std::map<uint64_t, PeerBatch> resets;
    for (auto& [node_id, peer] : sessions) {
        const bool cut_off = ctx.partitioned && ctx.partitioned->contains(peer.addr);
        std::vector<std::pair<uint64_t, std::vector<StreamPacket>>> due;
        std::vector<std::pair<uint64_t, GiveUpReport>> gave_up;
        const uint64_t now_ns = ctx.clock->monotonic_ns();
        peer.session->streams().for_each([&](uint64_t stream_id, const std::shared_ptr<StreamState>& s) {
            if (!cut_off && idle_grant_due(*s, now_ns, kRetransmitTickNs))
                queue_control_work(*ctx.streams, node_id, stream_id, true, false);
            if (!cut_off)
                if (auto figure = grant_resend_due(*s, now_ns)) {
                    resets.try_emplace(node_id, PeerBatch{peer, {}})
                        .first->second.by_id[0]
                        .push_back(encode(CreditGrant{stream_id, *figure}));
                    s->credit_grants_sent.fetch_add(1, std::memory_order_relaxed);
                    bump(*ctx.counters, ControlCounter::GrantsSent);
                }
            if (!s->reliable) return;
            std::lock_guard lock(s->mutex);
            if (!s->reliability->has_in_flight()) return;
            auto again = s->reliability->on_tick();
            if (!again.empty()) due.emplace_back(stream_id, std::move(again));
            if (s->reliability->take_gave_up())
                gave_up.emplace_back(stream_id, give_up_report(*s, s->reliability->take_undelivered()));
        });
        // Closes the peer has not confirmed: their reset again, backing off.
        if (!cut_off)
            for (const auto& [stream_id, reason] : peer.session->streams().close_resends_due(now_ns)) {
                resets.try_emplace(node_id, PeerBatch{peer, {}})
                    .first->second.by_id[2]
                    .push_back(encode(StreamReset{stream_id, reason}));
                bump(*ctx.counters, ControlCounter::ResetsSent);
            }
        if (!cut_off)
            for (auto& [stream_id, packets] : due)
                for (const StreamPacket& p : packets)
                    if (co_await resend(ctx, peer, stream_id, p)) ++resent;
        for (auto& [stream_id, report] : gave_up) {
            std::string why = report.to_string();
            // The peer may still hold this incarnation, expecting its next sequence: it would take the
            // next incarnation's first packets (from 0) for duplicates and drop them. So that one
            // sends nothing until the peer confirms the reset. The wait begins before the close, as a
            // listener told below may open the next incarnation at once; and it begins also when the
            // peer is cut off, the reset then leaving (as a resend) once it is not.
            const auto exhausted = static_cast<uint8_t>(ResetReason::RetransmitExhausted);
            peer.session->streams().await_close_confirmation(stream_id, next_reset_sequence(*peer.session), now_ns,
                                                             exhausted);
            peer.session->streams().close_gave_up(stream_id, std::move(report));
            // Closed first: whatever is sent from here on goes on the next incarnation.
            ctx.peers->stream_give_ups->notify({node_id, stream_id, peers::GaveUpSide::Local, std::move(why)});
            if (cut_off) continue;
            resets.try_emplace(node_id, PeerBatch{peer, {}})
                .first->second.by_id[2]
                .push_back(encode(StreamReset{stream_id, exhausted}));
            bump(*ctx.counters, ControlCounter::ResetsSent);
        }
    }
    co_await flush(ctx, resets);
    co_return resent;
}

namespace {

rt::Task<void> control_sender_turns(StreamSendersContext ctx, node::NodeShutdown shutdown) {
    NackMemory memory;
    for (;;) {
        // Registered before the queue is looked at, so work queued in between is never missed.
        auto woken = ctx.streams->subprotocol_wake->notified();
        bool empty = false;
        {
            std::lock_guard lock(ctx.streams->stream_control_pending->lock);
            empty = ctx.streams->stream_control_pending->work.empty();
        }
        if (empty) co_await woken.wait();
        if (shutdown.is_set()) co_return;
        (void)co_await control_sender_pass(ctx, memory);
    }
}

}  // namespace

// Both loops are raced against the shutdown once, not each wait and pass: the shutdown cancels the
// wait or pass in progress all the same, and a wait or pass then costs no race of its own (two spawned
// tasks and a group, several times a call on a busy stream).
rt::Task<void> control_sender_loop(StreamSendersContext ctx, node::NodeShutdown shutdown) {
    (void)co_await shutdown.race_void(control_sender_turns(std::move(ctx), shutdown));
}

namespace {

// True while some reliable stream of a peer has packets in flight or a nack asked for a resend.
bool retransmit_work(const StreamSendersContext& ctx) {
    if (!ctx.resends->empty()) return true;
    bool busy = false;
    ctx.peers->peers->for_each([&](const uint64_t&, const peers::PeerInfo& info) {
        if (busy || !info.session) return;
        if (info.session->streams().has_unconfirmed_closes()) {
            busy = true;
            return;
        }
        info.session->streams().for_each([&](uint64_t, const std::shared_ptr<StreamState>& s) {
            if (busy) return;
            std::lock_guard lock(s->mutex);
            busy = s->grant_retry.pending || s->rx_idle_grant.load(std::memory_order_acquire) ||
                   (s->reliable && s->reliability->has_in_flight());
        });
    });
    return busy;
}

}  // namespace

namespace {

rt::Task<void> retransmit_turns(StreamSendersContext ctx, node::NodeShutdown shutdown) {
    // Saturating: a period of years must not wrap the deadline into the past and spin the loop.
    uint64_t next_heartbeat =
        ctx.heartbeat_period_ns ? saturating_add(ctx.clock->monotonic_ns(), *ctx.heartbeat_period_ns) : 0;
    // The wake-up as a notification of its own: a send that puts a first packet in flight (or a nack)
    // ends the idle wait; a notification sent while no one waits is kept for the next wait.
    const node::NodeShutdown woken(std::make_shared<std::atomic<bool>>(false), ctx.wake);
    const node::NodeShutdown resend_queued_wake(std::make_shared<std::atomic<bool>>(false), ctx.resends->queued_wake());
    for (;;) {
        const uint64_t now = ctx.clock->monotonic_ns();
        if (ctx.heartbeat_period_ns && now >= next_heartbeat) {
            next_heartbeat = saturating_add(now, *ctx.heartbeat_period_ns);
            queue_ungranted_grants(*ctx.streams, *ctx.peers->peers);
        }
        if (!retransmit_work(ctx)) {
            // Idle: no 10 ms ticks; wait for in-flight traffic or the next heartbeat tick.
            if (!ctx.wake) {
                if (!co_await ctx.clock->sleep_until_unless_cancelled(now + kRetransmitTickNs)) co_return;
            } else if (ctx.heartbeat_period_ns) {
                (void)co_await woken.sleep_until(*ctx.clock, next_heartbeat);
            } else {
                co_await ctx.wake->wait();
            }
            if (shutdown.is_set()) co_return;
            continue;
        }
        (void)co_await retransmit_pass(ctx);
        if (shutdown.is_set()) co_return;
        const uint64_t tick_at = now + kRetransmitTickNs;
        if (!ctx.wake) {
            if (!co_await ctx.clock->sleep_until_unless_cancelled(tick_at)) co_return;
            continue;
        }
        // Until the next tick, resends that a loss report or an acknowledgement queued leave when
        // queued, not up to a tick later: on a path of a few round-trip milliseconds a tick's delay is
        // most of a round trip. Only a queued resend ends this wait: the wake-up's other work (a first
        // packet in flight, a grant to retry) is the next tick's, and a one-caller RPC puts a first
        // packet in flight on each node every call.
        for (;;) {
            (void)co_await resend_queued_wake.sleep_until(*ctx.clock, tick_at);
            if (shutdown.is_set()) co_return;
            if (ctx.clock->monotonic_ns() >= tick_at) break;
            (void)co_await resend_queued(ctx);
        }
    }
}

}  // namespace

rt::Task<void> retransmit_loop(StreamSendersContext ctx, node::NodeShutdown shutdown) {
    (void)co_await shutdown.race_void(retransmit_turns(std::move(ctx), shutdown));
}

bool install_stream_control(node::ZereNode& node, std::function<void(uint64_t)> on_transfer_reset) {
    StreamSendersContext ctx = StreamSendersContext::from_node(node);
    const bool installed = node.lifecycle()->start_registry->install(node::StartSlot::StreamControlSenders,
                                                                     [ctx](const node::StartContext& start) {
        std::vector<rt::Task<void>> tasks;
        tasks.push_back(control_sender_loop(ctx, start.shutdown));
        tasks.push_back(retransmit_loop(ctx, start.shutdown));
        return tasks;
    });
    if (!installed) return false;
    // A peer the node fails ends the sends waiting on it (send.hpp).
    wake_on_peer_failure(node.peers(), node.streams());
    node.streams()->consumed_hook->install(std::make_shared<CreditGrantHook>(node.streams()));
    install_control_arms(*node.receive(), ControlArmsContext{node.peers(), ctx.counters, ctx.resends,
                                                             std::move(on_transfer_reset), node.streams()});
    return true;
}

}  // namespace qel::zere::streams

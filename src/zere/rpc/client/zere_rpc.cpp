#include "zere/rpc/client/zere_rpc.hpp"

#include <sys/random.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <limits>
#include <optional>

#include <fmt/format.h>

#include "platform/sys.hpp"
#include "runtime/sync.hpp"
#include "zere/announce/attempt.hpp"
#include "zere/announce/loops.hpp"
#include "zere/channel/publish_frame.hpp"
#include "zere/connect/deadline.hpp"
#include "zere/org/admission_proof.hpp"
#include "zere/rpc/client/call_common.hpp"
#include "zere/rpc/client/call_guard.hpp"
#include "zere/rpc/client/discovery.hpp"
#include "zere/rpc/client/router.hpp"
#include "zere/rpc/metrics.hpp"
#include "zere/rpc/node_parts.hpp"
#include "zere/rpc/observer.hpp"
#include "zere/rpc/rpc_component.hpp"
#include "zere/rpc_wire/fragment.hpp"
#include "zere/rpc_wire/frame.hpp"

namespace qel::zere::rpc {

// ---------------------------------------------------------------------------------------------------
// Call ids.

namespace {

std::atomic<bool> g_refill_fails{false};
std::atomic<uint64_t> g_call_id_counter{1};
std::atomic<uint64_t> g_forced_call_id{0};  // 0: not forced

struct CallIdBuffer {
    std::array<uint8_t, 512> bytes{};
    size_t pos = 512;  // empty until the first draw
};

thread_local CallIdBuffer t_call_ids;

bool refill(CallIdBuffer& b) {
    if (g_refill_fails.load(std::memory_order_relaxed)) return false;
    size_t got = 0;
    while (got < b.bytes.size()) {
        const ssize_t n = platform::sys::getrandom(b.bytes.data() + got, b.bytes.size() - got, 0);
        if (n <= 0) return false;
        got += static_cast<size_t>(n);
    }
    return true;
}

}  // namespace

uint64_t next_call_id() {
    if (const uint64_t forced = g_forced_call_id.load(std::memory_order_relaxed); forced != 0) return forced;
    CallIdBuffer& b = t_call_ids;
    uint64_t id;
    if (b.pos >= b.bytes.size()) {
        if (!refill(b)) {
            id = g_call_id_counter.fetch_add(1, std::memory_order_relaxed);
            return id == 0 ? 1 : id;
        }
        b.pos = 0;
    }
    std::memcpy(&id, b.bytes.data() + b.pos, 8);  // little-endian host
    b.pos += 8;
    return id == 0 ? 1 : id;
}

namespace testing {
void set_call_id_refill_failure(bool fail) {
    g_refill_fails.store(fail, std::memory_order_relaxed);
    t_call_ids.pos = t_call_ids.bytes.size();
}
void force_call_id(std::optional<uint64_t> id) {
    g_forced_call_id.store(id ? (*id == 0 ? 1 : *id) : 0, std::memory_order_relaxed);
}
}  // namespace testing

// ---------------------------------------------------------------------------------------------------
// Headers and deadlines.

std::vector<RpcHeader> trace_headers(const TraceContext& trace) {
    std::vector<RpcHeader> out;
    out.reserve(2);
    out.push_back(RpcHeader::text(kHeaderTraceparent, trace.traceparent));
    if (!trace.tracestate.empty()) out.push_back(RpcHeader::text(kHeaderTracestate, trace.tracestate));
    return out;
}

uint64_t deadline_to_unix_ns(const rt::NodeClock& clock, uint64_t deadline_mono_ns) {
    const uint64_t mono = clock.monotonic_ns();
    const uint64_t wall = clock.wall_ns();
    if (deadline_mono_ns < mono) {
        const uint64_t back = mono - deadline_mono_ns;
        return wall > back ? wall - back : 0;
    }
    const uint64_t ahead = deadline_mono_ns - mono;
    return ahead > std::numeric_limits<uint64_t>::max() - wall ? std::numeric_limits<uint64_t>::max() : wall + ahead;
}

// ---------------------------------------------------------------------------------------------------
// The node's handle.

namespace {

// A request stream short of credit waits for the server's grant rather than failing the call: a
// caller that outruns the grants in flight would otherwise lose calls under ordinary load.
// A frame too large for one packet goes as its FRAGMENT pieces, one after another on the same stream.
// No wait goes past `not_after_ns` (node clock, monotonic; the largest value: none): a frame that found
// no credit or, in pieces, no permit by then fails (pieces before the one short of credit have left).
rt::Task<Result<void, AdapterError>> send_frame_to(std::shared_ptr<const channel::PublishSendContext> ctx,
                                                   std::shared_ptr<rt::Semaphore> in_pieces, uint64_t target,
                                                   uint64_t channel_hash, uint64_t stream_id, Bytes frame,
                                                   uint64_t not_after_ns = std::numeric_limits<uint64_t>::max()) {
    if (frame.size() <= kMaxFrameInPacket) {
        const std::span<const Bytes> one(&frame, 1);
        co_return co_await channel::send_to_subscriber_awaiting_credit(*ctx, one, target, channel_hash, stream_id, true,
                                                                       not_after_ns);
    }
    // A permit free now is taken without a wait (no task, no timer); only a wait for one races the
    // deadline.
    std::optional<rt::SemaphorePermit> permit;
    if (auto now = in_pieces->try_acquire()) {
        permit.emplace(std::move(*now));
    } else if (not_after_ns == std::numeric_limits<uint64_t>::max()) {
        auto taken = co_await in_pieces->acquire();
        if (!taken) co_return std::unexpected(AdapterError::connection("rpc: client closed"));
        permit.emplace(std::move(*taken));
    } else {
        auto acquire = in_pieces->acquire();
        auto bounded = connect::until_deadline<Result<rt::SemaphorePermit, rt::AcquireError>>(ctx->clock, not_after_ns,
                                                                                              std::move(acquire));
        auto taken = co_await std::move(bounded);
        if (!taken)
            co_return std::unexpected(
                AdapterError::connection("rpc: the call's deadline passed before its request went"));
        if (!*taken) co_return std::unexpected(AdapterError::connection("rpc: client closed"));
        permit.emplace(std::move(**taken));
    }
    // The pieces are cut straight into their packets' framed payloads and sealed and sent in batches.
    const std::vector<Bytes> framed =
        split_frame_framed(frame.span().first(kFrameHeaderLen), channel_hash, frame.span().subspan(kFramePrefixLen),
                           next_fragment_message_id());
    frame = Bytes();
    auto r = co_await channel::send_framed_frames_awaiting_credit(*ctx, framed, target, channel_hash, stream_id, true,
                                                                  not_after_ns);
    if (!r) co_return std::unexpected(std::move(r.error()));
    if (*r == channel::FrameOutcome::NoSession)
        co_return std::unexpected(
            AdapterError::connection(fmt::format("publish: no session for subscriber {:#x}", target)));
    co_return Result<void, AdapterError>{};
}

rt::Task<Result<channel::MembershipReply, AdapterError>> membership_exchange(channel::MembershipClientContext ctx,
                                                                             uint64_t target, channel::ChannelName name,
                                                                             std::optional<uint64_t> deadline_ns) {
    ctx.deadline_ns = deadline_ns;
    channel::SubscribeRequest request{std::move(name), {}, std::nullopt};
    // Named, not a temporary of the co_await expression: g++ 12 may destroy such temporaries twice.
    channel::MembershipRequest membership(std::move(request));
    auto r = co_await channel::request_membership(std::move(ctx), target, std::move(membership));
    co_return r;
}

rt::Task<Result<void, AdapterError>> reannounce_for_subscription(std::shared_ptr<announce::AnnounceComponent> c) {
    announce::AnnounceRequest request;
    request.ttl = announce::kDefaultAnnounceTtl;  // 300 s
    request.bypass_interval = true;
    auto r = co_await announce::announce_with_retry(std::move(c), std::move(request));
    if (!r) co_return std::unexpected(r.error());
    co_return Result<void, AdapterError>{};
}

// Installs, once per node, the listener that fails the calls pending on a stream that gave up: a call
// whose request or reply was lost that way would otherwise wait for a frame that never comes (for ever
// without a deadline). The listener lives as long as the node's client tables.
void watch_stream_give_ups(const RpcNodeParts& parts) {
    const std::shared_ptr<ClientTables>& tables = parts.rpc->client;
    if (!parts.peers || !tables || tables->give_up_watch.exchange(true)) return;
    std::weak_ptr<PendingCalls> pending = tables->pending;
    parts.peers->stream_give_ups->listen(tables, [pending](const peers::StreamGiveUp& g) {
        auto p = pending.lock();
        if (!p) return;
        const bool peer_side = g.side == peers::GaveUpSide::Peer;
        (void)p->fail_on_stream(
            g.peer, g.stream_id, peer_side,
            fmt::format("rpc: the {} stream {} {:#x} gave up, no response will arrive: {}",
                        peer_side ? "reply" : "request", peer_side ? "from" : "to", g.peer, g.reason));
    });
}

// Installs, once per node, what ties the open calls to the node's peer failures: a peer the node fails
// fails every call pending on it at once with the failure's text, and the liveness probe watches the
// targets of the open calls.
void watch_peer_failures(const RpcNodeParts& parts) {
    const std::shared_ptr<ClientTables>& tables = parts.rpc->client;
    if (!parts.peers || !tables || tables->failure_watch.exchange(true)) return;
    std::weak_ptr<PendingCalls> pending = tables->pending;
    parts.peers->peer_failures->listen(tables, [pending](const peers::PeerFailure& f) {
        if (auto p = pending.lock()) (void)p->fail_peer(f.peer, f.text);
    });
    parts.peers->peer_failures->add_waited_source(tables, [pending](std::vector<uint64_t>& out) {
        if (auto p = pending.lock()) p->targets(out);
    });
}

// Fails a pending call at once when the node's reassembly lost a message of its answer for good (a
// piece refused at a cap, or the message expired): the pieces were acknowledged, so nothing resends
// them, and a call without a deadline would wait for ever. Set on every build: the reassembly in
// place then is the one the reply channels gather with.
void watch_lost_answers(const RpcNodeParts& parts) {
    const std::shared_ptr<ClientTables>& tables = parts.rpc->client;
    if (!parts.rpc->reassembly || !tables) return;
    std::weak_ptr<PendingCalls> pending = tables->pending;
    // An answer's pieces carry the server's origin hash; the call id and the node it was sent to name
    // the call.
    parts.rpc->reassembly->set_lost_notice(
        [pending](FragmentDirection direction, uint64_t peer, uint64_t, uint64_t call_id) {
        auto p = pending.lock();
        if (!p || direction != FragmentDirection::ToCaller) return;
        (void)p->fail_call(call_id, peer,
                           fmt::format("rpc: the answer from {:#x} was refused or expired while it was put together "
                                       "here; no response will arrive",
                                       peer));
    });
}

}  // namespace

std::string likely_cause_of(const RpcNodeParts& parts, uint64_t target, std::string_view service) {
    // A peer whose announcement this node does not hold: its channel frames, the answer among them,
    // are not read here.
    if (parts.peers && !peer_entity_id(*parts.peers, target))
        return fmt::format("no announcement from {:#x} reached this node", target);
    if (parts.capability_index) {
        const auto serving = service_requirement_filter(*parts.capability_index, service);
        if (std::find(serving.begin(), serving.end(), target) == serving.end())
            return fmt::format("the peer does not serve `{}`", service);
    }
    // A node that announced nothing is not known to the peer, which then drops its call.
    if (parts.announce && !parts.announce->local->load(std::memory_order_acquire))
        return "no announcement from this node reached the peer";
    return {};
}

std::shared_ptr<RpcClientCore> ZereRpc::build_core(const RpcNodeParts& parts) {
    auto core = std::make_shared<RpcClientCore>();
    core->node_id = parts.rpc->node_id;
    core->origin_hash = parts.rpc->origin_hash;
    core->runtime = parts.runtime;
    core->clock = parts.clock;
    core->tables = parts.rpc->client;
    core->metrics = parts.rpc->metrics;
    core->observer = parts.rpc->observer;
    core->discovery = std::make_shared<const ServiceDiscovery>(ServiceDiscovery::of(parts));
    if (parts.peers)
        core->peer_entity = [peers = parts.peers](uint64_t node_id) { return peer_entity_id(*peers, node_id); };
    core->default_deadline_ns = parts.rpc->default_deadline_ns;
    core->likely_cause = [peers = parts.peers, index = parts.capability_index, announce = parts.announce](
                             uint64_t target, std::string_view service) {
        RpcNodeParts seen;
        seen.peers = peers;
        seen.capability_index = index;
        seen.announce = announce;
        return likely_cause_of(seen, target, service);
    };

    auto send_ctx = std::make_shared<const channel::PublishSendContext>(parts.send);
    // One budget for every caller on the node (rpc_component.hpp).
    auto in_pieces = parts.rpc->requests_in_pieces ? parts.rpc->requests_in_pieces
                                                   : std::make_shared<rt::Semaphore>(kFramesInPiecesAtOnce);
    core->send = [send_ctx, in_pieces](uint64_t target, uint64_t hash, uint64_t stream, Bytes frame) {
        return send_frame_to(send_ctx, in_pieces, target, hash, stream, std::move(frame));
    };
    core->send_before =
        [send_ctx, in_pieces](uint64_t target, uint64_t hash, uint64_t stream, Bytes frame, uint64_t not_after_ns) {
        return send_frame_to(send_ctx, in_pieces, target, hash, stream, std::move(frame), not_after_ns);
    };

    auto ports = std::make_shared<SubscriptionPorts>();
    ports->request_membership =
        [m = parts.membership](uint64_t target, channel::ChannelName name, std::optional<uint64_t> deadline_ns) {
        return membership_exchange(m, target, std::move(name), deadline_ns);
    };
    if (parts.announce) {
        ports->reannounce = [a = parts.announce] { return reannounce_for_subscription(a); };
        ports->introduce = [a = parts.announce](uint64_t target) { return announce::introduce_to_peer(a, target); };
    }
    ports->session_marker = [peers = parts.peers](uint64_t target) { return peer_session_marker(*peers, target); };
    ports->install_handler = [handlers = parts.rpc->handlers, pending = parts.rpc->client->pending,
                              reassembly = parts.rpc->reassembly](uint64_t hash) {
        if (!handlers || handlers->find(hash)) return;
        // A concurrent subscription that registered first keeps its handler.
        (void)handlers->register_handler(hash, std::make_shared<ReplyChannelHandler>(pending, reassembly));
    };
    core->ports = std::move(ports);
    if (parts.peers)
        core->peer_failure = [board = parts.peers->peer_failures](uint64_t target) {
            return board->failure_of(target);
        };
    watch_stream_give_ups(parts);
    watch_peer_failures(parts);
    watch_lost_answers(parts);
    return core;
}

ZereRpc ZereRpc::for_node(const node::ZereNode& node) { return ZereRpc(build_core(RpcNodeParts::of(node))); }

// ---------------------------------------------------------------------------------------------------
// The unary call.

namespace {

// Withdraws the call's pending entry when the call ends, and, unless it was answered, tells the server
// to stop with one CANCEL.
struct UnaryCallGuard {
    std::shared_ptr<const RpcClientCore> core;
    CancelTarget cancel;
    bool armed = false;     // the REQUEST went out
    bool answered = false;  // a response came, or the pending entry was lost
    bool registered = false;

    ~UnaryCallGuard() {
        if (!registered) return;
        auto dropped = core->tables->pending->remove(cancel.call_id);
        dropped.reset();
        if (armed && !answered) spawn_cancel_task(core, cancel);
    }
};

// Forgets the call's cancel token on every way out of the wait (nothing without a token).
class TokenLease {
public:
    TokenLease(std::shared_ptr<CancelRegistry> registry, uint64_t token)
        : registry_(token != 0 ? std::move(registry) : nullptr), token_(token) {}
    TokenLease(const TokenLease&) = delete;
    TokenLease& operator=(const TokenLease&) = delete;
    ~TokenLease() {
        if (registry_) registry_->remove(token_);
    }

private:
    std::shared_ptr<CancelRegistry> registry_;
    uint64_t token_ = 0;
};

// What the three wakers of the unary wait saw. Each is written by its own branch task, before the
// branch ends; the call reads them once the first branch has ended.
struct UnaryWait {
    std::atomic<bool> cancelled{false};
    std::atomic<bool> deadline{false};
    std::atomic<bool> responded{false};
    std::optional<Result<RpcResponse, rt::oneshot::RecvError>> response;  // set before `responded`
};

// The branches that lose end through their values when aborted (nothing thrown): the common call
// is answered, and its deadline and cancel branches then end without unwinding.
rt::Task<void> wait_cancel_branch(rt::Notify notifier, std::shared_ptr<UnaryWait> w) {
    rt::Notified notified = notifier.notified();
    const bool cancelled = co_await notified.wait_unless_cancelled();
    if (cancelled) w->cancelled.store(true, std::memory_order_release);
}

rt::Task<void> wait_response_branch(std::shared_ptr<TerminalReceiver> rx, std::shared_ptr<UnaryWait> w) {
    auto r = co_await rx->recv();
    w->response.emplace(std::move(r));
    w->responded.store(true, std::memory_order_release);
}

rt::Task<void> wait_deadline_branch(std::shared_ptr<rt::NodeClock> clock, uint64_t at_ns,
                                    std::shared_ptr<UnaryWait> w) {
    const bool reached = co_await clock->sleep_until_unless_cancelled(at_ns);
    if (reached) w->deadline.store(true, std::memory_order_release);
}

// Waits for the first of cancellation, response and deadline; when several are ready the outcome is
// decided in that order.
rt::Task<void> wait_unary(rt::RuntimeHandle runtime, std::shared_ptr<UnaryWait> w, std::shared_ptr<TerminalReceiver> rx,
                          std::optional<rt::Notify> notifier, std::shared_ptr<rt::NodeClock> clock,
                          std::optional<uint64_t> timer_at_ns) {
    if (!notifier && !timer_at_ns) {
        auto r = co_await rx->recv();
        w->response.emplace(std::move(r));
        w->responded.store(true, std::memory_order_release);
        co_return;
    }
    std::vector<rt::Task<void>> branches;
    branches.reserve(3);
    if (notifier) branches.push_back(wait_cancel_branch(*notifier, w));
    branches.push_back(wait_response_branch(rx, w));
    if (timer_at_ns) branches.push_back(wait_deadline_branch(clock, *timer_at_ns, w));
    co_await first_of(std::move(runtime), std::move(branches));
}

uint64_t ms_between(uint64_t from_ns, uint64_t to_ns) { return to_ns > from_ns ? (to_ns - from_ns) / 1'000'000 : 0; }

void report(const RpcClientCore& core, std::string_view service, uint64_t target, uint64_t start_ns,
            RpcCallEvent::StatusKind kind, std::optional<std::string> message, uint64_t request_bytes,
            uint64_t response_bytes) {
    if (!core.observer || core.observer->empty()) return;
    const uint64_t now = core.clock->monotonic_ns();
    CallReport r;
    r.method = service;
    r.status_kind = kind;
    r.status_message = std::move(message);
    r.caller = core.node_id;
    r.callee = target;
    r.latency_ns = now > start_ns ? now - start_ns : 0;
    r.request_bytes = request_bytes;
    r.response_bytes = response_bytes;
    report_call(*core.observer, core.clock->wall_ns(), std::move(r));
}

bool is_missing_session(const AdapterError& e) {
    return e.kind == AdapterError::Kind::Connection &&
           (e.message.find("no session for subscriber") != std::string::npos ||
            e.message.find("no session to publisher") != std::string::npos);
}

using Outcome = CallMetricsGuard::Outcome;

// The time-out of a call that ran out the node's default deadline names what it waited for, the peer
// and, where this node can tell, the likely cause; one with the caller's own deadline keeps the bare
// text.
RpcError timeout_of(const RpcClientCore& core, bool defaulted, uint64_t target, std::string_view service,
                    uint64_t elapsed_ms) {
    RpcError e = RpcError::timeout(elapsed_ms);
    if (!defaulted) return e;
    e.message = fmt::format("no answer to `{}` from {:#x} within the node's default call deadline", service, target);
    if (core.likely_cause) {
        const std::string cause = core.likely_cause(target, service);
        if (!cause.empty()) e.message += "; likely cause: " + cause;
    }
    return e;
}

rt::Task<Result<UnaryReply, RpcError>> unary_call(std::shared_ptr<const RpcClientCore> core, uint64_t target,
                                                  std::string service, Bytes body, CallOptions options) {
    // A call without a deadline of its own waits no longer than the node's default; that deadline
    // bounds this node's wait only and does not travel in the REQUEST.
    const bool defaulted = !options.deadline_ns && core->default_deadline_ns != 0;
    std::optional<uint64_t> wire_deadline = options.deadline_ns;
    if (defaulted)
        options.deadline_ns = rt::NodeClock::deadline_after(core->clock->monotonic_ns(),
                                                            std::chrono::nanoseconds(core->default_deadline_ns));
    // A peer the node holds for failed is not waited on: the call ends at once with the failure.
    if (core->peer_failure)
        if (auto failed = core->peer_failure(target))
            co_return std::unexpected(RpcError::transport(AdapterError::connection(std::move(*failed))));
    // 1-4: start, channel record, origin, call id.
    const uint64_t start_ns = core->clock->monotonic_ns();
    const uint64_t request_bytes = static_cast<uint32_t>(body.size());
    auto channels = core->tables->channels.get(core->origin_hash, target, service);
    if (!channels) co_return std::unexpected(std::move(channels.error()));
    const std::shared_ptr<const ServiceChannels> ch = std::move(*channels);
    const uint64_t origin = core->origin_hash;
    const uint64_t call_id = next_call_id();

    // 5-6: headers, flags, request.
    RpcRequest request;
    if (options.trace_context) {
        request.headers = trace_headers(*options.trace_context);
        request.flags = FLAG_RPC_TRACE_CONTEXT;
    }
    for (auto& h : options.request_headers) request.headers.push_back(std::move(h));
    options.request_headers.clear();
    request.service = service;
    request.body = std::move(body);
    request.deadline_ns = wire_deadline ? deadline_to_unix_ns(*core->clock, *wire_deadline) : 0;
    // A request the receiving decoder would refuse is not sent: the server could not even answer it.
    if (auto bounds = request.check_bounds(); !bounds)
        co_return std::unexpected(RpcError::codec(
            fmt::format("request exceeds wire bounds: {}", bounds.error().to_string()), CodecDirection::Encode));
    // 7: the organisation admission proof, bound to the target's pinned entity and this exact request.
    if (options.org_proof_intent) {
        std::optional<std::array<uint8_t, 32>> entity;
        if (core->peer_entity) entity = core->peer_entity(target);
        auto attached = org::attach_org_admission_proof(*options.org_proof_intent, target, entity, call_id, request,
                                                        core->clock->wall_ns());
        if (!attached) co_return std::unexpected(std::move(attached.error()));
    }

    // 8: metrics armed; from here every way out reports once (except abandonment).
    std::optional<CallMetricsGuard> metrics;
    if (core->metrics) metrics.emplace(core->metrics->entry(service), core->clock);
    auto set_outcome = [&](Outcome o) {
        if (metrics) metrics->set_outcome(o);
    };

    // 9: reply subscription.
    auto subscribed = co_await ensure_reply_subscription(core->tables, core->ports, core->clock, target, service,
                                                         ch->reply_name, ch->reply_hash, options.deadline_ns);
    if (!subscribed && subscribed.error().kind == RpcError::Kind::Timeout) {
        set_outcome(Outcome::Timeout);
        report(*core, service, target, start_ns, RpcCallEvent::StatusKind::Timeout, std::nullopt, request_bytes, 0);
        co_return std::unexpected(
            timeout_of(*core, defaulted, target, service, ms_between(start_ns, core->clock->monotonic_ns())));
    }
    if (!subscribed) {
        set_outcome(Outcome::NoRoute);
        report(*core, service, target, start_ns, RpcCallEvent::StatusKind::Error, subscribed.error().to_string(),
               request_bytes, 0);
        co_return std::unexpected(std::move(subscribed.error()));
    }

    // 10: pending entry (withdrawn by the guard on every way out from here).
    UnaryCallGuard guard{core, CancelTarget{target, ch->request_hash, ch->request_stream_id, origin, call_id}};
    auto broken = std::make_shared<CallBreak>();
    auto rx = std::make_shared<TerminalReceiver>(
        core->tables->pending->register_unary(call_id, target, ch->request_stream_id, reply_stream_id(*ch), broken));
    guard.registered = true;

    std::optional<uint64_t> timer_at;
    if (options.deadline_ns) {
        if (*options.deadline_ns == std::numeric_limits<uint64_t>::max())
            timer_at = rt::NodeClock::deadline_after(core->clock->monotonic_ns(), std::chrono::seconds(946'080'000));
        else
            timer_at = *options.deadline_ns;
    }
    // Under the node's default deadline the node's one timer withdraws the entry when it passes (the
    // waiter sees its channel closed, the note marked timed out), so the wait needs no timer of its
    // own; the note says when the call has ended, whichever way.
    const bool swept = defaulted && core->tables->default_deadlines;
    struct EndsCall {
        std::shared_ptr<CallBreak> note;
        ~EndsCall() { note->set_ended(); }
    } ends_call{broken};
    if (swept) core->tables->default_deadlines->arm(task_runtime_of(*core), *timer_at, call_id, target, broken);

    // 11-12: frame and send. A send that waits for stream credit is bounded by the call's deadline
    // (a deadline already passed still sends the request once, then times out at once).
    Bytes frame(build_request_frame(origin, call_id, ch->request_hash, request));
    request.body = Bytes();
    const uint64_t sent_at = core->clock->monotonic_ns();
    std::optional<Result<void, AdapterError>> sent;
    // Under the default deadline the send's own waits (for stream credit, for a permit to send in
    // pieces) end by the deadline, so no timer races it. A frame of one packet that found no credit by
    // then never left (no CANCEL needed); of a frame in pieces, the first ones may have left, and the
    // guard follows them with a CANCEL.
    if (swept && core->send_before) {
        const bool in_pieces = frame.size() > kMaxFrameInPacket;
        sent.emplace(
            co_await core->send_before(target, ch->request_hash, ch->request_stream_id, std::move(frame), *timer_at));
        if (!*sent && core->clock->monotonic_ns() >= *timer_at) {
            if (in_pieces) {
                record_cleanup_runtime();
                guard.armed = true;
            } else {
                auto dropped = core->tables->pending->remove(call_id);
                dropped.reset();
                guard.registered = false;
            }
            set_outcome(Outcome::Timeout);
            report(*core, service, target, start_ns, RpcCallEvent::StatusKind::Timeout, std::nullopt, request_bytes, 0);
            co_return std::unexpected(
                timeout_of(*core, defaulted, target, service, ms_between(sent_at, core->clock->monotonic_ns())));
        }
    }
    const bool sent_before = sent.has_value();
    if (!sent_before) {
        auto send_op = core->send(target, ch->request_hash, ch->request_stream_id, std::move(frame));
        if (timer_at && *timer_at > sent_at) {
            auto clock = core->clock;
            auto bounded = connect::until_deadline<Result<void, AdapterError>>(clock, *timer_at, std::move(send_op));
            sent = co_await std::move(bounded);
        } else {
            sent.emplace(co_await std::move(send_op));
        }
    }
    if (!sent) {
        // The deadline passed while the request waited to go: it may have left at the last moment,
        // so the guard follows it with a CANCEL.
        record_cleanup_runtime();
        guard.armed = true;
        set_outcome(Outcome::Timeout);
        report(*core, service, target, start_ns, RpcCallEvent::StatusKind::Timeout, std::nullopt, request_bytes, 0);
        co_return std::unexpected(
            timeout_of(*core, defaulted, target, service, ms_between(sent_at, core->clock->monotonic_ns())));
    }
    if (!*sent) {
        auto dropped = core->tables->pending->remove(call_id);
        dropped.reset();
        guard.registered = false;
        RpcError err = is_missing_session(sent->error()) ? RpcError::no_route(sent->error().to_string(), target)
                                                         : RpcError::transport(std::move(sent->error()));
        set_outcome(err.kind == RpcError::Kind::NoRoute ? Outcome::NoRoute : Outcome::Transport);
        report(*core, service, target, start_ns, RpcCallEvent::StatusKind::Error, err.to_string(), request_bytes, 0);
        co_return std::unexpected(std::move(err));
    }

    // 13-15: clean-up runtime, guard armed, cancel subscription, timer.
    record_cleanup_runtime();
    guard.armed = true;
    const uint64_t token = options.cancel_token.value_or(0);
    TokenLease lease(core->tables->cancels, token);
    std::optional<rt::Notify> notifier;
    if (token != 0) notifier = core->tables->cancels->subscribe(token);
    // 16: the biased wait.
    auto w = std::make_shared<UnaryWait>();
    co_await wait_unary(task_runtime_of(*core), w, rx, notifier, core->clock, swept ? std::nullopt : timer_at);

    // 17: by what happened.
    if (w->cancelled.load(std::memory_order_acquire)) {
        set_outcome(Outcome::Transport);
        report(*core, service, target, start_ns, RpcCallEvent::StatusKind::Canceled, std::nullopt, request_bytes, 0);
        co_return std::unexpected(RpcError::cancelled());
    }
    if (w->responded.load(std::memory_order_acquire)) {
        guard.answered = true;
        if (!*w->response && broken->timed_out()) {
            // The request went out unanswered: the guard tells the server to stop with one CANCEL.
            guard.answered = false;
            set_outcome(Outcome::Timeout);
            report(*core, service, target, start_ns, RpcCallEvent::StatusKind::Timeout, std::nullopt, request_bytes, 0);
            co_return std::unexpected(
                timeout_of(*core, defaulted, target, service, ms_between(sent_at, core->clock->monotonic_ns())));
        }
        if (!*w->response) {
            // A stream of the call gave up (the entry's break note says which), or the entry was replaced.
            const auto why = broken->why();
            RpcError err = RpcError::transport(
                AdapterError::connection(why ? *why : "rpc client pending sender dropped (no response will arrive)"));
            set_outcome(Outcome::Transport);
            report(*core, service, target, start_ns, RpcCallEvent::StatusKind::Error, err.to_string(), request_bytes,
                   0);
            co_return std::unexpected(std::move(err));
        }
        RpcResponse& r = **w->response;
        const uint64_t response_bytes = static_cast<uint32_t>(r.body.size());
        if (r.status.is_ok()) {
            set_outcome(Outcome::Success);
            report(*core, service, target, start_ns, RpcCallEvent::StatusKind::Ok, std::nullopt, request_bytes,
                   response_bytes);
            const uint64_t now = core->clock->monotonic_ns();
            co_return UnaryReply{std::move(r.headers), std::move(r.body), now > sent_at ? now - sent_at : 0};
        }
        // An error answer that reaches the caller once its own deadline has passed is the call's time-out:
        // a server stops a handler at the same deadline and answers status 6, which otherwise races the
        // caller's own timer and is raised as a server error on a busy machine.
        if (timer_at && core->clock->monotonic_ns() >= *timer_at) {
            set_outcome(Outcome::Timeout);
            report(*core, service, target, start_ns, RpcCallEvent::StatusKind::Timeout, std::nullopt, request_bytes, 0);
            co_return std::unexpected(
                timeout_of(*core, defaulted, target, service, ms_between(sent_at, core->clock->monotonic_ns())));
        }
        std::string message = response_body_message(r.body.span());
        set_outcome(Outcome::Server);
        report(*core, service, target, start_ns, RpcCallEvent::StatusKind::Error, message, request_bytes,
               response_bytes);
        if (r.status.kind() == RpcStatus::Kind::CapabilityDenied)
            co_return std::unexpected(RpcError::capability_denied(service, target));
        co_return std::unexpected(RpcError::server_error(std::move(message), std::move(r.headers), r.status.wire()));
    }
    // (c) the deadline passed.
    set_outcome(Outcome::Timeout);
    report(*core, service, target, start_ns, RpcCallEvent::StatusKind::Timeout, std::nullopt, request_bytes, 0);
    co_return std::unexpected(
        timeout_of(*core, defaulted, target, service, ms_between(sent_at, core->clock->monotonic_ns())));
}

}  // namespace

rt::Task<Result<UnaryReply, RpcError>> ZereRpc::call(uint64_t target, std::string service, Bytes body,
                                                     CallOptions options) const {
    return unary_call(core_, target, std::move(service), std::move(body), std::move(options));
}

}  // namespace qel::zere::rpc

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
#include "zere/peers/peer_waits.hpp"
#include "zere/rpc/client/call_common.hpp"
#include "zere/rpc/client/discovery.hpp"
#include "zere/rpc/client/open_session.hpp"
#include "zere/rpc/client/router.hpp"
#include "zere/rpc/local_delivery.hpp"
#include "zere/rpc/node_parts.hpp"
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
                                                   uint64_t channel_hash, uint64_t stream_id, FrameParts frame,
                                                   uint64_t not_after_ns = std::numeric_limits<uint64_t>::max()) {
    // A frame of one packet travels as one buffer, and so does one whose head is too short to cut from.
    if (!frame.tail.empty() && (frame.size() <= kMaxFrameInPacket || frame.head.size() < kFramePrefixLen))
        frame = FrameParts(frame.joined());
    if (frame.size() <= kMaxFrameInPacket) {
        const std::span<const Bytes> one(&frame.head, 1);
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
    // The pieces are cut from the frame's head and body where they lie.
    const std::vector<FramedPayload> framed = split_frame_framed(
        frame.head.span().first(kFrameHeaderLen), channel_hash, frame.head.span().subspan(kFramePrefixLen),
        next_fragment_message_id(), kMaxFrameInPacket, frame.tail);
    frame = FrameParts();
    auto r = co_await channel::send_framed_frames_awaiting_credit(*ctx, framed, target, channel_hash, stream_id, true,
                                                                  not_after_ns);
    if (!r) co_return std::unexpected(std::move(r.error()));
    if (*r == channel::FrameOutcome::NoSession)
        co_return std::unexpected(
            AdapterError::no_session(fmt::format("publish: no session for subscriber {:#x}", target)));
    co_return Result<void, AdapterError>{};
}

rt::Task<Result<void, AdapterError>> send_to_self(std::shared_ptr<channel::ChannelHandlerTable> handlers, OwnNode self,
                                                  uint64_t channel_hash, uint64_t stream_id, FrameParts frame) {
    co_return deliver_to_self(*handlers, self, channel_hash, stream_id, frame.joined());
}

rt::Task<Result<channel::MembershipReply, AdapterError>> membership_exchange(channel::MembershipClientContext ctx,
                                                                             uint64_t target, channel::ChannelName name,
                                                                             std::optional<uint64_t> deadline_ns) {
    ctx.deadline_ns = deadline_ns;
    channel::SubscribeRequest request{std::move(name), {}, std::nullopt};
    // Named, not a temporary of the co_await expression (see the g++ 12 note in runtime/runtime.hpp).
    channel::MembershipRequest membership(std::move(request));
    auto r = co_await channel::request_membership(std::move(ctx), target, std::move(membership));
    co_return r;
}

rt::Task<void> membership_into(std::shared_ptr<std::optional<Result<channel::MembershipReply, AdapterError>>> slot,
                               channel::MembershipClientContext ctx, uint64_t target, channel::ChannelName name,
                               std::optional<uint64_t> deadline_ns) {
    auto exchange = membership_exchange(std::move(ctx), target, std::move(name), deadline_ns);
    auto r = co_await std::move(exchange);
    slot->emplace(std::move(r));
}

rt::Task<void> until_peer_fails(std::shared_ptr<peers::PeerWaits::Wait> wait) {
    rt::Notified notified = wait->notify.notified();
    (void)co_await notified.wait_unless_cancelled();
}

// The membership exchange of a reply subscription, ended by the node's failure of the target: the wait
// for the Ack would otherwise run out its own bound (5 s) and end as an ack time-out. The wait is
// registered before the board is read, so a failure between the two still wakes it.
rt::Task<Result<channel::MembershipReply, AdapterError>> membership_until_failure(
    channel::MembershipClientContext ctx, std::shared_ptr<peers::PeerWaits> waits,
    std::shared_ptr<peers::PeerLives> board, rt::RuntimeHandle runtime, uint64_t target, channel::ChannelName name,
    std::optional<uint64_t> deadline_ns) {
    auto lease = waits->add(target);
    board->wait_begun();
    if (auto failed = board->error_of(target)) co_return std::unexpected(std::move(*failed));
    auto slot = std::make_shared<std::optional<Result<channel::MembershipReply, AdapterError>>>();
    std::vector<rt::Task<void>> branches;
    branches.reserve(2);
    branches.push_back(membership_into(slot, std::move(ctx), target, std::move(name), deadline_ns));
    branches.push_back(until_peer_fails(lease->wait()));
    auto current = rt::RuntimeHandle::current();
    auto race = first_of(current ? *current : std::move(runtime), std::move(branches));
    co_await std::move(race);
    if (*slot) co_return std::move(**slot);
    if (auto failed = lease->wait()->failure_error()) co_return std::unexpected(std::move(*failed));
    if (auto failed = board->error_of(target)) co_return std::unexpected(std::move(*failed));
    co_return std::unexpected(AdapterError::peer_failed(target, {}, {}));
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
    std::weak_ptr<peers::PeerWaits> waits = tables->peer_waits;
    parts.peers->peer_lives->listen(tables, [pending, waits](const peers::PeerFailureRecord& f) {
        const AdapterError failure = f.error();
        if (auto p = pending.lock()) (void)p->fail_peer(f.peer, failure);
        if (auto w = waits.lock()) w->fail(f.peer, failure);
    });
    tables->pending->tell_waits_to(parts.peers->peer_lives);
    parts.peers->peer_lives->add_waited_source(tables, [pending, waits](std::vector<uint64_t>& out) {
        if (auto p = pending.lock()) p->targets(out);
        if (auto w = waits.lock()) w->targets(out);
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
    // A call to this node itself is answered by its own handlers: its frames never reach a session.
    const OwnNode self{parts.rpc->node_id, parts.rpc->entity_id, parts.rpc->origin_hash};
    core->send = [send_ctx, in_pieces, handlers = parts.rpc->handlers, self](uint64_t target, uint64_t hash,
                                                                             uint64_t stream, FrameParts frame) {
        if (target == self.node_id && handlers) return send_to_self(handlers, self, hash, stream, std::move(frame));
        return send_frame_to(send_ctx, in_pieces, target, hash, stream, std::move(frame));
    };
    core->send_before = [send_ctx, in_pieces, handlers = parts.rpc->handlers, self](
                            uint64_t target, uint64_t hash, uint64_t stream, FrameParts frame, uint64_t not_after_ns) {
        if (target == self.node_id && handlers) return send_to_self(handlers, self, hash, stream, std::move(frame));
        return send_frame_to(send_ctx, in_pieces, target, hash, stream, std::move(frame), not_after_ns);
    };

    auto ports = std::make_shared<SubscriptionPorts>();
    if (parts.peers && parts.rpc->client) {
        ports->request_membership =
            [m = parts.membership, waits = parts.rpc->client->peer_waits, board = parts.peers->peer_lives,
             runtime = parts.runtime](uint64_t target, channel::ChannelName name, std::optional<uint64_t> deadline_ns) {
            return membership_until_failure(m, waits, board, runtime, target, std::move(name), deadline_ns);
        };
        ports->peer_failure = [board = parts.peers->peer_lives](uint64_t target) { return board->error_of(target); };
    } else {
        ports->request_membership =
            [m = parts.membership](uint64_t target, channel::ChannelName name, std::optional<uint64_t> deadline_ns) {
            return membership_exchange(m, target, std::move(name), deadline_ns);
        };
    }
    if (parts.announce) {
        ports->reannounce = [a = parts.announce] { return reannounce_for_subscription(a); };
        ports->introduce = [a = parts.announce](uint64_t target) { return announce::introduce_to_peer(a, target); };
    }
    ports->own_node_id = parts.rpc->node_id;
    if (parts.traversal) {
        auto opener = std::make_shared<const SessionOpener>(SessionOpener{
            parts.traversal, parts.signed_capabilities ? parts.capability_index : nullptr, parts.clock, parts.runtime});
        ports->open_session = [opener](uint64_t target, std::optional<uint64_t> deadline_ns) {
            return open_session(opener, target, deadline_ns);
        };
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
        core->peer_failure = [board = parts.peers->peer_lives](uint64_t target) { return board->error_of(target); };
    watch_stream_give_ups(parts);
    watch_peer_failures(parts);
    watch_lost_answers(parts);
    return core;
}

ZereRpc ZereRpc::for_node(const node::ZereNode& node) { return ZereRpc(build_core(RpcNodeParts::of(node))); }

}  // namespace qel::zere::rpc

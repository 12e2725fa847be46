// The direct handshake: the initiator's and responder's attempts (message 1 in its two forms, the
// reads of the answers, the resends of the routed copy), the bring-up that follows a finished one, and
// the connect/accept entry points (connect.hpp).
#include "zere/connect/connect.hpp"

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/le_bytes.hpp"
#include "base/secure.hpp"
#include "platform/sys.hpp"
#include "zere/connect/deadline.hpp"
#include "zere/connect/handshake_reads.hpp"
#include "zere/maintenance/liveness_component.hpp"
#include "zere/node/lifecycle.hpp"
#include "zere/node/node.hpp"
#include "zere/node/pending_handshakes.hpp"
#include "zere/node/pending_routed.hpp"
#include "zere/node/proximity_graph.hpp"
#include "zere/node/routing.hpp"
#include "zere/wire/crypto_workers.hpp"
#include "zere/wire/heartbeat.hpp"
#include "zere/wire/outbound.hpp"
#include "zere/wire/protocol.hpp"
#include "zere/wire/route_header.hpp"

namespace qel::zere::connect {

namespace {

enum class Role { Initiator, Responder };

uint64_t wall_us(const rt::NodeClock& clock) { return clock.wall_ns() / 1000; }

// Bring-up after a finished direct handshake: each step finishes before the next.
// `prove`: the peer waits for this end's first packet on the session (see initiator_attempt).
rt::Task<void> bring_up(const ConnectContext& ctx, Role role, uint64_t peer, const SocketAddr& addr,
                        const crypto::SessionKeys& keys, bool prove = false) {
    // Installation also refreshes the peer's liveness entry, under its locks (see install.hpp); a
    // context without the liveness record in its installation records the peer here.
    auto outcome = peers::install_peer_session(ctx.install, peer, peers::DirectPath{addr}, keys);

    if (const auto& graph = ctx.install.peers->proximity_graph)
        (void)proximity::record_direct_neighbour(*graph, peer, addr, ctx.clock->monotonic_ns(), wall_us(*ctx.clock));

    if (ctx.liveness && !ctx.install.liveness) {
        uint64_t session_id = 0;
        if (role == Role::Initiator) {
            session_id = ctx.install.peers->peers->with(peer, [](const peers::PeerInfo& p) { return p.session_id(); })
                             .value_or(0);
        } else if (outcome.installed) {
            session_id = outcome.session_id;
        }
        (void)ctx.liveness->record_heard(peer, addr, session_id, ctx.clock->monotonic_ns());
    }

    if (prove) co_await prove_session(ctx, peer);
    co_await push_local_announcement(ctx.announcement, peer);

    trigger_pingwave_burst(ctx.burst, 1);
}

// The pause after failed attempt `attempt`.
rt::Task<void> pause_after(const ConnectContext& ctx, uint64_t attempt) {
    co_await ctx.clock->sleep(std::chrono::milliseconds(100) * static_cast<int64_t>(attempt));
}

uint64_t attempts_of(uint64_t retries) { return retries == 0 ? 1 : retries; }

// The initiator's ephemeral for message 1, drawn ahead: one spare for the process (an ephemeral
// belongs to no node). A connect takes it, or draws its own when none is ready, and once its message 1
// has left has the next one drawn on the runtime's blocking pool, so that the key generation is off
// the next handshake's path. A spare drawn before a fork is never taken in the child (the parent may
// use the same one).
class EphemeralReserve {
public:
    std::optional<crypto::NoiseEphemeral> take() {
        std::lock_guard lock(mutex_);
        if (!spare_ || drawn_by_ != platform::sys::pid()) {
            spare_.reset();
            return std::nullopt;
        }
        std::optional<crypto::NoiseEphemeral> out = std::move(spare_);
        spare_.reset();
        return out;
    }
    // Draws the next spare on `runtime`'s blocking pool, unless one is there or being drawn. A job the
    // pool drops unrun (a runtime shutting down) lets the next connect ask again.
    static void refill(const std::shared_ptr<EphemeralReserve>& self, const rt::RuntimeHandle& runtime) {
        {
            std::lock_guard lock(self->mutex_);
            if (self->spare_ || self->drawing_) return;
            self->drawing_ = true;
        }
        struct Drawing {
            std::shared_ptr<EphemeralReserve> reserve;
            ~Drawing() {
                std::lock_guard lock(reserve->mutex_);
                reserve->drawing_ = false;
            }
        };
        std::unique_ptr<Drawing> drawing(new Drawing{self});
        (void)rt::submit_blocking(runtime, [drawing = std::move(drawing)] {
            crypto::NoiseEphemeral e = crypto::NoiseEphemeral::draw();
            std::lock_guard lock(drawing->reserve->mutex_);
            drawing->reserve->spare_.emplace(std::move(e));
            drawing->reserve->drawn_by_ = platform::sys::pid();
        });
    }

private:
    std::mutex mutex_;
    std::optional<crypto::NoiseEphemeral> spare_;
    int drawn_by_ = 0;
    bool drawing_ = false;
};

// Held by the jobs that fill it too, so that a job still running at exit keeps it alive.
const std::shared_ptr<EphemeralReserve>& ephemeral_reserve() {
    static const std::shared_ptr<EphemeralReserve> reserve = std::make_shared<EphemeralReserve>();
    return reserve;
}

// A finished handshake of this node's: the keys, and whether the peer's first packet on the session
// must come from this end (a started peer installed it on the routed message 1 and waits for it).
struct Dialled {
    crypto::SessionKeys keys;
    bool prove = false;
    bool routed_answer = false;  // taken through the routed attempts' registry
};

// The reads of candidate answers of one attempt. A handshake datagram from the peer's address is not
// always the answer to this attempt's message 1: the answer to an earlier attempt that came after its
// time-out, on a loaded peer, reads as junk to this one. So each candidate is read on a copy of the
// attempt's state; one that does not read is dropped and the attempt waits on for its own answer until
// its deadline.
struct AnswerReads {
    explicit AnswerReads(crypto::HandshakeState s) : state(std::move(s)) {}
    const crypto::HandshakeState state;  // after message 1; never changed
    std::optional<crypto::HandshakeState> finished;
    std::optional<std::string> refusal;

    // True (and the finished copy kept) when `message` reads as message 2. A refused candidate of an
    // answer's length is most likely a late answer to an earlier attempt: an attempt that then ends
    // without its own answer timed out, and says so. Only what cannot be an answer at all (the peer's
    // own message 1, say) is reported as the refusal.
    bool read(std::span<const uint8_t> message) {
        crypto::HandshakeState trial = state.clone();
        auto read = trial.read_message(message);
        if (!read) {
            if (message.size() != kHandshakeAnswerLen) refusal = read.error().to_string();
            return false;
        }
        finished.emplace(std::move(trial));
        return true;
    }
    Result<Dialled, NodeError> keys(bool prove) {
        if (!finished) return std::unexpected(NodeError::connection("read_message failed: " + refusal.value_or("")));
        auto keys = std::move(*finished).into_session_keys();
        finished.reset();
        if (!keys) return std::unexpected(NodeError::fatal("key extraction failed: " + keys.error().to_string()));
        return Dialled{*keys, prove};
    }
    // The failure of an attempt whose deadline passed.
    NodeError expired() const {
        if (refusal) return NodeError::connection("read_message failed: " + *refusal);
        return NodeError::connection("handshake timeout");
    }
};

// The routed copy of message 1, in the same bytes, while the attempt waits. A started responder takes
// only that form; a node in `accept`, and any peer that speaks only the direct handshake, takes the
// plain one and would find the routed copy in its socket after it had answered. So the plain form
// leaves alone first, and the routed one follows only when no answer came within kRoutedGrace (a
// plain answer takes one round trip and two DH operations; a started responder's session pays the
// grace once). A time-out too short for the grace to leave room has the routed copy at half of it.
// After the first routed copy the copies go on: a started responder whose ration of handshake work
// refused one (a crowd dialling it at once), or a socket that dropped it, reads a later copy once
// there is room, long before the attempt's time-out would start a whole new attempt. Only the routed
// form is sent again: a node in `accept` has no ration, and extra plain copies would only be read by
// the other accepts that share its socket. The initiator cannot tell a refusal from a slow answer, so
// the later copies follow a schedule: kFirstResend after message 1, each gap twice the one before,
// none at or after the deadline. A copy of a message 1 already answered costs the responder a lookup (it has
// seen the ephemeral) and gets no second answer.
constexpr std::chrono::milliseconds kRoutedGrace{25};
constexpr std::chrono::milliseconds kFirstResend{250};

struct Resends {
    boost::asio::cancellation_signal cancel;
    std::atomic<bool> stopped{false};
};

// `began`: the attempt's start, read before its plain message 1 left; the copies' instants count from it.
rt::Task<void> resend_message1(std::shared_ptr<Transport> transport, std::shared_ptr<rt::NodeClock> clock, Bytes routed,
                               SocketAddr addr, uint64_t began, uint64_t deadline_ns, std::shared_ptr<Resends> state) {
    if (began >= deadline_ns) co_return;
    uint64_t at = std::min(rt::NodeClock::deadline_after(began, kRoutedGrace), began + (deadline_ns - began) / 2);
    std::chrono::nanoseconds gap = kFirstResend;
    uint64_t scheduled = rt::NodeClock::deadline_after(began, gap);
    while (at < deadline_ns) {
        if (!co_await clock->sleep_until_unless_cancelled(at)) co_return;
        if (state->stopped.load(std::memory_order_acquire)) co_return;
        (void)co_await transport->send_to(routed, addr);
        while (scheduled <= at) {
            gap *= 2;
            scheduled = rt::NodeClock::deadline_after(scheduled, gap);
        }
        at = scheduled;
    }
}

// The resends of one attempt, stopped (and their timer cancelled) when the attempt ends however it ends.
class ResendWhileWaiting {
public:
    ResendWhileWaiting(const boost::asio::any_io_executor& ex, const ConnectContext& ctx, const Bytes& routed,
                       const SocketAddr& addr, uint64_t began, uint64_t deadline_ns)
        : state_(std::make_shared<Resends>()) {
        // Named, not a temporary of the spawning expression (see the g++ 12 note in runtime/runtime.hpp).
        rt::Task<void> task = resend_message1(ctx.transport, ctx.clock, routed, addr, began, deadline_ns, state_);
        boost::asio::co_spawn(ex, std::move(task),
                              boost::asio::bind_cancellation_slot(state_->cancel.slot(), boost::asio::detached));
    }
    ResendWhileWaiting(const ResendWhileWaiting&) = delete;
    ResendWhileWaiting& operator=(const ResendWhileWaiting&) = delete;
    ~ResendWhileWaiting() {
        if (!state_->stopped.exchange(true, std::memory_order_acq_rel))
            state_->cancel.emit(boost::asio::cancellation_type::terminal);
    }

private:
    std::shared_ptr<Resends> state_;
};

// What a started node's connect waits for, from either registry: a plain answer from the
// pending-handshake registry, or a routed one (when registered) from the routed attempts' registry.
// Each registration's channel is read to its end by a forwarder of its own, so that no answer is lost
// to a wait that another answer ended; the forwarders end when their registrations go.
struct Candidate {
    std::optional<Result<Bytes, rt::oneshot::RecvError>> plain;
    std::optional<Result<relay::RoutedReply, rt::oneshot::RecvError>> routed;
};

// `Field`: the candidate's member the registration's answer goes in (plain or routed).
template <auto Field, class T>
rt::Task<void> forward(rt::oneshot::Receiver<T> from, rt::mpsc::Sender<Candidate> to) {
    Candidate c;
    (c.*Field).emplace(co_await from.recv());
    (void)to.try_send(std::move(c));
}
constexpr auto forward_plain = forward<&Candidate::plain, Bytes>;
constexpr auto forward_routed = forward<&Candidate::routed, relay::RoutedReply>;

// The rest of an unstarted node's attempt whose node started while it read: the receive loop reads
// the socket now, and hands over what comes from the peer's address (in either form: the routed-frame
// handler hands over a routed answer that no routed attempt waits for). Each candidate is read on a
// copy of the attempt's state, as before start. Whether the peer took the plain form or the routed
// one is not known here, so the session is proven either way.
rt::Task<Result<Dialled, NodeError>> answer_through_loop(const ConnectContext& ctx, const SocketAddr& addr,
                                                         PendingHandshakes::Waiter waiter, AnswerReads& reads,
                                                         uint64_t deadline) {
    auto& pending = *ctx.install.peers->pending_handshakes;
    for (;;) {
        auto got = co_await wait_until(ctx.clock, deadline, waiter.answer.recv());
        if (!got) {
            pending.remove(addr, waiter.token);
            co_return std::unexpected(reads.expired());
        }
        if (!*got) co_return std::unexpected(NodeError::connection("handshake channel dropped"));
        Bytes message = std::move(**got);
        // The hand-off took the registration: the next candidate finds a new one.
        waiter = pending.register_waiter(addr);
        if (reads.read(message.span())) {
            pending.remove(addr, waiter.token);
            co_return reads.keys(true);
        }
    }
}

// Message 1 has two forms, in the same bytes: a plain handshake datagram, which a peer that has not
// started takes in its `accept`, and the same inside a routed frame to the peer, which a started peer
// answers (within its admission limits) as it answers a re-dial. Its payload is this node's id, which
// the routed form needs and the plain one ignores. The plain form leaves at once, the routed one only
// once the plain one has gone unanswered for a moment (see kRoutedGrace). A node is either started or
// not, so one of the two is answered.
rt::Task<Result<Dialled, NodeError>> initiator_attempt(const ConnectContext& ctx, const SocketAddr& addr,
                                                       const std::array<uint8_t, 32>& peer_key, uint64_t peer) {
    const auto prologue = crypto::mesh_handshake_prologue(ctx.node_id, peer);
    auto hs = crypto::build_noise_initiator(ctx.psk->bytes, peer_key, prologue);
    if (!hs) co_return std::unexpected(NodeError::fatal("handshake init failed: " + hs.error().to_string()));
    if (auto spare = ephemeral_reserve()->take()) hs->use_ephemeral(std::move(*spare));
    std::array<uint8_t, 8> own{};
    le::put64(own.data(), ctx.node_id);
    auto msg1 = hs->write_message(own);
    if (!msg1) co_return std::unexpected(NodeError::connection("write_message failed: " + msg1.error().to_string()));
    Bytes datagram = handshake_datagram(*msg1);
    Bytes routed = relay::routed_frame(relay::RouteHeader::fresh(ctx.node_id, peer), datagram.span());
    AnswerReads reads(std::move(*hs));
    auto ex = co_await boost::asio::this_coro::executor;
    const uint64_t began = ctx.clock->monotonic_ns();

    if (ctx.started->load(std::memory_order_seq_cst)) {
        // The plain answer comes through the pending-handshake registry (the receive loop hands it
        // over). The routed answer of a started peer comes through the routed attempts' registry,
        // which reads every candidate on a copy of this attempt's state and takes only the one that
        // reads, so a late answer to an earlier attempt never takes this attempt's place there. When
        // a routed attempt of this node's is in flight to the peer already, the routed answer comes to
        // the plain registry instead (the routed-frame handler hands over what no attempt there reads).
        auto& pending = *ctx.install.peers->pending_handshakes;
        auto& pending_routed = *ctx.install.peers->pending_routed;
        const uint64_t routed_key = relay::PendingRouted::key_of(peer);
        // Registered before message 1 leaves, so an answer that comes at once is not lost.
        auto waiter = pending.register_waiter(addr);
        auto routed_waiter =
            pending_routed.try_register(routed_key, std::make_shared<crypto::HandshakeState>(reads.state.clone()));
        const auto unregister = [&] {
            pending.remove(addr, waiter.token);
            if (routed_waiter) pending_routed.remove(routed_key, routed_waiter->token);
        };
        auto sent = co_await ctx.transport->send_to(datagram, addr);
        if (!sent) {
            unregister();
            co_return std::unexpected(NodeError::connection("send failed: " + sent.error().to_string()));
        }
        EphemeralReserve::refill(ephemeral_reserve(), ctx.burst.runtime);
        const uint64_t deadline = rt::NodeClock::deadline_after(ctx.clock->monotonic_ns(), ctx.handshake_timeout);
        ResendWhileWaiting resends(ex, ctx, routed, addr, began, deadline);
        // At most one answer of each registration is in the channel at a time, and one plain
        // registration follows another only once the earlier one's answer has been taken.
        auto [arrived_tx, arrived] = rt::mpsc::channel<Candidate>(4);
        boost::asio::co_spawn(ex, forward_plain(std::move(waiter.answer), arrived_tx), boost::asio::detached);
        if (routed_waiter)
            boost::asio::co_spawn(ex, forward_routed(std::move(routed_waiter->reply), arrived_tx),
                                  boost::asio::detached);
        for (;;) {
            auto got = co_await wait_until(ctx.clock, deadline, arrived.recv());
            if (!got) {
                unregister();
                co_return std::unexpected(reads.expired());
            }
            if (!*got) {
                unregister();
                co_return std::unexpected(NodeError::connection("handshake channel dropped"));
            }
            Candidate answer = std::move(**got);
            if (answer.routed) {
                unregister();
                if (!*answer.routed) co_return std::unexpected(NodeError::connection("handshake channel dropped"));
                if (!**answer.routed)
                    co_return std::unexpected(NodeError::fatal("handshake failed: " + (**answer.routed).error()));
                co_return Dialled{(**answer.routed)->keys, true, true};
            }
            if (!*answer.plain) {
                unregister();
                co_return std::unexpected(NodeError::connection("handshake channel dropped"));
            }
            // The hand-off took the registration: the next candidate finds a new one.
            waiter = pending.register_waiter(addr);
            if (reads.read((*answer.plain)->span())) {
                unregister();
                co_return reads.keys(true);
            }
            boost::asio::co_spawn(ex, forward_plain(std::move(waiter.answer), arrived_tx), boost::asio::detached);
        }
    }

    // Registered too, for the node's start while this attempt waits: its receive loop then reads the
    // socket, and hands the answer over here.
    auto& pending = *ctx.install.peers->pending_handshakes;
    auto waiter = pending.register_waiter(addr);
    auto sent = co_await ctx.transport->send_to(datagram, addr);
    if (!sent) {
        pending.remove(addr, waiter.token);
        co_return std::unexpected(NodeError::connection("send failed: " + sent.error().to_string()));
    }
    EphemeralReserve::refill(ephemeral_reserve(), ctx.burst.runtime);
    const uint64_t deadline = rt::NodeClock::deadline_after(ctx.clock->monotonic_ns(), ctx.handshake_timeout);
    ResendWhileWaiting resends(ex, ctx, routed, addr, began, deadline);
    // Only what comes from the peer's address and reads as the answer to this message 1.
    const auto answer = [&](const Received& r) { return r.source == addr && reads.read(r.message.span()); };
    auto got = co_await read_handshake(ctx, deadline, answer);
    if (got && !*got) co_return co_await answer_through_loop(ctx, addr, std::move(waiter), reads, deadline);
    pending.remove(addr, waiter.token);
    if (!got) {
        if (got.error() == NodeError::connection("handshake timeout")) co_return std::unexpected(reads.expired());
        co_return std::unexpected(got.error());
    }
    co_return reads.keys((*got)->routed);
}

struct Accepted {
    crypto::SessionKeys keys;
    SocketAddr initiator;
};

// The initiator's ephemeral public key: the first 32 bytes of message 1.
std::optional<peers::Ephemeral> ephemeral_of(std::span<const uint8_t> message) {
    if (message.size() < 32) return std::nullopt;
    peers::Ephemeral e{};
    std::copy_n(message.begin(), e.size(), e.begin());
    return e;
}

// Reads message 1 into `hs`. The ee of message 2 needs only the initiator's ephemeral `e`: a crypto
// helper computes it while this thread reads message 1 (its es), which takes one scalar
// multiplication off the handshake's path. Whatever no helper has taken by then runs here when the
// read is done.
Result<std::vector<uint8_t>, TextError> read_message1(crypto::HandshakeState& hs, std::span<const uint8_t> message,
                                                      const peers::Ephemeral& e) {
    std::optional<crypto::Key32> ee;
    CryptoWorkers::Started ee_ahead;
    if (CryptoWorkers::shared().helpers() > 0)
        ee_ahead = CryptoWorkers::shared().start(1, [&hs, &ee, &e](size_t) { ee = hs.ephemeral_dh(e); });
    auto read = hs.read_message(message);
    ee_ahead.finish();
    if (ee) {
        hs.use_ephemeral_dh(e, *ee);
        qel::secure_zero(ee->data(), ee->size());
    }
    return read;
}

rt::Task<Result<Accepted, NodeError>> responder_attempt(const ConnectContext& ctx, uint64_t peer) {
    const uint64_t deadline = rt::NodeClock::deadline_after(ctx.clock->monotonic_ns(), ctx.handshake_timeout);
    // The state and this side's ephemeral are ready before message 1 comes, so answering it costs
    // only the two DH operations that need the initiator's ephemeral.
    const auto prologue = crypto::mesh_handshake_prologue(peer, ctx.node_id);
    auto hs = crypto::build_noise_responder(ctx.psk->bytes, *ctx.static_keypair, prologue);
    if (!hs) co_return std::unexpected(NodeError::fatal("handshake init failed: " + hs.error().to_string()));
    hs->prepare_ephemeral();

    // A message 1 is taken when it reads on a copy of the state: another peer's (for another accept of
    // this node) does not, and stays for that accept. A message 1 answered before is a replay: it would
    // replace a working session with one nobody holds the keys of, so it is never taken.
    auto& seen = *ctx.install.peers->seen_ephemerals;
    std::optional<crypto::HandshakeState> read_state;
    std::optional<peers::Ephemeral> initiator_ephemeral;
    std::optional<std::string> refusal;
    const auto message1 = [&](const Received& r) {
        if (r.routed) return false;
        auto e = ephemeral_of(r.message.span());
        if (!e || seen.contains(*e)) return false;
        crypto::HandshakeState trial = hs->clone();
        auto read = read_message1(trial, r.message.span(), *e);
        if (!read) {
            refusal = read.error().to_string();
            return false;
        }
        read_state.emplace(std::move(trial));
        initiator_ephemeral = e;
        return true;
    };
    auto read = co_await read_handshake(ctx, deadline, message1);
    if (!read) {
        if (refusal && read.error() == NodeError::connection("handshake timeout"))
            co_return std::unexpected(NodeError::connection("read_message failed: " + *refusal));
        co_return std::unexpected(read.error());
    }
    // The node does not start while an accept runs (see start), so its receive loop never takes over.
    if (!*read) co_return std::unexpected(NodeError::fatal(kAcceptAfterStartText));
    Received* got = &**read;
    *hs = std::move(*read_state);
    (void)seen.insert(*initiator_ephemeral);
    auto msg2 = hs->write_message({});
    if (!msg2) co_return std::unexpected(NodeError::connection("write_message failed: " + msg2.error().to_string()));
    // Named, not a temporary of the co_await expression (see the g++ 12 note in runtime/runtime.hpp).
    Bytes datagram = handshake_datagram(*msg2);
    auto sent = co_await ctx.transport->send_to(std::move(datagram), got->source);
    if (!sent) co_return std::unexpected(NodeError::connection("send failed: " + sent.error().to_string()));
    auto keys = std::move(*hs).into_session_keys();
    if (!keys) co_return std::unexpected(NodeError::fatal("key extraction failed: " + keys.error().to_string()));
    co_return Accepted{*keys, got->source};
}

// Raised for the whole of an accept call, however it ends (an abandoned call included).
class AcceptCount {
public:
    explicit AcceptCount(std::shared_ptr<std::atomic<uint64_t>> count) : count_(std::move(count)) {
        count_->fetch_add(1, std::memory_order_seq_cst);
    }
    AcceptCount(const AcceptCount&) = delete;
    AcceptCount& operator=(const AcceptCount&) = delete;
    ~AcceptCount() { count_->fetch_sub(1, std::memory_order_seq_cst); }

private:
    std::shared_ptr<std::atomic<uint64_t>> count_;
};

}  // namespace

rt::Task<Result<uint64_t, NodeError>> connect(ConnectContext ctx, SocketAddr peer_addr,
                                              std::array<uint8_t, 32> peer_public_key, uint64_t peer_node_id) {
    const uint64_t attempts = attempts_of(ctx.handshake_retries);
    std::optional<NodeError> last;
    for (uint64_t attempt = 1; attempt <= attempts; ++attempt) {
        auto dialled = co_await initiator_attempt(ctx, peer_addr, peer_public_key, peer_node_id);
        if (dialled) {
            co_await bring_up(ctx, Role::Initiator, peer_node_id, peer_addr, dialled->keys, dialled->prove);
            // A routed answer taken through the routed attempts' registry left its mark there.
            if (dialled->routed_answer) release_answer_mark(*ctx.install.peers->pending_routed, peer_node_id);
            co_return peer_node_id;
        }
        last = std::move(dialled.error());
        if (attempt < attempts) co_await pause_after(ctx, attempt);
    }
    co_return std::unexpected(std::move(*last));
}

rt::Task<Result<SocketAddr, NodeError>> accept(ConnectContext ctx, uint64_t peer_node_id) {
    AcceptCount counted(ctx.accepts_in_progress);
    if (ctx.started->load(std::memory_order_seq_cst))
        co_return std::unexpected(NodeError::fatal(kAcceptAfterStartText));

    const uint64_t attempts = attempts_of(ctx.handshake_retries);
    std::optional<NodeError> last;
    for (uint64_t attempt = 1; attempt <= attempts; ++attempt) {
        auto accepted = co_await responder_attempt(ctx, peer_node_id);
        if (accepted) {
            co_await bring_up(ctx, Role::Responder, peer_node_id, accepted->initiator, accepted->keys);
            co_return accepted->initiator;
        }
        last = std::move(accepted.error());
        if (attempt < attempts) co_await pause_after(ctx, attempt);
    }
    co_return std::unexpected(std::move(*last));
}

namespace {

// A handshake raced against the node's shutdown: the waits for the peer end with it.
template <class T>
rt::Task<Result<T, NodeError>> until_shutdown(node::NodeShutdown stop, rt::Task<Result<T, NodeError>> op) {
    auto r = co_await stop.race(std::move(op));
    if (!r) co_return std::unexpected(NodeError::connection(kNodeShutDownText));
    co_return std::move(*r);
}

}  // namespace

rt::Task<Result<uint64_t, NodeError>> connect(const node::ZereNode& node, SocketAddr peer_addr,
                                              std::array<uint8_t, 32> peer_public_key, uint64_t peer_node_id) {
    return until_shutdown(node.lifecycle()->shutdown(),
                          connect(ConnectContext::from_node(node), peer_addr, peer_public_key, peer_node_id));
}

rt::Task<Result<SocketAddr, NodeError>> accept(const node::ZereNode& node, uint64_t peer_node_id) {
    return until_shutdown(node.lifecycle()->shutdown(), accept(ConnectContext::from_node(node), peer_node_id));
}

}  // namespace qel::zere::connect

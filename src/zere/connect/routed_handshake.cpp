#include "zere/connect/routed_handshake.hpp"

#include <algorithm>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/le_bytes.hpp"
#include "crypto/noise.hpp"
#include "zere/connect/deadline.hpp"
#include "zere/connect/session_moved.hpp"
#include "zere/maintenance/probe.hpp"
#include "zere/node/node.hpp"
#include "zere/peers/session_trace.hpp"
#include "zere/wire/heartbeat.hpp"
#include "zere/wire/outbound.hpp"
#include "zere/wire/protocol.hpp"
#include "zere/wire/subprotocol.hpp"

namespace qel::zere::connect {

namespace {

std::array<uint8_t, 8> le64(uint64_t v) noexcept {
    std::array<uint8_t, 8> b{};
    le::put64(b.data(), v);
    return b;
}

uint64_t read_le64(std::span<const uint8_t> b) noexcept { return le::get<uint64_t>(b, 0); }

uint64_t attempts_of(uint64_t retries) { return retries == 0 ? 1 : retries; }

// Message 1 of the routed handshake starts with the initiator's ephemeral public key, and carries at
// least the 8-byte node id sealed with a 16-byte tag.
constexpr size_t kEphemeralLen = 32;
constexpr size_t kMinMessage1Len = kEphemeralLen + 8 + 16;
// How long a responder session that would replace a live one waits for its initiator's first packet.
constexpr std::chrono::seconds kProofWindow{30};

rt::Task<void> send_answer(std::shared_ptr<Transport> transport, Bytes frame, SocketAddr to,
                           DetachedBudget::Permit permit) {
    (void)permit;
    (void)co_await send_datagram_with_timeout(std::move(transport), std::move(frame), to);
}

// A place among the waiting greetings (AnnouncementPush::try_hold_waiting), given back when its
// holder goes, however the greeting ends.
class WaitingSlot {
public:
    WaitingSlot() = default;
    explicit WaitingSlot(std::weak_ptr<AnnouncementPush> push) : push_(std::move(push)) {}
    WaitingSlot(WaitingSlot&& o) noexcept : push_(std::exchange(o.push_, {})) {}
    WaitingSlot& operator=(WaitingSlot&& o) noexcept {
        if (this != &o) {
            release();
            push_ = std::exchange(o.push_, {});
        }
        return *this;
    }
    ~WaitingSlot() { release(); }

private:
    void release() noexcept {
        if (auto p = push_.lock()) p->release_waiting();
        push_.reset();
    }
    std::weak_ptr<AnnouncementPush> push_;
};

// What the responder's greeting of a session it installed at once looks at, all held weakly: the
// greeting must not keep a shut-down node's tables alive.
struct AnsweredGreeting {
    WaitingSlot slot;
    std::weak_ptr<peers::PeersComponent> peers;
    std::weak_ptr<peers::PeerLiveness> liveness;
    std::weak_ptr<AnnouncementPush> announcement;
    std::shared_ptr<rt::NodeClock> clock;
    std::chrono::nanoseconds timeout{};
    uint64_t initiator = 0;
    uint64_t session_id = 0;
    uint64_t sightings = 0;  // the initiator's liveness sightings right after the installation
};

std::optional<uint64_t> sightings_of(const peers::PeerLiveness& liveness, uint64_t peer) {
    return liveness.entries().with(peer, [](const peers::PeerLivenessEntry& e) { return e.sightings; });
}

// Sends the answer, then greets the initiator once its first heartbeat on the session (which it sends
// as soon as it has installed the session) shows it can read the greeting. Gives up without greeting
// when the session is replaced or gone (whoever replaced it greets), when the node is, or after the
// handshake time-out.
rt::Task<void> answer_then_greet(std::shared_ptr<Transport> transport, Bytes frame, SocketAddr to,
                                 DetachedBudget::Permit permit, AnsweredGreeting g) {
    co_await send_answer(std::move(transport), std::move(frame), to, std::move(permit));
    const uint64_t deadline = rt::NodeClock::deadline_after(g.clock->monotonic_ns(), g.timeout);
    std::chrono::nanoseconds step = std::chrono::milliseconds(1);
    for (;;) {
        {
            auto tables = g.peers.lock();
            auto liveness = g.liveness.lock();
            if (!tables || !liveness) co_return;
            const auto current =
                tables->peers->with(g.initiator, [](const peers::PeerInfo& p) { return p.session_id(); });
            if (!current || *current != g.session_id) co_return;
            if (sightings_of(*liveness, g.initiator).value_or(0) > g.sightings) break;
        }
        const uint64_t now = g.clock->monotonic_ns();
        if (now >= deadline) co_return;
        co_await g.clock->sleep(std::min(step, std::chrono::nanoseconds(deadline - now)));
        step = std::min<std::chrono::nanoseconds>(step * 2, std::chrono::milliseconds(64));
    }
    co_await push_local_announcement(g.announcement.lock(), g.initiator);
}

// Installs the session of a handshake this node answered and records what the responder keeps of
// it: the initiator's ephemeral and where its message 1 came from (the per-source session count).
// With `replacing`, only over that session of the initiator (false when it is no longer the one).
bool install_answered(const peers::InstallContext& install, uint64_t initiator, const peers::PeerPath& path,
                      const crypto::SessionKeys& keys, const std::array<uint8_t, kEphemeralLen>& ephemeral,
                      const SocketAddr& source, bool admit_address, std::optional<uint64_t> replacing = std::nullopt) {
    const auto outcome = peers::install_peer_session(install, initiator, path, keys, replacing.has_value(),
                                                     replacing.value_or(0), admit_address);
    if (!outcome.installed) return false;
    std::optional<SocketAddr> before;
    bool ours = false;
    install.peers->peers->with_mut(initiator, [&](peers::PeerInfo& p) {
        if (p.session_id() != outcome.session_id) return;
        ours = true;
        p.handshake_ephemeral = ephemeral;
        before = std::exchange(p.answered_from, source);
    });
    if (ours) peers::move_answered_source(*install.peers, before, source);
    return true;
}

// How long the initiator of a session lets its responder stay quiet on it: the responder's probe of
// the session it held (displace_when_silent below, at most kProbeBound), twice over for a slow turn.
constexpr uint64_t kResponderQuiet_ns = 2 * maintenance::kProbeBound_ns;

// A proven session waiting to displace its peer's session, with what installs it. Everything of the
// node is held weakly: a candidate must not keep a shut-down node's tables alive.
struct Candidate {
    std::weak_ptr<peers::PeersComponent> tables;
    // Without its peer tables (`tables` above) and its liveness record (`liveness` below): the record
    // holds the peer tables (its recovery hook puts bindings back there), so either one held here
    // would keep the tables alive through the parked session they hold.
    peers::InstallContext install;
    uint64_t initiator = 0;
    peers::PeerPath path;
    crypto::SessionKeys keys;
    std::array<uint8_t, kEphemeralLen> ephemeral{};
    SocketAddr source;
    std::weak_ptr<AnnouncementPush> announcement;
    std::weak_ptr<Transport> transport;
    std::weak_ptr<peers::PeerLiveness> liveness;
    std::shared_ptr<rt::NodeClock> clock;
};

// Installs the candidate, over `replacing` when given; false when it was not installed.
bool install_candidate_now(Candidate& c, std::optional<uint64_t> replacing) {
    c.install.peers = c.tables.lock();
    if (!c.install.peers) return false;
    c.install.liveness = c.liveness.lock();
    const bool installed =
        install_answered(c.install, c.initiator, c.path, c.keys, c.ephemeral, c.source, true, replacing);
    c.install.peers.reset();
    c.install.liveness.reset();
    return installed;
}

// Once the candidate is installed, asks the initiator for its greeting again and greets it. The
// initiator greeted (and handed over) as soon as it held the session, while this end still probed the
// session it displaced and dropped what came on this one: a heartbeat on the installed session is the
// initiator's first one heard from this end, which greets and hands over once more
// (announce/regreet.hpp), now, not at this end's next heartbeat pass.
rt::Task<void> greet_installed(Candidate c) {
    if (auto transport = c.transport.lock()) {
        ConnectContext over;  // what a heartbeat on the peer's session needs
        over.install.peers = c.tables.lock();
        if (!over.install.peers) co_return;
        over.transport = std::move(transport);
        co_await prove_session(over, c.initiator);
    }
    co_await push_local_announcement(c.announcement.lock(), c.initiator);
}

rt::Task<void> install_candidate(Candidate c, std::optional<uint64_t> replacing) {
    if (install_candidate_now(c, replacing)) co_await greet_installed(std::move(c));
}

// Whether this node still hears `peer` on its session: not held for failed (by the probe, the
// session time-out or a stream's give-up).
bool answering(const peers::PeersComponent& tables, uint64_t peer) {
    return !tables.peer_lives || !tables.peer_lives->is_failed(peer);
}

// Probes the peer's current session as the liveness probe does (at least kProbeMinimum heartbeats
// over kProbeBound, or over half the session time-out when that is shorter: a live peer is heard
// within it, and the initiator, on the new keys already, must not time out meanwhile); the candidate
// replaces it only if nothing authenticated came on it meanwhile. Packets of the first quarter do not
// count: an initiator that
// moved to the new keys may still have had packets of the old session on their way (a send that
// held the old session, a link's delay). A window in which the old session was heard is followed by
// another, kDisplaceWindows in all, before the candidate is refused: a relay that lags behind on a
// loaded machine delivers the old session's packets, and the initiator's session-moved notice behind
// them, later than a quarter of the window (the notice installs the candidate at once whenever it
// comes, connect/session_moved.hpp); a live holder of the old session answers every window's probes.
// Installed at once when the old session fails meanwhile (or its peer is evicted); dropped when a
// newer candidate takes its place or another session does.
constexpr uint32_t kDisplaceWindows = 3;

rt::Task<void> displace_when_silent(Candidate c, std::shared_ptr<Session> old, SocketAddr old_addr) {
    const uint64_t candidate_id = c.keys.session_id;
    const uint64_t old_id = old->session_id();
    const uint64_t start = c.clock->monotonic_ns();
    uint64_t window_start = start;
    uint32_t window = 1;
    uint64_t bound = maintenance::kProbeBound_ns;
    if (auto liveness = c.liveness.lock())
        bound = std::min(bound, liveness->settings().failure_timeout.as_nanos_saturating() / 2);
    const uint64_t tick = std::max<uint64_t>(bound / maintenance::kProbeMinimum, 1'000'000);
    std::optional<uint64_t> accepted;  // the old session's count once the packets in flight had landed
    uint32_t probes = 0;
    bool refused = false;
    bool install = false;
    std::optional<uint64_t> over = old_id;
    for (;;) {
        {
            auto tables = c.tables.lock();
            if (!tables || !tables->pending_sessions->is_candidate(c.initiator, candidate_id)) co_return;
            const auto current =
                tables->peers->with(c.initiator, [](const peers::PeerInfo& p) { return p.session_id(); });
            if (!current) {
                install = true;
                over.reset();
                break;
            }
            if (*current != old_id) break;
            if (!answering(*tables, c.initiator)) {
                install = true;
                break;
            }
            const uint64_t now = c.clock->monotonic_ns();
            const uint64_t elapsed = now - window_start;
            if (!accepted && elapsed >= bound / 4) accepted = old->packets_accepted();
            if (accepted && old->packets_accepted() != *accepted) {
                if (window == kDisplaceWindows) {
                    refused = true;
                    break;
                }
                ++window;
                window_start = now;
                accepted.reset();
                probes = 0;
            }
            if (accepted && probes >= maintenance::kProbeMinimum && elapsed >= bound) {
                install = true;
                break;
            }
        }
        auto transport = c.transport.lock();
        if (!transport) co_return;
        ++probes;
        old->set_last_send_ns(c.clock->wall_ns());
        Bytes datagram = relay::outbound(*old, build_heartbeat(old->pool()));
        (void)transport->try_send_to(datagram, old_addr);
        transport.reset();
        co_await c.clock->sleep(std::chrono::nanoseconds(tick));
    }
    if (auto tables = c.tables.lock()) tables->pending_sessions->end_displacing(c.initiator, candidate_id, refused);
    peers::session_trace("displace-end self={:x} peer={:x} sid={:x} install={} refused={} window={} probes={} ms={}",
                         c.install.own_node_id, c.initiator, candidate_id, install, refused, window, probes,
                         (c.clock->monotonic_ns() - start) / 1'000'000);
    if (install) co_await install_candidate(std::move(c), over);
}

// The proof of a parked session came (from the receive path): installed at once when its peer's
// session no longer answers (or is gone), so the proving packet goes over it; otherwise held while
// that session is probed. Vouched for on the peer's session (its session-moved notice, named by
// `vouched_on`), it replaces that session at once.
void promote_candidate(Candidate c, const std::weak_ptr<rt::detail::Core>& core, std::optional<uint64_t> vouched_on) {
    auto tables = c.tables.lock();
    auto where = core.lock();
    if (!tables || !where) return;
    rt::RuntimeHandle runtime(std::move(where));
    std::shared_ptr<Session> old;
    SocketAddr old_addr;
    tables->peers->with(c.initiator, [&](const peers::PeerInfo& p) {
        old = p.session;
        old_addr = peers::path_addr(p.path);
    });
    if (old && vouched_on && old->session_id() == *vouched_on) {
        const bool installed = install_candidate_now(c, *vouched_on);
        peers::session_trace("moved-vouched self={:x} peer={:x} sid={:x} old={:x} installed={}", c.install.own_node_id,
                             c.initiator, c.keys.session_id, *vouched_on, installed);
        if (installed) rt::spawn(runtime, greet_installed(std::move(c))).detach();
        return;
    }
    if (old && old->active() && answering(*tables, c.initiator)) {
        peers::session_trace("displace-begin self={:x} peer={:x} sid={:x} old={:x}", c.install.own_node_id, c.initiator,
                             c.keys.session_id, old->session_id());
        // What the initiator sends meanwhile is read on the candidate's own session (its greeting
        // may prove a later life, and then installs it over the old one at once, see
        // peers/pending_sessions.hpp).
        peers::PendingSessions::Candidacy candidacy;
        candidacy.session = Session::create(c.keys, 1, false);
        candidacy.install_now = [c, old_id = old->session_id(), core]() mutable {
            auto where = core.lock();
            if (!where || !install_candidate_now(c, old_id)) return false;
            peers::session_trace("displace-proven self={:x} peer={:x} sid={:x} old={:x}", c.install.own_node_id,
                                 c.initiator, c.keys.session_id, old_id);
            rt::spawn(rt::RuntimeHandle(std::move(where)), greet_installed(std::move(c))).detach();
            return true;
        };
        if (tables->pending_sessions->begin_displacing(c.initiator, c.keys.session_id, std::move(candidacy)))
            rt::spawn(runtime, displace_when_silent(std::move(c), std::move(old), old_addr)).detach();
        return;
    }
    c.install.peers = std::move(tables);
    c.install.liveness = c.liveness.lock();
    const bool installed = install_answered(c.install, c.initiator, c.path, c.keys, c.ephemeral, c.source, true);
    c.install.peers.reset();
    c.install.liveness.reset();
    if (auto push = c.announcement.lock(); installed && push)
        rt::spawn(runtime, push_local_announcement(std::move(push), c.initiator)).detach();
}

}  // namespace

peers::PeerPath routed_path(const peers::AddrIndex& addr_index, uint64_t peer, uint8_t hops, const SocketAddr& addr) {
    const auto owner = addr_index.get(addr);
    const bool owned_by_other = owner && *owner != peer;
    if (hops == 0 && !owned_by_other) return peers::DirectPath{addr};
    peers::RelayedPath relayed;
    if (owned_by_other) relayed.relay_node = *owner;
    relayed.via_addr = addr;
    return relayed;
}

// The mark of an attempt whose answer came and is being installed (complete_routed_handshake): an
// entry without a handshake state. Taken away once the session is installed, or the attempt ended.

rt::Task<Result<relay::RoutedAnswer, NodeError>> connect_via(ConnectContext ctx, SocketAddr first_hop,
                                                             std::array<uint8_t, 32> peer_key, uint64_t peer,
                                                             bool installs_answer) {
    const auto prologue = crypto::mesh_handshake_prologue(ctx.node_id, peer);
    auto hs = crypto::build_noise_initiator(ctx.psk->bytes, peer_key, prologue);
    if (!hs) co_return std::unexpected(NodeError::fatal("handshake init failed: " + hs.error().to_string()));
    const auto own = le64(ctx.node_id);
    auto msg1 = hs->write_message(own);
    if (!msg1) co_return std::unexpected(NodeError::connection("write_message failed: " + msg1.error().to_string()));

    relay::PendingRouted& pending = *ctx.install.peers->pending_routed;
    const uint64_t key = relay::PendingRouted::key_of(peer);
    auto reg =
        pending.try_register(key, std::make_shared<crypto::HandshakeState>(std::move(*hs)), ctx.yields_to_peer_dial);
    if (!reg)
        co_return std::unexpected(
            NodeError::connection(fmt::format("connect_via: handshake already in flight for peer {:#x}", peer)));

    const Bytes frame =
        relay::routed_frame(relay::RouteHeader::fresh(ctx.node_id, peer), handshake_datagram(*msg1).span());
    auto sent = co_await ctx.transport->send_to(frame, first_hop);
    if (!sent) {
        pending.remove(key, reg->token);
        co_return std::unexpected(NodeError::connection("send failed: " + sent.error().to_string()));
    }

    const uint64_t deadline = rt::NodeClock::deadline_after(ctx.clock->monotonic_ns(), ctx.handshake_timeout);
    auto reply = co_await until_deadline(ctx.clock, deadline, reg->reply.recv());
    if (!reply) {
        // The receiving end goes first: an answer handed over from now on finds it gone and takes its
        // own mark away; one handed over before has left its mark, taken here.
        const uint64_t token = reg->token;
        reg.reset();
        pending.remove(key, token);
        release_answer_mark(pending, peer);
        co_return std::unexpected(NodeError::connection("handshake timeout"));
    }
    if (!*reply) {
        pending.remove(key, reg->token);
        co_return std::unexpected(NodeError::connection("handshake channel dropped"));
    }
    relay::RoutedReply answer = std::move(**reply);
    if (!answer || !installs_answer) release_answer_mark(pending, peer);
    if (!answer) {
        pending.remove(key, reg->token);
        co_return std::unexpected(NodeError::fatal("handshake failed: " + answer.error()));
    }
    co_return std::move(*answer);
}

rt::Task<void> take_routed_answer(const ConnectContext& ctx, uint64_t peer, SocketAddr first_hop,
                                  relay::RoutedAnswer answer, std::optional<uint64_t> held_before) {
    // An answer that took no hop came from the peer itself, at the address it answered from.
    const SocketAddr& addr = answer.hops == 0 ? answer.source : first_hop;
    const auto path = routed_path(*ctx.install.peers->addr_index, peer, answer.hops, addr);
    uint64_t current = 0;
    bool answered_here = false;
    ctx.install.peers->peers->with(peer, [&](const peers::PeerInfo& p) {
        current = p.session_id();
        answered_here = !p.proves_id();
    });
    if (held_before && current != 0 && current != *held_before && answered_here &&
        relay::route_source_of(ctx.node_id) > relay::route_source_of(peer)) {
        release_answer_mark(*ctx.install.peers->pending_routed, peer);
        co_return;
    }
    const bool replacing = current != 0;
    auto replaced = current_session(ctx, peer);
    const auto installed = peers::install_peer_session(ctx.install, peer, path, answer.keys);
    // Installed: this node's attempt is over.
    release_answer_mark(*ctx.install.peers->pending_routed, peer);
    // Replacing a session: the responder holds that one too while it lives, and probes it before it
    // takes this one, silent on this one meanwhile; that silence is not the peer's death. (A fresh
    // responder takes the session at once; one that outlived this node's restart probes for at most
    // half the session time-out, within which this node does not fail it either.)
    if (replacing && ctx.liveness && installed.installed)
        ctx.liveness->expect_quiet(
            peer, installed.session_id,
            rt::NodeClock::deadline_after(ctx.clock->monotonic_ns(), std::chrono::nanoseconds(kResponderQuiet_ns)));
    // The responder may take the new session at once on this node's word, given on the old one.
    if (replaced && installed.installed)
        if (auto runtime = rt::RuntimeHandle::current())
            rt::spawn(*runtime, tell_session_moved(ctx, peer, std::move(*replaced), installed.session_id)).detach();
    co_await prove_session(ctx, peer);
    // The responder greets once this proof reaches it; this end greets now.
    co_await push_local_announcement(ctx.announcement, peer);
    // A session that replaces one this node held: the peer takes it over the old one only once the
    // old one falls silent, and may hold this node for failed by then; only a signature made after
    // that proves this node to it.
    if (replacing) co_await push_renewed_announcement(ctx.announcement);
}

namespace {

uint64_t held_session(const ConnectContext& ctx, uint64_t peer) {
    return ctx.install.peers->peers->with(peer, [](const peers::PeerInfo& p) { return p.session_id(); }).value_or(0);
}

// Waits while another attempt of this node towards `peer` is in flight (the node's own re-dial of a
// new key, or another caller's connect), at most twice the handshake time-out: that attempt ends by
// its own time-out, and its answer's install is short. True when one was in flight.
rt::Task<bool> wait_for_attempt_in_flight(const ConnectContext& ctx, uint64_t peer) {
    relay::PendingRouted& pending = *ctx.install.peers->pending_routed;
    const uint64_t key = relay::PendingRouted::key_of(peer);
    const uint64_t deadline = rt::NodeClock::deadline_after(ctx.clock->monotonic_ns(), 2 * ctx.handshake_timeout);
    bool waited = false;
    for (;;) {
        auto ended = pending.on_end();
        if (!pending.contains(key)) co_return waited;
        waited = true;
        if (!co_await until_deadline(ctx.clock, deadline, ended.wait_unless_cancelled())) co_return true;
    }
}

}  // namespace

rt::Task<Result<uint64_t, NodeError>> connect_via_with_retries(ConnectContext ctx, SocketAddr first_hop,
                                                               std::array<uint8_t, 32> peer_key, uint64_t peer) {
    const uint64_t attempts = attempts_of(ctx.handshake_retries);
    std::optional<NodeError> last;
    for (uint64_t attempt = 1; attempt <= attempts; ++attempt) {
        const uint64_t held = held_session(ctx, peer);
        // Another handshake towards the peer in flight: its session, if it makes one, is this
        // connect's too; only when it fails does this connect dial.
        if (co_await wait_for_attempt_in_flight(ctx, peer)) {
            const uint64_t now_held = held_session(ctx, peer);
            if (now_held != 0 && now_held != held) co_return peer;
        }
        auto answer = co_await connect_via(ctx, first_hop, peer_key, peer, /*installs_answer=*/true);
        if (answer) {
            co_await take_routed_answer(ctx, peer, first_hop, std::move(*answer), held);
            co_return peer;
        }
        last = std::move(answer.error());
        if (attempt < attempts)
            co_await ctx.clock->sleep(std::chrono::milliseconds(100) * static_cast<int64_t>(attempt));
    }
    co_return std::unexpected(std::move(*last));
}

rt::Task<Result<relay::RoutedAnswer, NodeError>> connect_via(const node::ZereNode& node, SocketAddr first_hop,
                                                             std::array<uint8_t, 32> peer_key, uint64_t peer) {
    return connect_via(ConnectContext::from_node(node), first_hop, peer_key, peer);
}

rt::Task<Result<uint64_t, NodeError>> connect_via_with_retries(const node::ZereNode& node, SocketAddr first_hop,
                                                               std::array<uint8_t, 32> peer_key, uint64_t peer) {
    return connect_via_with_retries(ConnectContext::from_node(node), first_hop, peer_key, peer);
}

bool complete_routed_handshake(relay::PendingRouted& pending, uint32_t route_source, std::span<const uint8_t> message,
                               uint8_t hops, const SocketAddr& source) {
    // Only an answer's length can finish the attempt: anything else (junk, or the peer's own message 1
    // when both ends connect at once) leaves the attempt waiting and goes to the responder. An answer is
    // read on a copy of the waiting state, and the attempt is taken only when it reads: a datagram of
    // the right length that is no answer to this handshake (junk from the path) is dropped and the
    // attempt keeps waiting for the real one (the datagram goes on to the responder, which drops it).
    if (message.size() != kHandshakeAnswerLen) return false;
    std::optional<crypto::HandshakeState> answered;
    auto entry = pending.take_if(route_source, [&](const relay::PendingRouted::Entry& e) {
        if (!e.state) return false;  // an answer already being installed (below)
        crypto::HandshakeState trial = e.state->clone();
        if (!trial.read_message(message)) return false;
        answered.emplace(std::move(trial));
        return true;
    });
    if (!entry) return false;
    relay::RoutedReply reply = std::unexpected(std::string("handshake state missing"));
    if (answered) {
        auto keys = std::move(*answered).into_session_keys();
        if (!keys)
            reply = std::unexpected(keys.error().to_string());
        else
            reply = relay::RoutedAnswer{*keys, hops, source};
    }
    // Until the attempt has installed its session, it is still in flight for the crossing rule: the
    // peer's own message 1, coming just behind this answer, must not be answered as a first session
    // here while this end installs its own (each end would then hold the session the other replaced).
    // The mark goes when the session is installed, or when the attempt ends without it.
    std::optional<uint64_t> mark;
    if (answered && reply)
        if (auto r = pending.try_register(route_source, nullptr)) mark = r->token;
    // A waiter that gave up has closed its end; the answer is dropped then, and the mark with it.
    const bool sent = entry->reply && entry->reply->send(std::move(reply)).has_value();
    if (!sent && mark) pending.remove(route_source, *mark);
    return true;
}

RoutedAnswerOutcome answer_routed_handshake(const ConnectContext& ctx, const rt::RuntimeHandle& runtime,
                                            const PartitionSet* suppressed, const relay::RouteHeader& header,
                                            std::span<const uint8_t> message, const SocketAddr& source,
                                            HandshakeLimiter* limiter) {
    if (suppressed && suppressed->contains(source)) return RoutedAnswerOutcome::Suppressed;
    // Everything that costs no Diffie-Hellman first: the length, a repeat of an answered message 1,
    // then the ration of handshake work.
    if (message.size() < kMinMessage1Len) return RoutedAnswerOutcome::Refused;
    std::array<uint8_t, kEphemeralLen> ephemeral{};
    std::copy_n(message.begin(), kEphemeralLen, ephemeral.begin());
    peers::PeersComponent& tables = *ctx.install.peers;
    if (tables.seen_ephemerals->contains(ephemeral)) return RoutedAnswerOutcome::Duplicate;
    // Both ends dialling at once: the smaller id's attempt makes the session (see the header), unless
    // that attempt is a re-dial, which gives way: it may dial a key of the initiator's earlier life,
    // which the initiator cannot answer, and the two would then never meet.
    const uint64_t pending_key = relay::PendingRouted::key_of(header.source);
    const bool dialling = tables.pending_routed->contains(pending_key);
    if (dialling && relay::route_source_of(ctx.node_id) < header.source &&
        tables.pending_routed->holds_firm(pending_key))
        return RoutedAnswerOutcome::Crossed;
    if (limiter) {
        const auto verdict = limiter->admit(source, ctx.clock->monotonic_ns());
        if (verdict != HandshakeLimiter::Verdict::Admitted) return RoutedAnswerOutcome::RateLimited;
    }
    // Then the answer's place among the answers in flight: at the cap nothing is computed.
    auto permit = ctx.transport->detached_budget().try_acquire(DetachedKind::RoutedAnswer);
    if (!permit) return RoutedAnswerOutcome::Refused;
    const auto prologue = crypto::mesh_handshake_prologue(header.source, ctx.node_id);
    auto hs = crypto::build_noise_responder(ctx.psk->bytes, *ctx.static_keypair, prologue);
    if (!hs) return RoutedAnswerOutcome::Refused;
    auto payload = hs->read_message(message);
    if (!payload) return RoutedAnswerOutcome::Refused;
    // The payload names the initiator; its low 32 bits must be the route header's source.
    if (payload->size() < 8) return RoutedAnswerOutcome::Refused;
    const uint64_t initiator = read_le64(*payload);
    if (relay::route_source_of(initiator) != header.source) return RoutedAnswerOutcome::Refused;
    if (initiator == ctx.node_id) return RoutedAnswerOutcome::Refused;
    // The same message 1 again (a copy that took another road, or a replay): the session it made stays.
    if (!tables.seen_ephemerals->insert(ephemeral)) return RoutedAnswerOutcome::Duplicate;

    auto msg2 = hs->write_message({});
    if (!msg2) return RoutedAnswerOutcome::Refused;
    auto keys = std::move(*hs).into_session_keys();
    if (!keys) return RoutedAnswerOutcome::Refused;

    const auto path = routed_path(*tables.addr_index, initiator, header.hops, source);
    RoutedAnswerOutcome outcome = RoutedAnswerOutcome::Answered;
    std::optional<AnsweredGreeting> greeting;
    // A first session is installed at once, unless this node's own attempt towards the initiator is
    // in flight: its answer may still come (the initiator answered it before it began dialling), and
    // would replace this session at this end only. Parked, this one replaces that one here only once
    // the initiator proves it, and that one no longer answers (the initiator took this one instead).
    bool installed_now = false;
    if (!tables.peers->contains(initiator) && !dialling) {
        // A new peer counts against the caps on answered sessions, in all and per source address.
        // At the cap in all another answered peer makes room, the unproven ones of the busiest source
        // address first: one source cannot lock honest newcomers out.
        if (tables.answered_per_source->get(source).value_or(0) >= ctx.max_answered_sessions_per_source)
            return RoutedAnswerOutcome::OverCap;
        if (tables.peers->size() >= ctx.max_answered_sessions && !peers::make_room_for_answered(ctx.install))
            return RoutedAnswerOutcome::OverCap;
        // A first session: nothing to lose, so it is installed at once (this node can answer over it
        // straight away), but the address message 1 came from is not taken for pingwaves until a
        // packet of the session proves it.
        install_answered(ctx.install, initiator, path, *keys, ephemeral, source, false);
        installed_now = true;
    } else if (!dialling) {
        // Nothing to lose either over a session answered from the same address on which nothing ever
        // came: its initiator never took it (its attempt gave up before this node's answer reached it)
        // and dials again. Replaced at once while it is still the peer's session; a claim from
        // elsewhere, or one over a session that carried packets, is parked as any other.
        if (const auto unused = peers::unused_answered_session(tables, initiator, source))
            installed_now = install_answered(ctx.install, initiator, path, *keys, ephemeral, source, false, *unused);
    }
    if (installed_now) {
        if (ctx.announcement && ctx.liveness && ctx.announcement->get() && ctx.announcement->try_hold_waiting()) {
            greeting.emplace();
            greeting->slot = WaitingSlot(ctx.announcement);
            greeting->peers = ctx.install.peers;
            greeting->liveness = ctx.liveness;
            greeting->announcement = ctx.announcement;
            greeting->clock = ctx.clock;
            greeting->timeout = ctx.handshake_timeout;
            greeting->initiator = initiator;
            greeting->session_id =
                tables.peers->with(initiator, [](const peers::PeerInfo& p) { return p.session_id(); }).value_or(0);
            greeting->sightings = sightings_of(*ctx.liveness, initiator).value_or(0);
        }
    } else {
        // The peer has a session (or may have one soon, above): a message 1 anybody could have
        // replayed does not replace it. The new session waits for its initiator's first packet.
        peers::PendingSessions::Entry entry;
        entry.peer = initiator;
        entry.session = Session::create(*keys, 1, false);
        // The promotion must not hold the peer tables it is parked in (a cycle would keep them alive
        // after the node): it holds them weakly and does nothing once they are gone.
        Candidate candidate;
        candidate.tables = ctx.install.peers;
        candidate.install = ctx.install;
        candidate.install.peers.reset();
        candidate.install.liveness.reset();
        candidate.initiator = initiator;
        candidate.path = path;
        candidate.keys = *keys;
        candidate.ephemeral = ephemeral;
        candidate.source = source;
        candidate.announcement = ctx.announcement;
        candidate.transport = ctx.transport;
        candidate.liveness = ctx.liveness;
        candidate.clock = ctx.clock;
        // The proof is the initiator's first packet on the new session, so it can read a greeting once
        // installed. The entry holds the runtime weakly: its last holder must not be a parked session.
        entry.promote = [candidate = std::move(candidate), core = std::weak_ptr<rt::detail::Core>(runtime.core())](
                            std::optional<uint64_t> vouched_on) mutable {
            promote_candidate(std::move(candidate), core, vouched_on);
        };
        const uint64_t now = ctx.clock->monotonic_ns();
        entry.expires_ns = rt::NodeClock::deadline_after(now, kProofWindow);
        if (!tables.pending_sessions->add(keys->session_id, std::move(entry), now)) return RoutedAnswerOutcome::Refused;
        outcome = RoutedAnswerOutcome::AwaitingProof;
        peers::session_trace("answer-parked self={:x} peer={:x} sid={:x}", ctx.node_id, initiator, keys->session_id);
    }

    relay::RouteHeader back = relay::RouteHeader::fresh(ctx.node_id, initiator);
    Bytes frame = relay::routed_frame(back, handshake_datagram(*msg2).span());
    if (greeting)
        rt::spawn(runtime,
                  answer_then_greet(ctx.transport, std::move(frame), source, std::move(*permit), std::move(*greeting)))
            .detach();
    else
        rt::spawn(runtime, send_answer(ctx.transport, std::move(frame), source, std::move(*permit))).detach();
    return outcome;
}

}  // namespace qel::zere::connect

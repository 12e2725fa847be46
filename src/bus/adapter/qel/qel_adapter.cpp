#include "bus/adapter/qel/qel_adapter.hpp"

#include <algorithm>
#include <charconv>
#include <deque>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>
#include <variant>
#include <vector>

#include <fmt/format.h>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/clock.hpp"
#include "base/invariant.hpp"
#include "bus/adapter/factory.hpp"
#include "bus/adapter/qel/handshake_limiter.hpp"
#include "bus/adapter/qel/inbound_sequence.hpp"
#include "bus/adapter/qel/link_io.hpp"
#include "bus/adapter/qel/packing.hpp"
#include "crypto/noise.hpp"
#include "runtime/sync.hpp"
#include "runtime/time.hpp"
#include "zere/wire/heartbeat.hpp"
#include "zere/wire/protocol.hpp"
#include "zere/wire/reliability.hpp"
#include "zere/wire/session.hpp"
#include "zere/wire/transport.hpp"

namespace qel::bus {

using namespace boost::asio::experimental::awaitable_operators;
using platform::SocketAddr;
using Clock = std::chrono::steady_clock;

namespace qel_link {

// Every stream of the link is opened with a 64 KiB window: 128 packets in flight, reorder window 128.
constexpr uint32_t kStreamWindowBytes = 65536;
constexpr uint64_t kDefaultSocketBuffer = 64ull * 1024 * 1024;

// The peer session as this adapter uses it: the wire layer's session (keys, packet pool, streams,
// replay window) with the peer's address, the last time the link showed life and the alive flag.
struct Link {
    std::shared_ptr<zere::Session> wire;
    SocketAddr peer;
    std::atomic<uint64_t> last_heard_ns{0};
    std::atomic<bool> alive{true};
};

// One delivered packet's events as an inbound queue keeps them: the receive task hands over the
// packet whole (one move under the queue's lock, whatever its event count), and a poll makes the
// events' records, outside the lock.
struct InboundPacket {
    uint64_t packet = 0;    // the packets this queue had taken before it: the first half of its ids
    uint64_t sequence = 0;  // the packet's own sequence number, each event's insertion_ts
    std::vector<Bytes> events;
    size_t next = 0;  // the events before it were handed out or passed over
};

// One inbound shard's events, oldest first. Several streams (and, without reliability, reordered
// packets) feed one queue, so the packets' own sequence numbers are neither unique nor increasing
// here; an event's id ("<packet>:<index>") counts the packets this queue has taken instead, which
// keeps ids increasing in queue order and a poll position from ever passing over an event that was
// not returned.
struct InboundQueue {
    std::mutex mu;
    std::deque<InboundPacket> packets;  // never one with nothing left in it
    uint64_t taken = 0;
};

struct Counter {
    std::atomic<uint64_t> v{0};
    void add(uint64_t n = 1) noexcept { v.fetch_add(n, std::memory_order_relaxed); }
    uint64_t get() const noexcept { return v.load(std::memory_order_relaxed); }
};

// Optional decimal u64 with an optional leading '+', nothing else.
std::optional<uint64_t> parse_u64(std::string_view s) noexcept {
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    if (s.empty()) return std::nullopt;
    uint64_t v = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
    return v;
}

std::optional<std::pair<uint64_t, uint64_t>> split_id(std::string_view id) noexcept {
    const auto colon = id.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    auto a = parse_u64(id.substr(0, colon));
    auto b = parse_u64(id.substr(colon + 1));
    if (!a || !b) return std::nullopt;
    return std::pair{*a, *b};
}

}  // namespace qel_link

using namespace qel_link;

int compare_event_ids(std::string_view a, std::string_view b) noexcept {
    const auto na = split_id(a);
    const auto nb = split_id(b);
    if (na && nb) return *na < *nb ? -1 : (*na == *nb ? 0 : 1);
    const int c = a.compare(b);
    return c < 0 ? -1 : (c == 0 ? 0 : 1);
}

struct QelAdapter::State {
    QelAdapterConfig config;
    QelSocketBuffers buffers;
    SocketAddr bind_addr;
    SocketAddr peer_addr;

    std::shared_mutex session_mu;
    std::shared_ptr<Link> session;                    // cleared by the health probe and by shutdown
    std::atomic<std::shared_ptr<Link>> send_session;  // what on_batch sends over
    std::atomic<std::shared_ptr<zere::Transport>> socket;

    std::vector<std::unique_ptr<InboundQueue>> inbound;  // one per inbound shard

    std::atomic<bool> shutdown_flag{false};
    rt::Notify shutdown_notify;
    rt::AsyncMutex tasks_mu;
    std::vector<rt::JoinHandle<void>> tasks;  // guarded by tasks_mu
    HandshakeLimiter limiter;
    std::atomic<bool> initialized{false};

    Counter packets_sent, packets_delivered, events_delivered, datagrams_dropped, sequences_refused, sequences_skipped,
        heartbeats_accepted, handshakes_limited, streams_refused;
};

namespace {

using State = QelAdapter::State;

struct Handshaken {
    crypto::SessionKeys keys;
    SocketAddr peer;
};
using AttemptResult = Result<Handshaken, AdapterError>;

AdapterError connection(std::string_view what, const std::string& detail) {
    return AdapterError::connection(fmt::format("{}: {}", what, detail));
}

rt::Task<AttemptResult> initiator_attempt(std::shared_ptr<State> st, std::shared_ptr<zere::Transport> sock) {
    const auto& cfg = st->config;
    if (!cfg.peer_static_pubkey) co_return std::unexpected(AdapterError::fatal("missing peer public key"));
    auto hs = crypto::build_noise_initiator(cfg.psk, *cfg.peer_static_pubkey, {});
    if (!hs) co_return std::unexpected(AdapterError::fatal("handshake init failed: " + hs.error().message));
    auto m1 = hs->write_message({});
    if (!m1) co_return std::unexpected(connection("write_message failed", m1.error().message));
    const Bytes packet = zere::PacketBuilder::for_handshake(zere::Key32{})->build_handshake(*m1);
    auto sent = co_await sock->send_to(packet, st->peer_addr);
    if (!sent) co_return std::unexpected(connection("send failed", sent.error().to_string()));
    for (;;) {
        auto d = co_await sock->recv();
        if (!d) co_return std::unexpected(connection("recv failed", d.error().to_string()));
        if (!(d->source == st->peer_addr)) continue;
        auto p = zere::QelHeader::parse(d->data, d->source);
        if (!p || !p->header.is_handshake()) continue;
        auto read = hs->read_message(p->payload.span());
        if (!read) co_return std::unexpected(connection("read_message failed", read.error().message));
        auto keys = std::move(*hs).into_session_keys();
        if (!keys) co_return std::unexpected(AdapterError::fatal("key extraction failed: " + keys.error().message));
        co_return Handshaken{*keys, st->peer_addr};
    }
}

// The last handshake message a responder attempt refused; reported when the attempt's deadline passes.
using Refusal = std::shared_ptr<std::optional<AdapterError>>;

rt::Task<AttemptResult> responder_attempt(std::shared_ptr<State> st, std::shared_ptr<zere::Transport> sock,
                                          Refusal last_refusal) {
    const auto& cfg = st->config;
    if (!cfg.static_keypair) co_return std::unexpected(AdapterError::fatal("missing static keypair"));
    for (;;) {
        auto d = co_await sock->recv();
        if (!d) co_return std::unexpected(connection("recv failed", d.error().to_string()));
        auto p = zere::QelHeader::parse(d->data, d->source);
        if (!p || !p->header.is_handshake()) continue;
        if (!st->limiter.admit(d->source)) {
            st->handshakes_limited.add();
            continue;
        }
        auto hs = crypto::build_noise_responder(cfg.psk, cfg.static_keypair->secret, {});
        if (!hs) co_return std::unexpected(AdapterError::fatal("handshake init failed: " + hs.error().message));
        auto read = hs->read_message(p->payload.span());
        if (!read) {
            // Anyone can send a datagram with the handshake flag; one that is not our initiator's
            // message must not end the wait, or four junk datagrams would make init fail without any
            // key. It is dropped and counted; the attempt still ends at its deadline, reporting the
            // last refusal when nothing better came.
            st->datagrams_dropped.add();
            *last_refusal = connection("read_message failed", read.error().message);
            continue;
        }
        auto m2 = hs->write_message({});
        if (!m2) co_return std::unexpected(connection("write_message failed", m2.error().message));
        const Bytes packet = zere::PacketBuilder::for_handshake(zere::Key32{})->build_handshake(*m2);
        auto sent = co_await sock->send_to(packet, d->source);
        if (!sent) co_return std::unexpected(connection("send failed", sent.error().to_string()));
        auto keys = std::move(*hs).into_session_keys();
        if (!keys) co_return std::unexpected(AdapterError::fatal("key extraction failed: " + keys.error().message));
        co_return Handshaken{*keys, d->source};
    }
}

rt::Task<AttemptResult> run_attempts(std::shared_ptr<State> st, std::shared_ptr<zere::Transport> sock) {
    const uint64_t attempts = std::max<uint64_t>(st->config.handshake_retries, 1);
    const auto deadline = st->config.handshake_timeout.to_chrono();
    const bool initiator = st->config.role == QelAdapterConfig::Role::Initiator;
    for (uint64_t n = 1;; ++n) {
        auto refusal = std::make_shared<std::optional<AdapterError>>();
        auto attempt = initiator ? initiator_attempt(st, sock) : responder_attempt(st, sock, refusal);
        auto r = co_await rt::timeout(deadline, std::move(attempt));
        AttemptResult outcome =
            r ? std::move(*r)
              : std::unexpected(*refusal ? std::move(**refusal) : AdapterError::connection("handshake timeout"));
        if (outcome || n >= attempts) co_return outcome;
        co_await rt::sleep(
            std::min<std::chrono::milliseconds>(std::chrono::milliseconds(100) * n, std::chrono::milliseconds(5000)));
    }
}

// "<packet>:<index>", written without a formatter: short enough to stay inside the string object.
std::string event_id(uint64_t packet, uint64_t index) {
    char buf[2 * 20 + 1];
    char* end = std::to_chars(buf, buf + 20, packet).ptr;
    *end++ = ':';
    end = std::to_chars(end, buf + sizeof buf, index).ptr;
    return std::string(buf, end);
}

void push_events(State& st, uint16_t shard, uint64_t sequence, std::vector<Bytes>&& events) {
    InboundQueue& q = *st.inbound[shard];
    std::lock_guard lock(q.mu);
    // A packet without events still takes its number, as every delivered packet does.
    const uint64_t packet = q.taken++;
    if (!events.empty()) q.packets.push_back(InboundPacket{packet, sequence, std::move(events), 0});
}

// The receive task's per-stream delivery state and the datagram handling of one pass.
struct Receiver {
    std::shared_ptr<State> st;
    std::shared_ptr<Link> link;
    uint16_t num_shards;
    InboundStreams streams;

    // `data` may be a view of the receive buffer: nothing of it is kept (opening writes the plaintext,
    // and so the events, to storage of its own).
    void handle(Bytes data, const SocketAddr& source) {
        auto p = zere::QelHeader::parse(std::move(data), source);
        if (!p || p->header.session_id() != link->wire->session_id() || p->header.is_handshake()) {
            st->datagrams_dropped.add();
            return;
        }
        if (p->header.is_heartbeat()) {
            if (p->source == link->peer && link->wire->accept_heartbeat(*p)) {
                link->last_heard_ns.store(wall_ns(), std::memory_order_relaxed);
                st->heartbeats_accepted.add();
            } else {
                st->datagrams_dropped.add();
            }
            return;
        }
        // Length, tag and replay window; the data packet's source address is not checked, so the peer
        // may change address (the tag proves who sent it).
        auto opened = link->wire->accept_packet(*p);
        if (!opened) {
            st->datagrams_dropped.add();
            return;
        }
        const uint64_t stream_id = opened->header.stream_id();
        const uint64_t sequence = opened->header.sequence();
        InboundSequence* found = streams.gate(stream_id);
        if (found == nullptr) {
            st->streams_refused.add();
            st->datagrams_dropped.add();
            return;
        }
        InboundSequence& gate = *found;
        const uint64_t refused_before = gate.refused(), skipped_before = gate.skipped();
        const bool deliver = gate.accept(sequence);
        st->sequences_refused.add(gate.refused() - refused_before);
        st->sequences_skipped.add(gate.skipped() - skipped_before);
        if (deliver) {
            const auto shard = static_cast<uint16_t>(stream_id % num_shards);
            st->events_delivered.add(opened->events.size());
            push_events(*st, shard, sequence, std::move(opened->events));
            st->packets_delivered.add();
        } else {
            st->datagrams_dropped.add();
        }
        link->last_heard_ns.store(wall_ns(), std::memory_order_relaxed);
    }
};

rt::Task<void> yield_to_runtime() {
    co_await boost::asio::post(co_await boost::asio::this_coro::executor, boost::asio::use_awaitable);
}

rt::Task<void> receive_task(std::shared_ptr<State> st, std::shared_ptr<zere::Transport> sock,
                            std::shared_ptr<Link> link) {
    Receiver rx{
        st, link, st->config.num_shards,
        InboundStreams(link->wire->default_reliable(), zere::ReliableStream::window_for_credit(kStreamWindowBytes))};
    // Datagrams already waiting are taken up to 32 per system call (one recvfrom per datagram cost
    // more than the rest of the receive), without a wait each; the task waits (for the socket or for
    // shutdown) only once the socket is empty. Waiting on the two for every datagram cost more than
    // opening it. Every 64 datagrams or so the task lets the runtime's other work run.
    constexpr size_t kPerTurn = 64;
    DatagramBatch batch(zere::Transport::kRecvRoom);
    const int fd = sock->native_handle();
    for (;;) {
        for (size_t handled = 0;;) {
            if (st->shutdown_flag.load(std::memory_order_acquire)) co_return;
            auto got = batch.receive(fd);
            if (got && *got == 0) break;  // nothing waiting: wait below
            if (got) {
                for (size_t i = 0; i < *got; ++i) rx.handle(batch.datagram(i), batch.source(i));
                handled += *got;
            } else {
                ++handled;  // a receive error concerns one datagram at most
            }
            if (handled >= kPerTurn) {
                handled = 0;
                co_await yield_to_runtime();
            }
        }
        auto woken = st->shutdown_notify.notified();
        if (st->shutdown_flag.load(std::memory_order_acquire)) co_return;
        auto r = co_await (sock->wait_readable() || woken.wait());
        if (r.index() == 1) co_return;
    }
}

rt::Task<void> heartbeat_task(std::shared_ptr<State> st, std::shared_ptr<zere::Transport> sock,
                              std::shared_ptr<Link> link) {
    const auto interval = st->config.heartbeat_interval.to_chrono();
    auto next = Clock::now();
    for (;;) {
        auto woken = st->shutdown_notify.notified();
        if (st->shutdown_flag.load(std::memory_order_acquire) || !link->alive.load(std::memory_order_acquire))
            co_return;
        // A lost heartbeat is only a missed beat; the next tick sends another. Named, not a temporary of the co_await
        // expression (see the g++ 12 note in runtime/runtime.hpp).
        auto beat = zere::build_heartbeat(link->wire->pool());
        (void)co_await sock->send_to(std::move(beat), link->peer);
        // Missed ticks are skipped rather than sent in a burst.
        next += interval;
        if (const auto now = Clock::now(); next < now) next = now + interval;
        auto r = co_await (rt::sleep_until(next) || woken.wait());
        if (r.index() == 1) co_return;
    }
}

}  // namespace

QelAdapter::QelAdapter(std::shared_ptr<State> st) : st_(std::move(st)) {}

QelAdapter::~QelAdapter() {
    // Without a shutdown the tasks would keep the socket and keep sending heartbeats; stop them.
    st_->shutdown_flag.store(true, std::memory_order_release);
    st_->shutdown_notify.notify_all();
    if (auto g = st_->tasks_mu.try_lock()) {
        for (auto& t : st_->tasks) t.abort();
    }
}

Result<std::shared_ptr<QelAdapter>, AdapterError> QelAdapter::create(QelAdapterConfig config,
                                                                     QelSocketBuffers buffers) {
    if (auto ok = check_qel_adapter_settings(config); !ok)
        return std::unexpected(AdapterError::fatal("invalid config: " + ok.error()));
    auto bind = SocketAddr::parse(config.bind_addr);
    if (!bind) return std::unexpected(AdapterError::fatal("invalid config: bind_addr: " + bind.error().message));
    auto peer = SocketAddr::parse(config.peer_addr);
    if (!peer) return std::unexpected(AdapterError::fatal("invalid config: peer_addr: " + peer.error().message));

    auto st = std::make_shared<State>();
    st->inbound.reserve(config.num_shards);
    for (uint16_t i = 0; i < config.num_shards; ++i) st->inbound.push_back(std::make_unique<InboundQueue>());
    st->config = std::move(config);
    st->buffers = buffers;
    st->bind_addr = *bind;
    st->peer_addr = *peer;
    return std::shared_ptr<QelAdapter>(new QelAdapter(std::move(st)));
}

rt::Task<AdapterResult> QelAdapter::init() {
    std::shared_ptr<State> st = st_;
    if (st->initialized.load(std::memory_order_acquire)) co_return AdapterResult{};

    auto runtime = rt::RuntimeHandle::current();
    if (!runtime) co_return std::unexpected(AdapterError::connection("socket creation failed: no runtime"));
    zere::TransportSettings settings;
    settings.bind_addr = st->bind_addr;
    uint64_t rcv = kDefaultSocketBuffer, snd = kDefaultSocketBuffer;
    if (st->buffers.recv_buffer_size && st->buffers.send_buffer_size) {
        rcv = *st->buffers.recv_buffer_size;
        snd = *st->buffers.send_buffer_size;
    }
    settings.recv_buffer_bytes = static_cast<int>(std::min<uint64_t>(rcv, INT32_MAX));
    settings.send_buffer_bytes = static_cast<int>(std::min<uint64_t>(snd, INT32_MAX));
    auto bound = zere::Transport::bind(*runtime, settings);
    if (!bound) co_return std::unexpected(connection("socket creation failed", bound.error().to_string()));
    std::shared_ptr<zere::Transport> sock = *bound;
    st->socket.store(sock, std::memory_order_release);

    auto hs = co_await run_attempts(st, sock);
    if (!hs) co_return std::unexpected(std::move(hs.error()));

    const bool reliable = st->config.reliability != QelAdapterConfig::Reliability::None;
    auto link = std::make_shared<Link>();
    link->wire = zere::Session::create(hs->keys, st->config.packet_pool_size, reliable);
    link->peer = hs->peer;
    link->last_heard_ns.store(wall_ns(), std::memory_order_relaxed);
    st->send_session.store(link, std::memory_order_release);
    {
        std::unique_lock lock(st->session_mu);
        st->session = link;
    }

    auto recv = rt::spawn(*runtime, receive_task(st, sock, link));
    auto beat = rt::spawn(*runtime, heartbeat_task(st, sock, link));
    {
        auto guard = co_await st->tasks_mu.lock();
        st->tasks.push_back(std::move(recv));
        st->tasks.push_back(std::move(beat));
    }
    st->initialized.store(true, std::memory_order_release);
    co_return AdapterResult{};
}

rt::Task<BatchResult> QelAdapter::on_batch(std::shared_ptr<const EventBatch> batch) {
    std::shared_ptr<State> st = st_;
    std::shared_ptr<Link> link = st->send_session.load(std::memory_order_acquire);
    if (!link) co_return std::unexpected(AdapterError::connection("not connected"));
    std::shared_ptr<zere::Transport> sock = st->socket.load(std::memory_order_acquire);
    if (!sock) co_return std::unexpected(AdapterError::connection("socket not initialized"));

    // An event no packet can carry would only be dropped by the peer's parser: it is left out and
    // reported in the receipt, so the bus counts exactly that one as dropped; the rest goes on.
    BatchReceipt receipt;
    const std::vector<PacketSpan> packets = plan_packets(batch->events, &receipt.events_dropped);

    const uint64_t stream_id = batch->shard_id;
    auto stream = link->wire->streams().get_or_create_default(stream_id);
    bool reliable = false;
    {
        std::lock_guard lock(stream->mutex);
        reliable = stream->reliability->is_reliable();
    }
    const uint8_t flags = reliable ? zere::kFlagReliable : 0;

    // The packets are sealed a group at a time and each group goes out through the transport's batched
    // send, in as few system calls as the socket allows; a group bounds what is sealed ahead of the
    // socket. A full socket buffer or device queue is waited out there, as every send of the socket
    // does. Should a send fail, the packets of the group not yet sent are never sent, and the
    // receiver gives their sequence numbers up as it does for lost ones.
    constexpr size_t kSendGroup = zere::Transport::kSendBatch;
    const SocketAddr peer = link->peer;
    zere::PooledBuilder builder = link->wire->pool().acquire();
    std::vector<Bytes> refs;
    refs.reserve(64);
    std::vector<Bytes> sealed;
    std::vector<uint64_t> sequences;
    sealed.reserve(std::min(packets.size(), kSendGroup));
    sequences.reserve(sealed.capacity());
    for (size_t group = 0; group < packets.size(); group += kSendGroup) {
        sealed.clear();
        sequences.clear();
        for (size_t k = group; k < std::min(packets.size(), group + kSendGroup); ++k) {
            const PacketSpan& span = packets[k];
            // Views without an owner: the batch keeps the events alive while they are copied into the
            // packet, and no reference count (a line every producer and batch of these bytes writes to)
            // is touched per event.
            refs.clear();
            for (size_t i = span.first; i < span.first + span.count; ++i) {
                const Bytes& raw = batch->events[i].raw;
                refs.push_back(Bytes::share(nullptr, raw.data(), raw.size()));
            }
            stream->touch(qel::wall_ns());
            const uint64_t sequence = stream->tx_seq.fetch_add(1, std::memory_order_relaxed);
            auto packet = builder->build(stream_id, sequence, refs, flags);
            if (!packet) QEL_BUG("BUG: a planned packet exceeds the payload bound");
            sealed.push_back(std::move(*packet));
            sequences.push_back(sequence);
        }
        const auto sent = co_await sock->send_batch(sealed, std::span<const SocketAddr>(&peer, 1));
        st->packets_sent.add(sent.sent);
        if (reliable && sent.sent > 0) {
            std::lock_guard lock(stream->mutex);
            for (size_t k = 0; k < sent.sent; ++k)
                stream->reliability->on_send(zere::StreamPacket{sequences[k], std::move(sealed[k])});
        }
        if (sent.error) co_return std::unexpected(connection("send failed", sent.error->to_string()));
    }
    link->last_heard_ns.store(wall_ns(), std::memory_order_relaxed);
    co_return receipt;
}

rt::Task<AdapterResult> QelAdapter::flush() { co_return AdapterResult{}; }

bool QelAdapter::hands_out_once() const noexcept { return true; }

rt::Task<Result<ShardPollResult, AdapterError>> QelAdapter::poll_shard(uint16_t shard_id,
                                                                       std::optional<std::string> from_id,
                                                                       uint64_t limit) {
    ShardPollResult page;
    if (shard_id < st_->inbound.size()) {
        InboundQueue& q = *st_->inbound[shard_id];
        // What the page takes, moved out under the lock (whole packets at once where it can); the
        // records are made after it is released, so the receive task never waits behind them.
        struct Taken {
            uint64_t packet, sequence;
            std::vector<Bytes> events;
            uint64_t first_index;  // the index in its packet of events[0]
        };
        std::vector<Taken> taken;
        uint64_t count = 0;
        // The position is read once. Ids increase in queue order when compared as numbers, so once
        // an event lies after a numeric position every later one does too. Compared as text (a
        // position that is not "<n>:<n>") they do not, and each event is compared on its own.
        const auto from = from_id ? split_id(*from_id) : std::nullopt;
        bool past_from = !from_id;
        {
            std::lock_guard lock(q.mu);
            while (count < limit && !q.packets.empty()) {
                InboundPacket& c = q.packets.front();
                const size_t size = c.events.size();
                // Polling consumes: an event at or before the caller's position is dropped for good.
                size_t run = size - c.next;
                if (!past_from && from) {
                    if (c.packet < from->first) {
                        c.next = size;
                    } else if (c.packet == from->first) {
                        c.next = std::max<size_t>(c.next, from->second >= size ? size : from->second + 1);
                    } else {
                        past_from = true;
                    }
                    run = size - c.next;
                } else if (!past_from) {
                    while (c.next < size && compare_event_ids(event_id(c.packet, c.next), *from_id) <= 0) ++c.next;
                    run = c.next < size ? 1 : 0;
                }
                run = std::min<uint64_t>(run, limit - count);
                if (run != 0) {
                    if (c.next == 0 && run == size) {
                        taken.push_back(Taken{c.packet, c.sequence, std::move(c.events), 0});
                    } else {
                        const auto from = c.events.begin() + static_cast<std::ptrdiff_t>(c.next);
                        std::vector<Bytes> part(std::make_move_iterator(from),
                                                std::make_move_iterator(from + static_cast<std::ptrdiff_t>(run)));
                        taken.push_back(Taken{c.packet, c.sequence, std::move(part), c.next});
                    }
                    c.next += run;
                    count += run;
                }
                if (c.next >= size) q.packets.pop_front();
            }
            page.has_more = !q.packets.empty();
        }
        page.events.reserve(count);
        for (Taken& t : taken) {
            // The ids of one packet share "<packet>:", written once.
            char id[2 * 20 + 1];
            char* const index = std::to_chars(id, id + 20, t.packet).ptr + 1;
            index[-1] = ':';
            for (size_t i = 0; i < t.events.size(); ++i) {
                StoredEvent e;
                e.id.assign(id, std::to_chars(index, id + sizeof id, t.first_index + i).ptr);
                e.raw = std::move(t.events[i]);
                e.insertion_ts = t.sequence;
                e.shard_id = shard_id;
                page.events.push_back(std::move(e));
            }
        }
    }
    if (!page.events.empty()) page.next_id = page.events.back().id;
    co_return page;
}

rt::Task<bool> QelAdapter::is_healthy() {
    if (!st_->initialized.load(std::memory_order_acquire)) co_return false;
    {
        std::shared_lock lock(st_->session_mu);
        if (!st_->session) co_return false;
        const uint64_t now = wall_ns();
        const uint64_t heard = st_->session->last_heard_ns.load(std::memory_order_relaxed);
        const uint64_t elapsed = now > heard ? now - heard : 0;
        if (static_cast<unsigned __int128>(elapsed) <= st_->config.session_timeout.total_nanos())
            co_return st_->session->alive.load(std::memory_order_acquire);
    }
    // Silent too long: the session is dropped for good and the heartbeat task ends at its next tick.
    std::unique_lock lock(st_->session_mu);
    if (st_->session) {
        st_->session->alive.store(false, std::memory_order_release);
        st_->session.reset();
    }
    co_return false;
}

rt::Task<AdapterResult> QelAdapter::shutdown() {
    std::shared_ptr<State> st = st_;
    st->shutdown_flag.store(true, std::memory_order_release);
    st->shutdown_notify.notify_all();
    {
        std::unique_lock lock(st->session_mu);
        if (st->session) {
            st->session->alive.store(false, std::memory_order_release);
            st->session.reset();
        }
    }
    auto guard = co_await st->tasks_mu.lock();
    auto tasks = std::move(st->tasks);
    st->tasks.clear();
    for (auto& t : tasks) (void)co_await t.join();
    st->initialized.store(false, std::memory_order_release);
    co_return AdapterResult{};
}

std::optional<platform::SocketAddr> QelAdapter::local_addr() const {
    auto sock = st_->socket.load(std::memory_order_acquire);
    if (!sock) return std::nullopt;
    return sock->local_addr();
}

HandshakeLimiter& QelAdapter::handshake_limiter() noexcept { return st_->limiter; }

QelAdapterCounters QelAdapter::counters() const {
    QelAdapterCounters c;
    c.packets_sent = st_->packets_sent.get();
    c.packets_delivered = st_->packets_delivered.get();
    c.events_delivered = st_->events_delivered.get();
    c.datagrams_dropped = st_->datagrams_dropped.get();
    c.sequences_refused = st_->sequences_refused.get();
    c.sequences_skipped = st_->sequences_skipped.get();
    c.heartbeats_accepted = st_->heartbeats_accepted.get();
    c.handshakes_limited = st_->handshakes_limited.get();
    c.streams_refused = st_->streams_refused.get();
    return c;
}

}  // namespace qel::bus

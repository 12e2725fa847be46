#include "zere/blob/node_link.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>

#include "zere/node/node.hpp"
#include "zere/node/receive_slots.hpp"
#include "zere/node/stream_consumption.hpp"
#include "zere/node/streams.hpp"
#include "zere/receive/dispatch_slots.hpp"
#include "zere/streams/credit.hpp"
#include "zere/streams/path_room.hpp"
#include "zere/wire/outbound.hpp"

namespace qel::zere::blob {

namespace {

// 0x1100: one request per event.
class RequestHandler final : public node::SubprotocolHandler {
public:
    explicit RequestHandler(std::shared_ptr<BlobTransferEngine> e) : engine_(std::move(e)) {}
    void handle(const node::InboundEvent& ev) override {
        engine_->handle_request(ev.from_node, ev.stream_id, ev.bytes);
    }

private:
    std::shared_ptr<BlobTransferEngine> engine_;
};

// Stream data of transfer streams, delivered one event at a time. The engine is the consumer of
// these events: each one taken counts toward the receiving stream's credit (4 + length, and 84 more
// for the first event of its packet).
class AnswerHandler final : public node::SubprotocolHandler {
public:
    AnswerHandler(std::shared_ptr<BlobTransferEngine> e, std::shared_ptr<peers::PeersComponent> peers,
                  std::shared_ptr<node::StreamsComponent> streams)
        : engine_(std::move(e)), peers_(std::move(peers)), streams_(std::move(streams)) {}
    void handle(const node::InboundEvent& ev) override {
        Bytes b = ev.buffer.size() == ev.bytes.size() ? ev.buffer : Bytes::copy_from(ev.bytes);
        const uint64_t cost = 4 + b.size() + (ev.index == 0 ? 84 : 0);
        engine_->waiters().handle_event(ev.stream_id, ev.from_node, ev.sequence, ev.index, ev.event_count,
                                        std::move(b));
        auto session = peers_->peers->with(ev.from_node, [](const peers::PeerInfo& p) { return p.session; });
        if (!session || !*session) return;
        if (auto state = (*session)->streams().get(ev.stream_id))
            streams::note_consumed(streams_->consumed_hook.get(), ev.from_node, ev.stream_id, *state, cost);
    }

private:
    std::shared_ptr<BlobTransferEngine> engine_;
    std::shared_ptr<peers::PeersComponent> peers_;
    std::shared_ptr<node::StreamsComponent> streams_;
};

// A stream send's failure as the link reports it (the text unchanged).
LinkError link_error_of(const streams::StreamSendError& e) {
    switch (e.kind) {
        case streams::StreamSendError::Kind::NotConnected: return LinkError::no_session(e.to_string());
        case streams::StreamSendError::Kind::Backpressure: return LinkError::backpressure(e.to_string());
        case streams::StreamSendError::Kind::Transport: break;
    }
    return LinkError::send_failed(e.to_string());
}

}  // namespace

LinkResult NodeBlobLink::open_stream(uint64_t peer, uint64_t stream_id, uint32_t window_bytes) {
    StreamConfig config{window_bytes, 1, true, false};
    auto h = streams::open_stream(ctx_, peer, stream_id, config, stream_limit_);
    // The stream layer refuses an open only for want of a session.
    if (!h) return std::unexpected(LinkError::no_session(h.error().to_string()));
    return {};
}

LinkResult NodeBlobLink::open_answer_stream(uint64_t holder, uint64_t stream_id, uint32_t window_bytes) {
    auto opened = open_stream(holder, stream_id, window_bytes);
    if (!opened || !ctx_.streams || !ctx_.streams->credit_ledger) return opened;
    // The chunks of a read follow each other from one holder: each answer stream starts from the
    // credit the one before it grew to, instead of regrowing it from the starting window over a
    // round trip per doubling.
    auto session = streams::peer_session(ctx_, holder);
    if (auto state = session ? session->streams().get(stream_id) : nullptr)
        (void)ctx_.streams->credit_ledger->inherit(holder, state, ctx_.clock->monotonic_ns());
    return opened;
}

rt::Task<LinkResult> NodeBlobLink::send_request(uint64_t holder, uint64_t stream_id, std::vector<uint8_t> event) {
    auto peer = ctx_.peers->peers->with(holder, [](const peers::PeerInfo& p) {
        return std::pair<SocketAddr, std::shared_ptr<Session>>(peers::path_addr(p.path), p.session);
    });
    if (!peer || !peer->second)
        co_return std::unexpected(LinkError::no_session(fmt::format("transfer control: no session for {:#x}", holder)));
    const auto& session = peer->second;
    auto state = session->streams().get_or_create_default(stream_id);
    state->touch(ctx_.clock->wall_ns());
    const uint64_t seq = state->tx_seq.fetch_add(1, std::memory_order_relaxed);
    Bytes datagram;
    {
        PooledBuilder builder = session->pool().acquire();
        const Bytes ev(std::move(event));
        auto built =
            builder->build_subprotocol(stream_id, seq, std::span<const Bytes>(&ev, 1), 0, kTransferSubprotocol);
        if (!built)
            co_return std::unexpected(
                LinkError::encode("transfer control: encode failed: " + built.error().to_string()));
        datagram = std::move(*built);
    }
    // Named, not a temporary of the co_await expression (see the g++ 12 note in runtime/runtime.hpp).
    Bytes framed = relay::outbound(*session, std::move(datagram));
    auto sent = co_await ctx_.transport->send_to(std::move(framed), peer->first);
    if (!sent)
        co_return std::unexpected(LinkError::send_failed("transfer control: send failed: " + sent.error().message));
    co_return LinkResult{};
}

rt::Task<LinkResult> NodeBlobLink::send_with_retry(uint64_t peer, uint64_t stream_id, Bytes frame, uint32_t retries) {
    std::vector<Bytes> frames;
    frames.push_back(std::move(frame));
    co_return co_await send_frames(peer, stream_id, std::move(frames), retries);
}

rt::Task<LinkResult> NodeBlobLink::send_frames(uint64_t peer, uint64_t stream_id, std::vector<Bytes> frames,
                                               uint32_t retries) {
    StreamHandle h;
    h.peer_node_id = peer;
    h.stream_id = stream_id;
    h.config = StreamConfig{kHolderWindowBytes, 1, true, false};
    // The incarnation the holder task opened (a stream reopened meanwhile is the one sent on).
    auto session = streams::peer_session(ctx_, peer);
    auto state = session ? session->streams().get(stream_id) : nullptr;
    if (!state) co_return std::unexpected(LinkError::no_session(streams::StreamSendError::not_connected().to_string()));
    h.ordinal = state->ordinal;
    // One call for every frame: each frame is a packet of its own (8000 bytes fill one), the first
    // needs credit or is retried, the later ones wait for credit as acknowledgements and grants come
    // back, so the window stays full without a round trip per frame.
    auto r = co_await streams::send_with_retry(ctx_, h, std::move(frames), retries);
    if (!r) co_return std::unexpected(link_error_of(r.error()));
    co_return LinkResult{};
}

size_t NodeBlobLink::frame_bytes(uint64_t peer) {
    // A frame is one event: its 4-byte length goes into the packet's payload too.
    const uint32_t room = streams::peer_payload_room(*ctx_.peers, peer, ctx_.clock->monotonic_ns());
    return std::min<size_t>(kFrameSize, room - 4);
}

bool NodeBlobLink::has_unacked(uint64_t peer, uint64_t stream_id) {
    auto session = streams::peer_session(ctx_, peer);
    if (!session) return false;
    auto state = session->streams().get(stream_id);
    if (!state) return false;
    std::lock_guard lock(state->mutex);
    return state->reliability && state->reliability->has_in_flight();
}

void NodeBlobLink::close_stream(uint64_t peer, uint64_t stream_id) {
    if (ctx_.streams && ctx_.streams->credit_ledger) {
        auto session = streams::peer_session(ctx_, peer);
        if (auto state = session ? session->streams().get(stream_id) : nullptr)
            ctx_.streams->credit_ledger->leave(peer, *state, ctx_.clock->monotonic_ns());
    }
    streams::close_stream_locally(ctx_, peer, stream_id);
}

void NodeBlobLink::reset_stream(uint64_t peer, uint64_t stream_id) { streams::close_stream(ctx_, peer, stream_id); }

std::vector<uint64_t> NodeBlobLink::peer_ids() {
    std::vector<uint64_t> ids;
    ctx_.peers->peers->for_each([&](const uint64_t& id, const auto&) { ids.push_back(id); });
    return ids;
}

std::shared_ptr<BlobTransferEngine> installed_engine(const node::ZereNode& node) {
    auto& slot = *node.dispatch()->blob_transfer_engine;
    std::lock_guard lock(slot.lock);
    return std::static_pointer_cast<BlobTransferEngine>(slot.engine);
}

std::shared_ptr<BlobTransferEngine> serve_blob_transfer(const node::ZereNode& node,
                                                        std::shared_ptr<ChunkSource> adapter) {
    auto link =
        std::make_shared<NodeBlobLink>(streams::StreamSendContext::from_node(node), node.config().maintenance_count);
    auto& slot = *node.dispatch()->blob_transfer_engine;
    std::shared_ptr<BlobTransferEngine> engine;
    std::shared_ptr<void> previous;
    {
        std::lock_guard lock(slot.lock);
        auto old = std::static_pointer_cast<BlobTransferEngine>(slot.engine);
        // A fetch waits on its holder as any call waits on a peer: by the node's call deadline.
        const auto deadline = std::chrono::nanoseconds(
            static_cast<int64_t>(std::min<uint64_t>(node.config().call_deadline.as_nanos_saturating(), INT64_MAX)));
        engine = BlobTransferEngine::create(link, std::move(adapter), node.clock(), node.runtime(),
                                            old ? old->server_tasks() : nullptr, deadline);
        // Before the engine is published: a fetch to a holder the node holds for failed ends at once.
        engine->set_peer_failure_lookup(
            [b = std::weak_ptr<peers::PeerLives>(node.peers()->peer_lives)](uint64_t holder) {
            auto live = b.lock();
            return live ? live->error_of(holder) : std::nullopt;
        });
        // Also before: each fetch stored wakes the liveness probe when it sleeps.
        engine->waiters().set_on_wait_begun([b = std::weak_ptr<peers::PeerLives>(node.peers()->peer_lives)] {
            if (auto live = b.lock()) live->wait_begun();
        });
        previous = std::exchange(slot.engine, engine);
        slot.on_stream_reset = [weak = std::weak_ptr<BlobTransferEngine>(engine)](uint64_t stream_id) {
            if (!is_transfer_stream_id(stream_id)) return;
            if (auto e = weak.lock()) e->on_stream_reset(stream_id);
        };
    }
    // A holder the node fails ends the fetches waiting on it at once; the probe watches their holders.
    {
        std::weak_ptr<BlobTransferEngine> weak = engine;
        auto& board = *node.peers()->peer_lives;

        board.listen(engine, [weak](const peers::PeerFailureRecord& f) {
            if (auto e = weak.lock()) e->on_peer_failed(f.peer, f.error());
        });
        board.add_waited_source(engine, [weak](std::vector<uint64_t>& out) {
            if (auto e = weak.lock()) e->waiters().holders(out);
        });
    }
    node.dispatch()->blob_transfer_handler_slot->install(std::make_shared<RequestHandler>(engine));
    node.receive()->transfer_streams.install(std::make_shared<AnswerHandler>(engine, node.peers(), node.streams()));
    return engine;
}

void on_transfer_stream_reset(const node::ZereNode& node, uint64_t stream_id) {
    if (!is_transfer_stream_id(stream_id)) return;
    if (auto engine = installed_engine(node)) engine->on_stream_reset(stream_id);
}

rt::Task<FetchResult> fetch_blob(const node::ZereNode& node, Hash32 hash, uint64_t holder) {
    return blob::fetch_blob(installed_engine(node), hash, holder);
}

rt::Task<FetchResult> fetch_blob_sized(const node::ZereNode& node, Hash32 hash, uint64_t holder,
                                       std::optional<uint64_t> expected_len) {
    return blob::fetch_blob_sized(installed_engine(node), hash, holder, expected_len);
}

rt::Task<FetchResult> fetch_blob_discovered(const node::ZereNode& node, Hash32 hash) {
    auto link =
        std::make_shared<NodeBlobLink>(streams::StreamSendContext::from_node(node), node.config().maintenance_count);
    return blob::fetch_blob_discovered(installed_engine(node), std::move(link), node.clock(), hash);
}

}  // namespace qel::zere::blob

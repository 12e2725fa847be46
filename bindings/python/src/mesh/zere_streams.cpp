// Streams of QelZere: QelStream and QelStreamStats, opening, closing and reading a stream's counters,
// the three sends, the inbound shards (poll_shard, the rotating poll sweep) and push_to.
//
// Opening, closing and the counters are local table work on the calling thread. Sends and push_to
// wait on the object's runtime with the interpreter lock released; the payloads are copied out of the
// Python objects once, before the lock goes. Polling pops the node's inbound queues directly (it never
// waits for events), also with the lock released.

#include <fmt/format.h>

#include "base/adapter_error.hpp"
#include "bus/producer_nonce.hpp"
#include "mesh/zere_frame.hpp"
#include "zere/inbound/poll.hpp"
#include "zere/inbound/push.hpp"
#include "zere/node/node.hpp"
#include "zere/streams/send.hpp"

namespace qel::py {

namespace {

namespace zn = zere::node;
namespace zs = zere::streams;
using NodePtr = std::shared_ptr<zn::ZereNode>;

struct StreamStatsValue {
    zere::StreamStats s;
};

const ArgSpec kOpenSpec{
    "QelZere.open_stream()", {"peer_node_id", "stream_id", "reliability", "window_bytes", "fairness_weight"}, 2};
const ArgSpec kCloseSpec{"QelZere.close_stream()", {"peer_node_id", "stream_id"}, 2};
const ArgSpec kStatsSpec{"QelZere.stream_stats()", {"peer_node_id", "stream_id"}, 2};
const ArgSpec kSendSpec{"QelZere.send_on_stream()", {"stream", "events"}, 2};
const ArgSpec kRetrySpec{"QelZere.send_with_retry()", {"stream", "events", "max_retries"}, 2};
const ArgSpec kBlockingSpec{"QelZere.send_blocking()", {"stream", "events"}, 2};
const ArgSpec kShardForSpec{"QelZere.shard_for_stream()", {"stream_id"}, 1};
const ArgSpec kPollShardSpec{"QelZere.poll_shard()", {"shard_id", "limit"}, 2};
const ArgSpec kPollSpec{"QelZere.poll()", {"limit"}, 1};
const ArgSpec kPushSpec{"QelZere.push_to()", {"peer_addr", "json"}, 2};

// send_blocking's retry count: none, it retries until the node's call deadline (send_blocking).
constexpr uint64_t kBlockingRetries = UINT64_MAX;

enum class SendMode { Once, Retry };

rt::Task<Result<void, zs::StreamSendError>> send_task(NodePtr node, zere::StreamHandle handle,
                                                      std::vector<Bytes> events, SendMode mode, uint64_t retries) {
    auto ctx = zs::StreamSendContext::from_node(*node);
    if (mode == SendMode::Once) {
        auto r = co_await zs::send_on_stream(std::move(ctx), handle, std::move(events));
        co_return r;
    }
    if (retries == kBlockingRetries) {
        auto r = co_await zs::send_blocking(std::move(ctx), handle, std::move(events));
        co_return r;
    }
    auto r = co_await zs::send_with_retry(std::move(ctx), handle, std::move(events), retries);
    co_return r;
}

// The body of the three sends: stream, then events, then the retry count; liveness; one wait.
void send_body(ZereObject& self, const ArgSpec& spec, const pyb::args& a, const pyb::kwargs& k, SendMode mode,
               std::optional<uint64_t> fixed_retries) {
    Args args = match_args(spec, a, k);
    const StreamObject& stream = extract_stream_arg(args[0]);
    std::vector<Bytes> events = convert_arg("events", [&] { return to_payload_list(args[1]); });
    uint64_t retries = fixed_retries.value_or(8);
    if (!fixed_retries && given(a, k, 2, "max_retries"))
        retries = convert_arg("max_retries", [&] { return to_u32(args[2]); });
    SharedBorrow hold(self);
    NodePtr node = live_node(self);
    auto r = wait_on(self, send_task(std::move(node), stream.handle, std::move(events), mode, retries));
    if (!r) stream_error_to_pyerr(r.error());
}

// One shard's events, taken with the interpreter lock released.
std::vector<StoredEvent> take_shard(const NodePtr& node, uint16_t shard, uint64_t limit) {
    if (rt::on_runtime_worker()) raise_panic(rt::kRuntimeRefusalText);
    ShardPollResult page;
    {
        ReleasedLock released;
        page = zere::inbound::poll_shard(*node->streams(), shard, limit);
    }
    return std::move(page.events);
}

rt::Task<Result<void, AdapterError>> push_task(NodePtr node, zn::SocketAddr addr,
                                               std::shared_ptr<const EventBatch> batch) {
    auto ctx = zs::StreamSendContext::from_node(*node);
    auto r = co_await zere::inbound::push_to(std::move(ctx), node->lifecycle()->shutdown(), addr, std::move(batch));
    co_return r;
}

}  // namespace

OpenStreamArgs open_stream_args(const ArgSpec& spec, const pyb::args& a, const pyb::kwargs& k) {
    Args args = match_args(spec, a, k);
    OpenStreamArgs out;
    out.peer_node_id = convert_arg("peer_node_id", [&] { return to_u64(args[0]); });
    out.stream_id = convert_arg("stream_id", [&] { return to_u64(args[1]); });
    out.reliability = convert_arg("reliability", [&] { return to_opt_str(args[2]); });
    if (given(a, k, 3, "window_bytes"))
        out.config.window_bytes = convert_arg("window_bytes", [&] { return to_u32(args[3]); });
    if (given(a, k, 4, "fairness_weight"))
        out.config.fairness_weight =
            std::max<uint8_t>(1, convert_arg("fairness_weight", [&] { return to_u8(args[4]); }));
    return out;
}

zere::StreamHandle open_stream_handle(zn::ZereNode& node, const OpenStreamArgs& args) {
    auto ctx = zs::StreamSendContext::from_node(node);
    auto opened = zs::open_stream(ctx, args.peer_node_id, args.stream_id, args.config, node.config().maintenance_count);
    if (!opened)
        throw std::runtime_error("open_stream: " + AdapterError::connection(opened.error().message).to_string());
    return *opened;
}

std::shared_ptr<const EventBatch> single_event_batch(const std::string& text) {
    auto batch = std::make_shared<EventBatch>();
    batch->events.push_back(Event{Bytes::copy_from(std::string_view(text)), 0, 0});
    batch->sequence_start = 0;
    batch->producer_nonce = bus::process_producer_nonce();
    batch->shard_id = 0;
    return batch;
}

pyb::object new_stream_stats(const zere::StreamStats& stats) { return pyb::cast(StreamStatsValue{stats}); }

void register_zere_stream_classes(Registrar& r) {
    pyb::module_& m = r.module();
    // Not final: the send members take instances of subclasses too.
    pyb::class_<StreamObject> st(m, "QelStream", "Handle to an open stream, as QelZere.open_stream returns it.");
    st.def_property_readonly(
        "peer_node_id", [](const StreamObject& s) { return s.peer_node_id; }, "int: the peer's node id");
    st.def_property_readonly(
        "stream_id", [](const StreamObject& s) { return s.stream_id; }, "int: the stream id");
    st.def(
        "__repr__",
        [](const StreamObject& s) {
        return fmt::format("QelStream(peer_node_id={:#x}, stream_id={:#x})", s.peer_node_id, s.stream_id);
        },
        "__repr__(self, /)\n--\n\n");
    r.add_class("QelStream", st);

    pyb::class_<StreamStatsValue> ss(m, "QelStreamStats", "Snapshot of per-stream statistics.", pyb::is_final());
    ss.def_property_readonly(
        "tx_seq", [](const StreamStatsValue& v) { return v.s.tx_seq; }, "int: the stream's send sequence counter");
    ss.def_property_readonly(
        "rx_seq", [](const StreamStatsValue& v) { return v.s.rx_seq; }, "int: the stream's receive sequence counter");
    ss.def_property_readonly(
        "inbound_pending", [](const StreamStatsValue& v) { return v.s.inbound_pending; },
        "int: events waiting in the stream's inbound queue");
    ss.def_property_readonly(
        "last_activity_ns", [](const StreamStatsValue& v) { return v.s.last_activity_ns; },
        "int: time of the stream's last activity, ns since the Unix epoch");
    ss.def_property_readonly(
        "backpressure_events", [](const StreamStatsValue& v) { return v.s.backpressure_events; },
        "int: sends refused for lack of credit");
    ss.def_property_readonly(
        "credit_grants_received", [](const StreamStatsValue& v) { return v.s.credit_grants_received; },
        "int: credit grants received from the peer");
    ss.def_property_readonly(
        "credit_grants_sent", [](const StreamStatsValue& v) { return v.s.credit_grants_sent; },
        "int: credit grants sent to the peer");
    ss.def_property_readonly(
        "tx_credit_remaining", [](const StreamStatsValue& v) { return v.s.tx_credit_remaining; },
        "int: bytes of send credit left");
    ss.def_property_readonly(
        "tx_window", [](const StreamStatsValue& v) { return v.s.tx_window; },
        "int: the credit window in bytes (0: unbounded)");
    ss.def_property_readonly(
        "active", [](const StreamStatsValue& v) { return v.s.active; }, "bool: the stream's active flag");
    r.add_class("QelStreamStats", ss);
}

void add_zere_stream_members(ZereClass& cls) {
    cls.def(
        "open_stream",
        [](ZereObject& self, pyb::args a, pyb::kwargs k) {
        OpenStreamArgs args = open_stream_args(kOpenSpec, a, k);
        SharedBorrow hold(self);
        const NodePtr& node = live_node(self);
        args.config.reliable = parse_reliability(args.reliability);
        return StreamObject{args.peer_node_id, args.stream_id, open_stream_handle(*node, args)};
        },
        "open_stream(self, /, peer_node_id, stream_id, reliability=None, window_bytes=..., fairness_weight=1)\n--\n\n"
        "Open (or look up) a logical stream to a connected peer.\n\n"
        "reliability is \"fire_and_forget\" (default) or \"reliable\"; window_bytes the initial send-credit\n"
        "window (default 65536, 0 = unbounded); fairness_weight the scheduler quantum multiplier (0 counts\n"
        "as 1). A stream that is already open keeps the reliability and window of its first open.");
    cls.def(
        "close_stream",
        [](ZereObject& self, pyb::args a, pyb::kwargs k) {
        Args args = match_args(kCloseSpec, a, k);
        const uint64_t peer = convert_arg("peer_node_id", [&] { return to_u64(args[0]); });
        const uint64_t stream_id = convert_arg("stream_id", [&] { return to_u64(args[1]); });
        SharedBorrow hold(self);
        const NodePtr& node = live_node(self);
        zs::close_stream(zs::StreamSendContext::from_node(*node), peer, stream_id);
        },
        "close_stream(self, /, peer_node_id, stream_id)\n--\n\nClose a stream. Idempotent.");
    cls.def(
        "stream_stats",
        [](ZereObject& self, pyb::args a, pyb::kwargs k) -> pyb::object {
            Args args = match_args(kStatsSpec, a, k);
            const uint64_t peer = convert_arg("peer_node_id", [&] { return to_u64(args[0]); });
            const uint64_t stream_id = convert_arg("stream_id", [&] { return to_u64(args[1]); });
            SharedBorrow hold(self);
            const NodePtr& node = live_node(self);
            auto stats = zs::stream_stats(zs::StreamSendContext::from_node(*node), peer, stream_id);
            if (!stats) return pyb::none();
            return pyb::cast(StreamStatsValue{*stats});
        },
        "stream_stats(self, /, peer_node_id, stream_id)\n--\n\n"
        "Snapshot of per-stream stats; None when the peer or the stream is unknown.");

    cls.def(
        "send_on_stream",
        [](ZereObject& self, pyb::args a, pyb::kwargs k) { send_body(self, kSendSpec, a, k, SendMode::Once, 0); },
        "send_on_stream(self, /, stream, events)\n--\n\n"
        "Send a batch of events on an explicit stream.\n\n"
        "events is a sequence of bytes-like payloads, each one event on the wire. One attempt: raises\n"
        "BackpressureError at once when the stream's send window is full (nothing was sent),\n"
        "NotConnectedError when the session or the stream is gone.");
    cls.def(
        "send_with_retry",
        [](ZereObject& self, pyb::args a, pyb::kwargs k) {
        send_body(self, kRetrySpec, a, k, SendMode::Retry, std::nullopt);
        },
        "send_with_retry(self, /, stream, events, max_retries=8)\n--\n\n"
        "Send like send_on_stream, retrying on back-pressure: after each refused attempt wait 5 ms,\n"
        "doubling up to 200 ms, for at most max_retries retries; then raise BackpressureError. Other\n"
        "failures are raised at once.");
    cls.def(
        "send_blocking",
        [](ZereObject& self, pyb::args a, pyb::kwargs k) {
        send_body(self, kBlockingSpec, a, k, SendMode::Retry, kBlockingRetries);
        },
        "send_blocking(self, /, stream, events)\n--\n\n"
        "send_with_retry until the node's call deadline (call_deadline_ms, 30 s unless configured) has passed\n"
        "since the call began; then raises BackpressureError (nothing of the batch was sent) or RuntimeError\n"
        "(a batch of several packets was partly sent).");

    cls.def(
        "num_shards",
        [](ZereObject& self) {
        SharedBorrow hold(self);
        return live_node(self)->config().num_shards;
        },
        "num_shards(self, /)\n--\n\nNumber of shards inbound stream traffic is spread across.");
    cls.def(
        "shard_for_stream",
        [](ZereObject& self, pyb::args a, pyb::kwargs k) {
        Args args = match_args(kShardForSpec, a, k);
        const uint64_t stream_id = convert_arg("stream_id", [&] { return to_u64(args[0]); });
        SharedBorrow hold(self);
        const uint64_t n = live_node(self)->config().num_shards;
        return n == 0 ? uint64_t{0} : stream_id % n;
        },
        "shard_for_stream(self, /, stream_id)\n--\n\nThe inbound shard a given stream's events land on.");
    cls.def(
        "poll_shard",
        [](ZereObject& self, pyb::args a, pyb::kwargs k) {
        Args args = match_args(kPollShardSpec, a, k);
        const uint16_t shard = convert_arg("shard_id", [&] { return to_u16(args[0]); });
        const uint64_t limit = convert_arg("limit", [&] { return to_u64(args[1]); });
        SharedBorrow hold(self);
        const NodePtr& node = live_node(self);
        return inbound_events_to_stored(take_shard(node, shard, limit));
        },
        "poll_shard(self, /, shard_id, limit)\n--\n\n"
        "Poll a specific inbound shard: up to `limit` events in arrival order, each taken once. A shard\n"
        "without a queue gives an empty list.");
    cls.def(
        "poll",
        [](ZereObject& self, pyb::args a, pyb::kwargs k) {
        Args args = match_args(kPollSpec, a, k);
        const uint64_t limit = convert_arg("limit", [&] { return to_u64(args[0]); });
        SharedBorrow hold(self);
        const NodePtr& node = live_node(self);
        const uint64_t n = std::max<uint64_t>(node->config().num_shards, 1);
        // The sweep starts one shard further on each call, so a busy shard cannot starve the others.
        const uint64_t start = self.poll_rotation->fetch_add(1, std::memory_order_relaxed) % n;
        std::vector<StoredEvent> all;
        for (uint64_t j = 0; j < n && all.size() < limit; ++j) {
            auto page = take_shard(node, static_cast<uint16_t>((start + j) % n), limit - all.size());
            for (auto& e : page) all.push_back(std::move(e));
        }
        return inbound_events_to_stored(std::move(all));
        },
        "poll(self, /, limit)\n--\n\n"
        "Poll for received events across **every** shard.\n\n"
        "Returns up to `limit` events, shard after shard, starting one shard further on each call.");
    cls.def(
        "push_to",
        [](ZereObject& self, pyb::args a, pyb::kwargs k) {
        Args args = match_args(kPushSpec, a, k);
        const std::string addr_text = convert_arg("peer_addr", [&] { return to_str(args[0]); });
        const std::string text = convert_arg("json", [&] { return to_str(args[1]); });
        SharedBorrow hold(self);
        NodePtr node = live_node(self);
        const auto addr = parse_peer_addr(addr_text);
        auto r = wait_on(self, push_task(std::move(node), addr, single_event_batch(text)));
        if (!r) throw std::runtime_error("send: " + r.error().to_string());
        return true;
        },
        "push_to(self, /, peer_addr, json)\n--\n\n"
        "Send raw JSON to a direct peer.\n\n"
        "The text goes unchanged as one event to the connected peer at peer_addr and lands in its\n"
        "inbound shard 0. Returns True; a node shut down through another object sharing it raises\n"
        "RuntimeError (\"send: connection error: node is shut down\") at once.");
}

}  // namespace qel::py

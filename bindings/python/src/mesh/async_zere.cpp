// AsyncQelZere and AsyncQelStream: the awaitable twins of QelZere and its stream handle. An
// AsyncQelZere is made from a live QelZere and drives the very same node; its network members return
// asyncio futures (bridge.hpp) whose operations run on the awaitable runtime, its local members
// (getters, counters, stream registry, capability queries) answer at once.
//
// Every awaitable member works in two phases. The call phase, on the caller's thread with the
// interpreter lock held, converts and checks the arguments (the first failure raises from the call and
// nothing starts), then hands the operation to the bridge, which raises the loop lookup's RuntimeError
// when no loop runs. The await phase runs the node operation without the lock; its outcome is
// converted under the lock and set on the future. Cancelling the future drops the operation at its
// next suspension point (a back-off sleep, a handshake wait).
//
// The node's socket and its background tasks live on the runtime of the QelZere the object was made
// from (that is where the node was built), so the object, its stream handles and every operation in
// flight keep a reference to that runtime: a QelZere dropped early cannot pull the socket away from
// an operation that still awaits it. `start` therefore starts the node's tasks there too, whichever
// object calls it.
//
// Accept and start: the node refuses to start while an accept is in progress. An awaited accept
// counts from its call (not only once its task runs), and `start` first ends the accepts whose futures
// were cancelled, whose tasks may not have noticed yet; so a cancelled accept never holds a start back.

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "base/adapter_error.hpp"
#include "base/hex.hpp"
#include "boundary/bridge.hpp"
#include "boundary/holder.hpp"
#include "mesh/zere_caps.hpp"
#include "mesh/zere_channel_args.hpp"
#include "mesh/zere_frame.hpp"
#include "zere/channel/channel_component.hpp"
#include "zere/channel/membership_arm.hpp"
#include "zere/channel/membership_client.hpp"
#include "zere/channel/publish.hpp"
#include "zere/connect/connect.hpp"
#include "zere/identity/token.hpp"
#include "zere/inbound/poll.hpp"
#include "zere/inbound/push.hpp"
#include "zere/node/lifecycle.hpp"
#include "zere/node/node.hpp"
#include "zere/streams/send.hpp"

namespace qel::py {

namespace {

namespace zn = zere::node;
namespace zs = zere::streams;
namespace zc = zere::channel;
using NodePtr = std::shared_ptr<zn::ZereNode>;
using GuardPtr = std::shared_ptr<RuntimeGuard>;

constexpr const char* kOwnerName = "this AsyncQelZere object";
constexpr const char* kStreamOwnerName = "this AsyncQelStream object";
// send_blocking's retry count: none, it retries until the node's call deadline (send_blocking).
constexpr uint64_t kBlockingRetries = UINT64_MAX;
constexpr uint64_t kDefaultRetries = 8;

// ---- object state --------------------------------------------------------------------------------

using AcceptResult = Result<zn::SocketAddr, zn::NodeError>;

// One accept in flight. The node counts running accepts and refuses to start while any runs; a
// cancelled accept stops counting only once its task has really ended, which happens on the runtime
// a moment after the future was cancelled. `start` finishes such accepts first (see below).
struct AcceptTicket {
    rt::JoinHandle<AcceptResult> task;  // set once, before the awaitable exists
    PyRef future;                       // the awaitable; read with the interpreter lock held
};

struct AsyncZereObject {
    NodePtr node;
    GuardPtr runtime;  // the source QelZere's runtime, where the node's socket and tasks live
    std::atomic<uint16_t> poll_cursor{0};
    OwnerProcess owner;
    // Accepts made through this object whose task may still run; pruned as they end. Touched only
    // with the interpreter lock held.
    std::vector<std::shared_ptr<AcceptTicket>> accepts;

    AsyncZereObject(NodePtr n, GuardPtr r) : node(std::move(n)), runtime(std::move(r)) {}
    AsyncZereObject(const AsyncZereObject&) = delete;
    AsyncZereObject& operator=(const AsyncZereObject&) = delete;
    ~AsyncZereObject() {
        // In a forked child the node and its runtime belong to the parent: nothing may stop them.
        if (kept_in_child(owner, node, runtime)) return;
        accepts.clear();
        end_shares(owner, runtime, node);
    }
};

struct AsyncStreamObject {
    uint64_t peer_node_id = 0;
    uint64_t stream_id = 0;
    NodePtr node;
    GuardPtr runtime;
    zere::StreamHandle handle;
    OwnerProcess owner;

    AsyncStreamObject(uint64_t peer, uint64_t id, NodePtr n, GuardPtr r, zere::StreamHandle h)
        : peer_node_id(peer), stream_id(id), node(std::move(n)), runtime(std::move(r)), handle(std::move(h)) {}
    AsyncStreamObject(const AsyncStreamObject&) = delete;
    AsyncStreamObject& operator=(const AsyncStreamObject&) = delete;
    ~AsyncStreamObject() { end_shares(owner, runtime, node); }
};

// ---- argument specs ------------------------------------------------------------------------------

const ArgSpec kNewSpec{"AsyncQelZere()", {"mesh"}, 1};
const ArgSpec kConnectSpec{"AsyncQelZere.connect()", {"peer_addr", "peer_public_key", "peer_node_id"}, 3};
const ArgSpec kAcceptSpec{"AsyncQelZere.accept()", {"peer_node_id"}, 1};
const ArgSpec kPushSpec{"AsyncQelZere.push_to()", {"peer_addr", "json"}, 2};
const ArgSpec kPollSpec{"AsyncQelZere.poll()", {"limit"}, 1};
const ArgSpec kPublishSpec{
    "AsyncQelZere.publish()", {"channel", "payload", "reliability", "on_failure", "max_inflight"}, 2};
const ArgSpec kSubscribeSpec{"AsyncQelZere.subscribe_channel()", {"publisher_node_id", "channel", "token"}, 2};
const ArgSpec kUnsubscribeSpec{"AsyncQelZere.unsubscribe_channel()", {"publisher_node_id", "channel"}, 2};
const ArgSpec kOpenSpec{
    "AsyncQelZere.open_stream()", {"peer_node_id", "stream_id", "reliability", "window_bytes", "fairness_weight"}, 2};
const ArgSpec kCloseSpec{"AsyncQelZere.close_stream()", {"peer_node_id", "stream_id"}, 2};
const ArgSpec kStatsSpec{"AsyncQelZere.stream_stats()", {"peer_node_id", "stream_id"}, 2};
const ArgSpec kAnnounceSpec{"AsyncQelZere.announce_capabilities()", {"caps"}, 1};
const ArgSpec kFindNodesSpec{"AsyncQelZere.find_nodes()", {"filter"}, 1};
const ArgSpec kFindScopedSpec{"AsyncQelZere.find_nodes_scoped()", {"filter", "scope"}, 2};
const ArgSpec kBestSpec{"AsyncQelZere.find_best_node()", {"requirement"}, 1};
const ArgSpec kBestScopedSpec{"AsyncQelZere.find_best_node_scoped()", {"requirement", "scope"}, 2};
const ArgSpec kSendSpec{"AsyncQelStream.send()", {"events"}, 1};
const ArgSpec kBlockingSpec{"AsyncQelStream.send_blocking()", {"events"}, 1};
const ArgSpec kRetrySpec{"AsyncQelStream.send_with_retry()", {"events", "max_retries"}, 1};

// ---- completing futures --------------------------------------------------------------------------

// RuntimeError as a Python exception, so that the bridge sets it on the future as it is (a C++
// exception escaping a conversion would become the panic exception instead).
[[noreturn]] void raise_runtime(const std::string& message) {
    PyErr_SetString(PyExc_RuntimeError, message.c_str());
    throw pyb::error_already_set();
}

// Runs an error mapping that may throw std::runtime_error; its text goes out as RuntimeError.
template <class F>
[[noreturn]] void map_error(F&& raise) {
    try {
        raise();
    } catch (pyb::error_already_set&) {
        throw;
    } catch (pyb::builtin_exception&) {
        throw;
    } catch (const std::exception& e) {
        raise_runtime(e.what());
    }
    raise_runtime("unmapped failure");  // never reached: every mapping raises
}

pyb::object unit() { return pyb::tuple(); }

// ---- operations (free coroutines taking everything by value) -------------------------------------

rt::Task<Result<uint64_t, zn::NodeError>> connect_op(NodePtr node, GuardPtr keep, zn::SocketAddr addr,
                                                     std::array<uint8_t, 32> key, uint64_t peer) {
    (void)keep;
    auto r = co_await zere::connect::connect(*node, addr, key, peer);
    co_return r;
}

// The node's count of accepts in progress, raised from the call of accept until its task ends (or
// is dropped unstarted), so that a start() made meanwhile declines even before the task began.
class PendingAccept {
public:
    explicit PendingAccept(std::shared_ptr<std::atomic<uint64_t>> count) : count_(std::move(count)) {
        count_->fetch_add(1, std::memory_order_seq_cst);
    }
    PendingAccept(PendingAccept&& o) noexcept : count_(std::move(o.count_)) {}
    PendingAccept& operator=(PendingAccept&&) = delete;
    ~PendingAccept() {
        if (count_) count_->fetch_sub(1, std::memory_order_seq_cst);
    }

private:
    std::shared_ptr<std::atomic<uint64_t>> count_;
};

// `pending` is a parameter, so it lives in the frame from the frame's creation to its end.
rt::Task<AcceptResult> accept_task(NodePtr node, GuardPtr keep, uint64_t peer, PendingAccept pending) {
    (void)keep;
    (void)pending;
    auto r = co_await zere::connect::accept(*node, peer);
    co_return r;
}

// Ends the accept's own task when the awaiting operation goes first (its future was cancelled).
struct AbortAccept {
    std::shared_ptr<AcceptTicket> ticket;
    ~AbortAccept() { ticket->task.abort(); }
};

rt::Task<AcceptResult> accept_op(std::shared_ptr<AcceptTicket> ticket) {
    AbortAccept guard{ticket};
    auto joined = co_await ticket->task.join();
    if (!joined) co_return std::unexpected(zn::NodeError::fatal(joined.error().to_string()));
    co_return std::move(*joined);
}

rt::Task<Result<void, AdapterError>> push_op(NodePtr node, GuardPtr keep, zn::SocketAddr addr,
                                             std::shared_ptr<const EventBatch> batch) {
    (void)keep;
    auto ctx = zs::StreamSendContext::from_node(*node);
    auto r = co_await zere::inbound::push_to(std::move(ctx), node->lifecycle()->shutdown(), addr, std::move(batch));
    co_return r;
}

// The sweep: every shard once at most, from `start`, until `limit` events are collected. Shard reads
// never wait and never fail.
rt::Task<std::vector<StoredEvent>> poll_op(NodePtr node, uint16_t start, uint64_t limit) {
    const uint64_t n = std::max<uint64_t>(node->config().num_shards, 1);
    std::vector<StoredEvent> all;
    for (uint64_t j = 0; j < n && all.size() < limit; ++j) {
        const auto shard = static_cast<uint16_t>((start + j) % n);
        ShardPollResult page = zere::inbound::poll_shard(*node->streams(), shard, limit - all.size());
        for (auto& e : page.events) all.push_back(std::move(e));
    }
    co_return all;
}

rt::Task<Result<zc::PublishReport, AdapterError>> publish_op(NodePtr node, GuardPtr keep, zc::ChannelId channel,
                                                             zc::PublishOptions options, Bytes payload) {
    (void)keep;
    const auto& channels = node->channel();
    auto state = zc::publish_state_of(*node, *channels, channels->token_chains);
    auto r = co_await zc::publish_one(std::move(state), std::move(channel), options, std::move(payload));
    co_return r;
}

rt::Task<Result<void, AdapterError>> membership_op(NodePtr node, GuardPtr keep, uint64_t publisher,
                                                   zc::MembershipRequest request) {
    (void)keep;
    auto ctx = zc::membership_client_context(*node, *node->channel());
    auto r = co_await zc::request_membership_async(std::move(ctx), publisher, std::move(request));
    co_return r;
}

rt::Task<Result<void, std::string>> announce_op(NodePtr node, GuardPtr keep, zere::capability::CapabilitySet caps) {
    (void)keep;
    auto r = co_await announce_task(std::move(node), std::move(caps));
    co_return r;
}

rt::Task<std::monostate> shutdown_op(NodePtr node, GuardPtr keep) {
    (void)keep;
    co_await zn::shutdown(*node);
    co_return std::monostate{};
}

rt::Task<Result<void, zs::StreamSendError>> send_op(NodePtr node, GuardPtr keep, zere::StreamHandle handle,
                                                    std::vector<Bytes> events, std::optional<uint64_t> retries) {
    (void)keep;
    auto ctx = zs::StreamSendContext::from_node(*node);
    if (!retries) {
        auto r = co_await zs::send_on_stream(std::move(ctx), handle, std::move(events));
        co_return r;
    }
    if (*retries == kBlockingRetries) {
        auto r = co_await zs::send_blocking(std::move(ctx), handle, std::move(events));
        co_return r;
    }
    auto r = co_await zs::send_with_retry(std::move(ctx), handle, std::move(events), *retries);
    co_return r;
}

// ---- the call phases -----------------------------------------------------------------------------

AsyncZereObject& self_of(AsyncZereObject& self) {
    self.owner.check(kOwnerName);
    return self;
}

std::unique_ptr<AsyncZereObject> construct(const pyb::args& a, const pyb::kwargs& k) {
    Args args = match_args(kNewSpec, a, k);
    ZereObject& zere = convert_arg("mesh", [&]() -> ZereObject& {
        if (!pyb::isinstance<ZereObject>(args[0])) raise_downcast(args[0], "QelZere");
        return args[0].cast<ZereObject&>();
    });
    SharedBorrow hold(zere);
    if (!zere.node) throw std::runtime_error("QelZere has been shut down");
    return std::make_unique<AsyncZereObject>(zere.node, zere.runtime);
}

pyb::object connect(AsyncZereObject& self, const pyb::args& a, const pyb::kwargs& k) {
    Args args = match_args(kConnectSpec, a, k);
    const std::string addr_text = convert_arg("peer_addr", [&] { return to_str(args[0]); });
    const std::string key_text = convert_arg("peer_public_key", [&] { return to_str(args[1]); });
    const uint64_t peer = convert_arg("peer_node_id", [&] { return to_u64(args[2]); });
    const auto addr = parse_peer_addr(addr_text);
    const auto key = parse_public_key(key_text);
    return make_awaitable(connect_op(self.node, self.runtime, addr, key, peer),
                          [](Result<uint64_t, zn::NodeError>& r) -> pyb::object {
                              if (!r) raise_runtime("connect: " + r.error().to_string());
                              return pyb::int_(*r);
                          });
}

bool ticket_done(const std::shared_ptr<AcceptTicket>& t) { return t->task.is_finished(); }

pyb::object accept(AsyncZereObject& self, const pyb::args& a, const pyb::kwargs& k) {
    Args args = match_args(kAcceptSpec, a, k);
    const uint64_t peer = convert_arg("peer_node_id", [&] { return to_u64(args[0]); });
    // Without a running loop nothing may start: look it up before the accept's task exists.
    (void)pyb::module_::import("asyncio").attr("get_running_loop")();
    std::erase_if(self.accepts, ticket_done);
    auto ticket = std::make_shared<AcceptTicket>();
    ticket->task = rt::spawn(bridge_runtime(), accept_task(self.node, self.runtime, peer,
                                                           PendingAccept(self.node->lifecycle()->pending_accepts)));
    pyb::object future;
    try {
        future = make_awaitable(accept_op(ticket), [](AcceptResult& r) -> pyb::object {
            if (!r) raise_runtime("accept: " + r.error().to_string());
            return pyb::str(r->to_string());
        });
    } catch (...) {
        ticket->task.abort();
        throw;
    }
    ticket->future = PyRef(future);
    self.accepts.push_back(ticket);
    return future;
}

// Before the node starts: an accept whose future was cancelled is ended now and waited for (the
// lock released), so that its count no longer holds the start back. Accepts still awaited are left
// alone: the node does not start while they wait, as with QelZere.
void finish_cancelled_accepts(AsyncZereObject& self) {
    std::erase_if(self.accepts, ticket_done);
    std::vector<std::shared_ptr<AcceptTicket>> cancelled;
    for (const auto& t : self.accepts)
        if (t->future && t->future.get().attr("cancelled")().cast<bool>()) cancelled.push_back(t);
    if (cancelled.empty() || rt::on_runtime_worker()) return;
    {
        ReleasedLock released;
        for (const auto& t : cancelled) {
            t->task.abort();
            (void)t->task.join_blocking();
        }
        released.retake();
    }
    std::erase_if(self.accepts, ticket_done);
}

pyb::object push_to(AsyncZereObject& self, const pyb::args& a, const pyb::kwargs& k) {
    Args args = match_args(kPushSpec, a, k);
    const std::string addr_text = convert_arg("peer_addr", [&] { return to_str(args[0]); });
    const std::string text = convert_arg("json", [&] { return to_str(args[1]); });
    const auto addr = parse_peer_addr(addr_text);
    std::shared_ptr<const EventBatch> batch = single_event_batch(text);
    return make_awaitable(push_op(self.node, self.runtime, addr, std::move(batch)),
                          [](Result<void, AdapterError>& r) -> pyb::object {
                              if (!r) raise_runtime("send: " + r.error().to_string());
                              return pyb::bool_(true);
                          });
}

pyb::object poll(AsyncZereObject& self, const pyb::args& a, const pyb::kwargs& k) {
    Args args = match_args(kPollSpec, a, k);
    const uint64_t limit = convert_arg("limit", [&] { return to_u64(args[0]); });
    // Successive polls start at successive shards, so a busy shard cannot starve the others.
    const uint16_t start = self.poll_cursor.fetch_add(1, std::memory_order_relaxed);
    return make_awaitable(poll_op(self.node, start, limit), [](std::vector<StoredEvent>& events) -> pyb::object {
        return inbound_events_to_stored(std::move(events));
    });
}

pyb::object publish(AsyncZereObject& self, const pyb::args& a, const pyb::kwargs& k) {
    PublishRequest request = publish_request(publish_args(kPublishSpec, a, k));
    return make_awaitable(
        publish_op(self.node, self.runtime, std::move(request.channel), request.options, std::move(request.payload)),
        [](Result<zc::PublishReport, AdapterError>& r) -> pyb::object {
            if (!r) map_error([&] { channel_error_to_pyerr(r.error()); });
            return publish_report_to_dict(*r);
        });
}

pyb::object membership(AsyncZereObject& self, uint64_t publisher, const std::string& channel,
                       const std::optional<pyb::bytes>& token, bool subscribe) {
    zc::MembershipRequest request = membership_request(channel, token, subscribe);
    const bool with_token = token.has_value();
    return make_awaitable(membership_op(self.node, self.runtime, publisher, std::move(request)),
                          [with_token](Result<void, AdapterError>& r) -> pyb::object {
                              if (!r) map_error([&] { membership_error_to_pyerr(r.error(), with_token); });
                              return unit();
                          });
}

pyb::object open_stream(AsyncZereObject& self, const pyb::args& a, const pyb::kwargs& k) {
    OpenStreamArgs args = open_stream_args(kOpenSpec, a, k);
    args.config.reliable = parse_reliability(args.reliability);
    zere::StreamHandle handle = open_stream_handle(*self.node, args);
    return pyb::cast(std::make_unique<AsyncStreamObject>(args.peer_node_id, args.stream_id, self.node, self.runtime,
                                                         std::move(handle)));
}

// The sends of AsyncQelStream: events, then the retry count; one operation on the handle.
pyb::object stream_send(AsyncStreamObject& s, const ArgSpec& spec, const pyb::args& a, const pyb::kwargs& k,
                        std::optional<uint64_t> fixed_retries, bool retry) {
    s.owner.check(kStreamOwnerName);
    Args args = match_args(spec, a, k);
    std::vector<Bytes> events = convert_arg("events", [&] { return to_payload_list(args[0]); });
    std::optional<uint64_t> retries;
    if (retry) {
        retries = fixed_retries.value_or(kDefaultRetries);
        if (!fixed_retries && given(a, k, 1, "max_retries"))
            retries = convert_arg("max_retries", [&] { return to_u32(args[1]); });
    }
    return make_awaitable(send_op(s.node, s.runtime, s.handle, std::move(events), retries),
                          [](Result<void, zs::StreamSendError>& r) -> pyb::object {
                              if (!r) map_error([&] { stream_error_to_pyerr(r.error()); });
                              return pyb::none();
                          });
}

std::string hex_id(uint64_t v) { return fmt::format("{:#x}", v); }

const char* kAsyncZereDoc =
    "AsyncQelZere(mesh)\n"
    "--\n\n"
    "Async sibling of QelZere.\n\n"
    "Shares the same node as the source QelZere: handshakes, channels, capabilities and streams are\n"
    "interoperable across both shapes. Network methods (connect, accept, push_to, poll, publish,\n"
    "subscribe_channel, unsubscribe_channel, announce_capabilities, shutdown) return awaitables, to be\n"
    "awaited on a running asyncio loop; synchronous calls (the getters, peer_count, find_nodes and the\n"
    "like, the stream registry) stay synchronous.\n\n"
    "```python\n"
    "mesh = QelZere(\"127.0.0.1:0\", psk)\n"
    "node = AsyncQelZere(mesh)\n"
    "await node.connect(peer_addr, peer_public_key, peer_node_id)\n"
    "node.start()\n"
    "stream = node.open_stream(peer_node_id, 1)\n"
    "await stream.send([b\"hello\"])\n"
    "await node.shutdown()\n"
    "```";

const char* kAsyncStreamDoc =
    "Async sibling of QelStream: the same opaque handle to a logical stream, with awaitable send,\n"
    "send_with_retry and send_blocking on the handle itself. Made by AsyncQelZere.open_stream; the\n"
    "blocking equivalent is QelStream.";

}  // namespace

void register_async_zere(Registrar& r) {
    pyb::module_& m = r.module();
    pyb::class_<AsyncZereObject> cls(m, "AsyncQelZere", kAsyncZereDoc, pyb::is_final());
    cls.def(pyb::init([](pyb::args a, pyb::kwargs k) { return construct(a, k); }),
            "__init__(self, /, mesh)\n--\n\n"
            "Share the node of `mesh`, a QelZere that has not been shut down. Nothing starts.");

    cls.def(
        "__repr__", [](AsyncZereObject& h) { return node_repr("AsyncQelZere", *self_of(h).node); },
        "__repr__(self, /)\n--\n\n");
    cls.def_property_readonly(
        "node_id", [](AsyncZereObject& h) { return self_of(h).node->node_id(); }, "int: the node's 64-bit node id");
    cls.def_property_readonly(
        "entity_id",
        [](AsyncZereObject& h) {
        const auto& id = self_of(h).node->identity().entity_id();
        return pyb::bytes(reinterpret_cast<const char*>(id.data()), id.size());
        },
        "bytes: the node's 32-byte ed25519 entity id");
    cls.def_property_readonly(
        "public_key", [](AsyncZereObject& h) { return hex_encode(self_of(h).node->static_keypair().public_key()); },
        "str: the node's Noise static public key, 64 lower-case hexadecimal digits");
    cls.def(
        "peer_count", [](AsyncZereObject& h) { return self_of(h).node->peers()->peers->size(); },
        "peer_count(self, /)\n--\n\nNumber of connected peers.");
    cls.def(
        "discovered_nodes", [](AsyncZereObject& h) { return self_of(h).node->peers()->proximity_graph->node_count(); },
        "discovered_nodes(self, /)\n--\n\nNumber of nodes discovered via pingwave.");

    cls.def(
        "start",
        [](AsyncZereObject& h) {
        AsyncZereObject& self = self_of(h);
        (void)bridge_runtime();  // "async bridge not initialized" without it
        finish_cancelled_accepts(self);
        zn::start_arc(self.node);
        },
        "start(self, /)\n--\n\n"
        "Start the node's receive loop, heartbeats and periodic tasks; no network round trip. A node that\n"
        "is already started (through any of its objects) or shutting down is left as it is.");
    cls.def(
        "shutdown",
        [](AsyncZereObject& h) {
        AsyncZereObject& self = self_of(h);
        return make_awaitable(shutdown_op(self.node, self.runtime), [](std::monostate&) { return unit(); });
        },
        "shutdown(self, /)\n--\n\n"
        "Awaitable: shut the node down; resolves to (). Idempotent. The object keeps its node: later\n"
        "calls reach the shut-down node.");

    cls.def(
        "connect", [](AsyncZereObject& h, pyb::args a, pyb::kwargs k) { return connect(self_of(h), a, k); },
        "connect(self, /, peer_addr, peer_public_key, peer_node_id)\n--\n\n"
        "Awaitable: connect to a peer (initiator side); resolves to peer_node_id.\n\n"
        "The address and the key are checked at the call (ValueError); a failed handshake raises\n"
        "RuntimeError \"connect: ...\" at the await.");
    cls.def(
        "accept", [](AsyncZereObject& h, pyb::args a, pyb::kwargs k) { return accept(self_of(h), a, k); },
        "accept(self, /, peer_node_id)\n--\n\n"
        "Awaitable: accept one incoming handshake (responder side); resolves to the peer's address.\n\n"
        "Accept every expected peer before start(); after it the await raises RuntimeError. Cancelling\n"
        "the await gives up the wait and leaves the node startable.");
    cls.def(
        "push_to", [](AsyncZereObject& h, pyb::args a, pyb::kwargs k) { return push_to(self_of(h), a, k); },
        "push_to(self, /, peer_addr, json)\n--\n\n"
        "Awaitable: send the text unchanged as one event to the connected peer at peer_addr (it lands\n"
        "in the peer's inbound shard 0); resolves to True. A node that is shut down raises RuntimeError\n"
        "(\"send: connection error: node is shut down\") at once.");
    cls.def(
        "poll", [](AsyncZereObject& h, pyb::args a, pyb::kwargs k) { return poll(self_of(h), a, k); },
        "poll(self, /, limit)\n--\n\n"
        "Awaitable: up to `limit` received events across every shard, shard after shard, starting one\n"
        "shard further on each call; each event is handed out once.");

    cls.def(
        "publish", [](AsyncZereObject& h, pyb::args a, pyb::kwargs k) { return publish(self_of(h), a, k); },
        "publish(self, /, channel, payload, *, reliability=None, on_failure=None, max_inflight=None)\n--\n\n"
        "Awaitable: publish one payload to every subscriber of `channel`; resolves to\n"
        "{\"attempted\": int, \"delivered\": int, \"errors\": [{\"node_id\": int, \"message\": str}]}.\n\n"
        "reliability: \"fire_and_forget\" (default) or \"reliable\"; on_failure: \"best_effort\"\n"
        "(default), \"fail_fast\" or \"collect\"; max_inflight: concurrent per-peer sends (default 32).");
    cls.def(
        "subscribe_channel",
        [](AsyncZereObject& h, pyb::args a, pyb::kwargs k) {
        AsyncZereObject& self = self_of(h);
        Args args = match_args(kSubscribeSpec, a, k);
        const uint64_t publisher = convert_arg("publisher_node_id", [&] { return to_u64(args[0]); });
        const std::string channel = convert_arg("channel", [&] { return to_str(args[1]); });
        auto token = opt_arg<pyb::bytes>("token", args[2], to_bytes);
        return membership(self, publisher, channel, token, true);
        },
        "subscribe_channel(self, /, publisher_node_id, channel, token=None)\n--\n\n"
        "Awaitable: ask the publisher to add this node to `channel`; resolves to () once it agreed.\n\n"
        "`token` is a serialized 169-byte PermissionToken, presented alone as with\n"
        "QelZere.subscribe_channel: one of the channel's token_roots must have issued it to this node's\n"
        "entity (a token delegated on from another token is refused).\n"
        "A refusal raises ChannelAuthError (unauthorised) or ChannelError; no answer within 5 s raises\n"
        "ChannelError, and so does a node that is shut down, at once (\"node is shut down\").");
    cls.def(
        "unsubscribe_channel",
        [](AsyncZereObject& h, pyb::args a, pyb::kwargs k) {
        AsyncZereObject& self = self_of(h);
        Args args = match_args(kUnsubscribeSpec, a, k);
        const uint64_t publisher = convert_arg("publisher_node_id", [&] { return to_u64(args[0]); });
        const std::string channel = convert_arg("channel", [&] { return to_str(args[1]); });
        return membership(self, publisher, channel, std::nullopt, false);
        },
        "unsubscribe_channel(self, /, publisher_node_id, channel)\n--\n\n"
        "Awaitable mirror of subscribe_channel; resolves to ().");

    cls.def(
        "open_stream", [](AsyncZereObject& h, pyb::args a, pyb::kwargs k) { return open_stream(self_of(h), a, k); },
        "open_stream(self, /, peer_node_id, stream_id, reliability=None, window_bytes=..., fairness_weight=1)\n--\n\n"
        "Open (or look up) a logical stream to a connected peer; returns an AsyncQelStream.\n\n"
        "reliability is \"fire_and_forget\" (default) or \"reliable\"; window_bytes the initial send-credit\n"
        "window (default 65536, 0 = unbounded); fairness_weight the scheduler quantum multiplier (0 counts\n"
        "as 1). A stream that is already open keeps the configuration of its first open.");
    cls.def(
        "close_stream",
        [](AsyncZereObject& h, pyb::args a, pyb::kwargs k) {
        AsyncZereObject& self = self_of(h);
        Args args = match_args(kCloseSpec, a, k);
        const uint64_t peer = convert_arg("peer_node_id", [&] { return to_u64(args[0]); });
        const uint64_t stream_id = convert_arg("stream_id", [&] { return to_u64(args[1]); });
        zs::close_stream(zs::StreamSendContext::from_node(*self.node), peer, stream_id);
        },
        "close_stream(self, /, peer_node_id, stream_id)\n--\n\nClose a stream. Idempotent.");
    cls.def(
        "stream_stats",
        [](AsyncZereObject& h, pyb::args a, pyb::kwargs k) -> pyb::object {
            AsyncZereObject& self = self_of(h);
            Args args = match_args(kStatsSpec, a, k);
            const uint64_t peer = convert_arg("peer_node_id", [&] { return to_u64(args[0]); });
            const uint64_t stream_id = convert_arg("stream_id", [&] { return to_u64(args[1]); });
            auto stats = zs::stream_stats(zs::StreamSendContext::from_node(*self.node), peer, stream_id);
            if (!stats) return pyb::none();
            return new_stream_stats(*stats);
        },
        "stream_stats(self, /, peer_node_id, stream_id)\n--\n\n"
        "Snapshot of per-stream stats; None when the peer or the stream is unknown.");

    cls.def(
        "announce_capabilities",
        [](AsyncZereObject& h, pyb::args a, pyb::kwargs k) {
        AsyncZereObject& self = self_of(h);
        Args args = match_args(kAnnounceSpec, a, k);
        const pyb::dict caps = convert_arg("caps", [&] { return to_dict(args[0]); });
        auto set = parse_capability_set(caps);
        return make_awaitable(announce_op(self.node, self.runtime, std::move(set)),
                              [](Result<void, std::string>& r) -> pyb::object {
                                  if (!r) raise_runtime("capability: " + r.error());
                                  return unit();
                              });
        },
        "announce_capabilities(self, /, caps)\n--\n\n"
        "Awaitable: sign this node's capability set, send it to every directly connected peer and index it\n"
        "locally; resolves to (). The dict is read at the call.");
    cls.def(
        "find_nodes",
        [](AsyncZereObject& h, pyb::args a, pyb::kwargs k) {
        AsyncZereObject& self = self_of(h);
        Args args = match_args(kFindNodesSpec, a, k);
        const pyb::dict filter = convert_arg("filter", [&] { return to_dict(args[0]); });
        return find_nodes_py(*self.node, filter);
        },
        "find_nodes(self, /, filter)\n--\n\n"
        "The ids of the nodes (this one included) whose latest announcement matches `filter`.");
    cls.def(
        "find_nodes_scoped",
        [](AsyncZereObject& h, pyb::args a, pyb::kwargs k) {
        AsyncZereObject& self = self_of(h);
        Args args = match_args(kFindScopedSpec, a, k);
        const pyb::dict filter = convert_arg("filter", [&] { return to_dict(args[0]); });
        const pyb::dict scope = convert_arg("scope", [&] { return to_dict(args[1]); });
        return find_nodes_scoped_py(*self.node, filter, scope);
        },
        "find_nodes_scoped(self, /, filter, scope)\n--\n\n"
        "As find_nodes, keeping only the nodes inside `scope`.");
    cls.def(
        "find_best_node",
        [](AsyncZereObject& h, pyb::args a, pyb::kwargs k) {
        AsyncZereObject& self = self_of(h);
        Args args = match_args(kBestSpec, a, k);
        const pyb::dict requirement = convert_arg("requirement", [&] { return to_dict(args[0]); });
        return find_best_node_py(*self.node, requirement);
        },
        "find_best_node(self, /, requirement)\n--\n\n"
        "The best-scoring matching node id (ties to the lowest id), or None. 0 is a node id.");
    cls.def(
        "find_best_node_scoped",
        [](AsyncZereObject& h, pyb::args a, pyb::kwargs k) {
        AsyncZereObject& self = self_of(h);
        Args args = match_args(kBestScopedSpec, a, k);
        const pyb::dict requirement = convert_arg("requirement", [&] { return to_dict(args[0]); });
        const pyb::dict scope = convert_arg("scope", [&] { return to_dict(args[1]); });
        return find_best_node_scoped_py(*self.node, requirement, scope);
        },
        "find_best_node_scoped(self, /, requirement, scope)\n--\n\n"
        "As find_best_node among the nodes inside `scope`.");
    r.add_class("AsyncQelZere", cls);

    pyb::class_<AsyncStreamObject> st(m, "AsyncQelStream", kAsyncStreamDoc, pyb::is_final());
    st.def_property_readonly(
        "peer_node_id", [](const AsyncStreamObject& s) { return s.peer_node_id; }, "int: the peer's node id");
    st.def_property_readonly(
        "stream_id", [](const AsyncStreamObject& s) { return s.stream_id; }, "int: the stream id");
    st.def(
        "__repr__",
        [](const AsyncStreamObject& s) {
        return fmt::format("AsyncQelStream(peer_node_id={}, stream_id={})", hex_id(s.peer_node_id),
                           hex_id(s.stream_id));
        },
        "__repr__(self, /)\n--\n\n");
    st.def(
        "send",
        [](AsyncStreamObject& s, pyb::args a, pyb::kwargs k) {
        return stream_send(s, kSendSpec, a, k, std::nullopt, false);
        },
        "send(self, /, events)\n--\n\n"
        "Awaitable: send a batch of events (a sequence of bytes-like payloads) in one attempt; resolves\n"
        "to None. Raises BackpressureError when the stream's send window is full (nothing was sent),\n"
        "NotConnectedError when the peer session is gone, RuntimeError on a transport failure.");
    st.def(
        "send_with_retry",
        [](AsyncStreamObject& s, pyb::args a, pyb::kwargs k) {
        return stream_send(s, kRetrySpec, a, k, std::nullopt, true);
        },
        "send_with_retry(self, /, events, max_retries=8)\n--\n\n"
        "Awaitable send that retries on BackpressureError only, waiting 5 ms after the first refusal and\n"
        "doubling up to 200 ms; other failures are raised at once. Resolves to None. Cancelling the await\n"
        "stops the retries.");
    st.def(
        "send_blocking",
        [](AsyncStreamObject& s, pyb::args a, pyb::kwargs k) {
        return stream_send(s, kBlockingSpec, a, k, kBlockingRetries, true);
        },
        "send_blocking(self, /, events)\n--\n\n"
        "send_with_retry until the node's call deadline (call_deadline_ms, 30 s unless configured) has passed\n"
        "since the call began; then raises BackpressureError (nothing of the batch was sent) or RuntimeError\n"
        "(a batch of several packets was partly sent). Cancelling the await stops the retries.");
    r.add_class("AsyncQelStream", st);
}

}  // namespace qel::py

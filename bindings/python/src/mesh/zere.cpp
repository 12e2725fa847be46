// QelZere: construction, the text form and attributes, start and shutdown, connect and accept,
// direct connections, routes and the two counters; and the registration of the class, whose other
// members come from zere_streams.cpp, zere_channels.cpp, zere_caps.cpp and zere_islands_nat.cpp.
//
// Every member that waits on the node does so with the interpreter lock released (construction's
// bind, shutdown, connect, accept and the rest), so a node task that needs the lock can never
// deadlock a waiting call.

#include <fmt/format.h>

#include <cstring>

#include "base/hex.hpp"
#include "base/secure.hpp"
#include "mesh/zere_frame.hpp"
#include "platform/net.hpp"
#include "zere/channel/channel_component.hpp"
#include "zere/channel/config_registry.hpp"
#include "zere/connect/connect.hpp"
#include "zere/connect/redial.hpp"
#include "zere/identity/entity_keypair.hpp"
#include "zere/maintenance/liveness_component.hpp"
#include "zere/node/lifecycle.hpp"
#include "zere/node/node.hpp"
#include "zere/node/routing.hpp"
#include "zere/rpc/rpc_component.hpp"
#include "zere/traversal/connect_direct.hpp"
#include "zere/traversal/vocabulary.hpp"

namespace qel::py {

namespace {

namespace zn = zere::node;

// Runtime workers of a node driven from Python (see the runtime's construction below).
constexpr std::size_t kPythonNodeWorkers = 2;
using NodePtr = std::shared_ptr<zn::ZereNode>;

const ArgSpec kNewSpec{
    "QelZere()",
    {"bind_addr", "psk", "heartbeat_interval_ms", "session_timeout_ms", "num_shards", "identity_seed",
     "capability_gc_interval_ms", "require_signed_capabilities", "subnet", "subnet_policy", "reflex_override",
     "try_port_mapping", "auto_direct_upgrade", "permissive_channels", "subnet_authorities", "subnet_attachment",
     "subnet_control_channel", "subnet_exports", "call_deadline_ms"},
    2};
const ArgSpec kExitSpec{"QelZere.__exit__()", {"_exc_type", "_exc_val", "_exc_tb"}, 3};
const ArgSpec kConnectSpec{"QelZere.connect()", {"peer_addr", "peer_public_key", "peer_node_id"}, 3};
const ArgSpec kAcceptSpec{"QelZere.accept()", {"peer_node_id"}, 1};
const ArgSpec kDirectSpec{"QelZere.connect_direct()", {"peer_node_id", "peer_public_key", "coordinator"}, 3};
const ArgSpec kDirectAutoSpec{"QelZere.connect_direct_auto()", {"peer_node_id", "peer_public_key"}, 2};
const ArgSpec kRouteSpec{"QelZere.add_route()", {"dest_node_id", "next_hop_addr"}, 2};

// ---- construction --------------------------------------------------------------------------------

pyb::list to_list(pyb::handle h) {
    if (!PyList_Check(h.ptr())) raise_downcast(h, "list");
    return pyb::reinterpret_borrow<pyb::list>(h);
}

// The node socket sets address reuse, with which Linux lets a second UDP socket share a port that is
// already bound; a fixed port that another socket holds is refused instead, as a bind without the
// option refuses it.
// The constructor's keyword for a setting ZereNodeConfig::check refused.
std::string keyword_of(const zn::ConfigCheckError& e) {
    switch (e.setting) {
        case zn::ConfigCheckError::Setting::HeartbeatInterval: return "heartbeat_interval_ms";
        case zn::ConfigCheckError::Setting::SessionTimeout: return "session_timeout_ms";
        case zn::ConfigCheckError::Setting::CallDeadline: return "call_deadline_ms";
    }
    return std::string(e.json_key());
}

std::optional<std::string> port_taken(const zn::SocketAddr& addr) {
    if (addr.port() == 0) return std::nullopt;
    platform::SocketOptions probe;
    probe.reuse_address = false;
    auto bound = platform::bind_udp(addr, probe);
    if (bound) return std::nullopt;
    return bound.error().message;
}

rt::Task<Result<NodePtr, zn::NodeError>> build_node_task(std::shared_ptr<zere::EntityKeypair> identity,
                                                         std::shared_ptr<zn::ZereNodeConfig> config,
                                                         rt::RuntimeHandle runtime) {
    co_return zn::ZereNode::create(*identity, std::move(*config), std::move(runtime));
}

std::unique_ptr<ZereObject> construct_zere(const pyb::args& args, const pyb::kwargs& kwargs) {
    Args a = match_args(kNewSpec, args, kwargs);
    // 1. The nineteen arguments by type.
    const std::string bind_text = convert_arg("bind_addr", [&] { return to_str(a[0]); });
    const std::string psk_text = convert_arg("psk", [&] { return to_str(a[1]); });
    auto heartbeat_ms = opt_arg<uint64_t>("heartbeat_interval_ms", a[2], to_u64);
    auto session_ms = opt_arg<uint64_t>("session_timeout_ms", a[3], to_u64);
    auto num_shards = opt_arg<uint16_t>("num_shards", a[4], to_u16);
    auto seed = opt_arg<pyb::bytes>("identity_seed", a[5], to_bytes);
    auto gc_ms = opt_arg<uint64_t>("capability_gc_interval_ms", a[6], to_u64);
    auto require_signed = opt_arg<bool>("require_signed_capabilities", a[7], to_bool);
    SubnetKeywords subnet;
    subnet.subnet = opt_arg<std::vector<uint32_t>>("subnet", a[8], to_u32_list);
    subnet.subnet_policy = opt_arg<pyb::dict>("subnet_policy", a[9], to_dict);
    auto reflex = opt_arg<std::string>("reflex_override", a[10], to_str);
    (void)opt_arg<bool>("try_port_mapping", a[11], to_bool);  // checked; it changes nothing in this build
    auto auto_upgrade = opt_arg<bool>("auto_direct_upgrade", a[12], to_bool);
    auto permissive = opt_arg<bool>("permissive_channels", a[13], to_bool);
    subnet.subnet_authorities = opt_arg<pyb::list>("subnet_authorities", a[14], to_list);
    subnet.subnet_attachment = opt_arg<std::vector<uint32_t>>("subnet_attachment", a[15], to_u32_list);
    subnet.subnet_control_channel = opt_arg<std::string>("subnet_control_channel", a[16], to_str);
    subnet.subnet_exports = opt_arg<pyb::list>("subnet_exports", a[17], to_list);
    auto call_deadline_ms = opt_arg<uint64_t>("call_deadline_ms", a[18], to_u64);

    // 2. Address and key.
    auto bind = zn::SocketAddr::parse(bind_text);
    if (!bind) throw pyb::value_error("invalid address: " + bind.error().message);
    std::array<uint8_t, 32> psk{};
    {
        auto bytes = decode_hex_arg(psk_text);
        if (!bytes) throw pyb::value_error("invalid PSK hex: " + bytes.error().message);
        const bool ok = bytes->size() == 32;
        if (ok) std::copy(bytes->begin(), bytes->end(), psk.begin());
        secure_zero(bytes->data(), bytes->size());
        if (!ok) throw pyb::value_error("PSK must be 32 bytes (64 hex chars)");
    }

    // 3. The configuration from its defaults.
    auto config = std::make_shared<zn::ZereNodeConfig>(zn::ZereNodeConfig::defaults(*bind, psk));
    secure_zero(psk.data(), psk.size());
    if (heartbeat_ms) config->heartbeat_interval = zn::Duration::from_millis(*heartbeat_ms);
    if (session_ms) config->session_timeout = zn::Duration::from_millis(*session_ms);
    if (num_shards) config->num_shards = *num_shards;
    if (gc_ms) config->capability_gc_interval = zn::Duration::from_millis(*gc_ms);
    if (require_signed) config->require_signed_capabilities = *require_signed;
    if (call_deadline_ms) config->call_deadline = zn::Duration::from_millis(*call_deadline_ms);
    if (auto checked = config->check(); !checked)
        throw pyb::value_error(keyword_of(checked.error()) + " must be above 0");

    // 4. Subnet placement and policy.
    apply_subnet_placement(subnet, *config);

    // 5. Reflexive address override and the direct-path upgrade.
    if (reflex) {
        auto addr = zn::SocketAddr::parse(*reflex);
        if (!addr) throw pyb::value_error("invalid reflex_override: " + addr.error().message);
        config->reflex_override = *addr;
    }
    if (auto_upgrade) config->auto_direct_upgrade = *auto_upgrade;

    // 6, 7. Authorities, attachment, control channel, exports.
    std::shared_ptr<const SubnetExportMap> exports = std::make_shared<const SubnetExportMap>();
    apply_subnet_membership(subnet, *config, exports);

    // 8. The object's runtime.
    std::shared_ptr<RuntimeGuard> guard;
    try {
        // A node driven from Python spends its workers on short hand-offs (a request in, a handler's
        // answer out, the interpreter serialising the handlers): they stay on the worker. Two workers:
        // an idle worker woken from outside (a handler's answer from the blocking pool, a call from a
        // Python thread) is the one that has slept longest, so with one per processor nearly every
        // exchange woke a cold thread (a one-caller echo ran at 4,200 calls/s against 5,900 with two,
        // and three or more fell back towards the first). Sealing runs on the crypto workers, not here.
        guard = RuntimeGuard::create(rt::RuntimeOptions{.worker_threads = kPythonNodeWorkers, .local_hand_offs = true});
    } catch (const std::exception& e) {
        throw std::runtime_error(std::string("runtime: ") + e.what());
    }
    try {
        // 9. The entity keypair (the seed's length is checked only now).
        std::shared_ptr<zere::EntityKeypair> identity;
        if (seed) {
            const auto len = static_cast<size_t>(PyBytes_GET_SIZE(seed->ptr()));
            if (len != 32) throw pyb::value_error(fmt::format("identity_seed must be 32 bytes, got {}", len));
            std::array<uint8_t, 32> s{};
            std::memcpy(s.data(), PyBytes_AS_STRING(seed->ptr()), 32);
            identity = std::make_shared<zere::EntityKeypair>(zere::EntityKeypair::from_seed(s));
            secure_zero(s.data(), s.size());
            config->identity_from_seed = true;
        } else {
            identity = std::make_shared<zere::EntityKeypair>(zere::EntityKeypair::generate());
        }

        // 10. The node, built on the object's runtime (the lock is released while it binds).
        if (auto taken = port_taken(config->bind_addr))
            throw std::runtime_error("ZereNode: " + zn::NodeError::connection("bind failed: " + *taken).to_string());
        auto built = blocking_wait(guard, build_node_task(std::move(identity), std::move(config), guard->handle()),
                                   kZereOwnerName);
        if (!built) throw std::runtime_error("ZereNode: " + built.error().to_string());
        NodePtr node = std::move(*built);

        // 11. The channel registry, shared by the object and (unless permissive) the node. Nothing of
        // the node runs yet that reads the slot.
        auto registry = std::make_shared<zere::channel::ChannelConfigRegistry>();
        node->channel()->registry = permissive.value_or(false) ? nullptr : registry;
        // Serving installs its request and reply channel rules in the same registry that answers
        // membership requests.
        node->rpc()->registry = node->channel()->registry;

        // 12-14. The object. The node was built with an empty token cache of its own.
        auto obj = std::make_unique<ZereObject>();
        obj->runtime = std::move(guard);
        obj->subnet_exports = std::move(exports);
        obj->channel_configs = std::move(registry);
        obj->poll_rotation = std::make_shared<std::atomic<uint16_t>>(0);
        obj->node = std::move(node);
        return obj;
    } catch (...) {
        release_guard(guard);
        throw;
    }
}

// ---- lifecycle -----------------------------------------------------------------------------------

rt::Task<void> start_task(NodePtr node) {
    zn::start_arc(node);
    co_return;
}

rt::Task<void> shutdown_task(NodePtr node) { co_await zn::shutdown(*node); }

// shutdown and __exit__: the object to itself for the whole wait; the node slot emptied first.
void shutdown_zere(ZereObject& self) {
    ExclusiveBorrow hold(self);
    NodePtr node = std::move(self.node);
    self.node.reset();
    if (!node) return;
    wait_on(self, shutdown_task(node));
    node.reset();
}

// ---- connections ---------------------------------------------------------------------------------

rt::Task<Result<uint64_t, zn::NodeError>> connect_task(NodePtr node, zn::SocketAddr addr, std::array<uint8_t, 32> key,
                                                       uint64_t peer) {
    auto r = co_await zere::connect::connect(*node, addr, key, peer);
    co_return r;
}

rt::Task<Result<zn::SocketAddr, zn::NodeError>> accept_task(NodePtr node, uint64_t peer) {
    auto r = co_await zere::connect::accept(*node, peer);
    co_return r;
}

// The node's count of running accepts, raised by the calling thread itself before the interpreter
// lock goes: a start() from another Python thread then always finds the accept and declines, even
// when the accept's task has not begun on the runtime yet.
class AcceptPending {
public:
    explicit AcceptPending(const zn::ZereNode& node) : count_(node.lifecycle()->pending_accepts) {
        count_->fetch_add(1, std::memory_order_seq_cst);
    }
    AcceptPending(const AcceptPending&) = delete;
    AcceptPending& operator=(const AcceptPending&) = delete;
    ~AcceptPending() { count_->fetch_sub(1, std::memory_order_seq_cst); }

private:
    std::shared_ptr<std::atomic<uint64_t>> count_;
};

rt::Task<Result<uint64_t, zere::traversal::TraversalError>> direct_task(NodePtr node, uint64_t peer,
                                                                        std::array<uint8_t, 32> key,
                                                                        std::optional<uint64_t> coordinator) {
    auto layer = node->traversal();
    if (coordinator) {
        auto r = co_await zere::traversal::connect_direct(std::move(layer), peer, key, *coordinator);
        co_return r;
    }
    auto r = co_await zere::traversal::connect_direct_auto(std::move(layer), peer, key);
    co_return r;
}

void connect_direct_body(ZereObject& self, uint64_t peer, const std::string& key_text,
                         std::optional<uint64_t> coordinator) {
    SharedBorrow hold(self);
    const auto key = parse_public_key(key_text);
    NodePtr node = live_node(self);
    auto r = wait_on(self, direct_task(std::move(node), peer, key, coordinator));
    if (!r) traversal_error_to_pyerr(r.error());
}

const char* kZereDoc =
    "QelZere(bind_addr, psk, heartbeat_interval_ms=None, session_timeout_ms=None, num_shards=None, "
    "identity_seed=None, capability_gc_interval_ms=None, require_signed_capabilities=None, subnet=None, "
    "subnet_policy=None, reflex_override=None, try_port_mapping=None, auto_direct_upgrade=None, "
    "permissive_channels=None, subnet_authorities=None, subnet_attachment=None, subnet_control_channel=None, "
    "subnet_exports=None, call_deadline_ms=None)\n"
    "--\n\n"
    "A multi-peer mesh node for Python.\n\n"
    "Manages encrypted sessions to many peers over a single UDP socket: heartbeats keep them alive,\n"
    "a peer silent past session_timeout_ms is dropped, and traffic can go through other nodes\n"
    "(add_route, connect_direct).\n\n"
    "AsyncQelZere is its awaitable twin: the same ZereNode, with awaitable I/O methods.\n\n"
    "After shutdown() the node is gone: its accessors and I/O methods raise\n"
    "RuntimeError(\"ZereNode has been shut down\"); a second shutdown() returns.\n\n"
    "Example usage:\n"
    "```python\n"
    "import threading\n"
    "from qel import QelZere\n\n"
    "with QelZere(\"127.0.0.1:0\", \"42\" * 32) as a, QelZere(\"127.0.0.1:0\", \"42\" * 32) as b:\n"
    "    waiter = threading.Thread(target=b.accept, args=(a.node_id,))  # b answers a's handshake\n"
    "    waiter.start()\n"
    "    a.connect(b.local_addr, b.public_key, b.node_id)\n"
    "    waiter.join()\n"
    "    a.start()\n"
    "    b.start()\n"
    "    a.push_to(b.local_addr, '{\"token\": \"hello\"}')\n"
    "    events = b.poll(100)  # may still be empty: poll again until the event has arrived\n"
    "```";

const char* kInitDoc =
    "__init__(self, /, bind_addr, psk, heartbeat_interval_ms=None, session_timeout_ms=None, num_shards=None, "
    "identity_seed=None, capability_gc_interval_ms=None, require_signed_capabilities=None, subnet=None, "
    "subnet_policy=None, reflex_override=None, try_port_mapping=None, auto_direct_upgrade=None, "
    "permissive_channels=None, subnet_authorities=None, subnet_attachment=None, subnet_control_channel=None, "
    "subnet_exports=None, call_deadline_ms=None)\n--\n\n"
    "Build the node: check every setting, bind its socket and build its tables. Nothing runs until start().\n"
    "heartbeat_interval_ms (default 5000, above 0) is how often the node sends each peer a heartbeat and\n"
    "looks at every peer's liveness: a silent peer is found failed at most one interval after its\n"
    "session time-out. session_timeout_ms (default 30000, above 0) is how long a peer may stay silent\n"
    "(no authenticated packet from it) before its session times out and the peer is marked failed: the\n"
    "waits on it (calls, streams, fetches, migrations) then end with an error naming the peer and the\n"
    "cause (\"peer 0x... failed: nothing heard for N ms (session time-out)\"), routes through it are\n"
    "dropped, and a new call to it fails at once until it is heard again. A peer this node waits on\n"
    "that falls silent is probed with heartbeats and failed sooner, about 2 s after its last packet\n"
    "whatever these settings (\"peer 0x... failed: no authenticated answer to N liveness probes ...\");\n"
    "a live peer, even one busy in a long handler, answers the probes.\n"
    "identity_seed (32 bytes; default None, a fresh random key) is the seed of the node's entity keypair\n"
    "(Ed25519): the same seed gives the same entity_id (Identity.from_seed(seed).entity_id) and the same\n"
    "node_id (derived from the entity) in every process, so channel tokens issued to that entity and\n"
    "peers that know the node id keep working across restarts. It does not fix the Noise static key:\n"
    "public_key is made anew each time the node is built, so hand peers the new public_key after a\n"
    "restart. Any other length raises ValueError (\"identity_seed must be 32 bytes, got N\").\n"
    "call_deadline_ms (default 30000, above 0) is the default deadline of every call of this node that\n"
    "waits on another node and gives no deadline of its own: ZereRpc and AsyncZereRpc unary calls, join\n"
    "and renew, submit_task, task_status and cancel_task, a CapabilityGateway invoke (all its attempts\n"
    "and failovers). Such a call then raises its time-out naming the\n"
    "service, the peer and the likely cause (\"the peer does not serve `qel.zere.enroll`\", \"no\n"
    "announcement from this node reached the peer\").\n"
    "permissive_channels (default False) decides who may subscribe to this node's channels. By default a\n"
    "peer may subscribe only to a channel registered here (register_channel, and the request and reply\n"
    "channels that serving RPC, A2A, enrollment or tools registers), under that channel's rules:\n"
    "visibility, tokens, capability filters; any other name is refused as an unknown channel.\n"
    "permissive_channels=True keeps no such rules: every peer may subscribe to any channel name, and\n"
    "token_roots, require_token, visibility and the capability filters of registered channels are not\n"
    "checked. Use it only on a closed mesh whose nodes all share the psk and trust each other, when\n"
    "peers subscribe to channels this node publishes on without registering them; no service of this\n"
    "package needs it.";

}  // namespace

void register_zere(Registrar& r) {
    pyb::module_& m = r.module();
    ZereClass cls(m, "QelZere", kZereDoc, pyb::is_final());
    cls.def(pyb::init([](pyb::args a, pyb::kwargs k) { return construct_zere(a, k); }), kInitDoc);

    cls.def(
        "__repr__",
        [](ZereObject& self) {
        SharedBorrow hold(self);
        return self.node ? node_repr("QelZere", *self.node) : std::string("QelZere(shutdown)");
        },
        "__repr__(self, /)\n--\n\n");
    cls.def_property_readonly(
        "node_id",
        [](ZereObject& self) {
        SharedBorrow hold(self);
        return live_node(self)->node_id();
        },
        "int: the node's 64-bit node id");
    cls.def_property_readonly(
        "entity_id",
        [](ZereObject& self) {
        SharedBorrow hold(self);
        const auto& id = live_node(self)->identity().entity_id();
        return pyb::bytes(reinterpret_cast<const char*>(id.data()), id.size());
        },
        "bytes: the node's 32-byte ed25519 entity id");
    cls.def_property_readonly(
        "local_addr",
        [](ZereObject& self) {
        SharedBorrow hold(self);
        return live_node(self)->local_addr().to_string();
        },
        "str: the bound local UDP address, with the port the system chose for port 0");
    cls.def_property_readonly(
        "public_key",
        [](ZereObject& self) {
        SharedBorrow hold(self);
        return hex_encode(live_node(self)->static_keypair().public_key());
        },
        "str: the node's Noise static public key, 64 lower-case hexadecimal digits");
    cls.def(
        "__enter__",
        [](pyb::object self) {
        SharedBorrow hold(self.cast<ZereObject&>());
        return self;
        },
        "__enter__(self, /)\n--\n\nReturn the node itself.");

    cls.def(
        "start",
        [](ZereObject& self) {
        SharedBorrow hold(self);
        NodePtr node = live_node(self);
        wait_on(self, start_task(std::move(node)));
        },
        "start(self, /)\n--\n\n"
        "Start the receive loop and heartbeats, and the node's lifecycle loops: the periodic capability\n"
        "re-announce (with the reflex-diff re-classify trigger) and, when auto_direct_upgrade is on, the\n"
        "background direct-path upgrade. While an accept() waits on another thread the node does not\n"
        "start; call start() again after it returned.");
    cls.def(
        "shutdown", [](ZereObject& self) { shutdown_zere(self); },
        "shutdown(self, /)\n--\n\nShutdown the mesh node. Idempotent \xE2\x80\x94 a second call is a no-op.");
    cls.def(
        "__exit__",
        [](ZereObject& self, pyb::args a, pyb::kwargs k) {
        (void)match_args(kExitSpec, a, k);
        shutdown_zere(self);
        return false;
        },
        "__exit__(self, /, _exc_type, _exc_val, _exc_tb)\n--\n\n"
        "Shut the node down. Returns False: an exception raised in the with block is never suppressed.");

    cls.def(
        "connect",
        [](ZereObject& self, pyb::args a, pyb::kwargs k) {
        Args args = match_args(kConnectSpec, a, k);
        const std::string addr_text = convert_arg("peer_addr", [&] { return to_str(args[0]); });
        const std::string key_text = convert_arg("peer_public_key", [&] { return to_str(args[1]); });
        const uint64_t peer = convert_arg("peer_node_id", [&] { return to_u64(args[2]); });
        SharedBorrow hold(self);
        const auto addr = parse_peer_addr(addr_text);
        const auto key = parse_public_key(key_text);
        NodePtr node = live_node(self);
        auto r = wait_on(self, connect_task(std::move(node), addr, key, peer));
        if (!r) throw std::runtime_error("connect: " + r.error().to_string());
        },
        "connect(self, /, peer_addr, peer_public_key, peer_node_id)\n--\n\n"
        "Connect to a peer (initiator side).\n\n"
        "peer_addr is \"ip:port\", peer_public_key the peer's Noise static key in hexadecimal and\n"
        "peer_node_id the id its session is recorded under. Works before and after start().");
    cls.def(
        "accept",
        [](ZereObject& self, pyb::args a, pyb::kwargs k) {
        Args args = match_args(kAcceptSpec, a, k);
        const uint64_t peer = convert_arg("peer_node_id", [&] { return to_u64(args[0]); });
        SharedBorrow hold(self);
        NodePtr node = live_node(self);
        AcceptPending pending(*node);
        auto r = wait_on(self, accept_task(std::move(node), peer));
        if (!r) throw std::runtime_error("accept: " + r.error().to_string());
        return r->to_string();
        },
        "accept(self, /, peer_node_id)\n--\n\n"
        "Accept an incoming connection (responder side).\n\n"
        "Waits for one peer to dial in, records its session under peer_node_id and returns the address\n"
        "its handshake came from. Call accept() for every peer before start().");
    cls.def(
        "connect_direct",
        [](ZereObject& self, pyb::args a, pyb::kwargs k) {
        Args args = match_args(kDirectSpec, a, k);
        const uint64_t peer = convert_arg("peer_node_id", [&] { return to_u64(args[0]); });
        const std::string key_text = convert_arg("peer_public_key", [&] { return to_str(args[1]); });
        const uint64_t coordinator = convert_arg("coordinator", [&] { return to_u64(args[2]); });
        connect_direct_body(self, peer, key_text, coordinator);
        },
        "connect_direct(self, /, peer_node_id, peer_public_key, coordinator)\n--\n\n"
        "Open a session to a peer over the NAT-traversal path.\n\n"
        "The pair-type matrix decides between a direct handshake and a relay-coordinated punch through\n"
        "`coordinator`; the resulting session is as good as one made by connect(). The call resolves even\n"
        "when the punch fails (the session is then made by the routed-handshake fallback);\n"
        "traversal_stats() tells a successful punch from a relay fallback afterwards.");
    cls.def(
        "connect_direct_auto",
        [](ZereObject& self, pyb::args a, pyb::kwargs k) {
        Args args = match_args(kDirectAutoSpec, a, k);
        const uint64_t peer = convert_arg("peer_node_id", [&] { return to_u64(args[0]); });
        const std::string key_text = convert_arg("peer_public_key", [&] { return to_str(args[1]); });
        connect_direct_body(self, peer, key_text, std::nullopt);
        },
        "connect_direct_auto(self, /, peer_node_id, peer_public_key)\n--\n\n"
        "connect_direct() with the coordinator picked by the node: the relay currently forwarding to the\n"
        "peer, then a peer tagged \"relay-capable\" that both sides know, then any peer both sides know.\n"
        "Pairs that need a punch but have no candidate fail with \"traversal: rendezvous-no-relay\"; the\n"
        "routed path stays available.");
    cls.def(
        "add_route",
        [](ZereObject& self, pyb::args a, pyb::kwargs k) {
        Args args = match_args(kRouteSpec, a, k);
        const uint64_t dest = convert_arg("dest_node_id", [&] { return to_u64(args[0]); });
        const std::string hop_text = convert_arg("next_hop_addr", [&] { return to_str(args[1]); });
        SharedBorrow hold(self);
        const NodePtr& node = live_node(self);
        const auto hop = parse_peer_addr(hop_text);
        node->routing()->routing_table->add_route(dest, hop);
        },
        "add_route(self, /, dest_node_id, next_hop_addr)\n--\n\nAdd a route.");
    cls.def(
        "peer_count",
        [](ZereObject& self) {
        SharedBorrow hold(self);
        return live_node(self)->peers()->peers->size();
        },
        "peer_count(self, /)\n--\n\nNumber of connected peers.");
    cls.def(
        "discovered_nodes",
        [](ZereObject& self) {
        SharedBorrow hold(self);
        return live_node(self)->peers()->proximity_graph->node_count();
        },
        "discovered_nodes(self, /)\n--\n\nNumber of nodes discovered via pingwave.");
    cls.def(
        "redial_stats",
        [](ZereObject& self) {
        SharedBorrow hold(self);
        pyb::dict out;
        for (const auto& [name, value] : qel::zere::connect::redial_stats(*live_node(self)->liveness()->redials))
            out[name] = value;
        return out;
        },
        "redial_stats(self, /)\n--\n\n"
        "The node's re-dials of evicted peers, as counts by name: active (running now), started, attempts,\n"
        "reconnected, superseded (the peer came back another way), given_up, no_key (evicted peers it cannot\n"
        "dial), over_cap, new_key (re-dials of a key the peer no longer has, gone on with the new key its\n"
        "signed announcement names; the node also writes one line on stderr), rationed (announced new keys\n"
        "not acted on: at most one a heartbeat interval for each peer).");

    add_zere_stream_members(cls);
    add_zere_channel_members(cls);
    add_zere_caps_members(cls);
    add_zere_views_members(cls);
    add_zere_placement_members(cls);
    add_zere_islands_nat_members(cls);
    add_zere_enrollment_members(cls);  // enrollment/: join, renew, serve_enrollment_auto
    r.add_class("QelZere", cls);
    register_zere_stream_classes(r);
}

}  // namespace qel::py

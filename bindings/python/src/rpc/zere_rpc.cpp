// ZereRpc and AsyncZereRpc: construction over a QelZere, the unary calls (blocking and awaitable),
// service lookup, Cancellable, and the registration of the whole RPC area in the module.
//
// A blocking call parses its arguments and options with the interpreter lock held, binds its
// Cancellable, then runs the call on the calling thread with the lock released: the request leaves
// from there and the worker that receives the reply wakes it. On the main thread a Ctrl-C ends the
// wait at once (the call is dropped, which sends its CANCEL). An awaitable call runs on the
// module's awaitable runtime; cancelling its future aborts the call, which then sends its CANCEL.

#include "rpc/zere_rpc.hpp"

#include "boundary/bridge.hpp"
#include "boundary/holder.hpp"
#include "boundary/registry.hpp"
#include "mesh/zere_frame.hpp"
#include "zere/node/node.hpp"
#include "zere/rpc/cancel.hpp"

namespace qel::py {

namespace {

const ArgSpec kNewSpec{"ZereRpc()", {"mesh"}, 1};
const ArgSpec kAsyncNewSpec{"AsyncZereRpc()", {"mesh"}, 1};
const ArgSpec kCallSpec{"ZereRpc.call()", {"target_node_id", "service", "request", "opts"}, 3};
const ArgSpec kCallServiceSpec{"ZereRpc.call_service()", {"service", "request", "opts"}, 2};
const ArgSpec kFindSpec{"ZereRpc.find_service_nodes()", {"service"}, 1};
const ArgSpec kACallSpec{"AsyncZereRpc.call()", {"target_node_id", "service", "request", "opts"}, 3};
const ArgSpec kACallServiceSpec{"AsyncZereRpc.call_service()", {"service", "request", "opts"}, 2};
const ArgSpec kAFindSpec{"AsyncZereRpc.find_service_nodes()", {"service"}, 1};
const ArgSpec kStreamingSpec{"ZereRpc.call_streaming()", {"target_node_id", "service", "request", "opts"}, 3};
const ArgSpec kServiceStreamingSpec{"ZereRpc.call_service_streaming()", {"service", "request", "opts"}, 2};
const ArgSpec kAStreamingSpec{"AsyncZereRpc.call_streaming()", {"target_node_id", "service", "request", "opts"}, 3};
const ArgSpec kAServiceStreamingSpec{"AsyncZereRpc.call_service_streaming()", {"service", "request", "opts"}, 2};
const ArgSpec kClientStreamSpec{"ZereRpc.call_client_stream()", {"target_node_id", "service", "opts"}, 2};
const ArgSpec kDuplexSpec{"ZereRpc.call_duplex()", {"target_node_id", "service", "opts"}, 2};
const ArgSpec kAClientStreamSpec{"AsyncZereRpc.call_client_stream()", {"target_node_id", "service", "opts"}, 2};
const ArgSpec kADuplexSpec{"AsyncZereRpc.call_duplex()", {"target_node_id", "service", "opts"}, 2};
const ArgSpec kObserverSpec{"ZereRpc.set_observer()", {"observer"}, 0};

// The arguments of one call wrapper, converted in parameter order.
struct CallArgs {
    std::optional<uint64_t> target;
    std::string service;
    Bytes body;
    pyb::object opts;
};

CallArgs call_args(const ArgSpec& spec, bool targeted, const pyb::args& a, const pyb::kwargs& k) {
    Args args = match_args(spec, a, k);
    CallArgs out;
    size_t i = 0;
    if (targeted) out.target = convert_arg("target_node_id", [&] { return to_u64(args[i++]); });
    out.service = convert_arg("service", [&] { return to_str(args[i++]); });
    out.body = convert_arg("request", [&] { return request_arg(args[i++]); });
    out.opts = convert_arg("opts", [&] { return check_opts_arg(args[i]); });
    return out;
}

// The arguments of an upload open (client-streaming or duplex): no request body.
struct UploadArgs {
    uint64_t target = 0;
    std::string service;
    pyb::object opts;
};

UploadArgs upload_args(const ArgSpec& spec, const pyb::args& a, const pyb::kwargs& k) {
    Args args = match_args(spec, a, k);
    UploadArgs out;
    out.target = convert_arg("target_node_id", [&] { return to_u64(args[0]); });
    out.service = convert_arg("service", [&] { return to_str(args[1]); });
    out.opts = convert_arg("opts", [&] { return check_opts_arg(args[2]); });
    return out;
}

using UnaryResult = Result<zr::UnaryReply, zr::RpcError>;

rt::Task<UnaryResult> unary_task(zr::ZereRpc client, std::optional<uint64_t> target, std::string service, Bytes body,
                                 zr::CallOptions options) {
    if (target) co_return co_await client.call(*target, std::move(service), std::move(body), std::move(options));
    co_return co_await client.call_service(std::move(service), std::move(body), std::move(options));
}

pyb::bytes reply_bytes(const zr::UnaryReply& reply) {
    auto v = reply.body.as_string_view();
    return pyb::bytes(v.data(), v.size());
}

pyb::object blocking_unary(RpcObject& self, const ArgSpec& spec, bool targeted, const pyb::args& a,
                           const pyb::kwargs& k) {
    CallArgs args = call_args(spec, targeted, a, k);
    ParsedOpts parsed = parse_opts(args.opts, true, *self.node->clock());
    CancelBinding binding = bind_cancellable(parsed, self.client);
    // The call runs on this thread (its request leaves from here); a CANCEL sent for it once it is
    // dropped (Ctrl-C, a Cancellable, its deadline) goes from the mesh's runtime.
    zr::record_cleanup_runtime(self.runtime->handle());
    UnaryResult r = blocking_wait_here(
        self.runtime,
        unary_task(self.client, args.target, std::move(args.service), std::move(args.body), std::move(parsed.options)),
        "this ZereRpc");
    binding.release();
    if (!r) raise_rpc_error(r.error());
    return reply_bytes(*r);
}

pyb::object awaitable_unary(RpcObject& self, const ArgSpec& spec, bool targeted, const pyb::args& a,
                            const pyb::kwargs& k) {
    check_rpc_owner(self);
    CallArgs args = call_args(spec, targeted, a, k);
    ParsedOpts parsed = parse_opts(args.opts, false, *self.node->clock());
    // A cancelled future aborts the call's task: its wait ends there and then, and the call, dropped
    // after its REQUEST went out, sends its CANCEL. So the call draws no cancel token, and its wait
    // watches the response alone instead of racing it against a token's notice in tasks of their own.
    // On the mesh's runtime: the worker that receives the reply resumes the call itself.
    return make_awaitable_on(
        self.runtime->handle(),
        unary_task(self.client, args.target, std::move(args.service), std::move(args.body), std::move(parsed.options)),
        [](UnaryResult& r) -> pyb::object {
            if (!r) raise_rpc_error(r.error());
            return reply_bytes(*r);
        });
}

pyb::list node_list(const std::vector<uint64_t>& ids) {
    pyb::list out;
    for (uint64_t id : ids) out.append(pyb::int_(id));
    return out;
}

template <class T>
std::unique_ptr<T> construct_rpc(const ArgSpec& spec, const pyb::args& a, const pyb::kwargs& k) {
    Args args = match_args(spec, a, k);
    auto [node, guard] = rpc_parts_of_zere(args[0]);
    return std::make_unique<T>(std::move(node), std::move(guard));
}

// Docstrings kept for the process (pybind11 keeps the pointer).
const char* keep_doc(std::string text) { return (new std::string(std::move(text)))->c_str(); }

}  // namespace

RpcObject::RpcObject(RpcNodePtr n, RpcGuardPtr r)
    : node(std::move(n)), runtime(std::move(r)), client(zr::ZereRpc::for_node(*node)) {}

RpcObject::~RpcObject() { end_shares(owner, runtime, node); }

std::pair<RpcNodePtr, RpcGuardPtr> rpc_parts_of_zere(pyb::handle zere) {
    if (!pyb::isinstance<ZereObject>(zere)) convert_arg("zere", [&] { raise_downcast(zere, "QelZere"); });
    ZereObject& z = zere.cast<ZereObject&>();
    SharedBorrow hold(z);
    if (!z.node) throw std::runtime_error(kZereShutDown);
    return {z.node, z.runtime};
}

void register_zere_rpc(Registrar& r) {
    pyb::module_& m = r.module();

    // ---- Cancellable -----------------------------------------------------------------------------
    pyb::class_<CancellableObject> cancellable(
        m, "Cancellable",
        "Cancellable()\n--\n\n"
        "Caller-side cancel token for mesh RPC calls.\n\n"
        "Pass it to a call as ``opts={'cancel': c}``; ``c.cancel()`` from another thread aborts the call\n"
        "mid-flight: CANCEL goes out on the wire, a unary call raises RpcCancelledError and a stream ends.\n"
        "It delegates to the node's cancel by token. A cancel before any call latches: every later call\n"
        "that uses the handle is cancelled at once. One handle may guard several calls at the same time;\n"
        "a cancel reaches all of them.");
    cancellable.def(pyb::init([](pyb::args a, pyb::kwargs k) {
        match_args(ArgSpec{"Cancellable()", {}, 0}, a, k);
        return std::make_unique<CancellableObject>();
    }));
    cancellable.def(
        "cancel", [](CancellableObject& self) { self.state->cancel(); },
        "cancel(self, /)\n--\n\nCancel the calls bound to this handle; idempotent. A cancel before "
        "any call short-circuits the next call that uses the handle.");
    cancellable.def(
        "is_cancelled",
        [](CancellableObject& self) { return self.state->pre_cancelled.load(std::memory_order_acquire); },
        "is_cancelled(self, /)\n--\n\nTrue once cancel() has been called.");

    register_serve_types(m);
    register_stream_types(m);
    register_metrics_types(m);

    // ---- ZereRpc ---------------------------------------------------------------------------------
    pyb::class_<ZereRpcObject> cls(
        m, "ZereRpc",
        "ZereRpc(mesh)\n--\n\n"
        "Mesh RPC over a started QelZere node (blocking; the calls release the interpreter lock while\n"
        "they wait). A node serves a name with serve (or the streaming, client-streaming and duplex\n"
        "forms), keeps the returned ServeHandle, and announces its capabilities so that callers find it.\n"
        "A caller calls one node by id (call, call_streaming, call_client_stream, call_duplex) or any node\n"
        "that announced the name (call_service, call_service_streaming; find_service_nodes lists them).\n"
        "Bodies are bytes of up to 4 MiB. Failures raise RpcError subclasses (RpcNoRouteError when the\n"
        "target serves no such name, RpcTimeoutError, RpcServerError, ...). AsyncZereRpc is the awaitable\n"
        "twin over the same node.",
        pyb::is_final());
    cls.def(pyb::init([](pyb::args a, pyb::kwargs k) { return construct_rpc<ZereRpcObject>(kNewSpec, a, k); }));
    cls.def(
        "call",
        [](ZereRpcObject& self, pyb::args a, pyb::kwargs k) { return blocking_unary(self, kCallSpec, true, a, k); },
        "call(self, /, target_node_id, service, request, opts=None)\n--\n\n"
        "Direct-addressed unary call (the capability index is not consulted). Returns the response body as\n"
        "bytes or raises an RpcError subclass. ``opts={'cancel': c}`` with a Cancellable lets another thread\n"
        "abort the call mid-flight. Without ``opts['deadline_ms']`` it waits at most the node's\n"
        "call_deadline_ms (30000), then raises RpcTimeoutError \"qrpc:timeout: elapsed_ms=<n> no answer to\n"
        "`<service>` from <peer> within the node's default call deadline; likely cause: ...\" (the cause\n"
        "where this node can tell: \"the peer does not serve `<service>`\", \"no announcement from <peer>\n"
        "reached this node\", \"no announcement from this node reached the peer\"). That default bounds\n"
        "this node's wait only; the REQUEST carries no deadline for it.");
    cls.def(
        "call_service",
        [](ZereRpcObject& self, pyb::args a, pyb::kwargs k) {
        return blocking_unary(self, kCallServiceSpec, false, a, k);
        },
        "call_service(self, /, service, request, opts=None)\n--\n\n"
        "Unary call to one of the nodes advertising ``qrpc:<service>`` in the local capability index,\n"
        "picked round robin. Returns the response body as bytes or raises an RpcError subclass. The same\n"
        "default deadline as call.");
    cls.def(
        "find_service_nodes",
        [](ZereRpcObject& self, pyb::args a, pyb::kwargs k) {
        Args args = match_args(kFindSpec, a, k);
        std::string service = convert_arg("service", [&] { return to_str(args[0]); });
        std::vector<uint64_t> ids;
        {
            ReleasedLock released;
            ids = self.client.find_service_nodes(service);
        }
        return node_list(ids);
        },
        "find_service_nodes(self, /, service)\n--\n\n"
        "The node ids currently advertising ``qrpc:<service>`` in the local capability index, ascending.\n"
        "The interpreter lock is released across the lookup.");
    cls.def(
        "call_streaming",
        [](ZereRpcObject& self, pyb::args a, pyb::kwargs k) {
        CallArgs args = call_args(kStreamingSpec, true, a, k);
        ParsedOpts parsed = parse_opts(args.opts, true, *self.node->clock());
        return open_streaming_blocking(self, args.target, std::move(args.service), std::move(args.body),
                                       std::move(parsed));
        },
        "call_streaming(self, /, target_node_id, service, request, opts=None)\n--\n\n"
        "Server-streaming call: returns an RpcStream once the REQUEST is out; iterate it for the response\n"
        "chunks (bytes). ``opts['stream_window_initial']`` opts into flow control.");
    cls.def(
        "call_service_streaming",
        [](ZereRpcObject& self, pyb::args a, pyb::kwargs k) {
        CallArgs args = call_args(kServiceStreamingSpec, false, a, k);
        ParsedOpts parsed = parse_opts(args.opts, true, *self.node->clock());
        return open_streaming_blocking(self, std::nullopt, std::move(args.service), std::move(args.body),
                                       std::move(parsed));
        },
        "call_service_streaming(self, /, service, request, opts=None)\n--\n\n"
        "Server-streaming call to a node advertising ``qrpc:<service>``; returns an RpcStream.");
    auto upload_open =
        [](ZereRpcObject& self, const ArgSpec& spec, const pyb::args& a, const pyb::kwargs& k, bool duplex) {
        UploadArgs args = upload_args(spec, a, k);
        ParsedOpts parsed = parse_opts(args.opts, true, *self.node->clock());
        return duplex ? open_duplex_blocking(self, args.target, std::move(args.service), std::move(parsed))
                      : open_client_stream_blocking(self, args.target, std::move(args.service), std::move(parsed));
    };
    cls.def(
        "call_client_stream",
        [upload_open](ZereRpcObject& self, pyb::args a, pyb::kwargs k) {
        return upload_open(self, kClientStreamSpec, a, k, false);
        },
        "call_client_stream(self, /, target_node_id, service, opts=None)\n--\n\n"
        "Client-streaming call: returns a ClientStreamCall; send() chunks, then finish() for the response\n"
        "body. ``opts['request_window_initial']`` opts into upload flow control.");
    cls.def(
        "call_duplex",
        [upload_open](ZereRpcObject& self, pyb::args a, pyb::kwargs k) {
        return upload_open(self, kDuplexSpec, a, k, true);
        },
        "call_duplex(self, /, target_node_id, service, opts=None)\n--\n\n"
        "Duplex call: returns a DuplexCall; send() request chunks, finish_sending(), and iterate it for the\n"
        "response chunks.");
    cls.def(
        "serve",
        [](ZereRpcObject& self, pyb::args a, pyb::kwargs k) {
        return serve_python(self, ServeShape::Unary, false, a, k, "ZereRpc.serve()");
        },
        "serve(self, /, service, handler, handler_timeout_ms=None)\n--\n\n"
        "Register a synchronous Python handler on `service`.\n\n"
        "The handler is called as ``handler(req: bytes) -> bytes`` on a worker of the mesh's blocking pool.\n"
        "``handler_timeout_ms`` caps the wait for one request (default 60000 ms); a wedged handler is\n"
        "answered as an internal error \"Python handler did not respond within <ms> ms\". 0 disables the\n"
        "cap, which is not advised: a stuck handler then holds a worker for good. Returns a ServeHandle.");
    cls.def(
        "serve_streaming",
        [](ZereRpcObject& self, pyb::args a, pyb::kwargs k) {
        return serve_python(self, ServeShape::Streaming, false, a, k, "ZereRpc.serve_streaming()");
        },
        "serve_streaming(self, /, service, handler, handler_timeout_ms=None)\n--\n\n"
        "Register a Python server-streaming handler on ``service``.\n\n"
        "``handler(req: bytes, sink: ResponseSinkSend) -> None`` emits chunks with ``sink.send(bytes)``;\n"
        "the terminal frame is sent when it returns.");
    cls.def(
        "serve_client_stream",
        [](ZereRpcObject& self, pyb::args a, pyb::kwargs k) {
        return serve_python(self, ServeShape::ClientStream, false, a, k, "ZereRpc.serve_client_stream()");
        },
        "serve_client_stream(self, /, service, handler, handler_timeout_ms=None)\n--\n\n"
        "Register a Python client-streaming handler on ``service``.\n\n"
        "``handler(stream: RequestStreamRecv) -> bytes`` drains the stream and returns the terminal response.");
    cls.def(
        "serve_duplex",
        [](ZereRpcObject& self, pyb::args a, pyb::kwargs k) {
        return serve_python(self, ServeShape::Duplex, false, a, k, "ZereRpc.serve_duplex()");
        },
        "serve_duplex(self, /, service, handler, handler_timeout_ms=None)\n--\n\n"
        "Register a Python duplex handler on ``service``.\n\n"
        "``handler(stream: RequestStreamRecv, sink: ResponseSinkSend) -> None`` drains the stream and emits\n"
        "response chunks through the sink.");
    cls.def(
        "set_observer",
        [](ZereRpcObject& self, pyb::args a, pyb::kwargs k) {
        Args args = match_args(kObserverSpec, a, k);
        return set_observer(self, args[0]);
        },
        "set_observer(self, /, observer=None)\n--\n\n"
        "Install ``observer(event: RpcCallEvent)``, called once per completed outbound call on a mesh\n"
        "thread (queue of 1024 events; overflow is counted in observer_dropped_total). None clears it.\n"
        "The observer's exceptions are discarded.");
    cls.def(
        "metrics_snapshot", [](ZereRpcObject& self) { return metrics_snapshot(self); },
        "metrics_snapshot(self, /)\n--\n\nA snapshot of the node's per-service RPC counters (RpcMetricsSnapshot).");

    // ---- AsyncZereRpc ----------------------------------------------------------------------------
    pyb::class_<AsyncZereRpcObject> acls(
        m, "AsyncZereRpc",
        "AsyncZereRpc(mesh)\n--\n\n"
        "The awaitable twin of ZereRpc over a started QelZere node: the calls return asyncio awaitables\n"
        "(cancelling one cancels the call on the wire), and the serve methods also take `async def`\n"
        "handlers, run on the module's dispatcher loop.",
        pyb::is_final());
    acls.def(
        pyb::init([](pyb::args a, pyb::kwargs k) { return construct_rpc<AsyncZereRpcObject>(kAsyncNewSpec, a, k); }));
    acls.def(
        "call",
        [](AsyncZereRpcObject& self, pyb::args a, pyb::kwargs k) {
        return awaitable_unary(self, kACallSpec, true, a, k);
        },
        "call(self, /, target_node_id, service, request, opts=None)\n--\n\n"
        "Awaitable twin of ZereRpc.call: resolves to the response body as bytes. Cancelling the awaitable\n"
        "cancels the call on the wire.");
    acls.def(
        "call_service",
        [](AsyncZereRpcObject& self, pyb::args a, pyb::kwargs k) {
        return awaitable_unary(self, kACallServiceSpec, false, a, k);
        },
        "call_service(self, /, service, request, opts=None)\n--\n\n"
        "Awaitable twin of ZereRpc.call_service: resolves to the response body as bytes.");
    acls.def(
        "find_service_nodes",
        [](AsyncZereRpcObject& self, pyb::args a, pyb::kwargs k) {
        Args args = match_args(kAFindSpec, a, k);
        std::string service = convert_arg("service", [&] { return to_str(args[0]); });
        return node_list(self.client.find_service_nodes(service));
        },
        "find_service_nodes(self, /, service)\n--\n\n"
        "The node ids advertising ``qrpc:<service>``, ascending; a plain local read, not awaitable.");
    acls.def(
        "call_streaming",
        [](AsyncZereRpcObject& self, pyb::args a, pyb::kwargs k) {
        CallArgs args = call_args(kAStreamingSpec, true, a, k);
        ParsedOpts parsed = parse_opts(args.opts, false, *self.node->clock());
        return open_streaming_async(self, args.target, std::move(args.service), std::move(args.body),
                                    std::move(parsed.options));
        },
        "call_streaming(self, /, target_node_id, service, request, opts=None)\n--\n\n"
        "Awaitable twin of ZereRpc.call_streaming: resolves to an AsyncRpcStream.");
    acls.def(
        "call_service_streaming",
        [](AsyncZereRpcObject& self, pyb::args a, pyb::kwargs k) {
        CallArgs args = call_args(kAServiceStreamingSpec, false, a, k);
        ParsedOpts parsed = parse_opts(args.opts, false, *self.node->clock());
        return open_streaming_async(self, std::nullopt, std::move(args.service), std::move(args.body),
                                    std::move(parsed.options));
        },
        "call_service_streaming(self, /, service, request, opts=None)\n--\n\n"
        "Awaitable twin of ZereRpc.call_service_streaming: resolves to an AsyncRpcStream.");
    acls.def(
        "call_client_stream",
        [](AsyncZereRpcObject& self, pyb::args a, pyb::kwargs k) {
        UploadArgs args = upload_args(kAClientStreamSpec, a, k);
        ParsedOpts parsed = parse_opts(args.opts, false, *self.node->clock());
        return open_client_stream_async(self, args.target, std::move(args.service), std::move(parsed.options));
        },
        "call_client_stream(self, /, target_node_id, service, opts=None)\n--\n\n"
        "Awaitable twin of ZereRpc.call_client_stream: resolves to an AsyncClientStreamCall once the call is\n"
        "set up (nothing is published before the first send or the finish).");
    acls.def(
        "call_duplex",
        [](AsyncZereRpcObject& self, pyb::args a, pyb::kwargs k) {
        UploadArgs args = upload_args(kADuplexSpec, a, k);
        ParsedOpts parsed = parse_opts(args.opts, false, *self.node->clock());
        return open_duplex_async(self, args.target, std::move(args.service), std::move(parsed.options));
        },
        "call_duplex(self, /, target_node_id, service, opts=None)\n--\n\n"
        "Awaitable twin of ZereRpc.call_duplex: resolves to an AsyncDuplexCall once the call is set up.");
    const char* kCoroutineNote =
        "\n\nThe handler may be a plain function or an ``async def`` function of the same signature, told\n"
        "apart with inspect.iscoroutinefunction at registration; coroutines run on the dispatcher thread's\n"
        "event loop. ``handler_timeout_ms`` works as on ZereRpc.";
    acls.def(
        "serve",
        [](AsyncZereRpcObject& self, pyb::args a, pyb::kwargs k) {
        return serve_python(self, ServeShape::Unary, true, a, k, "AsyncZereRpc.serve()");
        },
        keep_doc(std::string("serve(self, /, service, handler, handler_timeout_ms=None)\n--\n\n"
                             "Register a Python handler on `service`.\n\n``handler(req: bytes) -> bytes``.") +
                 kCoroutineNote));
    acls.def(
        "serve_streaming",
        [](AsyncZereRpcObject& self, pyb::args a, pyb::kwargs k) {
        return serve_python(self, ServeShape::Streaming, true, a, k, "AsyncZereRpc.serve_streaming()");
        },
        keep_doc(
            std::string("serve_streaming(self, /, service, handler, handler_timeout_ms=None)\n--\n\n"
                        "Register a Python server-streaming handler.\n\n"
                        "``handler(req: bytes, sink: ResponseSinkSend) -> None``; the terminal frame is sent when it\n"
                        "returns or its coroutine resolves.") +
            kCoroutineNote));
    acls.def(
        "serve_client_stream",
        [](AsyncZereRpcObject& self, pyb::args a, pyb::kwargs k) {
        return serve_python(self, ServeShape::ClientStream, true, a, k, "AsyncZereRpc.serve_client_stream()");
        },
        keep_doc(std::string("serve_client_stream(self, /, service, handler, handler_timeout_ms=None)\n--\n\n"
                             "Register a Python client-streaming handler.\n\n"
                             "``handler(stream: RequestStreamRecv) -> bytes``; a coroutine reads the stream with\n"
                             "``async for``, a plain function with ``for``.") +
                 kCoroutineNote));
    acls.def(
        "serve_duplex",
        [](AsyncZereRpcObject& self, pyb::args a, pyb::kwargs k) {
        return serve_python(self, ServeShape::Duplex, true, a, k, "AsyncZereRpc.serve_duplex()");
        },
        keep_doc(std::string("serve_duplex(self, /, service, handler, handler_timeout_ms=None)\n--\n\n"
                             "Register a Python duplex handler.\n\n"
                             "``handler(stream: RequestStreamRecv, sink: ResponseSinkSend) -> None``.") +
                 kCoroutineNote));

    // The area's names, in their registration order.
    for (const char* name : {"ZereRpc", "AsyncZereRpc", "AsyncRpcStream", "AsyncClientStreamCall", "AsyncDuplexCall",
                             "AsyncDuplexSink", "AsyncDuplexStream", "ServeHandle", "RpcStream", "Cancellable",
                             "RpcCallEvent", "ServiceMetrics", "RpcMetricsSnapshot"})
        if (pyb::hasattr(m, name)) r.add_class(name, m.attr(name));
    for (const char* name :
         {"RpcError", "RpcNoRouteError", "RpcTimeoutError", "RpcServerError", "RpcTransportError", "RpcPeerFailedError",
          "RpcCodecError", "RpcAppError", "RpcCancelledError", "RpcCapabilityDeniedError"})
        r.add_exception(name);
}

}  // namespace qel::py

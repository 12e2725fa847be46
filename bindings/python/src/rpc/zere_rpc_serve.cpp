// The serve methods of ZereRpc and AsyncZereRpc, and ServeHandle.
//
// A serve call converts its arguments, builds the PyServiceHandler with its time-out, picks the bridge
// (AsyncZereRpc asks inspect.iscoroutinefunction once; ZereRpc always runs plain functions) and runs
// the shape's serve set-up, which registers, announces and starts the serve task on the mesh's
// runtime without waiting. The handle keeps the registration; close, __exit__ and destruction drop it.

#include <limits>

#include "mesh/zere_frame.hpp"
#include "rpc/zere_rpc_bridges.hpp"
#include "zere/node/node.hpp"
#include "zere/rpc/node_parts.hpp"
#include "zere/rpc/serve_loop/client_stream.hpp"
#include "zere/rpc/serve_loop/serve_loop.hpp"
#include "zere/rpc/serve_loop/streaming.hpp"
#include "zere/rpc/serve_loop/unary.hpp"

namespace qel::py {

struct ServeRegistrationSlot {
    std::mutex mu;
    std::optional<zr::serve::ServeHandle> registration;

    void close() {
        std::lock_guard lock(mu);
        registration.reset();
    }
    bool closed() {
        std::lock_guard lock(mu);
        return !registration;
    }
};

ServeHandleObject::~ServeHandleObject() {
    if (slot) slot->close();
}

namespace {

const ArgSpec kExitSpec{"ServeHandle.__exit__()", {"_exc_type", "_exc_value", "_traceback"}, 3};

// The classification of AsyncZereRpc: inspect.iscoroutinefunction(handler); any failure is "plain".
bool handler_is_coroutine(const pyb::object& handler) {
    try {
        pyb::object r = pyb::module_::import("inspect").attr("iscoroutinefunction")(handler);
        if (!PyBool_Check(r.ptr())) return false;
        return r.ptr() == Py_True;
    } catch (pyb::error_already_set& e) {
        e.restore();
        PyErr_Clear();
        return false;
    }
}

}  // namespace

pyb::object serve_python(RpcObject& self, ServeShape shape, bool classify, const pyb::args& a, const pyb::kwargs& k,
                         const char* display) {
    check_rpc_owner(self);
    Args args = match_args(ArgSpec{display, {"service", "handler", "handler_timeout_ms"}, 2}, a, k);
    std::string service = convert_arg("service", [&] { return to_str(args[0]); });
    std::optional<uint64_t> timeout_ms =
        opt_arg<uint64_t>("handler_timeout_ms", args[2], [](pyb::handle h) { return to_u64(h); });

    auto h = std::make_shared<PyServiceHandler>();
    h->handler = PyRef(args[1]);
    if (!timeout_ms) {
        h->timeout_s = 60;
    } else if (*timeout_ms == 0) {
        h->timeout_s = std::numeric_limits<uint64_t>::max() / 1000;  // never elapses in practice
    } else {
        h->timeout_s = *timeout_ms / 1000;
        h->timeout_ns = static_cast<uint32_t>((*timeout_ms % 1000) * 1'000'000);
    }
    const bool coroutine = classify && handler_is_coroutine(args[1]);
    const zr::RpcNodeParts parts = zr::RpcNodeParts::of(*self.node);
    h->mesh = parts.runtime;
    h->deadlines = std::make_shared<RunDeadlines>(parts.runtime, RunDeadlines::limit_of(h->timeout_s, h->timeout_ns));
    if (shape == ServeShape::ClientStream || shape == ServeShape::Duplex) h->runtime = self.runtime;

    Result<zr::serve::ServeHandle, zr::serve::ServeError> r =
        [&]() -> Result<zr::serve::ServeHandle, zr::serve::ServeError> {
        switch (shape) {
            case ServeShape::Unary: return zr::serve::serve_rpc(parts, service, unary_bridge(h, coroutine));
            case ServeShape::Streaming:
                return zr::serve::serve_rpc_streaming(parts, service, streaming_bridge(h, coroutine));
            case ServeShape::ClientStream:
                return zr::serve::serve_rpc_client_stream(parts, service, client_stream_bridge(h, coroutine));
            case ServeShape::Duplex: break;
        }
        return zr::serve::serve_rpc_duplex(parts, service, duplex_bridge(h, coroutine));
    }();
    if (!r) {
        // The handler record goes here, with the lock held.
        h.reset();
        raise_exception("RpcError", "serve failed: " + r.error().to_string());
    }
    auto handle = std::make_unique<ServeHandleObject>();
    handle->slot = std::make_shared<ServeRegistrationSlot>();
    handle->slot->registration.emplace(std::move(*r));
    return pyb::cast(std::move(handle));
}

void register_serve_types(pyb::module_& m) {
    register_bridge_types(m);
    pyb::class_<ServeHandleObject> cls(
        m, "ServeHandle",
        "A served RPC name, as ZereRpc.serve and its siblings return it: hold it to keep serving, close()\n"
        "(or leave its with-block) to unregister the name.",
        pyb::is_final());
    cls.def(
        "close", [](ServeHandleObject& self) { self.slot->close(); },
        "close(self, /)\n--\n\nUnregister the service.\n\n"
        "Repeated calls are no-ops. Handlers in flight run to completion; no new request is dispatched.");
    cls.def(
        "is_closed", [](ServeHandleObject& self) { return self.slot->closed(); },
        "is_closed(self, /)\n--\n\n`True` once `close()` has been called.");
    cls.def(
        "__enter__", [](pyb::object self) { return self; },
        "__enter__(self, /)\n--\n\nContext-manager protocol — returns self for `as h:`.");
    cls.def(
        "__exit__",
        [](ServeHandleObject& self, pyb::args a, pyb::kwargs k) {
        match_args(kExitSpec, a, k);
        self.slot->close();
        return false;
        },
        "__exit__(self, /, _exc_type, _exc_value, _traceback)\n--\n\n"
        "Unregister the service whether or not the block raised; returns False so an exception in flight\n"
        "propagates. Repeated calls are no-ops.");
    cls.def("__repr__", [](ServeHandleObject& self) {
        return std::string("ServeHandle(closed=") + (self.slot->closed() ? "true" : "false") + ")";
    });
}

}  // namespace qel::py

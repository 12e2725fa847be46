// The blocking upload handles: ClientStreamCall (ZereRpc.call_client_stream) and DuplexCall
// (ZereRpc.call_duplex).
//
// Each side of a call lives in a slot. An operation takes its side out, waits with the interpreter
// lock released and puts it back when the side goes on; close() marks the handle closed, ends a waiting
// operation at once (the side is dropped, which ends the call and sends its CANCEL) and empties the
// slots. An operation interrupted by Ctrl-C drops its call the same way.

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "mesh/zere_frame.hpp"
#include "rpc/zere_rpc.hpp"
#include "runtime/sync.hpp"
#include "zere/rpc/client/upload.hpp"

namespace qel::py {

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace {

using namespace boost::asio::experimental::awaitable_operators;

// One side of a call, with the handle's close signal.
template <class T>
struct Side {
    std::mutex mu;
    std::optional<T> value;

    std::optional<T> take() {
        std::lock_guard lock(mu);
        std::optional<T> out;
        out.swap(value);
        return out;
    }
};

struct CloseSignal {
    std::atomic<bool> closed{false};
    rt::Notify notify;
};

// Runs `op(side)` unless the handle is closed first; with `put_back` the side goes back into its slot
// afterwards (a refused operation leaves the side as it was), unless the handle was closed meanwhile.
template <class T, class R, class Op>
rt::Task<std::optional<R>> guarded(std::shared_ptr<CloseSignal> sig, std::shared_ptr<Side<T>> slot, T side, Op op,
                                   bool put_back) {
    auto closing = sig->notify.notified();
    if (sig->closed.load(std::memory_order_acquire))
        co_return std::nullopt;
    auto raced = co_await (op(side) || closing.wait());
    if (raced.index() == 1 || sig->closed.load(std::memory_order_acquire))
        co_return std::nullopt;
    R r = std::move(std::get<0>(raced));
    if (put_back) {
        std::lock_guard lock(slot->mu);
        if (!sig->closed.load(std::memory_order_acquire))
            slot->value.emplace(std::move(side));
    }
    co_return r;
}

pyb::bytes py_bytes(const Bytes& b) {
    auto sv = b.as_string_view();
    return pyb::bytes(sv.data(), sv.size());
}

[[noreturn]] void raise_closed(const char* text) { raise_exception("RpcError", text); }

// ---- client-streaming ---------------------------------------------------------------------------

using Upload = zr::ClientStreamUpload;
using VoidResult = Result<void, zr::RpcError>;
using FinishResult = Result<std::pair<zr::RpcResponse, uint64_t>, zr::RpcError>;

struct ClientStreamCallObject {
    std::shared_ptr<Side<Upload>> call = std::make_shared<Side<Upload>>();
    std::shared_ptr<CloseSignal> sig = std::make_shared<CloseSignal>();
    RpcGuardPtr runtime;
    uint64_t call_id = 0;
    bool flow_controlled = false;
    std::optional<CancelBinding> binding;

    ClientStreamCallObject() = default;
    ClientStreamCallObject(const ClientStreamCallObject&) = delete;
    ~ClientStreamCallObject() {
        close();
        if (runtime && PyGILState_Check())
            release_guard(runtime);
    }
    void close() {
        sig->closed.store(true, std::memory_order_release);
        auto gone = call->take();
        sig->notify.notify_all();
    }
};

// Runs a blocking operation; an interrupted wait closes the handle before the exception goes on.
template <class T, class Close>
T wait_or_close(const RpcGuardPtr& runtime, rt::Task<T> task, Close close) {
    try {
        return blocking_wait(runtime, std::move(task), "this call");
    } catch (...) {
        close();
        throw;
    }
}

const ArgSpec kCsSendSpec{"ClientStreamCall.send()", {"body"}, 1};
const ArgSpec kCsExitSpec{"ClientStreamCall.__exit__()", {"_exc_type", "_exc_value", "_traceback"}, 3};
const ArgSpec kDxSendSpec{"DuplexCall.send()", {"body"}, 1};

// ---- duplex -------------------------------------------------------------------------------------

using DUp = zr::DuplexUpload;
using DDown = zr::DuplexResponse;
using PollResult = Result<std::optional<Bytes>, zr::RpcError>;

struct DuplexCallObject {
    std::shared_ptr<Side<DUp>> up = std::make_shared<Side<DUp>>();
    std::shared_ptr<Side<DDown>> down = std::make_shared<Side<DDown>>();
    std::shared_ptr<CloseSignal> sig = std::make_shared<CloseSignal>();
    RpcGuardPtr runtime;
    uint64_t call_id = 0;
    bool flow_controlled = false;
    std::atomic<bool> sent_any{false};
    std::optional<CancelBinding> binding;

    DuplexCallObject() = default;
    DuplexCallObject(const DuplexCallObject&) = delete;
    ~DuplexCallObject() {
        close();
        if (runtime && PyGILState_Check())
            release_guard(runtime);
    }
    void close() {
        sig->closed.store(true, std::memory_order_release);
        auto a = up->take();
        auto b = down->take();
        sig->notify.notify_all();
    }
};

rt::Task<Result<Upload, zr::RpcError>> open_client_stream(zr::ZereRpc client, uint64_t target, std::string service,
                                                           zr::CallOptions options) {
    co_return co_await client.call_client_stream(target, std::move(service), std::move(options));
}
rt::Task<Result<std::pair<DUp, DDown>, zr::RpcError>> open_duplex(zr::ZereRpc client, uint64_t target,
                                                                   std::string service, zr::CallOptions options) {
    co_return co_await client.call_duplex(target, std::move(service), std::move(options));
}

}  // namespace

pyb::object open_client_stream_blocking(RpcObject& self, uint64_t target, std::string service, ParsedOpts parsed) {
    CancelBinding binding = bind_cancellable(parsed, self.client);
    auto r = blocking_wait(self.runtime, open_client_stream(self.client, target, std::move(service),
                                                            std::move(parsed.options)),
                           "this ZereRpc");
    if (!r)
        raise_rpc_error(r.error());
    auto obj = std::make_unique<ClientStreamCallObject>();
    obj->call_id = r->call_id();
    obj->flow_controlled = r->flow_controlled();
    obj->call->value.emplace(std::move(*r));
    obj->runtime = self.runtime;
    obj->binding.emplace(std::move(binding));
    return pyb::cast(std::move(obj));
}

pyb::object open_duplex_blocking(RpcObject& self, uint64_t target, std::string service, ParsedOpts parsed) {
    CancelBinding binding = bind_cancellable(parsed, self.client);
    auto r = blocking_wait(self.runtime, open_duplex(self.client, target, std::move(service), std::move(parsed.options)),
                           "this ZereRpc");
    if (!r)
        raise_rpc_error(r.error());
    auto obj = std::make_unique<DuplexCallObject>();
    obj->call_id = r->first.call_id();
    obj->flow_controlled = r->first.flow_controlled();
    obj->up->value.emplace(std::move(r->first));
    obj->down->value.emplace(std::move(r->second));
    obj->runtime = self.runtime;
    obj->binding.emplace(std::move(binding));
    return pyb::cast(std::move(obj));
}

void register_upload_types(pyb::module_& m) {
    pyb::class_<ClientStreamCallObject> cs(m, "ClientStreamCall",
                                           "An open client-streaming call: send() chunks, then finish() for the "
                                           "response body.",
                                           pyb::is_final());
    cs.def("send", [](ClientStreamCallObject& self, pyb::args a, pyb::kwargs k) {
        Args args = match_args(kCsSendSpec, a, k);
        Bytes chunk = convert_arg("body", [&] { return request_arg(args[0]); });
        auto side = self.call->take();
        if (!side)
            raise_closed("client-stream call already closed");
        auto r = wait_or_close(self.runtime,
                               guarded<Upload, VoidResult>(self.sig, self.call, std::move(*side),
                                                           [chunk](Upload& u) { return u.send(chunk); }, true),
                               [&] { self.close(); });
        if (!r)
            raise_closed("client-stream call already closed");
        if (!*r)
            raise_rpc_error(r->error());
    }, "send(self, /, body)\n--\n\nSend one request chunk (waits for upload credit on a flow-controlled call).");
    cs.def("finish", [](ClientStreamCallObject& self) -> pyb::object {
        auto side = self.call->take();
        if (!side)
            raise_closed("client-stream call already closed");
        auto r = wait_or_close(self.runtime,
                               guarded<Upload, FinishResult>(self.sig, self.call, std::move(*side),
                                                             [](Upload& u) { return std::move(u).finish(); }, false),
                               [&] { self.close(); });
        if (!r)
            raise_closed("client-stream call already closed");
        if (!*r)
            raise_rpc_error(r->error());
        return py_bytes((*r)->first.body);
    }, "finish(self, /)\n--\n\nEnd the upload and wait for the response body (bytes).");
    cs.def("close", [](ClientStreamCallObject& self) { self.close(); },
           "close(self, /)\n--\n\nEnd the call (CANCEL to the server, best effort); idempotent.");
    cs.def("call_id", [](ClientStreamCallObject& self) { return self.call_id; }, "call_id(self, /)\n--\n\n");
    cs.def("flow_controlled", [](ClientStreamCallObject& self) { return self.flow_controlled; },
           "flow_controlled(self, /)\n--\n\n");
    cs.def("__enter__", [](pyb::object self) { return self; });
    cs.def("__exit__", [](ClientStreamCallObject& self, pyb::args a, pyb::kwargs k) {
        match_args(kCsExitSpec, a, k);
        self.close();
        return false;
    });
    cs.inc_ref();  // kept for the process: the module does not hold it
    pyb::delattr(m, "ClientStreamCall");

    pyb::class_<DuplexCallObject> dx(m, "DuplexCall",
                                     "An open duplex call: send() request chunks, iterate for response chunks.",
                                     pyb::is_final());
    dx.def("send", [](DuplexCallObject& self, pyb::args a, pyb::kwargs k) {
        Args args = match_args(kDxSendSpec, a, k);
        Bytes chunk = convert_arg("body", [&] { return request_arg(args[0]); });
        auto side = self.up->take();
        if (!side)
            raise_closed("duplex call already closed");
        self.sent_any.store(true);
        auto r = wait_or_close(self.runtime,
                               guarded<DUp, VoidResult>(self.sig, self.up, std::move(*side),
                                                        [chunk](DUp& u) { return u.send(chunk); }, true),
                               [&] { self.close(); });
        if (!r)
            raise_closed("duplex call already closed");
        if (!*r) {
            // The side went back: a refused chunk leaves the upload as it was.
            raise_rpc_error(r->error());
        }
    }, "send(self, /, body)\n--\n\nSend one request chunk.");
    dx.def("finish_sending", [](DuplexCallObject& self) {
        auto side = self.up->take();
        if (!side)
            raise_closed("duplex call already closed");
        self.sent_any.store(true);
        auto r = wait_or_close(self.runtime,
                               guarded<DUp, VoidResult>(self.sig, self.up, std::move(*side),
                                                        [](DUp& u) { return u.finish(); }, true),
                               [&] { self.close(); });
        if (!r)
            raise_closed("duplex call already closed");
        if (!*r)
            raise_rpc_error(r->error());
    }, "finish_sending(self, /)\n--\n\nEnd the upload; the response side stays open.");
    dx.def("__iter__", [](pyb::object self) { return self; });
    dx.def("__next__", [](DuplexCallObject& self) -> pyb::object {
        if (!self.sent_any.load())
            raise_closed("duplex call has sent nothing yet");
        auto side = self.down->take();
        if (!side) {
            if (self.sig->closed.load())
                throw pyb::stop_iteration();
            raise_closed("duplex call already closed");
        }
        auto r = wait_or_close(self.runtime,
                               guarded<DDown, PollResult>(self.sig, self.down, std::move(*side),
                                                          [](DDown& d) { return d.poll_next_chunk(); }, true),
                               [&] { self.close(); });
        if (!r)
            throw pyb::stop_iteration();
        if (!*r || !**r) {
            auto ended = self.down->take();  // the response side is over
        }
        if (!*r)
            raise_rpc_error(r->error());
        if (!**r)
            throw pyb::stop_iteration();
        return py_bytes(***r);
    });
    dx.def("close", [](DuplexCallObject& self) { self.close(); },
           "close(self, /)\n--\n\nEnd the call (CANCEL to the server, best effort); idempotent.");
    dx.def("call_id", [](DuplexCallObject& self) { return self.call_id; }, "call_id(self, /)\n--\n\n");
    dx.def("flow_controlled", [](DuplexCallObject& self) { return self.flow_controlled; },
           "flow_controlled(self, /)\n--\n\n");
    dx.inc_ref();  // kept for the process: the module does not hold it
    pyb::delattr(m, "DuplexCall");
}

}  // namespace qel::py

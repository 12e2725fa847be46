// The blocking upload handles: ClientStreamCall (ZereRpc.call_client_stream), DuplexCall
// (ZereRpc.call_duplex) and the two halves of DuplexCall.into_split, DuplexSink and DuplexStream.
//
// Each side of a call lives in a slot. An operation takes its side out, waits with the interpreter
// lock released and puts it back when the side goes on; close() marks the handle closed, ends a waiting
// operation at once (the side is dropped, which ends the call and sends its CANCEL) and empties the
// slots. An operation interrupted by Ctrl-C drops its call the same way. A send the call layer refuses
// ends the handle too (for DuplexCall the whole call, both directions).

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "boundary/holder.hpp"
#include "mesh/zere_frame.hpp"
#include "rpc/zere_rpc.hpp"
#include "runtime/sync.hpp"
#include "zere/rpc/client/upload.hpp"

namespace qel::py {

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
    if (sig->closed.load(std::memory_order_acquire)) co_return std::nullopt;
    auto raced = co_await (op(side) || closing.wait());
    if (raced.index() == 1 || sig->closed.load(std::memory_order_acquire)) co_return std::nullopt;
    R r = std::move(std::get<0>(raced));
    if (put_back) {
        std::lock_guard lock(slot->mu);
        if (!sig->closed.load(std::memory_order_acquire)) slot->value.emplace(std::move(side));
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
using DUp = zr::DuplexUpload;
using DDown = zr::DuplexResponse;
using PollResult = Result<std::optional<Bytes>, zr::RpcError>;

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
        release_runtime_share(runtime);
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

// One chunk through the side in `slot`: returns when it went out; otherwise `end` closes the handle
// and the reason is raised ("send aborted by close()" when a close came first).
template <class T, class End>
void send_chunk(const std::shared_ptr<Side<T>>& slot, const std::shared_ptr<CloseSignal>& sig,
                const RpcGuardPtr& runtime, Bytes chunk, const char* closed_text, End end) {
    auto side = slot->take();
    if (!side) raise_closed(closed_text);
    auto r = wait_or_close(runtime,
                           guarded<T, VoidResult>(
                               sig, slot, std::move(*side), [chunk](T& u) { return u.send(chunk); }, true),
                           end);
    if (!r) raise_closed("send aborted by close()");
    if (!*r) {
        end();
        raise_rpc_error(r->error());
    }
}

// The next response chunk of the side in `slot`; the end, an error or a close drops it.
template <class T, class End>
pyb::object next_chunk(const std::shared_ptr<Side<T>>& slot, const std::shared_ptr<CloseSignal>& sig,
                       const RpcGuardPtr& runtime, const char* closed_text, End end) {
    auto side = slot->take();
    if (!side) raise_closed(closed_text);
    auto r = wait_or_close(runtime,
                           guarded<T, PollResult>(
                               sig, slot, std::move(*side), [](T& d) { return d.poll_next_chunk(); }, true),
                           end);
    if (!r) throw pyb::stop_iteration();
    if (!*r || !**r) end();  // the response side is over
    if (!*r) raise_rpc_error(r->error());
    if (!**r) throw pyb::stop_iteration();
    return py_bytes(***r);
}

const ArgSpec kCsSendSpec{"ClientStreamCall.send()", {"body"}, 1};
const ArgSpec kCsExitSpec{"ClientStreamCall.__exit__()", {"_exc_type", "_exc_value", "_traceback"}, 3};
const ArgSpec kDxSendSpec{"DuplexCall.send()", {"body"}, 1};

// ---- duplex -------------------------------------------------------------------------------------

// One half of a blocking handle: its slot, its own close signal, the runtime and the call's binding.
template <class T>
struct HalfState {
    std::shared_ptr<Side<T>> side = std::make_shared<Side<T>>();
    std::shared_ptr<CloseSignal> sig = std::make_shared<CloseSignal>();

    void close() {
        sig->closed.store(true, std::memory_order_release);
        auto gone = side->take();
        sig->notify.notify_all();
    }
};

struct DuplexCallObject {
    std::shared_ptr<Side<DUp>> up = std::make_shared<Side<DUp>>();
    std::shared_ptr<Side<DDown>> down = std::make_shared<Side<DDown>>();
    std::shared_ptr<CloseSignal> sig = std::make_shared<CloseSignal>();
    RpcGuardPtr runtime;
    uint64_t call_id = 0;
    bool flow_controlled = false;
    std::atomic<bool> sent_any{false};
    // The Cancellable of the open, shared with the halves of a split.
    std::shared_ptr<CancelBinding> binding;

    DuplexCallObject() = default;
    DuplexCallObject(const DuplexCallObject&) = delete;
    ~DuplexCallObject() {
        close();
        release_runtime_share(runtime);
    }
    void close() {
        sig->closed.store(true, std::memory_order_release);
        auto a = up->take();
        auto b = down->take();
        sig->notify.notify_all();
    }
};

struct DuplexSinkObject {
    HalfState<DUp> half;
    RpcGuardPtr runtime;
    uint64_t call_id = 0;
    bool flow_controlled = false;
    std::shared_ptr<CancelBinding> binding;

    DuplexSinkObject() = default;
    DuplexSinkObject(const DuplexSinkObject&) = delete;
    ~DuplexSinkObject() {
        half.close();
        release_runtime_share(runtime);
    }
};

struct DuplexStreamObject {
    HalfState<DDown> half;
    RpcGuardPtr runtime;
    uint64_t call_id = 0;
    std::shared_ptr<CancelBinding> binding;

    DuplexStreamObject() = default;
    DuplexStreamObject(const DuplexStreamObject&) = delete;
    ~DuplexStreamObject() {
        half.close();
        release_runtime_share(runtime);
    }
};

// Moves the whole call into a sink and a stream; the DuplexCall is done afterwards. Both parts must be
// in their slots: with an operation in flight the call is not there to split.
pyb::tuple split(DuplexCallObject& self) {
    auto a = self.up->take();
    auto b = self.down->take();
    if (!a || !b) {
        // Put back what was taken: the operation in flight, or the close, decides what becomes of it.
        if (!self.sig->closed.load(std::memory_order_acquire)) {
            if (a) {
                std::lock_guard lock(self.up->mu);
                self.up->value.emplace(std::move(*a));
            }
            if (b) {
                std::lock_guard lock(self.down->mu);
                self.down->value.emplace(std::move(*b));
            }
        }
        raise_closed("duplex call already closed");
    }
    auto sink = std::make_unique<DuplexSinkObject>();
    sink->flow_controlled = a->flow_controlled();
    sink->half.side->value.emplace(std::move(*a));
    sink->runtime = self.runtime;
    sink->call_id = self.call_id;
    sink->binding = self.binding;
    auto stream = std::make_unique<DuplexStreamObject>();
    stream->half.side->value.emplace(std::move(*b));
    stream->runtime = self.runtime;
    stream->call_id = self.call_id;
    stream->binding = self.binding;
    pyb::object s = pyb::cast(std::move(sink));
    pyb::object t = pyb::cast(std::move(stream));
    return pyb::make_tuple(s, t);
}

const ArgSpec kSinkSendSpec{"DuplexSink.send()", {"body"}, 1};
const ArgSpec kSinkExitSpec{"DuplexSink.__exit__()", {"_exc_type", "_exc_value", "_traceback"}, 3};
const ArgSpec kDxExitSpec{"DuplexCall.__exit__()", {"_exc_type", "_exc_value", "_traceback"}, 3};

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
    auto r = blocking_wait(self.runtime,
                           open_client_stream(self.client, target, std::move(service), std::move(parsed.options)),
                           "this ZereRpc");
    if (!r) raise_rpc_error(r.error());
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
    auto r = blocking_wait(
        self.runtime, open_duplex(self.client, target, std::move(service), std::move(parsed.options)), "this ZereRpc");
    if (!r) raise_rpc_error(r.error());
    auto obj = std::make_unique<DuplexCallObject>();
    obj->call_id = r->first.call_id();
    obj->flow_controlled = r->first.flow_controlled();
    obj->up->value.emplace(std::move(r->first));
    obj->down->value.emplace(std::move(r->second));
    obj->runtime = self.runtime;
    obj->binding = std::make_shared<CancelBinding>(std::move(binding));
    return pyb::cast(std::move(obj));
}

void register_upload_types(pyb::module_& m) {
    pyb::class_<ClientStreamCallObject> cs(m, "ClientStreamCall",
                                           "An open client-streaming call: send() chunks, then finish() for the "
                                           "response body.",
                                           pyb::is_final());
    cs.def(
        "send",
        [](ClientStreamCallObject& self, pyb::args a, pyb::kwargs k) {
        Args args = match_args(kCsSendSpec, a, k);
        Bytes chunk = convert_arg("body", [&] { return request_arg(args[0]); });
        send_chunk(self.call, self.sig, self.runtime, std::move(chunk), "client-stream call already closed",
                   [&] { self.close(); });
        },
        "send(self, /, body)\n--\n\nSend one request chunk (waits for upload credit on a flow-controlled call).");
    cs.def(
        "finish",
        [](ClientStreamCallObject& self) -> pyb::object {
            auto side = self.call->take();
            if (!side) raise_closed("client-stream call already closed");
            auto r = wait_or_close(
                self.runtime,
                guarded<Upload, FinishResult>(
                    self.sig, self.call, std::move(*side), [](Upload& u) { return std::move(u).finish(); }, false),
                [&] { self.close(); });
            if (!r) raise_closed("client-stream call already closed");
            if (!*r) raise_rpc_error(r->error());
            return py_bytes((*r)->first.body);
        },
        "finish(self, /)\n--\n\nEnd the upload and wait for the response body (bytes).");
    cs.def(
        "close", [](ClientStreamCallObject& self) { self.close(); },
        "close(self, /)\n--\n\nEnd the call (CANCEL to the server, best effort); idempotent.");
    cs.def(
        "call_id", [](ClientStreamCallObject& self) { return self.call_id; }, "call_id(self, /)\n--\n\n");
    cs.def(
        "flow_controlled", [](ClientStreamCallObject& self) { return self.flow_controlled; },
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
                                     "Open duplex call. Combined send + receive surface. Use\n``into_split()`` to get "
                                     "independent ``DuplexSink`` +\n``DuplexStream`` halves.",
                                     pyb::is_final());
    dx.def(
        "send",
        [](DuplexCallObject& self, pyb::args a, pyb::kwargs k) {
        Args args = match_args(kDxSendSpec, a, k);
        Bytes chunk = convert_arg("body", [&] { return request_arg(args[0]); });
        self.sent_any.store(true);
        send_chunk(self.up, self.sig, self.runtime, std::move(chunk), "duplex call already closed",
                   [&] { self.close(); });
        },
        "send(self, /, body)\n--\n\nPush one body chunk to the server.\n\nConcurrent ``close()`` interrupts the "
        "await via the\nclose-notify (same shape as ``ClientStreamCall.send``).");
    dx.def(
        "finish_sending",
        [](DuplexCallObject& self) {
        auto side = self.up->take();
        if (!side) raise_closed("duplex call already closed");
        self.sent_any.store(true);
        // The upload is ended in place either way: the call stays, for receiving.
        auto r = wait_or_close(self.runtime,
                               guarded<DUp, VoidResult>(
                                   self.sig, self.up, std::move(*side), [](DUp& u) { return u.finish(); }, true),
                               [&] { self.close(); });
        if (!r) raise_closed("duplex call already closed");
        if (!*r) raise_rpc_error(r->error());
        },
        "finish_sending(self, /)\n--\n\nClose the upload direction (emit REQUEST_END). Response\nstream stays open "
        "for subsequent ``next()`` calls.");
    dx.def(
        "into_split", [](DuplexCallObject& self) { return split(self); },
        "into_split(self, /)\n--\n\nSplit into independent send and receive halves.\n\nReturns the pair "
        "(sink, stream). The DuplexCall is done afterwards:\nits send, finish_sending and __next__ raise "
        "RpcError.");
    dx.def("__iter__", [](pyb::object self) { return self; });
    dx.def("__next__", [](DuplexCallObject& self) -> pyb::object {
        if (!self.sent_any.load() && !self.sig->closed.load()) raise_closed("duplex call has sent nothing yet");
        return next_chunk(self.down, self.sig, self.runtime, "duplex call already closed", [&] { self.close(); });
    });
    dx.def(
        "close", [](DuplexCallObject& self) { self.close(); },
        "close(self, /)\n--\n\nClose the call. Fires CANCEL via the SDK's Drop.\nIdempotent. Concurrent "
        "in-flight ``send()`` waiting on\ncredit is interrupted via the close-notify.");
    dx.def(
        "call_id", [](DuplexCallObject& self) { return self.call_id; },
        "call_id(self, /)\n--\n\nServer-assigned `call_id`.");
    dx.def(
        "flow_controlled", [](DuplexCallObject& self) { return self.flow_controlled; },
        "flow_controlled(self, /)\n--\n\n``True`` if the call was opened with a non-``None``\n"
        "``request_window_initial``.");
    dx.def("__enter__", [](pyb::object self) { return self; });
    dx.def("__exit__", [](DuplexCallObject& self, pyb::args a, pyb::kwargs k) {
        match_args(kDxExitSpec, a, k);
        self.close();
        return false;
    });
    dx.inc_ref();  // kept for the process: the module does not hold it
    pyb::delattr(m, "DuplexCall");

    pyb::class_<DuplexSinkObject> sk(m, "DuplexSink", "Send-half of a ``DuplexCall`` after ``into_split``.",
                                     pyb::is_final());
    sk.def(
        "send",
        [](DuplexSinkObject& self, pyb::args a, pyb::kwargs k) {
        Args args = match_args(kSinkSendSpec, a, k);
        Bytes chunk = convert_arg("body", [&] { return request_arg(args[0]); });
        send_chunk(self.half.side, self.half.sig, self.runtime, std::move(chunk), "duplex sink already closed",
                   [&] { self.half.close(); });
        },
        "send(self, /, body)\n--\n\nPush one body chunk to the server. Concurrent ``close()``\ninterrupts the await "
        "via the close-notify (same shape as\n``DuplexCall.send``).");
    sk.def(
        "finish",
        [](DuplexSinkObject& self) {
        auto side = self.half.side->take();
        if (!side) raise_closed("duplex sink already closed");
        // The sink is spent whatever the outcome; the stream half goes on.
        auto r = wait_or_close(
            self.runtime,
            guarded<DUp, VoidResult>(
                self.half.sig, self.half.side, std::move(*side), [](DUp& u) { return u.finish(); }, false),
            [&] { self.half.close(); });
        if (!r) raise_closed("duplex sink already closed");
        if (!*r) raise_rpc_error(r->error());
        },
        "finish(self, /)\n--\n\nClose the upload direction (emit REQUEST_END). Consumes\nthe sink \u2014 "
        "subsequent ``send`` raises.");
    sk.def(
        "close", [](DuplexSinkObject& self) { self.half.close(); }, "close(self, /)\n--\n\n");
    sk.def(
        "call_id", [](DuplexSinkObject& self) { return self.call_id; }, "call_id(self, /)\n--\n\n");
    sk.def(
        "flow_controlled", [](DuplexSinkObject& self) { return self.flow_controlled; },
        "flow_controlled(self, /)\n--\n\n");
    sk.def("__enter__", [](pyb::object self) { return self; });
    sk.def("__exit__", [](DuplexSinkObject& self, pyb::args a, pyb::kwargs k) {
        match_args(kSinkExitSpec, a, k);
        self.half.close();
        return false;
    });
    sk.inc_ref();
    pyb::delattr(m, "DuplexSink");

    pyb::class_<DuplexStreamObject> ds(m, "DuplexStream",
                                       "Receive-half of a ``DuplexCall`` after ``into_split``.\nPython iterator over "
                                       "response chunks.",
                                       pyb::is_final());
    ds.def(
        "call_id", [](DuplexStreamObject& self) { return self.call_id; }, "call_id(self, /)\n--\n\n");
    ds.def(
        "close", [](DuplexStreamObject& self) { self.half.close(); }, "close(self, /)\n--\n\n");
    ds.def("__iter__", [](pyb::object self) { return self; });
    ds.def("__next__", [](DuplexStreamObject& self) -> pyb::object {
        return next_chunk(self.half.side, self.half.sig, self.runtime, "duplex stream already closed",
                          [&] { self.half.close(); });
    });
    ds.inc_ref();
    pyb::delattr(m, "DuplexStream");
}

}  // namespace qel::py

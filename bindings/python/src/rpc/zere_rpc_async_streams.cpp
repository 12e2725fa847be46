// The awaitable upload handles: AsyncClientStreamCall (AsyncZereRpc.call_client_stream), AsyncDuplexCall
// (AsyncZereRpc.call_duplex) and the two halves of its into_split, AsyncDuplexSink and AsyncDuplexStream.
//
// A handle keeps its call-layer object in a slot behind an asynchronous mutex that every operation
// holds for its whole length, so operations of one handle run one after another in the order their
// bodies reach the lock (two gathered sends both complete). close() sets the closed flag and only tries
// the lock: with it, the object is dropped at once; without it, the operation holding the lock drops
// the object when it ends instead of keeping it, and a pull waiting for a response chunk is woken and
// ends the iteration. Every operation runs under the call's cancel token: cancelling the awaiting task
// cancels the call in the call layer (the handle itself stays as it was).

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "boundary/bridge.hpp"
#include "boundary/holder.hpp"
#include "mesh/zere_frame.hpp"
#include "rpc/zere_rpc.hpp"
#include "runtime/sync.hpp"
#include "zere/rpc/client/upload.hpp"

namespace qel::py {

namespace {

using namespace boost::asio::experimental::awaitable_operators;

using Upload = zr::ClientStreamUpload;
using DUp = zr::DuplexUpload;
using DDown = zr::DuplexResponse;
using DPair = std::pair<DUp, DDown>;

template <class T>
struct AsyncSlot {
    rt::AsyncMutex mu;
    std::optional<T> value;  // touched only with `mu` held
    std::atomic<bool> closed{false};
    rt::Notify close_notify;            // wakes a pull waiting for a chunk
    std::atomic<bool> sent_any{false};  // the combined duplex handle only

    explicit AsyncSlot(T v) : value(std::move(v)) {}
    AsyncSlot() = default;

    bool is_closed() const { return closed.load(std::memory_order_acquire); }
    void close() {
        closed.store(true, std::memory_order_release);
        close_notify.notify_all();
        if (auto lock = mu.try_lock()) {
            std::optional<T> gone;
            gone.swap(value);
        }
    }
};

// What a body hands to its conversion.
struct OpOut {
    bool closed = false;                // the handle was closed or empty: the class's closed outcome
    std::optional<zr::RpcError> error;  // the call layer's error
    std::optional<Bytes> data;          // a chunk or the terminal body
    std::string refusal;                // an RpcError text of the handle's own
};

pyb::bytes py_bytes(const Bytes& b) {
    auto sv = b.as_string_view();
    return pyb::bytes(sv.data(), sv.size());
}

[[noreturn]] void stop_async_iteration() {
    PyErr_SetNone(PyExc_StopAsyncIteration);
    throw pyb::error_already_set();
}

// Converters: `closed_text` for the unit and value operations; pulls end the iteration instead.
auto unit_result(const char* closed_text) {
    return [closed_text](OpOut& out) -> pyb::object {
        if (out.closed) raise_exception("RpcError", closed_text);
        if (out.error) raise_rpc_error(*out.error);
        return pyb::tuple();
    };
}
auto body_result(const char* closed_text) {
    return [closed_text](OpOut& out) -> pyb::object {
        if (out.closed) raise_exception("RpcError", closed_text);
        if (out.error) raise_rpc_error(*out.error);
        return py_bytes(out.data ? *out.data : Bytes());
    };
}
pyb::object chunk_result(OpOut& out) {
    if (!out.refusal.empty()) raise_exception("RpcError", out.refusal);
    if (out.error) raise_rpc_error(*out.error);
    if (out.closed || !out.data) stop_async_iteration();
    return py_bytes(*out.data);
}

// Steps shared by every body once the lock is held: a closed handle drops what it holds.
template <class T>
bool closed_or_empty(AsyncSlot<T>& slot) {
    if (slot.is_closed()) {
        std::optional<T> gone;
        gone.swap(slot.value);
        return true;
    }
    return !slot.value.has_value();
}

// A close that came while the operation ran: the object goes now instead of staying.
template <class T>
void drop_if_closed(AsyncSlot<T>& slot) {
    if (slot.is_closed()) {
        std::optional<T> gone;
        gone.swap(slot.value);
    }
}

// ---- bodies -------------------------------------------------------------------------------------------

// One chunk through `up(slot.value)`; a failure drops what the slot holds.
template <class T, class UpOf>
rt::Task<OpOut> send_body(std::shared_ptr<AsyncSlot<T>> slot, Bytes chunk, UpOf up_of) {
    auto lock = co_await slot->mu.lock();
    OpOut out;
    if (closed_or_empty(*slot)) {
        out.closed = true;
        co_return out;
    }
    auto r = co_await up_of(*slot->value).send(std::move(chunk));
    if (!r) {
        out.error.emplace(std::move(r.error()));
        std::optional<T> gone;
        gone.swap(slot->value);
        co_return out;
    }
    drop_if_closed(*slot);
    co_return out;
}

rt::Task<OpOut> client_finish_body(std::shared_ptr<AsyncSlot<Upload>> slot) {
    auto lock = co_await slot->mu.lock();
    OpOut out;
    if (closed_or_empty(*slot)) {
        out.closed = true;
        co_return out;
    }
    // Consumed from here on, whatever the outcome.
    Upload up = std::move(*slot->value);
    slot->value.reset();
    slot->closed.store(true, std::memory_order_release);
    auto r = co_await std::move(up).finish();
    if (!r)
        out.error.emplace(std::move(r.error()));
    else
        out.data.emplace(std::move(r->first.body));
    co_return out;
}

// finish_sending of the combined handle: the pair stays (the upload is ended in place) either way.
rt::Task<OpOut> finish_sending_body(std::shared_ptr<AsyncSlot<DPair>> slot) {
    auto lock = co_await slot->mu.lock();
    OpOut out;
    if (closed_or_empty(*slot)) {
        out.closed = true;
        co_return out;
    }
    auto r = co_await slot->value->first.finish();
    if (!r) out.error.emplace(std::move(r.error()));
    drop_if_closed(*slot);
    co_return out;
}

rt::Task<OpOut> sink_finish_body(std::shared_ptr<AsyncSlot<DUp>> slot) {
    auto lock = co_await slot->mu.lock();
    OpOut out;
    if (closed_or_empty(*slot)) {
        out.closed = true;
        co_return out;
    }
    DUp up = std::move(*slot->value);
    slot->value.reset();
    slot->closed.store(true, std::memory_order_release);
    auto r = co_await up.finish();
    if (!r) out.error.emplace(std::move(r.error()));
    co_return out;
}

// The next response chunk; the end, an error or a close drops what the slot holds.
template <class T, class DownOf>
rt::Task<OpOut> pull_body(std::shared_ptr<AsyncSlot<T>> slot, bool needs_sent, DownOf down_of) {
    auto lock = co_await slot->mu.lock();
    OpOut out;
    auto closing = slot->close_notify.notified();
    if (closed_or_empty(*slot)) {
        out.closed = true;
        co_return out;
    }
    if (needs_sent && !slot->sent_any.load(std::memory_order_acquire)) {
        // Nothing was published: no response can come, and waiting would hold the call for ever.
        out.refusal = "duplex call has sent nothing yet";
        co_return out;
    }
    auto raced = co_await (down_of(*slot->value).poll_next_chunk() || closing.wait());
    if (raced.index() == 1 || slot->is_closed()) {
        std::optional<T> gone;
        gone.swap(slot->value);
        out.closed = true;
        co_return out;
    }
    auto r = std::move(std::get<0>(raced));
    if (r && *r) {
        out.data.emplace(std::move(**r));
        co_return out;
    }
    if (!r) out.error.emplace(std::move(r.error()));
    std::optional<T> gone;  // the end or an error: the call is over
    gone.swap(slot->value);
    co_return out;
}

// ---- the Python objects --------------------------------------------------------------------------------

template <class T>
struct AsyncHandle {
    std::shared_ptr<AsyncSlot<T>> slot;
    std::optional<zr::ZereRpc> client;  // fires the call's cancel token
    uint64_t cancel_token = 0;
    uint64_t call_id = 0;
    bool flow_controlled = false;
    OwnerProcess owner;

    AsyncHandle() = default;
    AsyncHandle(const AsyncHandle&) = delete;
    // In a forked child the call is the parent's: it is left as it is, never ended from here.
    ~AsyncHandle() { kept_in_child(owner, slot); }

    // Every awaitable operation: refused at once in a forked child (the call's node and its threads
    // are the parent's, so the operation would never end there).
    template <class Body, class Conv>
    pyb::object op(Body body, Conv conv) {
        owner.check("this call");
        return make_awaitable(cancel_if_dropped(*client, cancel_token, std::move(body)), std::move(conv));
    }
    pyb::object aclose() {
        slot->close();
        return make_awaitable([]() -> rt::Task<int> { co_return 0; }(),
                              [](int&) -> pyb::object { return pyb::tuple(); });
    }
};

struct AsyncClientStreamCallObject : AsyncHandle<Upload> {};
struct AsyncDuplexCallObject : AsyncHandle<DPair> {};
struct AsyncDuplexSinkObject : AsyncHandle<DUp> {};
struct AsyncDuplexStreamObject : AsyncHandle<DDown> {};

constexpr const char* kCsClosed = "client-stream call already closed";
constexpr const char* kDxClosed = "duplex call already closed";
constexpr const char* kSinkClosed = "duplex sink already closed";

const ArgSpec kCsSendSpec{"AsyncClientStreamCall.send()", {"body"}, 1};
const ArgSpec kDxSendSpec{"AsyncDuplexCall.send()", {"body"}, 1};
const ArgSpec kSinkSendSpec{"AsyncDuplexSink.send()", {"body"}, 1};

Bytes body_arg(const ArgSpec& spec, const pyb::args& a, const pyb::kwargs& k) {
    Args args = match_args(spec, a, k);
    return convert_arg("body", [&] { return request_arg(args[0]); });
}

template <class H>
void fill(H& h, const zr::ZereRpc& client, uint64_t token, uint64_t call_id, bool flow) {
    h.client.emplace(client);
    h.cancel_token = token;
    h.call_id = call_id;
    h.flow_controlled = flow;
}

pyb::tuple split(AsyncDuplexCallObject& self) {
    auto lock = self.slot->mu.try_lock();
    if (!lock) raise_exception("RpcError", "duplex call busy \u2014 split during in-flight call");
    if (closed_or_empty(*self.slot)) raise_exception("RpcError", kDxClosed);
    DPair pair = std::move(*self.slot->value);
    self.slot->value.reset();
    self.slot->closed.store(true, std::memory_order_release);
    lock.reset();
    auto sink = std::make_unique<AsyncDuplexSinkObject>();
    const bool flow = pair.first.flow_controlled();
    sink->slot = std::make_shared<AsyncSlot<DUp>>(std::move(pair.first));
    fill(*sink, *self.client, self.cancel_token, self.call_id, flow);
    auto stream = std::make_unique<AsyncDuplexStreamObject>();
    stream->slot = std::make_shared<AsyncSlot<DDown>>(std::move(pair.second));
    fill(*stream, *self.client, self.cancel_token, self.call_id, false);
    pyb::object s = pyb::cast(std::move(sink));
    pyb::object t = pyb::cast(std::move(stream));
    return pyb::make_tuple(s, t);
}

auto up_of_upload = [](Upload& u) -> Upload& { return u; };
auto up_of_pair = [](DPair& p) -> DUp& { return p.first; };
auto up_of_sink = [](DUp& u) -> DUp& { return u; };
auto down_of_pair = [](DPair& p) -> DDown& { return p.second; };
auto down_of_stream = [](DDown& d) -> DDown& { return d; };

}  // namespace

pyb::object open_client_stream_async(RpcObject& self, uint64_t target, std::string service, zr::CallOptions options) {
    check_rpc_owner(self);
    const uint64_t token = next_cancel_token();
    options.cancel_token = token;
    zr::ZereRpc client = self.client;
    auto open = [](zr::ZereRpc c, uint64_t t, std::string s,
                   zr::CallOptions o) -> rt::Task<Result<Upload, zr::RpcError>> {
        co_return co_await c.call_client_stream(t, std::move(s), std::move(o));
    };
    return make_awaitable(
        cancel_if_dropped(client, token, open(client, target, std::move(service), std::move(options))),
        [client, token](Result<Upload, zr::RpcError>& r) -> pyb::object {
            if (!r) raise_rpc_error(r.error());
            auto obj = std::make_unique<AsyncClientStreamCallObject>();
            fill(*obj, client, token, r->call_id(), r->flow_controlled());
            obj->slot = std::make_shared<AsyncSlot<Upload>>(std::move(*r));
            return pyb::cast(std::move(obj));
        });
}

pyb::object open_duplex_async(RpcObject& self, uint64_t target, std::string service, zr::CallOptions options) {
    check_rpc_owner(self);
    const uint64_t token = next_cancel_token();
    options.cancel_token = token;
    zr::ZereRpc client = self.client;
    auto open = [](zr::ZereRpc c, uint64_t t, std::string s,
                   zr::CallOptions o) -> rt::Task<Result<DPair, zr::RpcError>> {
        co_return co_await c.call_duplex(t, std::move(s), std::move(o));
    };
    return make_awaitable(
        cancel_if_dropped(client, token, open(client, target, std::move(service), std::move(options))),
        [client, token](Result<DPair, zr::RpcError>& r) -> pyb::object {
            if (!r) raise_rpc_error(r.error());
            auto obj = std::make_unique<AsyncDuplexCallObject>();
            fill(*obj, client, token, r->first.call_id(), r->first.flow_controlled());
            obj->slot = std::make_shared<AsyncSlot<DPair>>(std::move(*r));
            return pyb::cast(std::move(obj));
        });
}

void register_async_upload_types(pyb::module_& m) {
    using CS = AsyncClientStreamCallObject;
    pyb::class_<CS> cs(m, "AsyncClientStreamCall",
                       "An awaitable client-streaming call: await send() for each request chunk, then await\n"
                       "finish() for the response body.",
                       pyb::is_final());
    cs.def(
        "send",
        [](CS& self, pyb::args a, pyb::kwargs k) {
        Bytes chunk = body_arg(kCsSendSpec, a, k);
        return self.op(send_body(self.slot, std::move(chunk), up_of_upload), unit_result(kCsClosed));
        },
        "send(self, /, body)\n--\n\nAsync push of one body chunk. Awaits the initial REQUEST\npublish (first call) "
        "or one upload credit (subsequent\ncalls under flow control). Asyncio task-cancel mid-await\nfires the "
        "substrate cancel-token, terminating the call.");
    cs.def(
        "finish", [](CS& self) { return self.op(client_finish_body(self.slot), body_result(kCsClosed)); },
        "finish(self, /)\n--\n\nAsync REQUEST_END + terminal-response drain. Consumes the\ncall \u2014 subsequent "
        "send/finish raise ``RpcError``.");
    cs.def(
        "call_id", [](CS& self) { return self.call_id; },
        "call_id(self, /)\n--\n\nServer-assigned `call_id` for diagnostics / trace correlation.");
    cs.def(
        "flow_controlled", [](CS& self) { return self.flow_controlled; },
        "flow_controlled(self, /)\n--\n\n``True`` if the call was opened with a non-``None``\n"
        "``request_window_initial``.");
    cs.def(
        "close", [](CS& self) { self.slot->close(); },
        "close(self, /)\n--\n\nClose without finishing. Fires CANCEL via the SDK's Drop\nif the initial REQUEST "
        "has already flown. Idempotent.");
    cs.def(
        "aclose", [](CS& self) { return self.aclose(); }, "aclose(self, /)\n--\n\nAsync alias for :meth:`close`.");

    using DX = AsyncDuplexCallObject;
    pyb::class_<DX> dx(m, "AsyncDuplexCall",
                       "An awaitable duplex call: await send() for request chunks and finish_sending() at the\n"
                       "end, `async for` over the response chunks; into_split() parts the two directions.",
                       pyb::is_final());
    dx.def(
        "send",
        [](DX& self, pyb::args a, pyb::kwargs k) {
        Bytes chunk = body_arg(kDxSendSpec, a, k);
        self.slot->sent_any.store(true, std::memory_order_release);
        return self.op(send_body(self.slot, std::move(chunk), up_of_pair), unit_result(kDxClosed));
        },
        "send(self, /, body)\n--\n\nAsync push of one body chunk to the server.");
    dx.def(
        "finish_sending",
        [](DX& self) {
        self.slot->sent_any.store(true, std::memory_order_release);
        return self.op(finish_sending_body(self.slot), unit_result(kDxClosed));
        },
        "finish_sending(self, /)\n--\n\nAsync upload-direction REQUEST_END. The response side stays\nopen for "
        "subsequent `__anext__` pulls.");
    dx.def(
        "into_split", [](DX& self) { return split(self); },
        "into_split(self, /)\n--\n\nSplit into independent send + receive halves.\n\nReturns (sink, stream); "
        "this call is consumed: its send and finish_sending\nraise RpcError and its iteration ends.");
    dx.def(
        "call_id", [](DX& self) { return self.call_id; }, "call_id(self, /)\n--\n\nServer-assigned `call_id`.");
    dx.def(
        "flow_controlled", [](DX& self) { return self.flow_controlled; },
        "flow_controlled(self, /)\n--\n\n``True`` if the call was opened with a non-``None``\n"
        "``request_window_initial``.");
    dx.def(
        "close", [](DX& self) { self.slot->close(); },
        "close(self, /)\n--\n\nClose the call. Fires CANCEL via the SDK's Drop. Idempotent.");
    dx.def(
        "aclose", [](DX& self) { return self.aclose(); }, "aclose(self, /)\n--\n\nAsync alias for :meth:`close`.");
    dx.def("__aiter__", [](pyb::object self) { return self; });
    dx.def("__anext__", [](DX& self) { return self.op(pull_body(self.slot, true, down_of_pair), chunk_result); });

    using SK = AsyncDuplexSinkObject;
    pyb::class_<SK> sk(m, "AsyncDuplexSink",
                       "The sending half of a split AsyncDuplexCall: await send() for request chunks, then\n"
                       "await finish().",
                       pyb::is_final());
    sk.def(
        "send",
        [](SK& self, pyb::args a, pyb::kwargs k) {
        Bytes chunk = body_arg(kSinkSendSpec, a, k);
        return self.op(send_body(self.slot, std::move(chunk), up_of_sink), unit_result(kSinkClosed));
        },
        "send(self, /, body)\n--\n\nAsync push of one request chunk (bytes) to the server; under flow control it\n"
        "waits for upload credit. RpcError \"duplex sink already closed\" after `finish` or `close`.");
    sk.def(
        "finish", [](SK& self) { return self.op(sink_finish_body(self.slot), unit_result(kSinkClosed)); },
        "finish(self, /)\n--\n\nClose the upload direction (emit REQUEST_END). Consumes\nthe sink \u2014 subsequent "
        "``send`` raises ``RpcError``.");
    sk.def(
        "call_id", [](SK& self) { return self.call_id; }, "call_id(self, /)\n--\n\nServer-assigned `call_id`.");
    sk.def(
        "flow_controlled", [](SK& self) { return self.flow_controlled; },
        "flow_controlled(self, /)\n--\n\n``True`` if the call was opened with a non-``None``\n"
        "``request_window_initial``.");
    sk.def(
        "close", [](SK& self) { self.slot->close(); },
        "close(self, /)\n--\n\nDrop the sending half without `finish`; later `send` raises RpcError. Idempotent.");
    sk.def(
        "aclose", [](SK& self) { return self.aclose(); }, "aclose(self, /)\n--\n\nAsync alias for :meth:`close`.");

    using ST = AsyncDuplexStreamObject;
    pyb::class_<ST> st(m, "AsyncDuplexStream",
                       "The receiving half of a split AsyncDuplexCall: `async for` over the response chunks.",
                       pyb::is_final());
    st.def(
        "call_id", [](ST& self) { return self.call_id; }, "call_id(self, /)\n--\n\nServer-assigned `call_id`.");
    st.def(
        "close", [](ST& self) { self.slot->close(); },
        "close(self, /)\n--\n\nDrop the receiving half: iteration ends with `StopAsyncIteration` (a pull waiting "
        "for a\nchunk is woken). Idempotent.");
    st.def(
        "aclose", [](ST& self) { return self.aclose(); }, "aclose(self, /)\n--\n\nAsync alias for :meth:`close`.");
    st.def("__aiter__", [](pyb::object self) { return self; });
    st.def("__anext__", [](ST& self) { return self.op(pull_body(self.slot, false, down_of_stream), chunk_result); });
}

}  // namespace qel::py

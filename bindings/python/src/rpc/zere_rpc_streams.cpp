// The server-streaming handles: RpcStream (blocking) and AsyncRpcStream (awaitable), and the opens of
// ZereRpc.call_streaming / call_service_streaming and their awaitable twins.
//
// RpcStream keeps the open call in a slot. A pull takes the stream out, waits for the next chunk (or
// the end, or an error) and puts it back after a chunk; the end and errors drop it, which sends the
// call's CANCEL. A close() during a pull is kept: the slot is marked closed, the waiting pull ends at
// once as the end of the stream, and the stream is dropped instead of being put back.
//
// AsyncRpcStream keeps the stream in its slot under an asynchronous mutex that each pull holds while
// it waits: pulls take turns, a cancelled pull leaves the stream in place (and cancels the call), and
// every pull after the end, an error or a close reports StopAsyncIteration. grant, flow_controlled and
// close only try the mutex.

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "boundary/bridge.hpp"
#include "boundary/holder.hpp"
#include "mesh/zere_frame.hpp"
#include "rpc/zere_rpc.hpp"
#include "runtime/sync.hpp"
#include "zere/rpc/client/response_stream.hpp"

namespace qel::py {

namespace {

using namespace boost::asio::experimental::awaitable_operators;

struct StreamSlot {
    std::mutex mu;
    std::optional<zr::ResponseStream> stream;
    std::atomic<bool> closed{false};
    rt::Notify close_notify;
    uint32_t pending_grant = 0;  // under mu: credit granted while a pull held the stream

    void close() {
        closed.store(true, std::memory_order_release);
        std::optional<zr::ResponseStream> gone;
        {
            std::lock_guard lock(mu);
            gone.swap(stream);
        }
        close_notify.notify_all();
    }
    std::optional<zr::ResponseStream> take() {
        std::lock_guard lock(mu);
        std::optional<zr::ResponseStream> out;
        out.swap(stream);
        return out;
    }
};

struct PullOut {
    Result<std::optional<Bytes>, zr::RpcError> r = std::optional<Bytes>{};
};

rt::Task<PullOut> pull(std::shared_ptr<StreamSlot> slot, zr::ResponseStream s) {
    auto closing = slot->close_notify.notified();
    if (slot->closed.load(std::memory_order_acquire)) co_return PullOut{};
    auto raced = co_await (s.poll_next_chunk() || closing.wait());
    if (raced.index() == 1 || slot->closed.load(std::memory_order_acquire))
        co_return PullOut{};  // closed meanwhile: the stream goes with this frame
    PullOut out{std::move(std::get<0>(raced))};
    if (out.r && *out.r) {
        std::lock_guard lock(slot->mu);
        if (slot->pending_grant != 0 && s.flow_controlled()) s.grant(slot->pending_grant);
        slot->pending_grant = 0;
        if (!slot->closed.load(std::memory_order_acquire)) slot->stream.emplace(std::move(s));
    }
    co_return out;
}

pyb::bytes py_bytes(const Bytes& b) {
    auto sv = b.as_string_view();
    return pyb::bytes(sv.data(), sv.size());
}

struct RpcStreamObject {
    std::shared_ptr<StreamSlot> slot;
    RpcGuardPtr runtime;
    // The Cancellable of the open, bound for the stream's life.
    std::optional<CancelBinding> binding;
    ~RpcStreamObject() {
        if (slot) slot->close();
        release_runtime_share(runtime);
    }
};

// The awaitable handle's slot: the stream stays in it while a pull polls it under the asynchronous
// mutex, so pulls take turns (a second __anext__ waits for the first), a cancelled pull leaves the
// stream where it was, and the end, an error or a close empties it for good.
struct AsyncStreamSlot {
    rt::AsyncMutex mu;
    std::optional<zr::ResponseStream> stream;  // under mu
    std::atomic<bool> closed{false};

    // Sets `closed`; drops the stream when no pull holds the mutex (else the next pull does).
    void close() {
        closed.store(true, std::memory_order_release);
        std::optional<zr::ResponseStream> gone;
        if (auto guard = mu.try_lock()) gone.swap(stream);
    }
};

struct AsyncRpcStreamObject {
    std::shared_ptr<AsyncStreamSlot> slot;
    std::optional<zr::ZereRpc> client;  // fires the call's cancel token when a pull is cancelled
    uint64_t cancel_token = 0;
    OwnerProcess owner;
    ~AsyncRpcStreamObject() {
        // In a forked child the stream is the parent's: left as it is, never dropped from here.
        if (kept_in_child(owner, slot)) return;
        if (slot) slot->close();
    }
};

// Tasks are named locals before they are awaited (see the g++ 12 note in runtime/runtime.hpp).
rt::Task<PullOut> async_pull(std::shared_ptr<AsyncStreamSlot> slot) {
    auto locking = slot->mu.lock();
    auto guard = co_await std::move(locking);
    if (slot->closed.load(std::memory_order_acquire)) {
        slot->stream.reset();
        co_return PullOut{};
    }
    if (!slot->stream) co_return PullOut{};
    auto polling = slot->stream->poll_next_chunk();
    auto polled = co_await std::move(polling);
    PullOut out{std::move(polled)};
    if (!out.r || !*out.r) slot->stream.reset();  // the end or an error: dropped (CANCEL goes out)
    co_return out;
}

void async_grant(AsyncStreamSlot& slot, uint32_t n) {
    auto guard = slot.mu.try_lock();
    if (!guard || n == 0) return;  // a pull holds it: nothing is sent, nothing remembered
    if (slot.stream && slot.stream->flow_controlled()) slot.stream->grant(n);
}

bool async_flow_controlled(AsyncStreamSlot& slot) {
    auto guard = slot.mu.try_lock();
    return guard && slot.stream && slot.stream->flow_controlled();
}

const ArgSpec kGrantSpec{"RpcStream.grant()", {"n"}, 1};
const ArgSpec kAGrantSpec{"AsyncRpcStream.grant()", {"n"}, 1};

uint32_t grant_arg(const ArgSpec& spec, const pyb::args& a, const pyb::kwargs& k) {
    Args args = match_args(spec, a, k);
    return convert_arg("n", [&] {
        uint64_t v = to_u64(args[0]);
        if (v > 0xffffffffu) {
            PyErr_SetString(PyExc_OverflowError, "out of range integral type conversion attempted");
            throw pyb::error_already_set();
        }
        return static_cast<uint32_t>(v);
    });
}

// `keep_for_pull`: a grant that finds the stream held by a pull is left for that pull to send.
void grant(StreamSlot& slot, uint32_t n, bool keep_for_pull) {
    std::lock_guard lock(slot.mu);
    if (n == 0) return;
    if (slot.stream) {
        if (slot.stream->flow_controlled()) slot.stream->grant(n);
    } else if (keep_for_pull && !slot.closed.load(std::memory_order_acquire)) {
        slot.pending_grant = static_cast<uint32_t>(std::min<uint64_t>(uint64_t{slot.pending_grant} + n, UINT32_MAX));
    }
}

bool flow_controlled(StreamSlot& slot) {
    std::lock_guard lock(slot.mu);
    return slot.stream && slot.stream->flow_controlled();
}

using OpenResult = Result<zr::ResponseStream, zr::RpcError>;

rt::Task<OpenResult> open_task(zr::ZereRpc client, std::optional<uint64_t> target, std::string service, Bytes body,
                               zr::CallOptions options) {
    if (target)
        co_return co_await client.call_streaming(*target, std::move(service), std::move(body), std::move(options));
    co_return co_await client.call_service_streaming(std::move(service), std::move(body), std::move(options));
}

// The handle's pull with the interpreter lock released; the empty-slot text of the class.
pyb::object blocking_next(RpcStreamObject& self) {
    auto s = self.slot->take();
    if (!s) raise_exception("RpcError", "stream already closed");
    PullOut out;
    try {
        out = blocking_wait(self.runtime, pull(self.slot, std::move(*s)), "this stream");
    } catch (...) {
        // An interrupted pull dropped its call: the handle is closed.
        self.slot->close();
        throw;
    }
    if (!out.r) raise_rpc_error(out.r.error());
    if (!*out.r) throw pyb::stop_iteration();
    return py_bytes(**out.r);
}

// Everything is reported by the awaitable: a closed, emptied or ended stream as StopAsyncIteration
// (again on every later pull), a server error as its RpcError. A cancelled pull fires the call's
// cancel token, which ends the call; chunks that had arrived are still delivered by later pulls.
pyb::object async_next(AsyncRpcStreamObject& self) {
    self.owner.check("this stream");  // a pull in a forked child would never end
    auto conv = [](PullOut& out) -> pyb::object {
        if (!out.r) raise_rpc_error(out.r.error());
        if (!*out.r) {
            PyErr_SetNone(PyExc_StopAsyncIteration);
            throw pyb::error_already_set();
        }
        return py_bytes(**out.r);
    };
    if (!self.client) return make_awaitable(async_pull(self.slot), conv);
    return make_awaitable(cancel_if_dropped(*self.client, self.cancel_token, async_pull(self.slot)), conv);
}

}  // namespace

pyb::object open_streaming_blocking(RpcObject& self, std::optional<uint64_t> target, std::string service, Bytes body,
                                    ParsedOpts parsed) {
    // A bound Cancellable stays bound to the open stream until the handle goes.
    CancelBinding binding = bind_cancellable(parsed, self.client);
    OpenResult r = blocking_wait(
        self.runtime, open_task(self.client, target, std::move(service), std::move(body), std::move(parsed.options)),
        "this ZereRpc");
    if (!r) raise_rpc_error(r.error());
    auto obj = std::make_unique<RpcStreamObject>();
    obj->slot = std::make_shared<StreamSlot>();
    obj->slot->stream.emplace(std::move(*r));
    obj->runtime = self.runtime;
    obj->binding.emplace(std::move(binding));
    return pyb::cast(std::move(obj));
}

pyb::object open_streaming_async(RpcObject& self, std::optional<uint64_t> target, std::string service, Bytes body,
                                 zr::CallOptions options) {
    check_rpc_owner(self);
    const uint64_t token = next_cancel_token();
    options.cancel_token = token;
    return make_awaitable(
        cancel_if_dropped(self.client, token,
                          open_task(self.client, target, std::move(service), std::move(body), std::move(options))),
        [client = self.client, token](OpenResult& r) -> pyb::object {
            if (!r) raise_rpc_error(r.error());
            auto obj = std::make_unique<AsyncRpcStreamObject>();
            obj->slot = std::make_shared<AsyncStreamSlot>();
            obj->slot->stream.emplace(std::move(*r));
            obj->client.emplace(client);
            obj->cancel_token = token;
            return pyb::cast(std::move(obj));
        });
}

void register_stream_types(pyb::module_& m) {
    register_upload_types(m);
    register_async_upload_types(m);
    pyb::class_<RpcStreamObject> st(
        m, "RpcStream",
        "The response of a server-streaming call: iterate it for the chunks (bytes) until the server ends\n"
        "the stream; grant() adds flow-control credits, close() cancels the call.",
        pyb::is_final());
    st.def(
        "grant",
        [](RpcStreamObject& self, pyb::args a, pyb::kwargs k) {
        grant(*self.slot, grant_arg(kGrantSpec, a, k), false);
        },
        "grant(self, /, n)\n--\n\nGrant `n` additional flow-control credits to the server's\n"
        "pump. No-op if the call didn't set `stream_window_initial`.");
    st.def(
        "flow_controlled", [](RpcStreamObject& self) { return flow_controlled(*self.slot); },
        "flow_controlled(self, /)\n--\n\n`True` if the call set `stream_window_initial`.");
    st.def(
        "close", [](RpcStreamObject& self) { self.slot->close(); },
        "close(self, /)\n--\n\nClose the stream; emits CANCEL to the server (best-effort).\nIdempotent.");
    st.def("__iter__", [](pyb::object self) { return self; });
    st.def("__next__", [](RpcStreamObject& self) { return blocking_next(self); });

    pyb::class_<AsyncRpcStreamObject> ast(
        m, "AsyncRpcStream",
        "The response of an awaitable server-streaming call: `async for` over the chunks (bytes); grant()\n"
        "adds flow-control credits, close() cancels the call.",
        pyb::is_final());
    ast.def(
        "grant",
        [](AsyncRpcStreamObject& self, pyb::args a, pyb::kwargs k) {
        async_grant(*self.slot, grant_arg(kAGrantSpec, a, k));
        },
        "grant(self, /, n)\n--\n\n"
        "Grant `n` additional flow-control credits to the server's\n"
        "pump. No-op if the call didn't set `stream_window_initial`.\n"
        "Sync \u2014 uses `try_lock` so it never blocks waiting on an\n"
        "in-flight pull; if the lock is held it skips (the next pull\n"
        "will observe whatever the substrate-side state already is).");
    ast.def(
        "flow_controlled", [](AsyncRpcStreamObject& self) { return async_flow_controlled(*self.slot); },
        "flow_controlled(self, /)\n--\n\n"
        "`True` if the call set `stream_window_initial`. Sync via\n"
        "`try_lock`; conservatively returns `false` if the lock is\n"
        "held by an in-flight pull.");
    ast.def(
        "close", [](AsyncRpcStreamObject& self) { self.slot->close(); },
        "close(self, /)\n--\n\n"
        "Close the stream; emits CANCEL to the server (best-effort).\n"
        "Idempotent. Sync \u2014 sets the `closed` flag and best-effort\n"
        "drops the inner stream. An in-flight pull observes the\n"
        "flag on its next check.");
    ast.def(
        "aclose",
        [](AsyncRpcStreamObject& self) {
        self.slot->close();
        return make_awaitable([]() -> rt::Task<int> { co_return 0; }(),
                              [](int&) -> pyb::object { return pyb::tuple(); });
        },
        "aclose(self, /)\n--\n\n"
        "Async alias for :meth:`close` so users can write\n"
        "``await stream.aclose()`` for consistency with other\n"
        "async iterator types.");
    ast.def("__aiter__", [](pyb::object self) { return self; });
    ast.def("__anext__", [](AsyncRpcStreamObject& self) { return async_next(self); });
}

}  // namespace qel::py

// The handler bridges of the four call shapes, plain and coroutine.
//
// A plain handler runs on the mesh runtime's blocking pool with the interpreter lock held for the
// call; a coroutine handler is called on a runtime worker (it must return its coroutine at once), the
// coroutine runs on the dispatcher thread's event loop, and the bridge waits without the lock for, in
// this order, the caller's CANCEL, the coroutine's outcome, the handler time-out. A time-out ends the
// request's wait only: a plain handler goes on to its end on its pool thread; a coroutine is
// cancelled. Every outcome becomes the request's answer; nothing is raised in Python.

#include "rpc/zere_rpc_bridges.hpp"

#include "zere/rpc/metrics.hpp"

#include <fmt/format.h>

#include <boost/asio/error.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/system/system_error.hpp>
#include <chrono>
#include <limits>
#include <variant>

#include "boundary/bridge.hpp"
#include "boundary/coroutine_run.hpp"
#include "boundary/holder.hpp"
#include "boundary/run_deadlines.hpp"
#include "mesh/zere_frame.hpp"
#include "runtime/time.hpp"

namespace qel::py {

namespace {

using namespace boost::asio::experimental::awaitable_operators;

// What a handler run came to, before it is turned into the shape's answer.
struct Outcome {
    enum class Kind { Body, App, Message } kind = Kind::Message;
    Bytes body;
    uint16_t code = 0;
    std::string text;

    static Outcome message(std::string t) { return Outcome{Kind::Message, {}, 0, std::move(t)}; }
    static Outcome bytes(Bytes b) { return Outcome{Kind::Body, std::move(b), 0, {}}; }
};

// Bytes of a handler's value: bytes and bytearray as they are, str refused, any other sequence of
// ints 0-255. A refusal raises (lock held).
Bytes read_return(pyb::handle v) {
    if (PyBytes_Check(v.ptr()))
        return Bytes::copy_from(std::string_view(PyBytes_AS_STRING(v.ptr()), PyBytes_GET_SIZE(v.ptr())));
    if (PyByteArray_Check(v.ptr()))
        return Bytes::copy_from(std::string_view(PyByteArray_AS_STRING(v.ptr()), PyByteArray_GET_SIZE(v.ptr())));
    if (PyUnicode_Check(v.ptr())) throw pyb::type_error("Can't extract `str` to `Vec`");
    if (!PySequence_Check(v.ptr())) raise_downcast(v, "Sequence");
    std::vector<uint8_t> out;
    for (pyb::handle item : pyb::reinterpret_borrow<pyb::iterable>(v)) {
        uint64_t x = to_u64(item);
        if (x > 255) {
            PyErr_SetString(PyExc_OverflowError, "out of range integral type conversion attempted");
            throw pyb::error_already_set();
        }
        out.push_back(static_cast<uint8_t>(x));
    }
    return Bytes(std::move(out));
}

// The text of the Python error a failed conversion raised (lock held).
std::string caught_text(std::exception_ptr ep) {
    try {
        std::rethrow_exception(ep);
    } catch (pyb::error_already_set& e) {
        return exception_text(e.value());
    } catch (pyb::builtin_exception& e) {
        e.set_error();
        pyb::error_already_set err;
        return exception_text(err.value());
    } catch (const std::exception& e) {
        return e.what();
    }
}

// (code, body) of a raised RpcAppError(code, body), else none; any failure on the way is discarded.
std::optional<std::pair<uint16_t, Bytes>> extract_app_error(pyb::handle exc) {
    try {
        if (!pyb::isinstance(exc, exception_type("RpcAppError"))) return std::nullopt;
        pyb::object args = exc.attr("args");
        if (!PyTuple_Check(args.ptr()) || PyTuple_GET_SIZE(args.ptr()) < 2) return std::nullopt;
        uint16_t code = to_u16(PyTuple_GET_ITEM(args.ptr(), 0));
        pyb::handle body(PyTuple_GET_ITEM(args.ptr(), 1));
        if (PyUnicode_Check(body.ptr())) {
            std::string s = to_str(body);
            return std::make_pair(code, Bytes::copy_from(s));
        }
        return std::make_pair(code, read_return(body));
    } catch (pyb::error_already_set& e) {
        e.restore();
        PyErr_Clear();
    } catch (pyb::builtin_exception&) {
        PyErr_Clear();
    }
    return std::nullopt;
}

// The outcome of a raised exception (lock held): its application status, else `prefix` + its text.
Outcome raised(pyb::handle exc, const std::string& prefix) {
    if (auto app = extract_app_error(exc)) return Outcome{Outcome::Kind::App, std::move(app->second), app->first, {}};
    return Outcome::message(prefix + exception_text(exc));
}

// The outcome of the exception being handled (lock held).
Outcome raised_current(const std::string& prefix) {
    try {
        throw;
    } catch (pyb::error_already_set& e) {
        return raised(e.value(), prefix);
    } catch (pyb::builtin_exception& e) {
        e.set_error();
        pyb::error_already_set err;
        return raised(err.value(), prefix);
    } catch (const std::exception& e) {
        return Outcome::message(prefix + e.what());
    }
}

Outcome read_value(pyb::handle v, const std::string& prefix) {
    try {
        return Outcome::bytes(read_return(v));
    } catch (...) {
        return Outcome::message(prefix + caught_text(std::current_exception()));
    }
}

// The application body as UTF-8 text, invalid sequences replaced by U+FFFD (lock held).
Bytes lossy_utf8(const Bytes& b) {
    auto sv = b.as_string_view();
    PyObject* u = PyUnicode_DecodeUTF8(sv.data(), static_cast<Py_ssize_t>(sv.size()), "replace");
    if (!u) {
        PyErr_Clear();
        return b;
    }
    pyb::str s = pyb::reinterpret_steal<pyb::str>(u);
    return Bytes::copy_from(std::string(s));
}

zr::UnaryOutcome to_unary(Outcome o) {
    switch (o.kind) {
        case Outcome::Kind::Body: {
            zr::RpcResponse r;
            r.body = std::move(o.body);
            return r;
        }
        case Outcome::Kind::App: return zr::ApplicationStatus{o.code, std::move(o.body)};
        case Outcome::Kind::Message: break;
    }
    return zr::HandlerError{std::move(o.text)};
}

zr::StreamOutcome to_stream(Outcome o) {
    switch (o.kind) {
        case Outcome::Kind::Body: return zr::StreamSuccess{};
        case Outcome::Kind::App: return zr::ApplicationStatus{o.code, std::move(o.body)};
        case Outcome::Kind::Message: break;
    }
    return zr::HandlerError{std::move(o.text)};
}

// The time-out as a duration from now; a sum that would overflow the clock waits 30 years instead.
std::chrono::nanoseconds wait_limit(const PyServiceHandler& h) {
    return RunDeadlines::limit_of(h.timeout_s, h.timeout_ns);
}

std::string timeout_ms_text(const PyServiceHandler& h) {
    const unsigned __int128 ms = static_cast<unsigned __int128>(h.timeout_s) * 1000u + h.timeout_ns / 1'000'000u;
    // At most (2^64-1)/1000*1000 + 999: fits in 64 bits.
    return std::to_string(static_cast<uint64_t>(ms));
}

// Applies an outcome's application body conversion, which needs the lock.
Outcome finish_app(Outcome o) {
    if (o.kind != Outcome::Kind::App) return o;
    InterpreterEntry entry;
    if (entry) o.body = lossy_utf8(o.body);
    return o;
}

Outcome closing_outcome() { return Outcome::message("Python interpreter is shutting down"); }

// ---- plain handlers --------------------------------------------------------------------------------

// Runs a plain handler job on the blocking pool with the time-out; `what` names the shape's handler
// ("Python handler", "Python streaming handler", ...).
template <class Job>
rt::Task<Outcome> run_plain(HandlerPtr h, Job job, std::string what) {
    const auto limit = wait_limit(*h);
    try {
        auto r = co_await rt::timeout(limit, rt::spawn_blocking(h->mesh, std::move(job)));
        if (!r) co_return Outcome::message(what + " did not respond within " + timeout_ms_text(*h) + " ms");
        co_return finish_app(std::move(*r));
    } catch (const boost::system::system_error& e) {
        // The call's deadline or a CANCEL stopped the wait: the server answers for the call (status 6
        // or 5), so the cancellation goes on rather than becoming the handler's own error.
        if (e.code() == boost::asio::error::operation_aborted) throw;
        co_return Outcome::message(std::string("spawn_blocking task panicked: ") + e.what());
    } catch (const std::exception& e) {
        co_return Outcome::message(std::string("spawn_blocking task panicked: ") + e.what());
    }
}

// ---- coroutine handlers ----------------------------------------------------------------------------

// A coroutine handler's run (coroutine_run.hpp): the handler is called on the dispatcher loop's
// thread, its value or exception turned into an Outcome there. The runtime side only waits: cancel
// signal first, then the outcome, then the time-out; leaving the wait any other way than with the
// outcome cancels the coroutine (on the loop's thread).

Outcome app_text(Outcome o) {
    if (o.kind == Outcome::Kind::App) o.body = lossy_utf8(o.body);
    return o;
}

// Calls the handler with `make_args()` on the dispatcher thread and waits for its coroutine; a handler
// that raises at the call (or returns no coroutine) is read with `start_prefix`, the coroutine's own
// exception with `raised_prefix`. `make_args` and `value` run with the lock held on that thread, so
// they hold C++ values only until then. The handler's time-out is the run's place on the handler's
// deadline list, which ends the wait with the time-out text. With `race_cancel` the wait also ends on
// the call's cancel signal; without it the caller stops the wait itself on a cancel (the unary task
// does: its race drops this task, and dropping the run cancels the coroutine).
template <class MakeArgs, class Read>
rt::Task<Outcome> run_coroutine(HandlerPtr h, std::shared_ptr<zr::RpcCancelSignal> cancel, bool race_cancel,
                                MakeArgs make_args, std::string start_prefix, std::string raised_prefix,
                                std::string what, Read value) {
    auto run = start_coroutine<Outcome>([h] { return h->handler.get(); }, std::move(make_args),
                                        [start_prefix] { return app_text(raised_current(start_prefix)); },
                                        [raised_prefix, value](const pyb::object& fut) {
        try {
            return app_text(value(finished_task_value(fut)));
        } catch (...) {
            return app_text(raised_current(raised_prefix));
        }
    });
    RunDeadlines::Entry deadline = h->deadlines->add(
        run.expirer(Outcome::message(what + " did not respond within " + timeout_ms_text(*h) + " ms")));
    std::optional<Outcome> r;
    if (race_cancel) {
        auto raced = co_await (cancel->cancelled_unless_abandoned() || run.outcome());
        if (raced.index() == 0) co_return Outcome::message("cancelled by caller");
        r = std::move(std::get<1>(raced));
    } else {
        auto outcome = run.outcome();
        r = co_await std::move(outcome);
    }
    deadline.finish();
    if (cancel->is_cancelled()) co_return Outcome::message("cancelled by caller");
    // Timed out: the outcome is the time-out's, and the run stays armed (its coroutine is cancelled).
    if (r && run.timed_out()) co_return std::move(*r);
    run.settle();
    if (!r) co_return Outcome::message("async handler dispatcher channel closed before result");
    co_return std::move(*r);
}

pyb::bytes py_bytes(const Bytes& b) {
    auto sv = b.as_string_view();
    return pyb::bytes(sv.data(), sv.size());
}

// Calls the handler with positional arguments only (lock held); raises what the handler raised.
pyb::object call_handler(const PyServiceHandler& h, std::initializer_list<pyb::handle> args) {
    pyb::tuple t(args.size());
    size_t i = 0;
    for (pyb::handle a : args) {
        if (!a) throw std::runtime_error("handler argument " + std::to_string(i) + " could not be built");
        PyTuple_SET_ITEM(t.ptr(), i++, a.inc_ref().ptr());
    }
    PyObject* r = PyObject_Call(h.handler.get().ptr(), t.ptr(), nullptr);
    if (!r) throw pyb::error_already_set();
    return pyb::reinterpret_steal<pyb::object>(r);
}

}  // namespace

PyServiceHandler::~PyServiceHandler() {
    // The guard may go on a runtime thread; the runtime itself lives on in the serving object.
    release_runtime_share(runtime);
}

// ---- the objects handed to handlers -------------------------------------------------------------------

// The response side of one streaming or duplex call, emptied when the call's handler run ends (so
// the response direction ends with the run, even when Python keeps the sink). What is sent after that
// (a handler that kept the sink, or one still running after its time-out) is dropped and counted.
struct SinkState {
    std::mutex mu;
    std::optional<zr::ResponseSink> sink;
    std::shared_ptr<zr::ServiceMetrics> metrics;
    void open(zr::ResponseSink s) {
        metrics = s.metrics();
        sink.emplace(std::move(s));
    }
    void close() {
        std::optional<zr::ResponseSink> gone;
        std::lock_guard lock(mu);
        gone.swap(sink);
    }
};

struct ResponseSinkSendObject {
    std::shared_ptr<SinkState> state;
};

// The request chunks of one client-streaming or duplex call. One reader at a time: a second `next`
// waits for the first.
struct RecvState {
    rt::AsyncMutex mu;
    std::optional<zr::RequestStream> stream;
};

struct RequestStreamRecvObject {
    std::shared_ptr<RecvState> state;
    RpcGuardPtr runtime;
    std::shared_ptr<const std::vector<zr::RpcHeader>> headers;
    uint64_t caller_origin = 0;
    uint64_t call_id = 0;
    uint64_t deadline_ns = 0;
    ~RequestStreamRecvObject() { release_runtime_share(runtime); }
};

namespace {

rt::Task<std::optional<Bytes>> recv_next(std::shared_ptr<RecvState> st) {
    auto guard = co_await st->mu.lock();
    if (!st->stream) co_return std::nullopt;
    auto chunk = co_await st->stream->next();
    if (!chunk) st->stream.reset();
    co_return chunk;
}

pyb::object new_sink(const std::shared_ptr<SinkState>& st) {
    pyb::object o = pyb::cast(std::make_unique<ResponseSinkSendObject>(ResponseSinkSendObject{st}));
    if (!o) throw pyb::error_already_set();
    return o;
}

pyb::object new_recv(const HandlerPtr& h, const std::shared_ptr<RecvState>& st, const zr::StreamCallContext& ctx) {
    auto obj = std::make_unique<RequestStreamRecvObject>();
    obj->state = st;
    obj->runtime = h->runtime;
    obj->headers = std::make_shared<const std::vector<zr::RpcHeader>>(ctx.headers);
    obj->caller_origin = ctx.caller_origin_hash;
    obj->call_id = ctx.call_id;
    obj->deadline_ns = ctx.deadline_ns;
    pyb::object o = pyb::cast(std::move(obj));
    if (!o) throw pyb::error_already_set();
    return o;
}

// ---- unary -----------------------------------------------------------------------------------------

struct UnaryBridge final : zr::UnaryHandler {
    HandlerPtr h;
    bool coroutine;
    UnaryBridge(HandlerPtr hh, bool c) : h(std::move(hh)), coroutine(c) {}
    rt::Task<zr::UnaryOutcome> call(zr::RpcCallContext ctx) override { return run(h, coroutine, std::move(ctx)); }

    static rt::Task<zr::UnaryOutcome> run(HandlerPtr h, bool coroutine, zr::RpcCallContext ctx) {
        Bytes body = ctx.request.body;
        if (!coroutine) {
            auto job = [h, body]() -> Outcome {
                InterpreterEntry entry;
                if (!entry) return closing_outcome();
                try {
                    pyb::object v = call_handler(*h, {py_bytes(body)});
                    return read_value(v, "Python handler must return bytes: ");
                } catch (...) {
                    return raised_current("Python handler raised: ");
                }
            };
            co_return to_unary(co_await run_plain(h, std::move(job), "Python handler"));
        }
        // The task is a named local (see the g++ 12 note in runtime/runtime.hpp).
        auto make_args = [body] { return pyb::make_tuple(py_bytes(body)); };
        auto read = [](pyb::handle v) { return read_value(v, "Python handler must return bytes: "); };
        auto task = run_coroutine(h, ctx.cancel, /*race_cancel=*/false, std::move(make_args),
                                  "Python handler raised: ", "Python async handler raised: ", "Python async handler",
                                  std::move(read));
        Outcome out = co_await std::move(task);
        co_return to_unary(std::move(out));
    }
};

// ---- server-streaming ------------------------------------------------------------------------------

struct StreamingBridge final : zr::StreamingHandler {
    HandlerPtr h;
    bool coroutine;
    StreamingBridge(HandlerPtr hh, bool c) : h(std::move(hh)), coroutine(c) {}
    rt::Task<zr::StreamOutcome> handle(zr::RpcCallContext ctx, zr::ResponseSink sink) override {
        return run(h, coroutine, std::move(ctx), std::move(sink));
    }

    static rt::Task<zr::StreamOutcome> run(HandlerPtr h, bool coroutine, zr::RpcCallContext ctx,
                                           zr::ResponseSink sink) {
        auto st = std::make_shared<SinkState>();
        st->open(std::move(sink));
        Bytes body = ctx.request.body;
        Outcome out;
        if (!coroutine) {
            auto job = [h, body, st]() -> Outcome {
                InterpreterEntry entry;
                if (!entry) return closing_outcome();
                pyb::object s;
                try {
                    s = new_sink(st);
                } catch (...) {
                    return Outcome::message("failed to build response sink: " + caught_text(std::current_exception()));
                }
                try {
                    call_handler(*h, {py_bytes(body), s});
                    return Outcome::bytes({});
                } catch (...) {
                    return raised_current("Python streaming handler raised: ");
                }
            };
            out = co_await run_plain(h, std::move(job), "Python streaming handler");
        } else {
            const std::string prefix = "Python async streaming handler raised: ";
            auto make_args = [body, st] { return pyb::make_tuple(py_bytes(body), new_sink(st)); };
            auto read = [](pyb::handle) { return Outcome::bytes({}); };
            auto task = run_coroutine(h, ctx.cancel, true, std::move(make_args), prefix, prefix,
                                      "Python async streaming handler", std::move(read));
            out = co_await std::move(task);
        }
        st->close();
        co_return to_stream(std::move(out));
    }
};

// ---- client-streaming and duplex -------------------------------------------------------------------

struct UploadBridge final : zr::ClientStreamHandler, zr::DuplexHandler {
    HandlerPtr h;
    bool coroutine;
    UploadBridge(HandlerPtr hh, bool c) : h(std::move(hh)), coroutine(c) {}

    rt::Task<zr::UnaryOutcome> handle(zr::StreamCallContext ctx, zr::RequestStream requests) override {
        return run_client(h, coroutine, std::move(ctx), std::move(requests));
    }
    rt::Task<zr::StreamOutcome> handle(zr::StreamCallContext ctx, zr::RequestStream requests,
                                       zr::ResponseSink sink) override {
        return run_duplex(h, coroutine, std::move(ctx), std::move(requests), std::move(sink));
    }

    static rt::Task<zr::UnaryOutcome> run_client(HandlerPtr h, bool coroutine, zr::StreamCallContext ctx,
                                                 zr::RequestStream requests) {
        auto rs = std::make_shared<RecvState>();
        rs->stream.emplace(std::move(requests));
        Outcome out;
        if (!coroutine) {
            auto job = [h, rs, ctx]() -> Outcome {
                InterpreterEntry entry;
                if (!entry) return closing_outcome();
                pyb::object recv;
                try {
                    recv = new_recv(h, rs, ctx);
                } catch (...) {
                    return Outcome::message("failed to build request stream: " + caught_text(std::current_exception()));
                }
                try {
                    pyb::object v = call_handler(*h, {recv});
                    return read_value(v, "Python client-streaming handler must return bytes: ");
                } catch (...) {
                    return raised_current("Python client-streaming handler raised: ");
                }
            };
            out = co_await run_plain(h, std::move(job), "Python client-streaming handler");
        } else {
            const std::string prefix = "Python async client-streaming handler raised: ";
            auto make_args = [h, rs, ctx] { return pyb::make_tuple(new_recv(h, rs, ctx)); };
            auto read = [](pyb::handle v) {
                return read_value(v, "Python async client-streaming handler must return bytes: ");
            };
            auto task = run_coroutine(h, ctx.cancel, true, std::move(make_args), prefix, prefix,
                                      "Python async client-streaming handler", std::move(read));
            out = co_await std::move(task);
        }
        co_return to_unary(std::move(out));
    }

    static rt::Task<zr::StreamOutcome> run_duplex(HandlerPtr h, bool coroutine, zr::StreamCallContext ctx,
                                                  zr::RequestStream requests, zr::ResponseSink sink) {
        auto rs = std::make_shared<RecvState>();
        rs->stream.emplace(std::move(requests));
        auto st = std::make_shared<SinkState>();
        st->open(std::move(sink));
        Outcome out;
        if (!coroutine) {
            auto job = [h, rs, st, ctx]() -> Outcome {
                InterpreterEntry entry;
                if (!entry) return closing_outcome();
                pyb::object recv, s;
                try {
                    recv = new_recv(h, rs, ctx);
                } catch (...) {
                    return Outcome::message("failed to build request stream: " + caught_text(std::current_exception()));
                }
                try {
                    s = new_sink(st);
                } catch (...) {
                    return Outcome::message("failed to build response sink: " + caught_text(std::current_exception()));
                }
                try {
                    call_handler(*h, {recv, s});
                    return Outcome::bytes({});
                } catch (...) {
                    return raised_current("Python duplex handler raised: ");
                }
            };
            out = co_await run_plain(h, std::move(job), "Python duplex handler");
        } else {
            const std::string prefix = "Python async duplex handler raised: ";
            auto make_args = [h, rs, st, ctx] { return pyb::make_tuple(new_recv(h, rs, ctx), new_sink(st)); };
            auto read = [](pyb::handle) { return Outcome::bytes({}); };
            auto task = run_coroutine(h, ctx.cancel, true, std::move(make_args), prefix, prefix,
                                      "Python async duplex handler", std::move(read));
            out = co_await std::move(task);
        }
        st->close();
        co_return to_stream(std::move(out));
    }
};

const ArgSpec kSendSpec{"ResponseSinkSend.send()", {"body"}, 1};

}  // namespace

std::shared_ptr<zr::UnaryHandler> unary_bridge(HandlerPtr h, bool coroutine) {
    return std::make_shared<UnaryBridge>(std::move(h), coroutine);
}
std::shared_ptr<zr::StreamingHandler> streaming_bridge(HandlerPtr h, bool coroutine) {
    return std::make_shared<StreamingBridge>(std::move(h), coroutine);
}
std::shared_ptr<zr::ClientStreamHandler> client_stream_bridge(HandlerPtr h, bool coroutine) {
    return std::make_shared<UploadBridge>(std::move(h), coroutine);
}
std::shared_ptr<zr::DuplexHandler> duplex_bridge(HandlerPtr h, bool coroutine) {
    return std::make_shared<UploadBridge>(std::move(h), coroutine);
}

void register_bridge_types(pyb::module_& m) {
    pyb::class_<ResponseSinkSendObject> sink(
        m, "ResponseSinkSend",
        "Outbound response sink for duplex handlers.\n\n"
        "Emit chunks with ``send(bytes)``; sending never blocks. ``send`` returns True on success and\n"
        "False if the sink was already torn down; a chunk the call no longer takes (its queue full, or\n"
        "the call over, also for a sink kept past it) is dropped and counted, and still gives True.",
        pyb::is_final());
    sink.def(
        "send",
        [](ResponseSinkSendObject& self, pyb::args a, pyb::kwargs k) {
        Args args = match_args(kSendSpec, a, k);
        Bytes chunk = convert_arg("body", [&] { return request_arg(args[0]); });
        std::lock_guard lock(self.state->mu);
        if (self.state->sink) {
            (void)self.state->sink->try_send(std::move(chunk));  // a drop is counted there
        } else if (self.state->metrics) {
            self.state->metrics->streaming_chunks_dropped_total.fetch_add(1, std::memory_order_relaxed);
        }
        return true;
        },
        "send(self, /, body)\n--\n\n"
        "Emit one chunk. Returns True on success.\n\n"
        "A try-send into the call's bounded 1024-chunk queue feeding the response pump; the pump waits\n"
        "for per-call credit when the caller opted into flow control. Once the queue is full (or the call\n"
        "is over) chunks are dropped, still returning True, and counted in\n"
        "streaming_chunks_dropped_total. Handlers honour flow control by pacing their emits.");
    sink.inc_ref();  // kept for the process: the module does not hold it
    pyb::delattr(m, "ResponseSinkSend");

    pyb::class_<RequestStreamRecvObject> recv(
        m, "RequestStreamRecv",
        "The request chunks of a client-streaming or duplex call, handed to the handler.\n\n"
        "Iterate it with ``for chunk in stream`` (plain handlers) or ``async for chunk in stream``\n"
        "(coroutine handlers: the loop keeps running while a chunk is awaited).",
        pyb::is_final());
    recv.def("__iter__", [](pyb::object self) { return self; });
    recv.def("__next__", [](RequestStreamRecvObject& self) -> pyb::object {
        auto chunk = blocking_wait(self.runtime, recv_next(self.state), "this request stream");
        if (!chunk) throw pyb::stop_iteration();
        return py_bytes(*chunk);
    });
    recv.def("__aiter__", [](pyb::object self) { return self; });
    recv.def("__anext__", [](RequestStreamRecvObject& self) -> pyb::object {
        // In a forked child the call and its threads are the parent's: the pull would never end.
        if (self.runtime) self.runtime->owner().check("this request stream");
        return make_awaitable(recv_next(self.state), [](std::optional<Bytes>& chunk) -> pyb::object {
            if (!chunk) {
                PyErr_SetNone(PyExc_StopAsyncIteration);
                throw pyb::error_already_set();
            }
            return py_bytes(*chunk);
        });
    });
    recv.def_property_readonly("caller_origin", [](const RequestStreamRecvObject& s) { return s.caller_origin; });
    recv.def_property_readonly("call_id", [](const RequestStreamRecvObject& s) { return s.call_id; });
    recv.def_property_readonly("deadline_ns", [](const RequestStreamRecvObject& s) { return s.deadline_ns; });
    recv.def_property_readonly("headers", [](const RequestStreamRecvObject& s) {
        pyb::list out;
        for (const auto& hd : *s.headers)
            out.append(pyb::make_tuple(pyb::str(hd.name),
                                       pyb::bytes(reinterpret_cast<const char*>(hd.value.data()), hd.value.size())));
        return out;
    });
    recv.inc_ref();  // kept for the process: the module does not hold it
    pyb::delattr(m, "RequestStreamRecv");
}

}  // namespace qel::py

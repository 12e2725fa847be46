// The `opts` reader shared by every call wrapper, the process-wide cancel token counter, and the
// Cancellable handle that lets another thread abort a blocking call mid-flight.

#include <limits>

#include "rpc/zere_rpc.hpp"

namespace qel::py {

namespace {

std::atomic<uint64_t> g_token_counter{1};

// The pending Python error of a failed conversion as "<TypeName>: <message>".
std::string render_current_error() {
    pyb::error_already_set e;
    std::string type = pyb::str(e.type().attr("__name__"));
    std::string msg;
    try {
        msg = pyb::str(e.value());
    } catch (const pyb::error_already_set&) {
        msg = "<exception str() failed>";
    }
    return type + ": " + msg;
}

// Runs `f`; a failed conversion is rendered as "<TypeName>: <message>" into `err`.
template <class F>
bool try_convert(F&& f, std::string& err) {
    try {
        f();
        return true;
    } catch (pyb::error_already_set& e) {
        e.restore();
        err = render_current_error();
    } catch (pyb::builtin_exception& e) {
        e.set_error();
        err = render_current_error();
    }
    return false;
}

// dict lookup that raises the comparison's own error unchanged; nullptr when absent.
PyObject* lookup(const pyb::dict& d, const char* key) {
    PyObject* v = PyDict_GetItemWithError(d.ptr(), pyb::str(key).ptr());
    if (!v && PyErr_Occurred()) throw pyb::error_already_set();
    return v;
}

bool present(PyObject* v) { return v && v != Py_None; }

[[noreturn]] void raise_overflow() {
    PyErr_SetString(PyExc_OverflowError, "out of range integral type conversion attempted");
    throw pyb::error_already_set();
}

std::optional<uint32_t> read_window(const pyb::dict& d, const char* key, const char* alias) {
    const char* used = key;
    PyObject* v = lookup(d, key);
    if (!v) {
        v = lookup(d, alias);
        used = alias;
    }
    if (!v) return std::nullopt;
    uint32_t out = 0;
    std::string err;
    if (!try_convert(
            [&] {
        uint64_t x = to_u64(v);
        if (x > std::numeric_limits<uint32_t>::max()) raise_overflow();
        out = static_cast<uint32_t>(x);
            },
            err))
        throw pyb::type_error(std::string(used) + " must be int: " + err);
    return out;
}

std::vector<uint8_t> header_value(pyb::handle v) {
    if (PyBytes_Check(v.ptr())) {
        auto* p = reinterpret_cast<const uint8_t*>(PyBytes_AS_STRING(v.ptr()));
        return {p, p + PyBytes_GET_SIZE(v.ptr())};
    }
    if (PyByteArray_Check(v.ptr())) {
        auto* p = reinterpret_cast<const uint8_t*>(PyByteArray_AS_STRING(v.ptr()));
        return {p, p + PyByteArray_GET_SIZE(v.ptr())};
    }
    if (PyUnicode_Check(v.ptr())) throw pyb::type_error("Can't extract `str` to `Vec`");
    if (!PySequence_Check(v.ptr())) raise_downcast(v, "Sequence");
    std::vector<uint8_t> out;
    for (pyb::handle item : pyb::reinterpret_borrow<pyb::iterable>(v)) {
        uint64_t x = to_u64(item);
        if (x > 255) raise_overflow();
        out.push_back(static_cast<uint8_t>(x));
    }
    return out;
}

std::vector<zr::RpcHeader> read_headers(PyObject* v) {
    std::vector<zr::RpcHeader> out;
    std::string err;
    if (!try_convert(
            [&] {
        pyb::handle h(v);
        if (PyUnicode_Check(v)) throw pyb::type_error("Can't extract `str` to `Vec`");
        if (!PySequence_Check(v)) raise_downcast(h, "Sequence");
        for (pyb::handle item : pyb::reinterpret_borrow<pyb::iterable>(h)) {
            if (!PyTuple_Check(item.ptr())) raise_downcast(item, "PyTuple");
            if (PyTuple_GET_SIZE(item.ptr()) != 2)
                throw pyb::value_error("expected tuple of length 2, but got tuple of length " +
                                       std::to_string(PyTuple_GET_SIZE(item.ptr())));
            zr::RpcHeader hd;
            hd.name = to_str(PyTuple_GET_ITEM(item.ptr(), 0));
            hd.value = header_value(PyTuple_GET_ITEM(item.ptr(), 1));
            out.push_back(std::move(hd));
        }
            },
            err))
        throw pyb::type_error("request_headers must be List[Tuple[str, bytes]]: " + err);
    return out;
}

}  // namespace

uint64_t next_cancel_token() { return g_token_counter.fetch_add(1, std::memory_order_relaxed); }

void CancelState::cancel() {
    pre_cancelled.store(true, std::memory_order_release);
    std::lock_guard lock(mu);
    for (auto& [client, token] : bound) client.cancel(token);
    bound.clear();
}

void CancelBinding::release() {
    if (!st_) return;
    {
        std::lock_guard lock(st_->mu);
        auto& b = st_->bound;
        for (auto it = b.begin(); it != b.end(); ++it)
            if (it->second == token_) {
                b.erase(it);
                break;
            }
    }
    st_.reset();
}

pyb::object check_opts_arg(const pyb::object& v) {
    if (is_none(v)) return v;
    if (!PyDict_Check(v.ptr())) raise_downcast(v, "PyDict");
    return v;
}

Bytes request_arg(const pyb::object& v) {
    if (!PyBytes_Check(v.ptr())) raise_downcast(v, "PyBytes");
    return Bytes::copy_from(std::string_view(PyBytes_AS_STRING(v.ptr()), PyBytes_GET_SIZE(v.ptr())));
}

ParsedOpts parse_opts(const pyb::object& opts, bool blocking, const rt::NodeClock& clock) {
    ParsedOpts out;
    if (is_none(opts)) return out;
    pyb::dict d = pyb::reinterpret_borrow<pyb::dict>(opts);
    if (PyDict_GET_SIZE(d.ptr()) == 0) return out;
    std::optional<uint64_t> token;
    if (blocking) {
        PyObject* c = lookup(d, "cancel");
        PyObject* t = lookup(d, "cancel_token");
        if (present(c) && present(t))
            throw pyb::value_error(
                "opts['cancel'] and opts['cancel_token'] are mutually exclusive; pass one or the other");
        if (present(c)) {
            pyb::handle h(c);
            if (!pyb::isinstance<CancellableObject>(h))
                throw pyb::type_error("opts['cancel'] must be a qel.Cancellable: " +
                                      downcast_message(h, "Cancellable"));
            out.cancellable = h.cast<CancellableObject&>().state;
        }
        if (present(t)) {
            std::string err;
            uint64_t v = 0;
            if (!try_convert([&] { v = to_u64(t); }, err))
                throw pyb::type_error("opts['cancel_token'] must be a non-negative int: " + err);
            if (v == 0)
                throw pyb::value_error(
                    "opts['cancel_token'] == 0 is the 'no token' sentinel; pass None or omit the key instead");
            token = v;
        }
    }
    if (PyObject* v = lookup(d, "deadline_ms")) {
        std::string err;
        uint64_t ms = 0;
        if (!try_convert([&] { ms = to_u64(v); }, err)) throw pyb::type_error("deadline_ms must be int: " + err);
        const uint64_t now = clock.monotonic_ns();
        const unsigned __int128 at =
            static_cast<unsigned __int128>(now) + static_cast<unsigned __int128>(ms) * 1'000'000u;
        out.options.deadline_ns = at > std::numeric_limits<uint64_t>::max() ? std::numeric_limits<uint64_t>::max()
                                                                            : static_cast<uint64_t>(at);
    }
    out.options.stream_window_initial = read_window(d, "stream_window_initial", "stream_window");
    out.options.request_window_initial = read_window(d, "request_window_initial", "request_window");
    if (PyObject* v = lookup(d, "request_headers")) out.options.request_headers = read_headers(v);
    if (token) out.options.cancel_token = token;
    return out;
}

CancelBinding bind_cancellable(ParsedOpts& parsed, const zr::ZereRpc& client) {
    if (!parsed.cancellable) return {};
    auto st = std::move(parsed.cancellable);
    const uint64_t token = next_cancel_token();
    parsed.options.cancel_token = token;
    if (st->pre_cancelled.load(std::memory_order_acquire)) {
        client.cancel(token);
        return {};
    }
    {
        std::lock_guard lock(st->mu);
        st->bound.emplace_back(client, token);
    }
    return CancelBinding(std::move(st), token);
}

}  // namespace qel::py

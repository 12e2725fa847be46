// The ZereOS daemon-author face: ZereOsDaemonSdk (its own runtime and one ZereOS core), the adapter
// that makes a Python object a daemon of that core, ZereOsDaemonHandle (control events, log lines,
// metadata, graceful shutdown) and the awaitable twins AsyncZereOsDaemonSdk / AsyncZereOsDaemonHandle,
// which take the core out of a blocking object and guard it with an asynchronous lock.

#include <unistd.h>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "boundary/bridge.hpp"
#include "boundary/common.hpp"
#include "boundary/core_cell.hpp"
#include "boundary/registry.hpp"
#include "boundary/runtimes.hpp"
#include "identity/identity.hpp"
#include "mesh/zere_caps.hpp"
#include "mesh/zere_frame.hpp"
#include "platform/fs.hpp"
#include "runtime/sync.hpp"
#include "runtime/time.hpp"
#include "zereos/runtime.hpp"
#include "zereos/zereos.hpp"

namespace qel::py {

namespace zo = qel::zereos;

namespace {

constexpr const char* kSdkConsumed = "ZereOsDaemonSdk was already consumed by shutdown";
constexpr const char* kAsyncSdkConsumed = "ZereOsDaemonSdk was already consumed";
constexpr const char* kHandleConsumedBy = "daemon handle was already consumed by graceful_shutdown";
constexpr const char* kHandleConsumed = "daemon handle was already consumed";
constexpr uint64_t kDefaultGraceMs = 5000;
constexpr uint64_t kFarDeadlineMs = 946'080'000ULL * 1000ULL;  // 30 years

// ---- the error type ------------------------------------------------------------------------------

pyb::object meshos_sdk_error(const std::string& kind, const std::string& message) {
    pyb::object exc = exception_type("ZereOsSdkError")(pyb::str("<<meshos-sdk-kind:" + kind + ">>" + message));
    if (PyObject_SetAttrString(exc.ptr(), "kind", pyb::str(kind).ptr()) < 0) PyErr_Clear();
    if (PyObject_SetAttrString(exc.ptr(), "message", pyb::str(message).ptr()) < 0) PyErr_Clear();
    return exc;
}

[[noreturn]] void raise_sdk(const std::string& kind, const std::string& message) {
    pyb::object exc = meshos_sdk_error(kind, message);
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exc.ptr())), exc.ptr());
    throw pyb::error_already_set();
}

// The exception being handled, as "<type name>: <text>".
std::string render(const pyb::error_already_set& e) {
    std::string type = pyb::str(e.type().attr("__name__"));
    std::string text;
    try {
        text = pyb::str(e.value());
    } catch (const pyb::error_already_set&) {
        text = "<unprintable>";
    }
    return type + ": " + text;
}

// Inside a catch block: the exception being handled (a Python one, or a binding-layer one such as
// pybind11's type_error) rendered as above; anything else is rethrown.
std::string render_current() {
    try {
        throw;
    } catch (pyb::error_already_set& e) {
        std::string text = render(e);
        PyErr_Clear();
        return text;
    } catch (const pyb::builtin_exception& e) {
        e.set_error();
        pyb::error_already_set py;
        std::string text = render(py);
        PyErr_Clear();
        return text;
    }
}

// One line on the process's standard error, written directly (not through sys.stderr).
void stderr_line(const std::string& line) {
    std::string out = line + "\n";
    (void)platform::write_all(STDERR_FILENO, {reinterpret_cast<const uint8_t*>(out.data()), out.size()});
}

// ---- conversions ---------------------------------------------------------------------------------

pyb::dict control_event_dict(const zo::ControlEvent& e) {
    pyb::dict d;
    switch (static_cast<zo::ControlKind>(e.kind)) {
        case zo::ControlKind::Shutdown:
            d["kind"] = "Shutdown";
            d["grace_period_ms"] = pyb::int_(e.grace_period_ms);
            break;
        case zo::ControlKind::DrainStart:
            d["kind"] = "DrainStart";
            d["grace_period_ms"] = pyb::int_(e.grace_period_ms);
            break;
        case zo::ControlKind::DrainFinish: d["kind"] = "DrainFinish"; break;
        case zo::ControlKind::BackpressureOn:
            d["kind"] = "BackpressureOn";
            d["level"] = pyb::float_(static_cast<double>(e.level));
            break;
        case zo::ControlKind::BackpressureOff: d["kind"] = "BackpressureOff"; break;
        default: d["kind"] = "Unknown"; break;
    }
    return d;
}

template <class T>
pyb::object opt_obj(const std::optional<T>& v) {
    if (!v) return pyb::none();
    return pyb::cast(*v);
}

struct DaemonMetadata {
    std::string name;
    zo::LocalMaintenanceView maintenance;
    uint64_t node_id = 0;
    uint64_t daemon_id = 0;
    std::map<uint64_t, zo::PeerView> peers;
};

pyb::dict maintenance_dict(const zo::LocalMaintenanceView& m) {
    pyb::dict d;
    d["kind"] = zo::maintenance_name(m.kind);
    switch (m.kind) {
        case zo::MaintenanceKind::Active: break;
        case zo::MaintenanceKind::EnteringMaintenance:
            d["since_ms"] = pyb::int_(m.since_ms);
            d["deadline_remaining_ms"] = opt_obj(m.deadline_remaining_ms);
            break;
        case zo::MaintenanceKind::DrainFailed:
            d["since_ms"] = pyb::int_(m.since_ms);
            d["reason"] = m.reason;
            break;
        default: d["since_ms"] = pyb::int_(m.since_ms); break;
    }
    return d;
}

pyb::dict peer_dict(const zo::PeerView& p) {
    static const char* const kHealth[] = {"Healthy", "Degraded", "Unreachable"};
    pyb::dict d;
    d["rtt_ms"] = opt_obj(p.rtt_ms);
    d["health"] = p.health && *p.health < 3 ? pyb::object(pyb::str(kHealth[*p.health])) : pyb::object(pyb::none());
    d["maintenance"] =
        p.maintenance ? pyb::object(pyb::str(zo::maintenance_name(static_cast<zo::MaintenanceKind>(*p.maintenance))))
                      : pyb::object(pyb::none());
    d["cpu_load_1m"] = opt_obj(p.cpu_load_1m);
    d["mem_used_bytes"] = opt_obj(p.mem_used_bytes);
    d["mem_total_bytes"] = opt_obj(p.mem_total_bytes);
    d["disk_used_bytes"] = opt_obj(p.disk_used_bytes);
    d["disk_total_bytes"] = opt_obj(p.disk_total_bytes);
    d["saturation_trend"] = p.saturation_trend ? pyb::object(pyb::float_(static_cast<double>(*p.saturation_trend)))
                                               : pyb::object(pyb::none());
    pyb::list caps;
    for (const auto& c : p.capability_set) caps.append(c);
    d["capability_set"] = caps;
    d["software_version"] = opt_obj(p.software_version);
    d["forked_from"] = opt_obj(p.forked_from);
    return d;
}

pyb::dict daemon_metadata_dict(const DaemonMetadata& m) {
    pyb::dict d;
    d["node_id"] = pyb::int_(m.node_id);
    d["daemon_id"] = pyb::int_(m.daemon_id);
    d["daemon_name"] = m.name;
    d["maintenance_state"] = maintenance_dict(m.maintenance);
    pyb::dict peers;
    for (const auto& [id, p] : m.peers) peers[pyb::int_(id)] = peer_dict(p);
    d["peers"] = peers;
    return d;
}

zo::LogLevel parse_log_level(const std::string& s) {
    if (s == "trace" || s == "TRACE" || s == "Trace") return zo::LogLevel::Trace;
    if (s == "debug" || s == "DEBUG" || s == "Debug") return zo::LogLevel::Debug;
    if (s == "info" || s == "INFO" || s == "Info") return zo::LogLevel::Info;
    if (s == "warn" || s == "WARN" || s == "Warn" || s == "warning" || s == "WARNING") return zo::LogLevel::Warn;
    if (s == "error" || s == "ERROR" || s == "Error") return zo::LogLevel::Error;
    raise_sdk("invalid_log_level", "log level must be one of trace|debug|info|warn|error; got " + quoted_escaped(s));
}

uint64_t ns_of_ms(uint64_t ms) {
    if (ms > kFarDeadlineMs) ms = kFarDeadlineMs;
    return ms * 1'000'000ULL;
}

zo::ZereOsConfig parse_meshos_config(const pyb::object& cfg) {
    zo::ZereOsConfig c;
    if (is_none(cfg)) return c;
    pyb::dict d = pyb::reinterpret_borrow<pyb::dict>(cfg);
    static const char* const kKeys[] = {
        "this_node",           "tick_interval_ms", "event_queue_capacity", "action_queue_capacity",
        "freshness_window_ms", "future_skew_ms"};
    uint64_t* fields[] = {
        &c.this_node,           &c.tick_interval_ms, &c.event_queue_capacity, &c.action_queue_capacity,
        &c.freshness_window_ms, &c.future_skew_ms};
    for (size_t i = 0; i < 6; ++i) {
        PyObject* v = PyDict_GetItemWithError(d.ptr(), pyb::str(kKeys[i]).ptr());
        if (!v) {
            if (PyErr_Occurred()) throw pyb::error_already_set();
            continue;
        }
        try {
            *fields[i] = to_u64(v);
        } catch (...) {
            std::string text = render_current();
            raise_sdk("invalid_config", std::string(kKeys[i]) + " must be int: " + text);
        }
    }
    return c;
}

// ---- the daemon adapter --------------------------------------------------------------------------

// A Python object as a daemon of the ZereOS core. The core's daemon interface asks for the name,
// process, snapshot and restore; the other members of the contract are read at registration and kept.
class PyZereOsBridge final : public compute::ZereDaemon {
public:
    std::string name_;
    PyRef process_, snapshot_, restore_, on_control_, health_, saturation_;
    std::set<std::string> required_, optional_;

    std::string name() const override { return name_; }

    Result<std::vector<Bytes>, compute::DaemonError> process(const compute::CausalEvent& event) override {
        InterpreterEntry entry;
        if (!entry) return std::unexpected(compute::DaemonError::process_failed("interpreter is closing"));
        pyb::dict d;
        try {
            d["origin_hash"] = pyb::int_(event.link.origin_hash);
            d["sequence"] = pyb::int_(event.link.sequence);
            d["payload"] = pyb::bytes(reinterpret_cast<const char*>(event.payload.data()), event.payload.size());
        } catch (pyb::error_already_set& e) {
            return fail("build event dict: " + render(e));
        }
        pyb::object result;
        try {
            result = process_.get()(d);
        } catch (pyb::error_already_set& e) {
            return fail("process raised: " + render(e));
        }
        std::vector<Bytes> out;
        if (is_none(result)) return out;
        pyb::iterator it;
        try {
            it = pyb::iter(result);
        } catch (pyb::error_already_set& e) {
            return fail("process must return None or an iterable of bytes; got " + render(e));
        }
        while (true) {
            PyObject* item = PyIter_Next(it.ptr());
            if (!item) {
                if (PyErr_Occurred()) {
                    pyb::error_already_set e;
                    return fail("iterating process output: " + render(e));
                }
                break;
            }
            pyb::object o = pyb::reinterpret_steal<pyb::object>(item);
            auto b = bytes_like(o);
            if (!b) {
                pyb::error_already_set e;
                return fail("process output element is not bytes: " + render(e));
            }
            out.push_back(std::move(*b));
        }
        return out;
    }

    std::optional<Bytes> snapshot() override {
        if (!snapshot_) return std::nullopt;
        InterpreterEntry entry;
        if (!entry) return std::nullopt;
        pyb::object r;
        try {
            r = snapshot_.get()();
        } catch (pyb::error_already_set& e) {
            stderr_line("ZereOS daemon snapshot raised: " + render(e) + "; treating as None");
            return std::nullopt;
        }
        if (is_none(r)) return std::nullopt;
        auto b = bytes_like(r);
        if (!b) {
            pyb::error_already_set e;
            stderr_line("ZereOS daemon snapshot: return value is not bytes: " + render(e) + "; treating as None");
            return std::nullopt;
        }
        return b;
    }

    Result<void, compute::DaemonError> restore(const Bytes& state) override {
        if (!restore_) return {};
        InterpreterEntry entry;
        if (!entry) return std::unexpected(compute::DaemonError::restore_failed("interpreter is closing"));
        try {
            restore_.get()(pyb::bytes(reinterpret_cast<const char*>(state.data()), state.size()));
        } catch (pyb::error_already_set& e) {
            return std::unexpected(compute::DaemonError::restore_failed("restore raised: " + render(e)));
        }
        return {};
    }

private:
    static Result<std::vector<Bytes>, compute::DaemonError> fail(std::string text) {
        return std::unexpected(compute::DaemonError::process_failed(std::move(text)));
    }
    // bytes, bytearray or a sequence of ints 0-255 (never a str); nullopt with the Python error set.
    static std::optional<Bytes> bytes_like(const pyb::object& o) {
        if (PyBytes_Check(o.ptr())) {
            std::string_view v(PyBytes_AS_STRING(o.ptr()), static_cast<size_t>(PyBytes_GET_SIZE(o.ptr())));
            return Bytes::copy_from(v);
        }
        if (PyByteArray_Check(o.ptr())) {
            const char* p = PyByteArray_AS_STRING(o.ptr());
            return Bytes::copy_from(std::string_view(p, static_cast<size_t>(PyByteArray_GET_SIZE(o.ptr()))));
        }
        if (PyUnicode_Check(o.ptr()) || !PySequence_Check(o.ptr())) {
            PyErr_SetString(
                PyExc_TypeError,
                fmt::format("'{}' object cannot be converted to 'PyBytes'", Py_TYPE(o.ptr())->tp_name).c_str());
            return std::nullopt;
        }
        std::vector<uint8_t> out;
        Py_ssize_t n = PySequence_Size(o.ptr());
        if (n < 0) return std::nullopt;
        for (Py_ssize_t i = 0; i < n; ++i) {
            pyb::object item = pyb::reinterpret_steal<pyb::object>(PySequence_GetItem(o.ptr(), i));
            if (!item) return std::nullopt;
            long v = PyLong_Check(item.ptr()) ? PyLong_AsLong(item.ptr()) : -1;
            if (v < 0 || v > 255) {
                if (!PyErr_Occurred())
                    PyErr_SetString(PyExc_TypeError, "sequence element is not a byte (an int in 0..=255)");
                return std::nullopt;
            }
            out.push_back(static_cast<uint8_t>(v));
        }
        return Bytes(std::move(out));
    }
};

pyb::object read_optional(const pyb::object& daemon, const char* attr) {
    PyObject* v = PyObject_GetAttrString(daemon.ptr(), attr);
    if (!v) {
        PyErr_Clear();
        return pyb::none();
    }
    return pyb::reinterpret_steal<pyb::object>(v);
}

std::set<std::string> read_caps(const pyb::object& daemon, const char* attr) {
    pyb::object v = read_optional(daemon, attr);
    if (is_none(v)) return {};
    if (PyCallable_Check(v.ptr())) v = v();  // its exception propagates
    if (is_none(v)) return {};
    try {
        auto list = to_str_list(v);
        return {list.begin(), list.end()};
    } catch (...) {
        std::string text = render_current();
        raise_sdk("invalid_daemon", std::string(attr) + " must return a list/tuple of tag strings (or None): " + text);
    }
}

std::unique_ptr<PyZereOsBridge> build_bridge(const pyb::object& daemon) {
    auto b = std::make_unique<PyZereOsBridge>();
    PyObject* name = PyObject_GetAttrString(daemon.ptr(), "name");
    if (!name) {
        pyb::error_already_set e;
        raise_sdk("invalid_daemon", "daemon has no `name` attribute: " + render(e));
    }
    pyb::object n = pyb::reinterpret_steal<pyb::object>(name);
    if (PyCallable_Check(n.ptr())) n = n();
    b->name_ = to_str(n);
    PyObject* process = PyObject_GetAttrString(daemon.ptr(), "process");
    if (!process) {
        pyb::error_already_set e;
        raise_sdk("invalid_daemon", "daemon has no `process` method: " + render(e));
    }
    b->process_ = PyRef(pyb::reinterpret_steal<pyb::object>(process));
    PyRef* optional[] = {&b->snapshot_, &b->restore_, &b->on_control_, &b->health_, &b->saturation_};
    const char* names[] = {"snapshot", "restore", "on_control", "health", "saturation"};
    for (size_t i = 0; i < 5; ++i) {
        pyb::object v = read_optional(daemon, names[i]);
        if (!is_none(v)) *optional[i] = PyRef(std::move(v));
    }
    b->required_ = read_caps(daemon, "required_capabilities");
    b->optional_ = read_caps(daemon, "optional_capabilities");
    return b;
}

// ---- the blocking classes ------------------------------------------------------------------------

struct SdkObject {
    std::shared_ptr<RuntimeGuard> guard;
    std::unique_ptr<zo::ZereOsRuntime> core;  // changed with the interpreter lock and `lock` exclusive
    StateLock lock;

    ~SdkObject() {
        if (PyGILState_Check() && interpreter_alive() && !rt::in_runtime_context()) {
            ReleasedLock released;
            core.reset();
        } else {
            core.reset();
        }
        release_guard(guard);
    }
};

// The "borrow" of a handle: exclusive members hold it alone for their whole call; a call that finds
// it taken fails at once with the binding layer's borrow error instead of waiting.
class Borrow {
public:
    enum class Mode { shared, exclusive };
    Borrow(std::atomic<int64_t>& state, Mode mode) : state_(state), mode_(mode) {
        int64_t cur = state_.load();
        while (true) {
            if (mode == Mode::exclusive) {
                if (cur != 0) throw std::runtime_error("Already borrowed");
                if (state_.compare_exchange_weak(cur, -1)) return;
            } else {
                if (cur < 0) throw std::runtime_error("Already mutably borrowed");
                if (state_.compare_exchange_weak(cur, cur + 1)) return;
            }
        }
    }
    ~Borrow() {
        if (mode_ == Mode::exclusive)
            state_.store(0);
        else
            state_.fetch_sub(1);
    }
    Borrow(const Borrow&) = delete;
    Borrow& operator=(const Borrow&) = delete;

private:
    std::atomic<int64_t>& state_;
    Mode mode_;
};

struct HandleObject {
    std::string name;
    uint64_t daemon_id = 0;
    std::shared_ptr<RuntimeGuard> guard;
    std::shared_ptr<zo::ZereOsDaemonHandle> core;  // changed with the interpreter lock and the borrow exclusive
    std::shared_ptr<zo::SnapshotCell> snapshots;
    DaemonMetadata metadata;
    std::atomic<int64_t> borrow{0};

    ~HandleObject() {
        // Dropping the registration unregisters the daemon, which waits for the daemon table (a runtime
        // thread may hold it while it runs Python code), so the interpreter lock is let go meanwhile.
        if (core && PyGILState_Check() && interpreter_alive() && !rt::in_runtime_context()) {
            ReleasedLock released;
            core.reset();
        }
        core.reset();
        release_guard(guard);
    }
    const std::shared_ptr<zo::ZereOsDaemonHandle>& need() const {
        if (!core) raise_sdk("already_shutdown", kHandleConsumedBy);
        return core;
    }
};

rt::Task<std::optional<zo::ControlEvent>> receive(std::shared_ptr<zo::ZereOsDaemonHandle> h,
                                                  std::optional<uint64_t> timeout_ms) {
    if (!timeout_ms) {
        auto wait = h->next_control();
        co_return co_await std::move(wait);
    }
    if (auto ready = h->try_next_control()) co_return ready;
    if (*timeout_ms == 0) co_return std::nullopt;
    auto wait = h->next_control();
    auto r = co_await rt::timeout(std::chrono::nanoseconds(ns_of_ms(*timeout_ms)), std::move(wait));
    if (!r) co_return std::nullopt;
    co_return std::move(*r);
}

rt::Task<int> graceful(std::shared_ptr<zo::ZereOsDaemonHandle> h, uint64_t grace_ms) {
    auto job = h->graceful_shutdown(ns_of_ms(grace_ms));
    co_await std::move(job);
    h.reset();  // the last reference unregisters
    co_return 0;
}

rt::Task<Result<zo::ShutdownReport, zo::ShutdownError>> stop_core(std::unique_ptr<zo::ZereOsRuntime> core) {
    auto job = zo::ZereOsRuntime::shutdown(std::move(core));
    co_return co_await std::move(job);
}

void handle_graceful(HandleObject& self, uint64_t grace_ms) {
    std::shared_ptr<zo::ZereOsDaemonHandle> taken = std::exchange(self.core, nullptr);
    blocking_wait(self.guard, graceful(std::move(taken), grace_ms), "ZereOsDaemonHandle");
}

void sdk_shutdown(SdkObject& self) {
    std::unique_ptr<zo::ZereOsRuntime> core;
    {
        StateLock::Exclusive hold(self.lock);
        if (!self.core) raise_sdk("already_shutdown", kSdkConsumed);
        core = std::move(self.core);
    }
    auto r = blocking_wait(self.guard, stop_core(std::move(core)), "ZereOsDaemonSdk");
    if (!r) raise_sdk("shutdown_failed", r.error().message());
}

std::optional<uint64_t> opt_u64_arg(const char* name, const pyb::object& v) {
    return opt_arg<uint64_t>(name, v, [](pyb::handle h) { return to_u64(h); });
}

// ---- the awaitable classes -----------------------------------------------------------------------

using SdkCell = AsyncCell<std::unique_ptr<zo::ZereOsRuntime>>;
using HandleCell = AsyncCell<std::shared_ptr<zo::ZereOsDaemonHandle>>;

struct AsyncSdkObject {
    std::shared_ptr<SdkCell> cell;
    // The runtime the core's tasks run on: kept while this object lives, so that the core moved out of
    // a blocking SDK does not lose its runtime when that object goes first.
    std::shared_ptr<RuntimeGuard> guard;
    ~AsyncSdkObject() {
        if (cell && cell.use_count() == 1 && PyGILState_Check() && interpreter_alive() && !rt::in_runtime_context()) {
            ReleasedLock released;
            cell.reset();
        }
        cell.reset();
        release_guard(guard);
    }
};
struct AsyncHandleObject {
    std::string name;
    uint64_t daemon_id = 0;
    std::shared_ptr<HandleCell> cell;
    std::shared_ptr<RuntimeGuard> guard;
    ~AsyncHandleObject() {
        if (cell && cell.use_count() == 1 && PyGILState_Check() && interpreter_alive() && !rt::in_runtime_context()) {
            ReleasedLock released;
            cell.reset();
        }
        cell.reset();
        release_guard(guard);
    }
};

template <class Cell>
rt::MutexGuard try_cell(const Cell& cell, const char* what) {
    auto g = cell.try_lock();
    if (!g) raise_sdk("busy", std::string("another async task holds the ") + what + "'s lock");
    return std::move(*g);
}

struct Outcome {
    std::optional<std::string> kind, message;
};

rt::Task<Outcome> async_sdk_shutdown(std::shared_ptr<SdkCell> cell, SdkCell::Turn turn) {
    auto taking = SdkCell::take(std::move(cell), std::move(turn));
    std::unique_ptr<zo::ZereOsRuntime> core = co_await std::move(taking);
    if (!core) co_return Outcome{"already_shutdown", kAsyncSdkConsumed};
    auto job = zo::ZereOsRuntime::shutdown(std::move(core));
    auto r = co_await std::move(job);
    if (!r) co_return Outcome{"shutdown_failed", r.error().message()};
    co_return Outcome{};
}

rt::Task<std::optional<zo::ControlEvent>> async_receive(std::shared_ptr<HandleCell> cell, HandleCell::Turn turn,
                                                        std::optional<uint64_t> timeout_ms) {
    auto locking = HandleCell::lock_in_turn(cell, std::move(turn));
    auto g = co_await std::move(locking);
    if (!cell->core) co_return std::nullopt;
    auto job = receive(cell->core, timeout_ms);
    co_return co_await std::move(job);
}

rt::Task<Outcome> async_graceful(std::shared_ptr<HandleCell> cell, HandleCell::Turn turn, uint64_t grace_ms) {
    auto taking = HandleCell::take(std::move(cell), std::move(turn));
    std::shared_ptr<zo::ZereOsDaemonHandle> core = co_await std::move(taking);
    if (!core) co_return Outcome{"already_shutdown", kHandleConsumed};
    auto job = graceful(std::move(core), grace_ms);
    co_await std::move(job);
    co_return Outcome{};
}

pyb::object outcome_to_py(const Outcome& o) {
    if (o.kind) {
        pyb::object exc = meshos_sdk_error(*o.kind, *o.message);
        PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exc.ptr())), exc.ptr());
        throw pyb::error_already_set();
    }
    return pyb::none();
}

void check_caps_arg(const pyb::object& caps) {
    if (is_none(caps)) return;
    if (!PyDict_Check(caps.ptr())) raise_downcast(caps, "PyDict");
}
void parse_caps(const pyb::object& caps) {
    if (is_none(caps)) return;
    try {
        (void)parse_capability_set(pyb::reinterpret_borrow<pyb::dict>(caps));
    } catch (...) {
        std::string text = render_current();
        raise_sdk("invalid_capabilities", text);
    }
}

// ---- argument tables -----------------------------------------------------------------------------

const ArgSpec kStartSpec{"start()", {"config", "control_capacity"}, 0};
const ArgSpec kRegisterSpec{"register_daemon()", {"daemon", "identity"}, 2};
const ArgSpec kSdkExitSpec{"__exit__()", {"_exc_type", "_exc_value", "_exc_traceback"}, 0};
const ArgSpec kNextSpec{"next_control()", {"timeout_ms"}, 0};
const ArgSpec kLogSpec{"publish_log()", {"level", "message"}, 2};
const ArgSpec kCapsSpec{"publish_capabilities()", {"caps"}, 0};
const ArgSpec kGraceSpec{"graceful_shutdown()", {"grace_ms"}, 0};
const ArgSpec kFromSdkSpec{"from_sync()", {"sdk"}, 1};
const ArgSpec kFromHandleSpec{"from_sync()", {"handle"}, 1};

// Registration shared by both SDKs: the adapter, then the core under the released interpreter lock.
std::shared_ptr<zo::ZereOsDaemonHandle> register_on(zo::ZereOsRuntime& core,
                                                    std::unique_ptr<compute::ZereDaemon> bridge,
                                                    zere::EntityKeypair keypair) {
    Result<std::shared_ptr<zo::ZereOsDaemonHandle>, zo::SdkError> r = std::unexpected(zo::SdkError{});
    {
        ReleasedLock released;
        r = core.register_daemon(std::move(bridge), keypair);
    }
    if (!r) raise_sdk(r.error().kind, r.error().message);
    return std::move(*r);
}

std::string hex_id(uint64_t id) { return fmt::format("0x{:x}", id); }

}  // namespace

zo::ZereOsConfig meshos_config_of(const pyb::object& cfg) { return parse_meshos_config(cfg); }

void raise_meshos_sdk_error(const std::string& kind, const std::string& message) { raise_sdk(kind, message); }

std::unique_ptr<compute::ZereDaemon> zereos_daemon_bridge(const pyb::object& daemon) { return build_bridge(daemon); }

// For the Deck client: runs `use` with the SDK's runtime guard and its ZereOS runtime while the SDK is
// held shared. `not_sdk` when `sdk` is no ZereOsDaemonSdk, `shut_down` once its shutdown has run.
SdkAttach with_zereos_sdk(
    pyb::handle sdk, const std::function<void(const std::shared_ptr<RuntimeGuard>&, const zo::ZereOsRuntime&)>& use) {
    if (!pyb::isinstance<SdkObject>(sdk)) return SdkAttach::not_sdk;
    SdkObject& self = sdk.cast<SdkObject&>();
    StateLock::Shared hold(self.lock);
    if (!self.core) return SdkAttach::shut_down;
    use(self.guard, *self.core);
    return SdkAttach::ok;
}

void register_zereos(Registrar& r) {
    pyb::module_& m = r.module();

    // ---- ZereOsDaemonSdk ----
    pyb::class_<SdkObject> sdk(m, "ZereOsDaemonSdk",
                               "ZereOS daemon-author SDK. Construct with `ZereOsDaemonSdk.start(config=None)`,\n"
                               "register daemons with `sdk.register_daemon(daemon, identity)` and tear down with\n"
                               "`sdk.shutdown()`. Dispatched actions go to a LoggingDispatcher, which records them\n"
                               "in memory.",
                               pyb::is_final());
    sdk.def_static(
        "start",
        [](pyb::args a, pyb::kwargs k) {
        Args args = match_args(kStartSpec, a, k);
        if (!is_none(args[0]) && !PyDict_Check(args[0].ptr()))
            convert_arg("config", [&] { raise_downcast(args[0], "PyDict"); });
        std::optional<uint64_t> cap = opt_u64_arg("control_capacity", args[1]);
        zo::ZereOsConfig config = parse_meshos_config(args[0]);
        if (cap) config.control_capacity = *cap == 0 ? 1 : static_cast<size_t>(*cap);
        std::shared_ptr<RuntimeGuard> guard;
        try {
            guard = RuntimeGuard::create();
        } catch (const std::exception& e) {
            raise_sdk("runtime_start_failed", std::string("building the runtime failed: ") + e.what());
        }
        auto started =
            zo::ZereOsRuntime::start(guard->handle(), std::move(config), std::make_shared<zo::LoggingDispatcher>());
        if (!started) {
            release_guard(guard);
            raise_sdk(started.error().kind, started.error().message);
        }
        if (cap) (*started)->sdk()->control_capacity = *cap == 0 ? 1 : static_cast<size_t>(*cap);
        auto obj = std::make_unique<SdkObject>();
        obj->guard = std::move(guard);
        obj->core = std::move(*started);
        return obj;
        },
        "start(config=None, control_capacity=None)\n--\n\n"
        "Start a ZereOS runtime on a runtime of its own. `config` keys: this_node, tick_interval_ms (500),\n"
        "event_queue_capacity (1024), action_queue_capacity (1024), freshness_window_ms (300000) and\n"
        "future_skew_ms (30000): signed commands and ICE commits stamped outside these windows are refused,\n"
        "and one already applied is refused as \"replayed\". `control_capacity` (8) sizes each daemon's\n"
        "control channel; 0 means 1.");
    sdk.def(
        "register_daemon",
        [](SdkObject& self, pyb::args a, pyb::kwargs k) -> pyb::object {
            Args args = match_args(kRegisterSpec, a, k);
            IdentityObject& id = convert_arg("identity", [&]() -> IdentityObject& { return identity_arg(args[1]); });
            StateLock::Shared hold(self.lock);
            if (!self.core) raise_sdk("already_shutdown", kSdkConsumed);
            auto bridge = zereos_daemon_bridge(args[0]);
            zere::EntityKeypair keypair = id.id.keypair();
            auto h = register_on(*self.core, std::move(bridge), keypair);
            auto obj = std::make_unique<HandleObject>();
            obj->name = h->name();
            obj->daemon_id = h->id();
            obj->guard = self.guard;
            obj->snapshots = self.core->snapshot_cell();
            obj->metadata.name = obj->name;
            obj->metadata.node_id = self.core->this_node();
            obj->metadata.daemon_id = obj->daemon_id;
            if (auto snap = obj->snapshots->load()) obj->metadata.peers = snap->peers;
            obj->core = std::move(h);
            return pyb::cast(std::move(obj));
        },
        "register_daemon(self, /, daemon, identity)\n--\n\n"
        "Register `daemon` (an object with `name` and `process`) under `identity`; returns its\n"
        "ZereOsDaemonHandle.");
    sdk.def(
        "dropped_control_events",
        [](SdkObject& self) {
        StateLock::Shared hold(self.lock);
        if (!self.core) raise_sdk("already_shutdown", kSdkConsumed);
        return self.core->control_router()->dropped_control_events();
        },
        "dropped_control_events(self, /)\n--\n\n"
        "Control events dropped because a daemon's control channel was full.");
    sdk.def(
        "shutdown", [](SdkObject& self) { sdk_shutdown(self); },
        "shutdown(self, /)\n--\n\nStop the ZereOS core. Consumes the SDK.");
    sdk.def(
        "__enter__", [](pyb::object self) { return self; }, "__enter__(self, /)\n--\n\n");
    sdk.def(
        "__exit__",
        [](SdkObject& self, pyb::args a, pyb::kwargs k) {
        match_args(kSdkExitSpec, a, k);
        if (self.core) sdk_shutdown(self);
        return false;
        },
        "__exit__(self, /, _exc_type=None, _exc_value=None, _exc_traceback=None)\n--\n\n");
    sdk.def("__repr__", [](SdkObject& self) {
        uint64_t dropped = self.core ? self.core->control_router()->dropped_control_events() : 0;
        return fmt::format("ZereOsDaemonSdk(active={}, dropped_control_events={})", self.core ? "true" : "false",
                           dropped);
    });
    r.add_class("ZereOsDaemonSdk", sdk);

    // ---- ZereOsDaemonHandle ----
    pyb::class_<HandleObject> handle(m, "ZereOsDaemonHandle",
                                     "Handle to a registered daemon: owns the daemon's control-event channel, the\n"
                                     "surface for publishing logs, and graceful shutdown.",
                                     pyb::is_final());
    handle.def_property_readonly(
        "daemon_id", [](HandleObject& self) { return self.daemon_id; },
        "The daemon id (origin hash of its identity); stable for the handle's whole lifetime, shutdown included.");
    handle.def_property_readonly(
        "daemon_name", [](HandleObject& self) { return self.name; },
        "The daemon's name; stable for the handle's whole lifetime, shutdown included.");
    handle.def(
        "metadata",
        [](HandleObject& self) {
        Borrow b(self.borrow, Borrow::Mode::shared);
        self.need();
        return daemon_metadata_dict(self.metadata);
        },
        "metadata(self, /)\n--\n\nThe cached metadata view; `refresh_metadata()` for fresh peers and maintenance. A "
        "dict\n"
        "with the keys `node_id`, `daemon_id`, `daemon_name`, `maintenance_state` (a dict: `kind`, one of\n"
        "\"Active\", \"EnteringMaintenance\", \"DrainFailed\", ..., with `since_ms` beside any other kind,\n"
        "`deadline_remaining_ms` while entering maintenance and `reason` for a failed drain) and `peers`\n"
        "(peer node id -> a dict of `rtt_ms`, `health`, `maintenance`, `cpu_load_1m`, `mem_used_bytes`,\n"
        "`mem_total_bytes`, `disk_used_bytes`, `disk_total_bytes`, `saturation_trend`, `capability_set`,\n"
        "`software_version` and `forked_from`, None where unknown).");
    handle.def(
        "refresh_metadata",
        [](HandleObject& self) {
        Borrow b(self.borrow, Borrow::Mode::exclusive);
        self.need();
        if (auto snap = self.snapshots->load()) {
            self.metadata.maintenance = snap->local_maintenance;
            self.metadata.peers = snap->peers;
        }
        self.metadata.name = self.core->name();
        return daemon_metadata_dict(self.metadata);
        },
        "refresh_metadata(self, /)\n--\n\nRead the runtime's latest snapshot into the view and return it (the dict of\n"
        "metadata(): `node_id`, `daemon_id`, `daemon_name`, `maintenance_state` and `peers`).");
    handle.def(
        "next_control",
        [](HandleObject& self, pyb::args a, pyb::kwargs k) -> pyb::object {
            Args args = match_args(kNextSpec, a, k);
            std::optional<uint64_t> t = opt_u64_arg("timeout_ms", args[0]);
            Borrow b(self.borrow, Borrow::Mode::exclusive);
            auto h = self.need();
            auto e = blocking_wait(self.guard, receive(std::move(h), t), "ZereOsDaemonHandle");
            if (!e) return pyb::none();
            return control_event_dict(*e);
        },
        "next_control(self, /, timeout_ms=None)\n--\n\n"
        "Wait for the next control event; None on timeout or once the channel is closed. The event is a\n"
        "dict whose `kind` is \"Shutdown\" or \"DrainStart\" (with `grace_period_ms`), \"DrainFinish\",\n"
        "\"BackpressureOn\" (with `level`, a float) or \"BackpressureOff\".");
    handle.def(
        "try_next_control",
        [](HandleObject& self) -> pyb::object {
            Borrow b(self.borrow, Borrow::Mode::exclusive);
            auto e = self.need()->try_next_control();
            if (!e) return pyb::none();
            return control_event_dict(*e);
        },
        "try_next_control(self, /)\n--\n\nThe next queued control event, or None without waiting (a dict of `kind`,\n"
        "with `grace_period_ms` or `level` as next_control describes).");
    handle.def(
        "publish_log",
        [](HandleObject& self, pyb::args a, pyb::kwargs k) {
        Args args = match_args(kLogSpec, a, k);
        std::string level = convert_arg("level", [&] { return to_str(args[0]); });
        std::string message = convert_arg("message", [&] { return to_str(args[1]); });
        Borrow b(self.borrow, Borrow::Mode::shared);
        zo::LogLevel l = parse_log_level(level);
        auto r = self.need()->publish_log(l, message);
        if (!r) raise_sdk(r.error().kind, r.error().message);
        },
        "publish_log(self, /, level, message)\n--\n\n"
        "Queue a log line (trace|debug|info|warn|error) tagged with the daemon id; never waits.");
    handle.def(
        "publish_capabilities",
        [](HandleObject& self, pyb::args a, pyb::kwargs k) {
        Args args = match_args(kCapsSpec, a, k);
        check_caps_arg(args[0]);
        Borrow b(self.borrow, Borrow::Mode::shared);
        self.need();
        parse_caps(args[0]);
        },
        "publish_capabilities(self, /, caps=None)\n--\n\n"
        "Check a capability dict (hardware, software, models, tools, tags, limits, metadata).");
    handle.def(
        "graceful_shutdown",
        [](HandleObject& self, pyb::args a, pyb::kwargs k) {
        Args args = match_args(kGraceSpec, a, k);
        std::optional<uint64_t> g = opt_u64_arg("grace_ms", args[0]);
        Borrow b(self.borrow, Borrow::Mode::exclusive);
        self.need();
        handle_graceful(self, g.value_or(kDefaultGraceMs));
        },
        "graceful_shutdown(self, /, grace_ms=None)\n--\n\n"
        "Send Shutdown, wait for the daemon to leave or the grace period (5 s) to end, then unregister.");
    handle.def(
        "__enter__", [](pyb::object self) { return self; }, "__enter__(self, /)\n--\n\n");
    handle.def(
        "__exit__",
        [](HandleObject& self, pyb::args a, pyb::kwargs k) {
        match_args(kSdkExitSpec, a, k);
        if (!self.core) return false;
        Borrow b(self.borrow, Borrow::Mode::exclusive);
        if (self.core) handle_graceful(self, kDefaultGraceMs);
        return false;
        },
        "__exit__(self, /, _exc_type=None, _exc_value=None, _exc_traceback=None)\n--\n\n");
    handle.def("__repr__", [](HandleObject& self) {
        return fmt::format("ZereOsDaemonHandle(daemon_id={}, name={}, active={})", hex_id(self.daemon_id),
                           quoted_escaped(self.name), self.core ? "true" : "false");
    });
    r.add_class("ZereOsDaemonHandle", handle);

    // ---- AsyncZereOsDaemonSdk ----
    pyb::class_<AsyncSdkObject> asdk(m, "AsyncZereOsDaemonSdk",
                                     "Async sibling of `ZereOsDaemonSdk`. Constructed via\n"
                                     "`from_sync(sdk)`; consumes the sync SDK's inner.\n\n"
                                     "Sync equivalent: :class:`ZereOsDaemonSdk`.",
                                     pyb::is_final());
    asdk.def_static(
        "from_sync",
        [](pyb::args a, pyb::kwargs k) {
        Args args = match_args(kFromSdkSpec, a, k);
        if (!pyb::isinstance<SdkObject>(args[0]))
            convert_arg("sdk", [&] { raise_downcast(args[0], "ZereOsDaemonSdk"); });
        SdkObject& s = args[0].cast<SdkObject&>();
        std::unique_ptr<zo::ZereOsRuntime> core;
        {
            StateLock::Exclusive hold(s.lock);
            if (!s.core) raise_sdk("already_shutdown", kAsyncSdkConsumed);
            core = std::move(s.core);
        }
        auto obj = std::make_unique<AsyncSdkObject>();
        obj->cell = std::make_shared<SdkCell>();
        obj->cell->core = std::move(core);
        obj->guard = s.guard;
        return obj;
        },
        "from_sync(sdk)\n--\n\n"
        "Consume a sync `ZereOsDaemonSdk`, transferring its\nunderlying SDK. The sync SDK becomes `already_shutdown`\n"
        "afterward.");
    asdk.def(
        "register_daemon",
        [](AsyncSdkObject& self, pyb::args a, pyb::kwargs k) -> pyb::object {
            Args args = match_args(kRegisterSpec, a, k);
            IdentityObject& id = convert_arg("identity", [&]() -> IdentityObject& { return identity_arg(args[1]); });
            auto bridge = zereos_daemon_bridge(args[0]);
            zere::EntityKeypair keypair = id.id.keypair();
            auto cell = self.cell;
            rt::MutexGuard g = try_cell(*cell, "SDK");
            if (!cell->core) raise_sdk("already_shutdown", kAsyncSdkConsumed);
            auto h = register_on(*cell->core, std::move(bridge), keypair);
            g.unlock();
            auto obj = std::make_unique<AsyncHandleObject>();
            obj->name = h->name();
            obj->daemon_id = h->id();
            obj->guard = self.guard;
            obj->cell = std::make_shared<HandleCell>();
            obj->cell->core = std::move(h);
            return pyb::cast(std::move(obj));
        },
        "register_daemon(self, /, daemon, identity)\n--\n\n"
        "Register a daemon. Synchronous: returns an `AsyncZereOsDaemonHandle` directly, so async callers\n"
        "stay in the async lane without conversion.");
    asdk.def(
        "dropped_control_events",
        [](AsyncSdkObject& self) {
        rt::MutexGuard g = try_cell(*self.cell, "SDK");
        if (!self.cell->core) raise_sdk("already_shutdown", kAsyncSdkConsumed);
        return self.cell->core->control_router()->dropped_control_events();
        },
        "dropped_control_events(self, /)\n--\n\n"
        "Control events dropped because a daemon's control channel was full. Sync.");
    asdk.def(
        "shutdown",
        [](AsyncSdkObject& self) {
        return make_awaitable(async_sdk_shutdown(self.cell, self.cell->take_turn()), outcome_to_py);
        },
        "shutdown(self, /)\n--\n\nAwaitable runtime shutdown. Consumes the SDK.");
    asdk.def("__repr__", [](AsyncSdkObject& self) {
        return fmt::format("AsyncZereOsDaemonSdk(active={})", self.cell->active() ? "true" : "false");
    });
    r.add_class("AsyncZereOsDaemonSdk", asdk);

    // ---- AsyncZereOsDaemonHandle ----
    pyb::class_<AsyncHandleObject> ah(m, "AsyncZereOsDaemonHandle",
                                      "Async sibling of `ZereOsDaemonHandle`. Constructed via\n"
                                      "`from_sync(handle)`; consumes the sync handle's inner.\n\n"
                                      "Sync equivalent: :class:`ZereOsDaemonHandle`.",
                                      pyb::is_final());
    ah.def_static(
        "from_sync",
        [](pyb::args a, pyb::kwargs k) {
        Args args = match_args(kFromHandleSpec, a, k);
        if (!pyb::isinstance<HandleObject>(args[0]))
            convert_arg("handle", [&] { raise_downcast(args[0], "ZereOsDaemonHandle"); });
        HandleObject& h = args[0].cast<HandleObject&>();
        Borrow b(h.borrow, Borrow::Mode::exclusive);
        if (!h.core) raise_sdk("already_shutdown", kHandleConsumed);
        auto obj = std::make_unique<AsyncHandleObject>();
        obj->name = h.name;
        obj->daemon_id = h.daemon_id;
        obj->guard = h.guard;
        obj->cell = std::make_shared<HandleCell>();
        obj->cell->core = std::exchange(h.core, nullptr);
        return obj;
        },
        "from_sync(handle)\n--\n\n"
        "Consume a sync `ZereOsDaemonHandle`, transferring its\nunderlying core handle. The sync handle becomes\n"
        "`already_shutdown` afterward (calling any of its methods\nraises that error).");
    ah.def_property_readonly(
        "daemon_id", [](AsyncHandleObject& self) { return self.daemon_id; },
        "The daemon id (origin hash of its identity); stable for the handle's whole lifetime, shutdown included.");
    ah.def_property_readonly(
        "daemon_name", [](AsyncHandleObject& self) { return self.name; },
        "The daemon's name; stable for the handle's whole lifetime, shutdown included.");
    ah.def(
        "try_next_control",
        [](AsyncHandleObject& self) -> pyb::object {
            rt::MutexGuard g = try_cell(*self.cell, "handle");
            if (!self.cell->core) return pyb::none();
            auto e = self.cell->core->try_next_control();
            if (!e) return pyb::none();
            return control_event_dict(*e);
        },
        "try_next_control(self, /)\n--\n\n"
        "Non-blocking control-event receive. Sync — no awaiting.\nReturns the next event as a dict or `None` if the "
        "channel\nis empty / closed / the handle was already shut down. The dict has\n`kind`, and "
        "`grace_period_ms` or `level` as ZereOsDaemonHandle.next_control\ndescribes.");
    ah.def(
        "next_control",
        [](AsyncHandleObject& self, pyb::args a, pyb::kwargs k) {
        Args args = match_args(kNextSpec, a, k);
        std::optional<uint64_t> t = opt_u64_arg("timeout_ms", args[0]);
        return make_awaitable(async_receive(self.cell, self.cell->take_turn(), t),
                              [](const std::optional<zo::ControlEvent>& e) {
            return e ? pyb::object(control_event_dict(*e)) : pyb::object(pyb::none());
        });
        },
        "next_control(self, /, timeout_ms=None)\n--\n\n"
        "Awaitable control-event receive. Returns the event as a\ndict on success, or `None` on `timeout_ms` elapse / "
        "runtime\nshutdown. The dict has `kind`, and `grace_period_ms` or `level`\nas "
        "ZereOsDaemonHandle.next_control describes.");
    ah.def(
        "publish_log",
        [](AsyncHandleObject& self, pyb::args a, pyb::kwargs k) {
        Args args = match_args(kLogSpec, a, k);
        std::string level = convert_arg("level", [&] { return to_str(args[0]); });
        std::string message = convert_arg("message", [&] { return to_str(args[1]); });
        zo::LogLevel l = parse_log_level(level);
        rt::MutexGuard g = try_cell(*self.cell, "handle");
        if (!self.cell->core) raise_sdk("already_shutdown", kHandleConsumed);
        auto r = self.cell->core->publish_log(l, message);
        if (!r) raise_sdk(r.error().kind, r.error().message);
        },
        "publish_log(self, /, level, message)\n--\n\n"
        "Publish a log line. Sync — non-blocking enqueue on the\nsubstrate's log ring.");
    ah.def(
        "publish_capabilities",
        [](AsyncHandleObject& self, pyb::args a, pyb::kwargs k) {
        Args args = match_args(kCapsSpec, a, k);
        check_caps_arg(args[0]);
        rt::MutexGuard g = try_cell(*self.cell, "handle");
        if (!self.cell->core) raise_sdk("already_shutdown", kHandleConsumed);
        parse_caps(args[0]);
        },
        "publish_capabilities(self, /, caps=None)\n--\n\nPublish capabilities. Sync.");
    ah.def(
        "graceful_shutdown",
        [](AsyncHandleObject& self, pyb::args a, pyb::kwargs k) {
        Args args = match_args(kGraceSpec, a, k);
        std::optional<uint64_t> g = opt_u64_arg("grace_ms", args[0]);
        return make_awaitable(async_graceful(self.cell, self.cell->take_turn(), g.value_or(kDefaultGraceMs)),
                              outcome_to_py);
        },
        "graceful_shutdown(self, /, grace_ms=None)\n--\n\n"
        "Awaitable graceful shutdown. Consumes the inner — subsequent\ncalls raise `already_shutdown`.");
    ah.def("__repr__", [](AsyncHandleObject& self) {
        return fmt::format("AsyncZereOsDaemonHandle(daemon_id={}, name={}, active={})", hex_id(self.daemon_id),
                           quoted_escaped(self.name), self.cell->active() ? "true" : "false");
    });
    r.add_class("AsyncZereOsDaemonHandle", ah);

    r.add_exception("ZereOsSdkError");
}

}  // namespace qel::py

// The ZereOS daemon-author face: ZereOsDaemonSdk (its own runtime and one ZereOS core), the adapter
// that makes a Python object a daemon of that core, ZereOsDaemonHandle (control events, log lines,
// metadata, graceful shutdown) and the awaitable twins AsyncZereOsDaemonSdk / AsyncZereOsDaemonHandle,
// which take the core out of a blocking object and guard it with an asynchronous lock.
//
// This file: the error type, the conversions of control events, metadata and configuration, and the
// daemon adapter; the classes are in blocking.cpp and awaitable.cpp (objects.hpp holds what they share).

#include <unistd.h>
#include <cmath>
#include <cstdio>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include <fmt/format.h>

#include "boundary/bridge.hpp"
#include "mesh/zere_caps.hpp"
#include "mesh/zere_frame.hpp"
#include "platform/fs.hpp"
#include "zereos/objects.hpp"
#include "zereos/zereos.hpp"

namespace qel::py {

namespace zo = qel::zereos;
using namespace zereos_faces;

namespace {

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

// One line on the process's standard error, written directly (not through sys.stderr).
void stderr_line(const std::string& line) {
    std::string out = line + "\n";
    (void)platform::write_all(STDERR_FILENO, {reinterpret_cast<const uint8_t*>(out.data()), out.size()});
}

template <class T>
pyb::object opt_obj(const std::optional<T>& v) {
    if (!v) return pyb::none();
    return pyb::cast(*v);
}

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

}  // namespace

namespace zereos_faces {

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

}  // namespace zereos_faces

namespace {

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

}  // namespace

zo::ZereOsConfig meshos_config_of(const pyb::object& cfg) { return parse_meshos_config(cfg); }

void raise_meshos_sdk_error(const std::string& kind, const std::string& message) { raise_sdk(kind, message); }

std::unique_ptr<compute::ZereDaemon> zereos_daemon_bridge(const pyb::object& daemon) { return build_bridge(daemon); }

}  // namespace qel::py

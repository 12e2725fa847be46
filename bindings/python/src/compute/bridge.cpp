// The compute face's Python daemon bridge (a Python object driven as a daemon of the core) and what the
// compute faces share: the error mapping, the factory table, the host-configuration reader, and the
// conversions of event payloads. The bridge takes the interpreter lock itself whenever the core calls
// into Python.

#include "compute/compute.hpp"

#include <fmt/format.h>

#include <cstdio>
#include <optional>

#include "boundary/bridge.hpp"
#include "mesh/zere_caps.hpp"
#include "mesh/zere_frame.hpp"

namespace qel::py {

namespace cm = qel::compute;
using namespace compute_faces;

// ---- errors ----------------------------------------------------------------------------------------

void daemon_error(const std::string& detail) { raise_exception("DaemonError", "daemon: " + detail); }

namespace {

std::string migration_kind_text(const cm::MigrationError& m) {
    using K = cm::MigrationError::Kind;
    switch (m.kind) {
        case K::DaemonNotFound: return "daemon-not-found: " + hex(m.origin);
        case K::TargetUnavailable: return "target-unavailable: " + hex(m.node);
        case K::NoTargetAvailable: return "no-target-available";
        case K::StateFailed: return "state-failed: " + m.text;
        case K::AlreadyMigrating: return "already-migrating: " + hex(m.origin);
        case K::WrongPhase:
            return fmt::format("wrong-phase: {}: {}", cm::phase_name(m.expected_phase), cm::phase_name(m.got_phase));
        case K::SnapshotTooLarge: return fmt::format("snapshot-too-large: {}: {}", m.first, m.second);
        case K::BufferFull: return fmt::format("buffer-full: {} events / {} bytes", m.first, m.second);
        case K::WrongPeer:
            return fmt::format("wrong-peer: {}: from={} expected={}", hex(m.origin), hex(m.first), hex(m.second));
    }
    return {};
}

std::string failure_kind_text(const cm::MigrationFailureReason& f) {
    using K = cm::MigrationFailureReason::Kind;
    switch (f.kind) {
        case K::NotReady: return "not-ready";
        case K::FactoryNotFound: return "factory-not-found";
        case K::ComputeNotSupported: return "compute-not-supported";
        case K::StateFailed: return "state-failed: " + f.text;
        case K::AlreadyMigrating: return "already-migrating";
        case K::IdentityTransportFailed: return "identity-transport-failed: " + f.text;
        case K::NotReadyTimeout: return fmt::format("not-ready-timeout: {}", f.attempts);
    }
    return {};
}

}  // namespace

void daemon_runtime_error_to_py(const cm::DaemonRuntimeError& e) {
    using K = cm::DaemonRuntimeError::Kind;
    if (e.kind == K::Migration)
        raise_exception("MigrationError", "daemon: migration: " + migration_kind_text(e.migration));
    if (e.kind == K::MigrationFailure)
        raise_exception("MigrationError", "daemon: migration: " + failure_kind_text(e.failure));
    daemon_error(e.to_string());
}

// ---- factories -------------------------------------------------------------------------------------

pyb::object PyFactories::find(const std::string& kind) {
    std::shared_ptr<PyRef> ref;
    {
        std::lock_guard lock(mu);
        if (auto it = map.find(kind); it != map.end()) ref = it->second;
    }
    return ref ? ref->get() : pyb::object();
}

bool PyFactories::insert(const std::string& kind, pyb::object factory) {
    auto ref = std::make_shared<PyRef>(std::move(factory));
    std::lock_guard lock(mu);
    return map.emplace(kind, std::move(ref)).second;
}

void PyFactories::erase(const std::string& kind) {
    std::shared_ptr<PyRef> gone;
    std::lock_guard lock(mu);
    if (auto it = map.find(kind); it != map.end()) {
        gone = std::move(it->second);
        map.erase(it);
    }
}

void PyFactories::clear() {
    std::unordered_map<std::string, std::shared_ptr<PyRef>> gone;
    std::lock_guard lock(mu);
    gone.swap(map);
}

// ---- argument helpers ------------------------------------------------------------------------------

pyb::object dict_or_none_arg(const pyb::object& v, const char* name) {
    if (is_none(v)) return pyb::none();
    if (!PyDict_Check(v.ptr())) convert_arg(name, [&] { raise_downcast(v, "PyDict"); });
    return v;
}

cm::DaemonHostConfig parse_daemon_host_config(pyb::handle config) {
    cm::DaemonHostConfig c;
    if (is_none(config)) return c;
    auto item = [&](const char* key) -> pyb::object {
        PyObject* v = PyDict_GetItemWithError(config.ptr(), pyb::str(key).ptr());
        if (!v && PyErr_Occurred()) throw pyb::error_already_set();
        return v ? pyb::reinterpret_borrow<pyb::object>(v) : pyb::object();
    };
    if (pyb::object v = item("auto_snapshot_interval")) {
        if (auto f = conversion_failure([&] { c.auto_snapshot_interval = to_u64(v); }))
            daemon_error("auto_snapshot_interval must be int: " + *f);
    }
    if (pyb::object v = item("max_log_entries")) {
        if (auto f = conversion_failure([&] { c.max_log_entries = to_u32(v); }))
            daemon_error("max_log_entries must be int: " + *f);
    }
    return c;
}

namespace compute_faces {

std::string hex(uint64_t v) { return fmt::format("{:#x}", v); }

pyb::bytes bytes_of(std::span<const uint8_t> s) {
    return pyb::bytes(reinterpret_cast<const char*>(s.data()), s.size());
}

std::string copy_bytes_arg(const pyb::object& v, const char* name) {
    if (!PyBytes_Check(v.ptr())) convert_arg(name, [&] { raise_downcast(v, "PyBytes"); });
    char* data = nullptr;
    Py_ssize_t n = 0;
    PyBytes_AsStringAndSize(v.ptr(), &data, &n);
    return std::string(data, static_cast<size_t>(n));
}

}  // namespace compute_faces

namespace {

// ---- the daemon bridge -----------------------------------------------------------------------------

// A KeyboardInterrupt raised in a hook that runs on the thread of a blocking call (Ctrl-C on the main
// thread) is kept for that call to raise; true when it was.
bool note_interrupt(pyb::error_already_set& e) {
    RunningHere* here = RunningHere::current();
    if (!here || !e.matches(PyExc_KeyboardInterrupt)) return false;
    here->note_interrupt();
    return true;
}

// The refusal of a bridge build: a DaemonError text for a spawn (already prefixed), and the message
// of the placeholder a core factory builds instead.
struct BridgeFailure {
    std::string spawn_text;
    std::string placeholder_text;
};

class PyDaemonBridge final : public cm::ZereDaemon {
public:
    PyDaemonBridge(std::string kind, pyb::object process, pyb::object snapshot, pyb::object restore)
        : kind_(std::move(kind)), process_(std::move(process)) {
        if (snapshot) snapshot_ = PyRef(std::move(snapshot));
        if (restore) restore_ = PyRef(std::move(restore));
    }

    std::string name() const override { return kind_; }

    Result<std::vector<Bytes>, cm::DaemonError> process(const cm::CausalEvent& event) override {
        InterpreterEntry entry;
        if (!entry) return std::unexpected(cm::DaemonError::process_failed("the interpreter is closing"));
        std::vector<Bytes> out;
        pyb::object result;
        try {
            pyb::object ev;
            try {
                ev = pyb::cast(CausalEventObject{
                    event.link.origin_hash, event.link.sequence,
                    std::string(reinterpret_cast<const char*>(event.payload.data()), event.payload.size())});
            } catch (pyb::error_already_set& e) {
                return std::unexpected(cm::DaemonError::process_failed("failed to wrap event: " + py_error_text(e)));
            }
            try {
                result = process_.get()(ev);
            } catch (pyb::error_already_set& e) {
                note_interrupt(e);
                return std::unexpected(cm::DaemonError::process_failed("process raised: " + py_error_text(e)));
            }
            PyObject* it = PyObject_GetIter(result.ptr());
            if (!it) {
                pyb::error_already_set e;
                return std::unexpected(cm::DaemonError::process_failed(
                    "process must return a list/iterable of bytes; got " + py_error_text(e)));
            }
            pyb::object iter = pyb::reinterpret_steal<pyb::object>(it);
            while (PyObject* item = PyIter_Next(iter.ptr())) {
                pyb::object o = pyb::reinterpret_steal<pyb::object>(item);
                if (!PyBytes_Check(item)) {
                    PyErr_SetString(PyExc_TypeError, downcast_message(o, "PyBytes").c_str());
                    pyb::error_already_set e;
                    return std::unexpected(
                        cm::DaemonError::process_failed("process output element is not bytes: " + py_error_text(e)));
                }
                out.push_back(Bytes::copy_from(
                    std::string_view(PyBytes_AS_STRING(item), static_cast<size_t>(PyBytes_GET_SIZE(item)))));
            }
            if (PyErr_Occurred()) {
                pyb::error_already_set e;
                return std::unexpected(
                    cm::DaemonError::process_failed("iterating process output: " + py_error_text(e)));
            }
        } catch (pyb::error_already_set& e) {
            return std::unexpected(cm::DaemonError::process_failed(py_error_text(e)));
        }
        return out;
    }

    std::optional<Bytes> snapshot() override {
        if (!snapshot_) return std::nullopt;
        InterpreterEntry entry;
        if (!entry) return std::nullopt;
        try {
            pyb::object r = snapshot_.get()();
            if (is_none(r)) return std::nullopt;
            if (!PyBytes_Check(r.ptr())) {
                PyErr_SetString(PyExc_TypeError, downcast_message(r, "PyBytes").c_str());
                pyb::error_already_set e;
                std::fprintf(stderr, "PyDaemonBridge::snapshot: return value is not bytes: %s; treating as None\n",
                             py_error_text(e).c_str());
                return std::nullopt;
            }
            return Bytes::copy_from(
                std::string_view(PyBytes_AS_STRING(r.ptr()), static_cast<size_t>(PyBytes_GET_SIZE(r.ptr()))));
        } catch (pyb::error_already_set& e) {
            if (note_interrupt(e)) return std::nullopt;
            std::fprintf(stderr, "PyDaemonBridge::snapshot: callable raised: %s; treating as None\n",
                         py_error_text(e).c_str());
            return std::nullopt;
        }
    }

    Result<void, cm::DaemonError> restore(const Bytes& state) override {
        if (!restore_) return {};
        InterpreterEntry entry;
        if (!entry) return std::unexpected(cm::DaemonError::restore_failed("the interpreter is closing"));
        try {
            (void)restore_.get()(bytes_of(state.span()));
        } catch (pyb::error_already_set& e) {
            return std::unexpected(cm::DaemonError::restore_failed("restore raised: " + py_error_text(e)));
        }
        return {};
    }

private:
    std::string kind_;
    PyRef process_;
    PyRef snapshot_;
    PyRef restore_;
};

// The daemon a core factory builds when the Python side could not: every call into it fails.
class PlaceholderDaemon final : public cm::ZereDaemon {
public:
    PlaceholderDaemon(std::string kind, std::string message) : kind_(std::move(kind)), message_(std::move(message)) {}
    std::string name() const override { return kind_; }
    Result<std::vector<Bytes>, cm::DaemonError> process(const cm::CausalEvent&) override {
        return std::unexpected(cm::DaemonError::process_failed(text("process")));
    }
    Result<void, cm::DaemonError> restore(const Bytes&) override {
        return std::unexpected(cm::DaemonError::restore_failed(text("restore")));
    }

private:
    std::string text(const char* op) const {
        return fmt::format("reconstruction failed for daemon kind '{}' on {}: {}", kind_, op, message_);
    }
    std::string kind_;
    std::string message_;
};

// An optional hook attribute: absent when reading fails (the failure discarded) or when None.
pyb::object optional_attr(const pyb::object& inst, const char* name) {
    PyObject* v = PyObject_GetAttrString(inst.ptr(), name);
    if (!v) {
        PyErr_Clear();
        return pyb::object();
    }
    pyb::object o = pyb::reinterpret_steal<pyb::object>(v);
    return is_none(o) ? pyb::object() : o;
}

// The capability attribute: absent (AttributeError) or None is the empty set, a dict is parsed, any
// other value a DaemonError; other errors propagate.
void read_capability_attr(const pyb::object& inst, const char* name) {
    PyObject* v = PyObject_GetAttrString(inst.ptr(), name);
    if (!v) {
        if (PyErr_ExceptionMatches(PyExc_AttributeError)) {
            PyErr_Clear();
            return;
        }
        throw pyb::error_already_set();
    }
    pyb::object o = pyb::reinterpret_steal<pyb::object>(v);
    if (is_none(o)) return;
    if (PyDict_Check(o.ptr())) {
        (void)parse_capability_set(pyb::reinterpret_borrow<pyb::dict>(o));
        return;
    }
    daemon_error(fmt::format("daemon `{}` must be a dict (CapabilitySet shape)", name));
}

// Steps 1-7 of a bridge build, with the interpreter lock held. A refusal is thrown as BridgeFailure;
// an error of the capability attributes other than the type check propagates as a Python error for
// a spawn, and becomes a placeholder text for a core factory (`for_core`).
std::unique_ptr<cm::ZereDaemon> build_bridge(PyFactories& factories, const std::string& kind, bool for_core) {
    pyb::object factory = factories.find(kind);
    if (!factory)
        throw BridgeFailure{fmt::format("no factory registered for kind '{}'", kind),
                            "no factory registered for this kind"};
    pyb::object inst;
    try {
        inst = factory();
    } catch (pyb::error_already_set& e) {
        std::string t = py_error_text(e);
        throw BridgeFailure{fmt::format("factory for kind '{}' raised: {}", kind, t), "Python factory raised: " + t};
    }
    PyObject* p = PyObject_GetAttrString(inst.ptr(), "process");
    if (!p) {
        pyb::error_already_set e;
        std::string t = py_error_text(e);
        throw BridgeFailure{fmt::format("factory return for kind '{}' has no `process` method: {}", kind, t),
                            "factory instance has no `process` attribute: " + t};
    }
    pyb::object process = pyb::reinterpret_steal<pyb::object>(p);
    pyb::object snapshot = optional_attr(inst, "snapshot");
    pyb::object restore = optional_attr(inst, "restore");
    for (const char* attr : {"required_capabilities", "optional_capabilities"}) {
        if (!for_core) {
            read_capability_attr(inst, attr);
            continue;
        }
        try {
            read_capability_attr(inst, attr);
        } catch (pyb::error_already_set& e) {
            throw BridgeFailure{{}, fmt::format("`{}` extraction failed: {}", attr, py_error_text(e))};
        }
    }
    return std::make_unique<PyDaemonBridge>(kind, std::move(process), std::move(snapshot), std::move(restore));
}

}  // namespace

namespace compute_faces {

std::unique_ptr<cm::ZereDaemon> bridge_for_spawn(PyFactories& factories, const std::string& kind) {
    try {
        return build_bridge(factories, kind, false);
    } catch (BridgeFailure& f) {
        daemon_error(f.spawn_text);
    }
}

}  // namespace compute_faces

cm::DaemonFactory core_factory_for(std::shared_ptr<PyFactories> factories, std::string kind) {
    return [factories = std::move(factories), kind = std::move(kind)]() -> std::unique_ptr<cm::ZereDaemon> {
        InterpreterEntry entry;
        if (!entry) return std::make_unique<PlaceholderDaemon>(kind, "the interpreter is closing");
        std::string message;
        try {
            return build_bridge(*factories, kind, true);
        } catch (BridgeFailure& f) {
            message = std::move(f.placeholder_text);
        } catch (pyb::error_already_set& e) {
            message = py_error_text(e);
        } catch (const std::exception& e) {
            message = e.what();
        }
        std::fprintf(stderr, "build_bridge_from_factory: kind '%s': %s\n", kind.c_str(), message.c_str());
        return std::make_unique<PlaceholderDaemon>(kind, std::move(message));
    };
}

}  // namespace qel::py

#pragma once
// What the compute faces share (compute.cpp: the daemon runtime, handles, migrations and their
// awaitable twins; groups.cpp: the standby, replica and fork groups): the Python factory table, the
// runtime object, the host-configuration reader and the error mapping.

#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "boundary/common.hpp"
#include "boundary/registry.hpp"
#include "boundary/runtimes.hpp"
#include "compute/runtime.hpp"

namespace qel::py {

// Kind -> Python factory callable. A lookup takes a new reference under the mutex and calls it
// after letting go, so no lock of the table is held while Python code runs.
struct PyFactories {
    std::mutex mu;
    std::unordered_map<std::string, std::shared_ptr<PyRef>> map;

    // With the interpreter lock held: the factory, or an empty object.
    pyb::object find(const std::string& kind);
    bool insert(const std::string& kind, pyb::object factory);
    void erase(const std::string& kind);
    void clear();
};

// Drops a reference whose last release may wait (a group's liveness watch, a runtime's teardown):
// on a Python thread the interpreter lock is let go meanwhile, so nothing that needs it (a factory
// called under a group lock on another thread) can be waited for while it is held.
template <class T>
void release_unlocked(std::shared_ptr<T>& p) {
    if (!p) return;
    if (p.use_count() == 1 && PyGILState_Check() && !rt::in_runtime_context() && interpreter_alive()) {
        ReleasedLock released;
        p.reset();
        return;
    }
    p.reset();
}

// The state DaemonRuntime and AsyncDaemonRuntime share.
struct DaemonRuntimeObject {
    DaemonRuntimeObject() = default;
    DaemonRuntimeObject(const DaemonRuntimeObject&) = delete;
    DaemonRuntimeObject& operator=(const DaemonRuntimeObject&) = delete;
    ~DaemonRuntimeObject() {
        release_unlocked(inner);
        release_guard(runtime);
    }
    std::shared_ptr<compute::DaemonRuntime> inner;
    std::shared_ptr<RuntimeGuard> runtime;  // the mesh's
    std::shared_ptr<PyFactories> factories;
    std::shared_ptr<StateLock> lock = std::make_shared<StateLock>();
};
struct AsyncDaemonRuntimeObject : DaemonRuntimeObject {};

// The runtime state of a DaemonRuntime or AsyncDaemonRuntime argument, else the binding layer's
// TypeError for `name`.
DaemonRuntimeObject& daemon_runtime_arg(pyb::handle h, const char* name);

// DaemonError "daemon: <detail>" (detail given without the prefix).
[[noreturn]] void daemon_error(const std::string& detail);
// DaemonError or MigrationError for a failure of the core runtime.
[[noreturn]] void daemon_runtime_error_to_py(const compute::DaemonRuntimeError& e);

// The `config` dict of a daemon host: auto_snapshot_interval (u64, 0), max_log_entries (u32, 10000).
// None gives the defaults; a bad value DaemonError "daemon: <key> must be int: <error>".
compute::DaemonHostConfig parse_daemon_host_config(pyb::handle config);
// A `config` argument: None/absent or a dict, else the argument error for `name`.
pyb::object dict_or_none_arg(const pyb::object& v, const char* name);

// The factory that register_factory installs in the core table: builds a bridge from the Python
// factory on any thread (taking the interpreter lock), or a placeholder daemon after a stderr line.
compute::DaemonFactory core_factory_for(std::shared_ptr<PyFactories> factories, std::string kind);

// groups.cpp
void register_compute_groups(Registrar& r);

}  // namespace qel::py

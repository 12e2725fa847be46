#pragma once
// What the compute faces share (compute.cpp: the daemon runtime and its awaitable twin; bridge.cpp: the
// Python daemon bridge; migrations.cpp: the migration handles and their twins; groups.cpp: the
// standby, replica and fork groups): the Python factory table, the runtime object, the
// host-configuration reader and the error mapping.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>

#include "boundary/common.hpp"
#include "boundary/registry.hpp"
#include "boundary/runtimes.hpp"
#include "compute/migration_handle.hpp"
#include "compute/runtime.hpp"
#include "zere/identity/entity_keypair.hpp"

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

// What the files of the daemon runtime's face (compute.cpp, bridge.cpp, migrations.cpp) share among
// themselves.
namespace compute_faces {

struct CausalEventObject {
    uint64_t origin_hash = 0;
    uint64_t sequence = 0;
    std::string payload;
};

struct DaemonHandleObject {
    uint64_t origin_hash = 0;
    zere::EntityId entity_id{};
};

constexpr uint64_t kMaxTimeoutMs = uint64_t{1} << 40;  // ~35 years: beyond it the wait has no deadline

// "0x..." of a hash or node id, as the reprs show them.
std::string hex(uint64_t v);
pyb::bytes bytes_of(std::span<const uint8_t> s);
// A bytes argument's content, else the argument error for `name`.
std::string copy_bytes_arg(const pyb::object& v, const char* name);
uint64_t u64_arg(const pyb::object& v, const char* name);

// Runs a conversion; its failure (a pending Python error or a pybind11 exception) as "Type: message".
template <class F>
std::optional<std::string> conversion_failure(F&& f) {
    try {
        f();
        return std::nullopt;
    } catch (pyb::error_already_set& e) {
        return py_error_text(e);
    } catch (pyb::builtin_exception& e) {
        e.set_error();
        pyb::error_already_set pending;
        return py_error_text(pending);
    }
}

// The core's synchronous operation as a task, its inputs moved into the frame.
template <class F>
auto as_task(F f) -> rt::Task<decltype(f())> {
    co_return f();
}

// None for a success, else the error raised (DaemonError or MigrationError).
pyb::object none_of(const Result<void, compute::DaemonRuntimeError>& r);

// The bridge of a spawn: the Python factory of `kind` called now, a refusal raised as DaemonError.
std::unique_ptr<compute::ZereDaemon> bridge_for_spawn(PyFactories& factories, const std::string& kind);

// A migration phase's name, or None.
pyb::object phase_obj(std::optional<compute::MigrationPhase> p);
// A MigrationHandle (or with `awaitable` an AsyncMigrationHandle) over `h`, its blocking waits on
// `guard`.
pyb::object migration_handle_of(const compute::MigrationHandle& h, std::shared_ptr<RuntimeGuard> guard, bool awaitable);
// MigrationHandle, MigrationPhasesIter and AsyncMigrationHandle, defined where register_compute
// places them.
void define_migration_handle(Registrar& r);
void define_migration_phases_iter(Registrar& r);
void define_async_migration_handle(Registrar& r);

}  // namespace compute_faces

}  // namespace qel::py

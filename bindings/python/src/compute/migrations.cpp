// The compute face's migrations: MigrationHandle and its awaitable twin AsyncMigrationHandle (wait,
// cancel, the current phase), and MigrationPhasesIter, which follows a migration's phases as they
// happen. A DaemonRuntime's start_migration makes the handles (compute.cpp).

#include "compute/compute.hpp"

#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <optional>

#include "boundary/bridge.hpp"
#include "compute/migration_handle.hpp"
#include "mesh/zere_frame.hpp"
#include "runtime/time.hpp"

namespace qel::py {

namespace cm = qel::compute;
using namespace compute_faces;

namespace {

const char* py_phase(std::optional<cm::MigrationPhase> p) {
    if (!p) return nullptr;
    switch (*p) {
        case cm::MigrationPhase::Snapshot: return "snapshot";
        case cm::MigrationPhase::Transfer: return "transfer";
        case cm::MigrationPhase::Restore: return "restore";
        case cm::MigrationPhase::Replay: return "replay";
        case cm::MigrationPhase::Cutover: return "cutover";
        case cm::MigrationPhase::Complete: return "complete";
    }
    return nullptr;
}

// ---- migration handles -----------------------------------------------------------------------------

struct MigrationHandleObject {
    MigrationHandleObject() = default;
    MigrationHandleObject(MigrationHandleObject&&) = default;
    ~MigrationHandleObject() {
        release_unlocked(handle);
        release_guard(runtime);
    }
    std::shared_ptr<cm::MigrationHandle> handle;
    std::shared_ptr<RuntimeGuard> runtime;  // the pauses of phases(), and the blocking waits
};
struct AsyncMigrationHandleObject : MigrationHandleObject {};

struct MigrationPhasesIterObject {
    MigrationPhasesIterObject() = default;
    MigrationPhasesIterObject(const MigrationPhasesIterObject&) = delete;
    ~MigrationPhasesIterObject() {
        release_unlocked(handle);
        release_guard(runtime);
    }
    std::shared_ptr<cm::MigrationHandle> handle;
    std::shared_ptr<RuntimeGuard> runtime;
    std::string last;
    std::atomic<bool> busy{false};
};

rt::Task<Result<void, cm::DaemonRuntimeError>> wait_task(std::shared_ptr<cm::MigrationHandle> h,
                                                         std::optional<uint64_t> timeout_ms) {
    if (!timeout_ms || *timeout_ms > kMaxTimeoutMs) co_return co_await h->wait();
    co_return co_await h->wait_with_timeout(std::chrono::milliseconds(*timeout_ms));
}

rt::Task<bool> pause_task() {
    co_await rt::sleep(cm::kMigrationPollPeriod);
    co_return true;
}

const ArgSpec kTimeoutSpec{"MigrationHandle.wait_with_timeout()", {"timeout_ms"}, 1};

template <class Handle>
pyb::object new_migration_handle(const cm::MigrationHandle& h, std::shared_ptr<RuntimeGuard> guard) {
    Handle o;
    o.handle = std::make_shared<cm::MigrationHandle>(h);
    o.runtime = std::move(guard);
    return pyb::cast(std::move(o));
}

template <class Cls>
void add_handle_members(pyb::class_<Cls>& c, const char* cls, bool awaitable) {
    const bool aw = awaitable;
    auto waiter = [aw](Cls& self, std::optional<uint64_t> timeout) -> pyb::object {
        auto task = wait_task(self.handle, timeout);
        if (aw)
            return make_awaitable(std::move(task),
                                  [](const Result<void, cm::DaemonRuntimeError>& r) { return none_of(r); });
        return none_of(blocking_wait(self.runtime, std::move(task), "this MigrationHandle object"));
    };
    c.def(
        "wait", [waiter](Cls& self) { return waiter(self, std::nullopt); },
        "wait(self, /)\n--\n\nWait until the migration has ended: None on success, else MigrationError.\n\n"
        "Each phase waits on one peer's answer and has a deadline: `phase_deadline_ms` of\n"
        "start_migration_with, else the node's call_deadline_ms (default 30 s). A phase that does not\n"
        "move on within it raises MigrationError naming the phase, the peer, the answer it waited for\n"
        "and the likely cause. Before cutover the migration is then aborted and the daemon stays on the\n"
        "source; from cutover on it is left to finish (the source may have stopped its daemon), so\n"
        "phase() still names it and a late answer completes it. Success means the target acknowledged\n"
        "the activation: a migration that ended any other way raises MigrationError, among them a source\n"
        "or target found failed (the phase and the node are named; before cutover the daemon stays on\n"
        "the source) and a cancel. Every later wait of the handle gives the same outcome.");
    c.def(
        "wait_with_timeout",
        [waiter](Cls& self, pyb::args a, pyb::kwargs k) {
        Args args = match_args(kTimeoutSpec, a, k);
        return waiter(self, u64_arg(args[0], "timeout_ms"));
        },
        "wait_with_timeout(self, /, timeout_ms)\n--\n\nAs wait (with its phase deadline); a migration still "
        "running after `timeout_ms` is aborted and\nMigrationError raised.");
    c.def(
        "cancel",
        [aw](Cls& self) -> pyb::object {
            auto task = as_task([h = self.handle] { return h->cancel(); });
            if (aw)
                return make_awaitable(std::move(task),
                                      [](const Result<void, cm::DaemonRuntimeError>& r) { return none_of(r); });
            return none_of(blocking_wait(self.runtime, std::move(task), "this MigrationHandle object"));
        },
        aw ? "cancel(self, /)\n--\n\nAbort the migration (no effect once it reached cutover). wait() tells how it "
             "ended, also when\nthis awaitable was itself cancelled: MigrationError \"cancel requested\" when the "
             "cancel took effect."
           : "cancel(self, /)\n--\n\nAbort the migration (no effect once it reached cutover); wait() then raises "
             "MigrationError\n\"cancel requested\".");
    c.def(
        "phase", [](Cls& self) { return phase_obj(self.handle->phase()); },
        "phase(self, /)\n--\n\nThe current phase name, or None once the migration has ended.");
    c.def(
        "phases",
        [](Cls& self) {
        auto it = std::make_unique<MigrationPhasesIterObject>();
        it->handle = self.handle;
        it->runtime = self.runtime;
        return it;
        },
        "phases(self, /)\n--\n\nAn iterator over the distinct phases as they happen; it stops when the migration "
        "ends.\nIt reports the phase current at its first next() and the later ones it sees (it looks every\n"
        "50 ms): phases that passed before, or between two looks, are not reported, and a migration that\n"
        "has already ended yields nothing. wait() tells the outcome; phase() is the current phase.");
    c.def_property_readonly(
        "origin_hash", [](Cls& self) { return self.handle->origin_hash(); }, "Origin hash of the migrating daemon.");
    c.def_property_readonly(
        "source_node", [](Cls& self) { return self.handle->source_node(); }, "Node id that hosted the daemon.");
    c.def_property_readonly(
        "target_node", [](Cls& self) { return self.handle->target_node(); }, "Node id that hosts it after cutover.");
    c.def("__repr__", [cls](Cls& self) {
        return fmt::format("{}(origin_hash={}, source={}, target={})", cls, hex(self.handle->origin_hash()),
                           hex(self.handle->source_node()), hex(self.handle->target_node()));
    });
}

}  // namespace

namespace compute_faces {

pyb::object phase_obj(std::optional<cm::MigrationPhase> p) {
    const char* n = py_phase(p);
    return n ? pyb::object(pyb::str(n)) : pyb::object(pyb::none());
}

pyb::object migration_handle_of(const cm::MigrationHandle& h, std::shared_ptr<RuntimeGuard> guard, bool awaitable) {
    if (awaitable) return new_migration_handle<AsyncMigrationHandleObject>(h, std::move(guard));
    return new_migration_handle<MigrationHandleObject>(h, std::move(guard));
}

void define_migration_handle(Registrar& r) {
    pyb::module_& m = r.module();
    pyb::class_<MigrationHandleObject> mh(
        m, "MigrationHandle", "A started migration: wait for it, follow its phases or cancel it.", pyb::is_final());
    add_handle_members(mh, "MigrationHandle", false);
    r.add_class("MigrationHandle", mh);
}

void define_migration_phases_iter(Registrar& r) {
    pyb::module_& m = r.module();
    pyb::class_<MigrationPhasesIterObject> pit(m, "MigrationPhasesIter",
                                               "The distinct phases of one migration as they happen.", pyb::is_final());
    pit.def("__iter__", [](pyb::object self) { return self; });
    pit.def("__next__", [](MigrationPhasesIterObject& it) -> pyb::str {
        if (it.busy.exchange(true)) throw std::runtime_error("Already borrowed");
        struct Reset {
            std::atomic<bool>& b;
            ~Reset() { b.store(false); }
        } reset{it.busy};
        for (;;) {
            const char* name = py_phase(it.handle->phase());
            if (!name) throw pyb::stop_iteration();
            if (it.last != name) {
                it.last = name;
                return pyb::str(name);
            }
            (void)blocking_wait(it.runtime, pause_task(), "this MigrationPhasesIter object");
            // The pause usually ends before its wait looks at the signals, and this loop never goes
            // back to the interpreter between pauses: look here, or Ctrl-C waits for the next phase.
            if (PyErr_CheckSignals() != 0) throw pyb::error_already_set();
        }
    });
    r.add_class("MigrationPhasesIter", pit);
}

void define_async_migration_handle(Registrar& r) {
    pyb::module_& m = r.module();
    pyb::class_<AsyncMigrationHandleObject> amh(
        m, "AsyncMigrationHandle", "A started migration, with awaitable wait and cancel.", pyb::is_final());
    add_handle_members(amh, "AsyncMigrationHandle", true);
    r.add_class("AsyncMigrationHandle", amh);
}

}  // namespace compute_faces

}  // namespace qel::py

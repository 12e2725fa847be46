// The compute face: CausalEvent, DaemonHandle, DaemonRuntime and AsyncDaemonRuntime over the node's
// compute runtime, MigrationHandle, AsyncMigrationHandle and MigrationPhasesIter, and the Python
// daemon bridge (a Python object driven as a daemon of the core).
//
// Every method that waits on the core runs it as a task on the mesh's runtime through blocking_wait
// (inputs copied into the task) or, for the awaitable twins, on the awaitable runtime through
// make_awaitable; Python work (arguments, factory calls) is done first with the interpreter lock held.
// The blocking deliver and snapshot run the core's call on the calling thread instead (run_here), so a
// daemon's hooks run there. The daemon bridge takes the interpreter lock itself whenever the core calls
// into Python.
//
// The daemon bridge is in bridge.cpp, the migration handles in migrations.cpp.

#include "compute/compute.hpp"

#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <optional>

#include "boundary/bridge.hpp"
#include "compute/migration/runtime_link.hpp"
#include "compute/migration_handle.hpp"
#include "identity/identity.hpp"
#include "mesh/zere_caps.hpp"
#include "mesh/zere_frame.hpp"
#include "rpc/zere_rpc.hpp"
#include "runtime/time.hpp"
#include "zere/folds/capability_queries.hpp"
#include "zere/node/node.hpp"
#include "zere/receive/dispatch_slots.hpp"

namespace qel::py {

namespace cm = qel::compute;
using namespace compute_faces;

namespace compute_faces {

pyb::object none_of(const Result<void, cm::DaemonRuntimeError>& r) {
    if (!r) daemon_runtime_error_to_py(r.error());
    return pyb::none();
}

uint64_t u64_arg(const pyb::object& v, const char* name) {
    return convert_arg(name, [&] { return to_u64(v); });
}

}  // namespace compute_faces

namespace {

// ---- waiting ---------------------------------------------------------------------------------------

// The runtime's mesh guard, or (AsyncDaemonRuntime) none: the twins run on the awaitable runtime.
template <class T, class Conv>
pyb::object run_blocking(const std::shared_ptr<RuntimeGuard>& guard, rt::Task<T> task, Conv conv) {
    T r = blocking_wait(guard, std::move(task), "this DaemonRuntime object");
    return conv(r);
}

// A blocking call whose core work (`work`, synchronous) runs on the calling thread with the interpreter
// lock released: the daemon's hook then takes the lock back on this same thread, where a hand-off to a
// runtime worker and back would cost two thread wake-ups a call. Same refusals as a blocking wait; a
// Ctrl-C that interrupted the hook ends the call with KeyboardInterrupt, as it ends a wait.
template <class F, class Conv>
pyb::object run_here(std::shared_ptr<RuntimeGuard> guard, F work, Conv conv) {
    if (blocking_refused()) raise_panic(rt::kRuntimeRefusalText);
    guard->owner().check("this DaemonRuntime object");
    std::optional<decltype(work())> r;
    bool interrupted = false;
    {
        ReleasedLock released;
        {
            RunningHere here;
            r.emplace(work());
            interrupted = here.interrupted();
        }
        released.retake();
    }
    if (interrupted) {
        PyErr_SetNone(PyExc_KeyboardInterrupt);
        throw pyb::error_already_set();
    }
    return conv(*r);
}

pyb::object handle_of(const Result<cm::DaemonHandle, cm::DaemonRuntimeError>& r) {
    if (!r) daemon_runtime_error_to_py(r.error());
    return pyb::cast(DaemonHandleObject{r->origin_hash, r->entity_id});
}

pyb::object outputs_of(const Result<std::vector<cm::CausalEvent>, cm::DaemonRuntimeError>& r) {
    if (!r) daemon_runtime_error_to_py(r.error());
    pyb::list out;
    for (const auto& ev : *r) out.append(bytes_of(ev.payload.span()));
    return out;
}

using SnapshotResult = Result<std::optional<Bytes>, std::string>;  // error: DaemonError detail

pyb::object snapshot_of(const SnapshotResult& r) {
    if (!r) daemon_error(r.error());
    if (!*r) return pyb::none();
    return bytes_of((*r)->span());
}

SnapshotResult take_snapshot(const std::shared_ptr<cm::DaemonRuntime>& inner, uint64_t origin) {
    auto r = inner->snapshot(origin);
    if (!r) return std::unexpected(r.error().to_string());
    if (!*r) return std::optional<Bytes>();
    auto enc = (*r)->try_to_bytes();
    if (!enc) return std::unexpected(enc.error().to_string());
    return std::optional<Bytes>(std::move(*enc));
}

// ---- argument specs --------------------------------------------------------------------------------

const ArgSpec kNewSpec{"DaemonRuntime()", {"mesh"}, 1};
const ArgSpec kAsyncNewSpec{"AsyncDaemonRuntime()", {"rt"}, 1};
const ArgSpec kRegisterSpec{"DaemonRuntime.register_factory()", {"kind", "factory"}, 2};
const ArgSpec kSpawnSpec{"DaemonRuntime.spawn()", {"kind", "identity", "config"}, 2};
const ArgSpec kSpawnSnapSpec{
    "DaemonRuntime.spawn_from_snapshot()", {"kind", "identity", "snapshot_bytes", "config"}, 3};
const ArgSpec kOriginSpec{"DaemonRuntime.stop()", {"origin_hash"}, 1};
const ArgSpec kDaemonSpec{"DaemonRuntime.daemon()", {"origin_hash"}, 1};
const ArgSpec kSnapshotSpec{"DaemonRuntime.snapshot()", {"origin_hash"}, 1};
const ArgSpec kPhaseSpec{"DaemonRuntime.migration_phase()", {"origin_hash"}, 1};
const ArgSpec kDeliverSpec{"DaemonRuntime.deliver()", {"origin_hash", "event"}, 2};
const ArgSpec kStartMigSpec{"DaemonRuntime.start_migration()", {"origin_hash", "source_node", "target_node"}, 3};
const ArgSpec kStartMigWithSpec{
    "DaemonRuntime.start_migration_with()", {"origin_hash", "source_node", "target_node", "opts"}, 4};
const ArgSpec kExpectSpec{"DaemonRuntime.expect_migration()", {"kind", "origin_hash", "config"}, 2};
const ArgSpec kTargetIdSpec{
    "DaemonRuntime.register_migration_target_identity()", {"kind", "identity", "config", "expected_node"}, 2};
const ArgSpec kEventSpec{"CausalEvent()", {"origin_hash", "sequence", "payload"}, 3};

std::string str_arg(const pyb::object& v, const char* name) {
    return convert_arg(name, [&] { return to_str(v); });
}

zere::EntityKeypair daemon_keypair(const pyb::object& v) {
    IdentityObject& id = convert_arg("identity", [&]() -> IdentityObject& { return identity_arg(v); });
    return id.id.at_generation(id.id.generation()).keypair();
}

cm::CausalEvent event_arg(const pyb::object& v) {
    if (!pyb::isinstance<CausalEventObject>(v)) convert_arg("event", [&] { raise_downcast(v, "CausalEvent"); });
    const auto& e = v.cast<const CausalEventObject&>();
    cm::CausalEvent ev;
    ev.link.origin_hash = e.origin_hash;
    ev.link.sequence = e.sequence;
    ev.payload = Bytes::copy_from(std::string_view(e.payload));
    ev.received_at = cm::cached_wall_ns();
    return ev;
}

cm::MigrationOpts parse_migration_opts(const pyb::object& opts) {
    if (!PyDict_Check(opts.ptr())) convert_arg("opts", [&] { raise_downcast(opts, "PyDict"); });
    cm::MigrationOpts o;
    auto item = [&](const char* key) -> pyb::object {
        PyObject* v = PyDict_GetItemWithError(opts.ptr(), pyb::str(key).ptr());
        if (!v && PyErr_Occurred()) throw pyb::error_already_set();
        return v ? pyb::reinterpret_borrow<pyb::object>(v) : pyb::object();
    };
    if (pyb::object v = item("transport_identity")) {
        if (auto f = conversion_failure([&] { o.transport_identity = to_bool(v); }))
            daemon_error("transport_identity must be bool: " + *f);
    }
    if (pyb::object v = item("phase_deadline_ms")) {
        uint64_t ms = 0;
        if (auto f = conversion_failure([&] { ms = to_u64(v); }))
            daemon_error("phase_deadline_ms must be non-negative int: " + *f);
        if (ms == 0) daemon_error("phase_deadline_ms must be above 0");
        o.phase_deadline = std::chrono::milliseconds(std::min<uint64_t>(ms, kMaxTimeoutMs));
    }
    if (pyb::object v = item("retry_not_ready_ms")) {
        uint64_t ms = 0;
        if (auto f = conversion_failure([&] { ms = to_u64(v); }))
            daemon_error("retry_not_ready_ms must be non-negative int: " + *f);
        if (ms == 0)
            o.retry_not_ready.reset();
        else
            o.retry_not_ready = std::chrono::milliseconds(std::min<uint64_t>(ms, kMaxTimeoutMs));
    }
    return o;
}

// ---- the shared members (blocking and awaitable) ---------------------------------------------------

// What one call hands to the waiting side: a task and its converter.
template <class T>
struct Op {
    rt::Task<T> task;
    pyb::object (*conv)(const T&);
};

template <class T>
pyb::object finish(DaemonRuntimeObject& self, bool awaitable, Op<T> op) {
    if (awaitable) {
        auto conv = op.conv;
        return make_awaitable(std::move(op.task), [conv](const T& v) { return conv(v); });
    }
    return run_blocking(self.runtime, std::move(op.task), op.conv);
}

void register_factory_impl(DaemonRuntimeObject& self, const pyb::args& a, const pyb::kwargs& k) {
    Args args = match_args(kRegisterSpec, a, k);
    StateLock::Shared borrow(*self.lock);
    std::string kind = str_arg(args[0], "kind");
    const auto taken = [&] { daemon_error(fmt::format("factory for kind '{}' is already registered", kind)); };
    if (!self.factories->insert(kind, args[1])) taken();
    if (self.inner->state() == cm::DaemonRuntimeState::ShuttingDown) {
        self.factories->erase(kind);
        daemon_error("daemon runtime has been shut down");
    }
    auto r = self.inner->register_factory(kind, core_factory_for(self.factories, kind));
    if (!r) {
        self.factories->erase(kind);
        daemon_runtime_error_to_py(r.error());
    }
}

pyb::object spawn_impl(DaemonRuntimeObject& self, bool awaitable, const pyb::args& a, const pyb::kwargs& k,
                       bool from_snapshot) {
    Args args = match_args(from_snapshot ? kSpawnSnapSpec : kSpawnSpec, a, k);
    StateLock::Shared borrow(*self.lock);
    std::string kind = str_arg(args[0], "kind");
    zere::EntityKeypair kp = daemon_keypair(args[1]);
    std::string snap_bytes;
    if (from_snapshot) snap_bytes = copy_bytes_arg(args[2], "snapshot_bytes");
    pyb::object config = dict_or_none_arg(args[from_snapshot ? 3 : 2], "config");
    if (!self.factories->find(kind)) daemon_error(fmt::format("no factory registered for kind '{}'", kind));
    std::optional<cm::StateSnapshot> snap;
    if (from_snapshot) {
        snap = cm::StateSnapshot::from_bytes(
            std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(snap_bytes.data()), snap_bytes.size()));
        if (!snap) daemon_error("snapshot decode failed");
    }
    cm::DaemonHostConfig cfg = parse_daemon_host_config(config);
    auto bridge = bridge_for_spawn(*self.factories, kind);
    auto inner = self.inner;
    using R = Result<cm::DaemonHandle, cm::DaemonRuntimeError>;
    rt::Task<R> task =
        from_snapshot ? as_task([inner, kind, bridge = std::move(bridge), kp, cfg, snap = std::move(*snap)]() mutable {
            return inner->spawn_from_snapshot(kind, std::move(bridge), kp, snap, cfg);
        })
                      : as_task([inner, kind, bridge = std::move(bridge), kp, cfg]() mutable {
                            return inner->spawn(kind, std::move(bridge), kp, cfg);
                        });
    return finish<R>(self, awaitable, Op<R>{std::move(task), &handle_of});
}

pyb::object stop_impl(DaemonRuntimeObject& self, bool awaitable, const pyb::args& a, const pyb::kwargs& k) {
    Args args = match_args(kOriginSpec, a, k);
    StateLock::Shared borrow(*self.lock);
    uint64_t origin = u64_arg(args[0], "origin_hash");
    using R = Result<void, cm::DaemonRuntimeError>;
    return finish<R>(self, awaitable,
                     Op<R>{as_task([inner = self.inner, origin] { return inner->stop(origin); }), &none_of});
}

pyb::object deliver_impl(DaemonRuntimeObject& self, bool awaitable, const pyb::args& a, const pyb::kwargs& k) {
    Args args = match_args(kDeliverSpec, a, k);
    StateLock::Shared borrow(*self.lock);
    uint64_t origin = u64_arg(args[0], "origin_hash");
    cm::CausalEvent ev = event_arg(args[1]);
    if (!awaitable)
        return run_here(
            self.runtime, [inner = self.inner, origin, &ev] { return inner->deliver(origin, ev); }, &outputs_of);
    using R = Result<std::vector<cm::CausalEvent>, cm::DaemonRuntimeError>;
    return finish<R>(
        self, awaitable,
        Op<R>{as_task([inner = self.inner, origin, ev = std::move(ev)] { return inner->deliver(origin, ev); }),
              &outputs_of});
}

pyb::object snapshot_impl(DaemonRuntimeObject& self, bool awaitable, const pyb::args& a, const pyb::kwargs& k) {
    Args args = match_args(kSnapshotSpec, a, k);
    StateLock::Shared borrow(*self.lock);
    uint64_t origin = u64_arg(args[0], "origin_hash");
    if (!awaitable)
        return run_here(
            self.runtime, [inner = self.inner, origin] { return take_snapshot(inner, origin); }, &snapshot_of);
    return finish<SnapshotResult>(
        self, awaitable,
        Op<SnapshotResult>{as_task([inner = self.inner, origin] { return take_snapshot(inner, origin); }),
                           &snapshot_of});
}

pyb::object start_impl(DaemonRuntimeObject& self, bool awaitable) {
    StateLock::Shared borrow(*self.lock);
    using R = Result<void, cm::DaemonRuntimeError>;
    return finish<R>(self, awaitable, Op<R>{as_task([inner = self.inner] { return inner->start(); }), &none_of});
}

pyb::object shutdown_impl(DaemonRuntimeObject& self, bool awaitable) {
    StateLock::Shared borrow(*self.lock);
    using R = Result<void, cm::DaemonRuntimeError>;
    auto task = as_task([inner = self.inner, factories = self.factories]() -> R {
        inner->shutdown();
        factories->clear();  // releases without the interpreter lock are queued by PyRef
        return {};
    });
    return finish<R>(self, awaitable, Op<R>{std::move(task), &none_of});
}

using StartResult = Result<cm::MigrationHandle, cm::DaemonRuntimeError>;

pyb::object start_migration_impl(DaemonRuntimeObject& self, bool awaitable, const pyb::args& a, const pyb::kwargs& k,
                                 bool with_opts) {
    Args args = match_args(with_opts ? kStartMigWithSpec : kStartMigSpec, a, k);
    StateLock::Shared borrow(*self.lock);
    uint64_t origin = u64_arg(args[0], "origin_hash");
    uint64_t source = u64_arg(args[1], "source_node");
    uint64_t target = u64_arg(args[2], "target_node");
    cm::MigrationOpts opts;
    if (with_opts) opts = parse_migration_opts(args[3]);
    auto task = as_task([inner = self.inner, origin, source, target, opts] {
        return inner->start_migration_with(origin, source, target, opts);
    });
    auto guard = self.runtime;
    if (awaitable)
        return make_awaitable(std::move(task), [guard](const StartResult& r) {
            if (!r) daemon_runtime_error_to_py(r.error());
            return migration_handle_of(*r, guard, true);
        });
    StartResult r = blocking_wait(guard, std::move(task), "this DaemonRuntime object");
    if (!r) daemon_runtime_error_to_py(r.error());
    return migration_handle_of(*r, guard, false);
}

void expect_migration_impl(DaemonRuntimeObject& self, const pyb::args& a, const pyb::kwargs& k) {
    Args args = match_args(kExpectSpec, a, k);
    StateLock::Shared borrow(*self.lock);
    std::string kind = str_arg(args[0], "kind");
    uint64_t origin = u64_arg(args[1], "origin_hash");
    pyb::object config = dict_or_none_arg(args[2], "config");
    cm::DaemonHostConfig cfg = parse_daemon_host_config(config);
    auto r = self.inner->expect_migration(kind, origin, cfg);
    if (!r) daemon_runtime_error_to_py(r.error());
}

void register_target_identity_impl(DaemonRuntimeObject& self, const pyb::args& a, const pyb::kwargs& k) {
    Args args = match_args(kTargetIdSpec, a, k);
    StateLock::Shared borrow(*self.lock);
    std::string kind = str_arg(args[0], "kind");
    zere::EntityKeypair kp = daemon_keypair(args[1]);
    pyb::object config = dict_or_none_arg(args[2], "config");
    cm::DaemonHostConfig cfg = parse_daemon_host_config(config);
    std::optional<uint64_t> expected;
    if (!is_none(args[3])) expected = u64_arg(args[3], "expected_node");
    auto r = self.inner->register_migration_target_identity(kind, kp, cfg, expected);
    if (!r) daemon_runtime_error_to_py(r.error());
}

pyb::object migration_phase_impl(DaemonRuntimeObject& self, const pyb::args& a, const pyb::kwargs& k) {
    Args args = match_args(kPhaseSpec, a, k);
    StateLock::Shared borrow(*self.lock);
    return phase_obj(self.inner->migration_phase(u64_arg(args[0], "origin_hash")));
}

std::string runtime_repr(const char* cls, const DaemonRuntimeObject& self) {
    return fmt::format("{}(ready={}, daemons={})", cls,
                       self.inner->state() == cm::DaemonRuntimeState::Ready ? "true" : "false",
                       self.inner->registry()->size());
}

// Adds the members both runtime classes share; `awaitable` picks the twin's forms.
// Where groups place their members: the nodes of the capability index. The local node matches a filter
// when its announcement does, or (before it announced anything) when the filter asks for nothing.
std::shared_ptr<const cm::groups::PlacementView> placement_of(const std::shared_ptr<zere::node::ZereNode>& node) {
    namespace cap = zere::capability;
    std::weak_ptr<zere::node::ZereNode> weak = node;
    const uint64_t local = node->node_id();
    auto local_match = [weak, local](const cap::CapabilityFilter& filter) {
        auto n = weak.lock();
        if (!n) return false;
        auto listed = [&](const cap::CapabilityFilter& f) {
            auto ids = cap::find_nodes(*n, f);
            return std::find(ids.begin(), ids.end(), local) != ids.end();
        };
        if (listed(cap::CapabilityFilter{})) return listed(filter);
        return filter.matches(cap::CapabilitySet{});
    };
    auto query = [weak](const cap::CapabilityFilter& filter) -> std::optional<std::vector<uint64_t>> {
        auto n = weak.lock();
        if (!n) return std::nullopt;
        return cap::find_nodes(*n, filter);
    };
    return std::make_shared<cm::groups::CallbackPlacementView>(local, std::move(local_match), std::move(query));
}

template <class Cls>
void add_runtime_members(pyb::class_<Cls>& c, const char* cls, bool awaitable) {
    const bool aw = awaitable;
    c.def(
        "start", [aw](Cls& self) { return start_impl(self, aw); },
        aw ? "start(self, /)\n--\n\nAwaitable: start the runtime and install the node's migration handler.\n\n"
             "Every awaitable of this class runs its step on the awaitable runtime: once begun, a step\n"
             "ends on its own even when its awaitable is cancelled, and what it did stays done. How to find\n"
             "out is said per method; is_ready() tells for start and shutdown."
           : "start(self, /)\n--\n\nStart the runtime and install the node's migration handler; a second start "
             "does nothing.");
    c.def(
        "shutdown", [aw](Cls& self) { return shutdown_impl(self, aw); },
        "shutdown(self, /)\n--\n\nShut the runtime down for good: every daemon is removed, the migration "
        "handler\nuninstalled and the factories released. The mesh keeps running.");
    c.def(
        "is_ready", [](Cls& self) { return self.inner->state() == cm::DaemonRuntimeState::Ready; },
        "is_ready(self, /)\n--\n\nTrue once started and until shut down.");
    c.def(
        "daemon_count", [](Cls& self) { return static_cast<uint32_t>(self.inner->registry()->size()); },
        "daemon_count(self, /)\n--\n\nThe number of daemons this runtime runs.");
    c.def(
        "daemon",
        [](Cls& self, pyb::args a, pyb::kwargs k) -> pyb::object {
            Args args = match_args(kDaemonSpec, a, k);
            const uint64_t origin = u64_arg(args[0], "origin_hash");
            std::optional<zere::EntityKeypair> kp;
            {
                pyb::gil_scoped_release unlocked;
                kp = self.inner->registry()->keypair_of(origin);
            }
            if (!kp) return pyb::none();
            return pyb::cast(DaemonHandleObject{origin, kp->entity_id()});
        },
        "daemon(self, /, origin_hash)\n--\n\nThe handle of the daemon this runtime runs under `origin_hash`, or "
        "None: how a caller\nwhose spawn was cancelled (or interrupted) finds out whether the daemon was made after "
        "all.");
    c.def("__repr__", [cls](Cls& self) { return runtime_repr(cls, self); });
    c.def(
        "register_factory", [](Cls& self, pyb::args a, pyb::kwargs k) { register_factory_impl(self, a, k); },
        "register_factory(self, /, kind, factory)\n--\n\nRegister `factory`, called with no arguments to make a "
        "`ZereDaemon`-shaped object\n(a `process(event)` method returning a list of bytes; optional `snapshot()`, "
        "`restore(state)`,\n`required_capabilities`, `optional_capabilities`), under `kind`.");
    c.def(
        "spawn", [aw](Cls& self, pyb::args a, pyb::kwargs k) { return spawn_impl(self, aw, a, k, false); },
        aw ? "spawn(self, /, kind, identity, config=None)\n--\n\nSpawn a daemon of `kind` under `identity`; "
             "`config` keys: `auto_snapshot_interval` (int, 0),\n`max_log_entries` (int, 10000). Returns a "
             "DaemonHandle. A cancelled spawn may still make the\ndaemon: daemon(identity.origin_hash) tells (a "
             "second spawn raises \"already registered\")."
           : "spawn(self, /, kind, identity, config=None)\n--\n\nSpawn a daemon of `kind` under `identity`; "
             "`config` keys: `auto_snapshot_interval` (int, 0),\n`max_log_entries` (int, 10000). Returns a "
             "DaemonHandle.");
    c.def(
        "spawn_from_snapshot", [aw](Cls& self, pyb::args a, pyb::kwargs k) { return spawn_impl(self, aw, a, k, true); },
        aw ? "spawn_from_snapshot(self, /, kind, identity, snapshot_bytes, config=None)\n--\n\nSpawn a daemon "
             "restored from the bytes `snapshot` returned; the identity must be the snapshot's.\nA cancelled call "
             "may still make the daemon: daemon(identity.origin_hash) tells."
           : "spawn_from_snapshot(self, /, kind, identity, snapshot_bytes, config=None)\n--\n\nSpawn a daemon "
             "restored from the bytes `snapshot` returned; the identity must be the snapshot's.");
    c.def(
        "stop", [aw](Cls& self, pyb::args a, pyb::kwargs k) { return stop_impl(self, aw, a, k); },
        aw ? "stop(self, /, origin_hash)\n--\n\nStop the daemon with this origin hash. A cancelled stop may still "
             "stop it: daemon(origin_hash)\nis None once it has."
           : "stop(self, /, origin_hash)\n--\n\nStop the daemon with this origin hash.");
    c.def(
        "deliver", [aw](Cls& self, pyb::args a, pyb::kwargs k) { return deliver_impl(self, aw, a, k); },
        aw ? "deliver(self, /, origin_hash, event)\n--\n\nDeliver a CausalEvent to the daemon; returns its output "
             "payloads as a list of bytes. A\ncancelled delivery may still have been processed (its outputs are "
             "then lost to the caller): the\ndaemon's snapshot, or its next output, shows it."
           : "deliver(self, /, origin_hash, event)\n--\n\nDeliver a CausalEvent to the daemon; returns its output "
             "payloads as a list of bytes.");
    c.def(
        "snapshot", [aw](Cls& self, pyb::args a, pyb::kwargs k) { return snapshot_impl(self, aw, a, k); },
        "snapshot(self, /, origin_hash)\n--\n\nThe daemon's state snapshot as bytes (for spawn_from_snapshot), or "
        "None for a\nstateless daemon.");
    c.def(
        "start_migration",
        [aw](Cls& self, pyb::args a, pyb::kwargs k) { return start_migration_impl(self, aw, a, k, false); },
        aw ? "start_migration(self, /, origin_hash, source_node, target_node)\n--\n\nStart moving a daemon from "
             "`source_node` to `target_node`; returns a migration handle.\nThe identity travels sealed in the "
             "snapshot; not-ready targets are retried for 30 s. A cancelled\nstart may still have started the "
             "migration: migration_phase(origin_hash) is not None while it\nruns, and a second start raises "
             "\"already-migrating\"."
           : "start_migration(self, /, origin_hash, source_node, target_node)\n--\n\nStart moving a daemon from "
             "`source_node` to `target_node`; returns a migration handle.\nThe identity travels sealed in the "
             "snapshot; not-ready targets are retried for 30 s.");
    c.def(
        "start_migration_with",
        [aw](Cls& self, pyb::args a, pyb::kwargs k) { return start_migration_impl(self, aw, a, k, true); },
        "start_migration_with(self, /, origin_hash, source_node, target_node, opts)\n--\n\n`start_migration` with "
        "caller-supplied options. Keys:\n`transport_identity` (bool), `retry_not_ready_ms` (int), "
        "`phase_deadline_ms` (int above 0: how\nlong each phase may wait for its peer's answer; default the node's "
        "call_deadline_ms, 30 s).");
    c.def(
        "expect_migration", [](Cls& self, pyb::args a, pyb::kwargs k) { expect_migration_impl(self, a, k); },
        "expect_migration(self, /, kind, origin_hash, config=None)\n--\n\nOn the target: accept a migrating daemon "
        "of `kind` whose identity arrives sealed in its snapshot.");
    c.def(
        "register_migration_target_identity",
        [](Cls& self, pyb::args a, pyb::kwargs k) { register_target_identity_impl(self, a, k); },
        "register_migration_target_identity(self, /, kind, identity, config=None, expected_node=None)\n--\n\nOn the "
        "target: accept a migrating daemon of `kind` that travels without its identity,\nrestoring it under "
        "`identity`. `expected_node` names the node whose snapshot is taken\n(from any node when None; a migration "
        "started on this node names its source itself).");
    c.def(
        "migration_phase", [](Cls& self, pyb::args a, pyb::kwargs k) { return migration_phase_impl(self, a, k); },
        "migration_phase(self, /, origin_hash)\n--\n\nThe current phase of the origin's migration "
        "(\"snapshot\" .. \"complete\"), or None.");
}

}  // namespace

DaemonRuntimeObject& daemon_runtime_arg(pyb::handle h, const char* name) {
    if (pyb::isinstance<DaemonRuntimeObject>(h)) return h.cast<DaemonRuntimeObject&>();
    convert_arg(name, [&] { raise_downcast(h, "DaemonRuntime"); });
    throw std::logic_error("unreachable");
}

void register_compute(Registrar& r) {
    pyb::module_& m = r.module();

    pyb::class_<DaemonRuntimeObject> rt_cls(
        m, "DaemonRuntime",
        "DaemonRuntime(mesh)\n--\n\nThe compute runtime of one mesh node: daemon factories by kind, spawned "
        "daemons,\nevent delivery, snapshots and live migration between nodes.",
        pyb::is_final());
    rt_cls.def(pyb::init([](pyb::args a, pyb::kwargs k) {
        Args args = match_args(kNewSpec, a, k);
        auto [node, guard] = rpc_parts_of_zere(args[0]);
        auto o = std::make_unique<DaemonRuntimeObject>();
        o->inner = cm::DaemonRuntime::create({node->node_id(), node->dispatch()->migration_handler_slot, {}});
        // Any node may orchestrate a migration into this one: what arrives is bound by the target's own
        // expectation (kind, origin and, when named, the sending node).
        (void)cm::migration::RuntimeMigration::attach(node, o->inner, cm::migration::OrchestratorPolicy::any());
        o->inner->set_placement_view(placement_of(node));
        o->runtime = guard;
        o->factories = std::make_shared<PyFactories>();
        return o;
    }));
    add_runtime_members(rt_cls, "DaemonRuntime", false);
    r.add_class("DaemonRuntime", rt_cls);

    pyb::class_<DaemonHandleObject> handle(m, "DaemonHandle", "A spawned daemon: its origin hash and entity id.",
                                           pyb::is_final());
    handle.def_property_readonly(
        "origin_hash", [](DaemonHandleObject& h) { return h.origin_hash; }, "64-bit hash of the daemon's identity.");
    handle.def_property_readonly(
        "entity_id", [](DaemonHandleObject& h) { return bytes_of(h.entity_id); },
        "The full 32-byte EntityId (ed25519 public key) as bytes, as Identity.entity_id returns it.");
    handle.def("__repr__",
               [](DaemonHandleObject& h) { return fmt::format("DaemonHandle(origin_hash={})", hex(h.origin_hash)); });
    r.add_class("DaemonHandle", handle);

    pyb::class_<CausalEventObject> ev(m, "CausalEvent",
                                      "CausalEvent(origin_hash, sequence, payload)\n--\n\nOne event of a causal "
                                      "chain, as delivered to a daemon.");
    ev.def(pyb::init([](pyb::args a, pyb::kwargs k) {
        Args args = match_args(kEventSpec, a, k);
        CausalEventObject e;
        e.origin_hash = u64_arg(args[0], "origin_hash");
        e.sequence = u64_arg(args[1], "sequence");
        e.payload = copy_bytes_arg(args[2], "payload");
        return e;
    }));
    ev.def_property_readonly(
        "origin_hash", [](CausalEventObject& e) { return e.origin_hash; }, "64-bit hash of the emitting entity.");
    ev.def_property_readonly(
        "sequence", [](CausalEventObject& e) { return e.sequence; }, "Sequence number in the emitter's causal chain.");
    ev.def_property_readonly(
        "payload", [](CausalEventObject& e) { return pyb::bytes(e.payload); }, "Opaque payload bytes.");
    ev.def("__repr__", [](CausalEventObject& e) {
        return fmt::format("CausalEvent(origin_hash={}, sequence={}, payload_len={})", hex(e.origin_hash), e.sequence,
                           e.payload.size());
    });
    r.add_class("CausalEvent", ev);

    define_migration_handle(r);
    define_migration_phases_iter(r);

    pyb::class_<AsyncDaemonRuntimeObject> art(
        m, "AsyncDaemonRuntime",
        "AsyncDaemonRuntime(rt)\n--\n\nThe awaitable twin of a DaemonRuntime: the same runtime and factories.",
        pyb::is_final());
    art.def(pyb::init([](pyb::args a, pyb::kwargs k) {
        Args args = match_args(kAsyncNewSpec, a, k);
        if (!pyb::isinstance<DaemonRuntimeObject>(args[0]) || pyb::isinstance<AsyncDaemonRuntimeObject>(args[0]))
            convert_arg("rt", [&] { raise_downcast(args[0], "DaemonRuntime"); });
        const auto& src = args[0].cast<const DaemonRuntimeObject&>();
        auto o = std::make_unique<AsyncDaemonRuntimeObject>();
        o->inner = src.inner;
        o->runtime = src.runtime;
        o->factories = src.factories;
        return o;
    }));
    add_runtime_members(art, "AsyncDaemonRuntime", true);
    r.add_class("AsyncDaemonRuntime", art);

    define_async_migration_handle(r);

    r.add_exception("DaemonError");
    r.add_exception("MigrationError");
}

}  // namespace qel::py

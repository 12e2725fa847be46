// The group classes over the core's groups: StandbyGroup (active member and warm standbys),
// ReplicaGroup (N interchangeable copies, load-balanced) and ForkGroup (N daemons forked from a parent).
//
// A group's core takes its own lock and, inside it, may call the kind's Python factory, which takes the
// interpreter lock. So no thread waits for a group lock while holding the interpreter lock: every call
// into a group core lets the interpreter lock go first (the getters for the moment of their read, the
// operations for their whole run, as a task on the mesh's runtime), and Python values are built only
// after the core has returned copies.

#include <fmt/format.h>

#include <cstring>

#include "compute/compute.hpp"
#include "compute/groups/fork.hpp"
#include "compute/groups/replica.hpp"
#include "compute/groups/standby.hpp"
#include "mesh/zere_frame.hpp"

namespace qel::py {

namespace {

namespace cm = qel::compute;
namespace cg = qel::compute::groups;

[[noreturn]] void group_error_to_py(const cg::GroupError& e) {
    // The core's text is "group: <kind>[: <detail>]".
    raise_exception("GroupError", "daemon: " + e.to_string());
}

// Runs `f` with the interpreter lock released (no Python object may be touched inside).
template <class F>
auto released(F&& f) -> decltype(f()) {
    ReleasedLock lock;
    return f();
}

template <class F>
auto as_task(F f) -> rt::Task<decltype(f())> {
    co_return f();
}

// The group operation as a task on the mesh's runtime, waited for with the interpreter lock released.
template <class F>
auto run_op(const std::shared_ptr<RuntimeGuard>& guard, F f) {
    return blocking_wait(guard, as_task(std::move(f)), "this group object");
}

cg::GroupSeed seed_arg(const pyb::object& v) {
    if (!PyBytes_Check(v.ptr())) convert_arg("group_seed", [&] { raise_downcast(v, "PyBytes"); });
    const auto n = static_cast<size_t>(PyBytes_GET_SIZE(v.ptr()));
    if (n != 32) daemon_error(fmt::format("group: invalid-config: group_seed must be 32 bytes, got {}", n));
    cg::GroupSeed s{};
    std::memcpy(s.data(), PyBytes_AS_STRING(v.ptr()), 32);
    return s;
}

compute::balance::LbStrategy strategy_arg(const pyb::object& v) {
    std::string name = convert_arg("lb_strategy", [&] { return to_str(v); });
    auto s = compute::balance::parse_lb_strategy(name);
    if (!s) daemon_error(fmt::format("group: invalid-config: unknown lb strategy '{}'", name));
    return *s;
}

// host_config of a group: conversion failures propagate as the interpreter's own errors.
cm::DaemonHostConfig group_host_config(const pyb::object& v) {
    pyb::object d = dict_or_none_arg(v, "host_config");
    cm::DaemonHostConfig c;
    if (is_none(d)) return c;
    auto item = [&](const char* key) -> pyb::object {
        PyObject* x = PyDict_GetItemWithError(d.ptr(), pyb::str(key).ptr());
        if (!x && PyErr_Occurred()) throw pyb::error_already_set();
        return x ? pyb::reinterpret_borrow<pyb::object>(x) : pyb::object();
    };
    if (pyb::object x = item("auto_snapshot_interval")) c.auto_snapshot_interval = to_u64(x);
    if (pyb::object x = item("max_log_entries")) {
        uint64_t n = to_u64(x);
        if (n > UINT32_MAX) {
            PyErr_SetString(PyExc_OverflowError, "out of range integral type conversion attempted");
            throw pyb::error_already_set();
        }
        c.max_log_entries = static_cast<uint32_t>(n);
    }
    return c;
}

compute::balance::RoutingRequest context_arg(const pyb::object& v) {
    pyb::object d = dict_or_none_arg(v, "ctx");
    compute::balance::RoutingRequest r;
    if (is_none(d)) return r;
    auto field = [&](const char* key, std::optional<std::string>& out) {
        PyObject* x = PyDict_GetItemWithError(d.ptr(), pyb::str(key).ptr());
        if (!x && PyErr_Occurred()) throw pyb::error_already_set();
        if (x) out = to_str(pyb::handle(x));
    };
    field("routing_key", r.routing_key);
    field("session_id", r.session_id);
    field("request_id", r.request_id);
    return r;
}

pyb::dict health_dict(const cg::GroupHealth& h) {
    pyb::dict d;
    using S = cg::GroupHealth::State;
    d["status"] = h.state == S::Healthy ? "healthy" : h.state == S::Degraded ? "degraded" : "dead";
    if (h.state == S::Degraded) {
        d["healthy"] = h.healthy;
        d["total"] = h.total;
    }
    return d;
}

pyb::list members_list(const std::vector<cg::GroupMember>& ms) {
    pyb::list out;
    for (const auto& m : ms) {
        pyb::dict d;
        d["index"] = m.index;
        d["origin_hash"] = m.origin_hash;
        d["node_id"] = m.node_id;
        d["entity_id"] = pyb::bytes(reinterpret_cast<const char*>(m.entity_id.data()), m.entity_id.size());
        d["healthy"] = m.healthy;
        out.append(d);
    }
    return out;
}

struct StandbyObject {
    StandbyObject(std::shared_ptr<cg::StandbyGroup> g, std::shared_ptr<RuntimeGuard> r)
        : group(std::move(g)), runtime(std::move(r)) {}
    StandbyObject(StandbyObject&&) = default;
    ~StandbyObject() {
        release_unlocked(group);
        release_guard(runtime);
    }
    std::shared_ptr<cg::StandbyGroup> group;
    std::shared_ptr<RuntimeGuard> runtime;
};
struct ReplicaObject {
    ReplicaObject(std::shared_ptr<cg::ReplicaGroup> g, std::shared_ptr<RuntimeGuard> r)
        : group(std::move(g)), runtime(std::move(r)) {}
    ReplicaObject(ReplicaObject&&) = default;
    ~ReplicaObject() {
        release_unlocked(group);
        release_guard(runtime);
    }
    std::shared_ptr<cg::ReplicaGroup> group;
    std::shared_ptr<RuntimeGuard> runtime;
};
struct ForkObject {
    ForkObject(std::shared_ptr<cg::ForkGroup> g, std::shared_ptr<RuntimeGuard> r)
        : group(std::move(g)), runtime(std::move(r)) {}
    ForkObject(ForkObject&&) = default;
    ~ForkObject() {
        release_unlocked(group);
        release_guard(runtime);
    }
    std::shared_ptr<cg::ForkGroup> group;
    std::shared_ptr<RuntimeGuard> runtime;
};

const ArgSpec kStandbySpawn{
    "StandbyGroup.spawn()", {"runtime", "kind", "member_count", "group_seed", "host_config"}, 4};
const ArgSpec kReplicaSpawn{
    "ReplicaGroup.spawn()", {"runtime", "kind", "replica_count", "group_seed", "lb_strategy", "host_config"}, 5};
const ArgSpec kForkSpec{"ForkGroup.fork()",
                        {"runtime", "kind", "parent_origin", "fork_seq", "fork_count", "lb_strategy", "host_config"},
                        6};
const ArgSpec kFailedSpec{"on_node_failure()", {"failed_node_id"}, 1};
const ArgSpec kRecoveredSpec{"on_node_recovery()", {"recovered_node_id"}, 1};
const ArgSpec kIndexSpec{"member_role()", {"index"}, 1};
const ArgSpec kScaleSpec{"scale_to()", {"n"}, 1};
const ArgSpec kRouteSpec{"route_event()", {"ctx"}, 0};

uint64_t u64_of(const pyb::object& v, const char* name) {
    return convert_arg(name, [&] { return to_u64(v); });
}
uint8_t u8_of(const pyb::object& v, const char* name) {
    return convert_arg(name, [&] { return to_u8(v); });
}

// The members replica and fork groups share.
template <class Obj>
void add_member_group(pyb::class_<Obj>& c) {
    c.def(
        "route_event",
        [](Obj& self, pyb::args a, pyb::kwargs k) {
        Args args = match_args(kRouteSpec, a, k);
        auto req = context_arg(args[0]);
        auto r = released([&] { return self.group->route_event(req); });
        if (!r) group_error_to_py(r.error());
        return *r;
        },
        "route_event(self, /, ctx=None)\n--\n\nThe origin hash of the member the load balancer picks; hand it to "
        "DaemonRuntime.deliver.\n`ctx` keys: `routing_key`, `session_id`, `request_id` (str).");
    c.def(
        "scale_to",
        [](Obj& self, pyb::args a, pyb::kwargs k) {
        Args args = match_args(kScaleSpec, a, k);
        uint8_t n = u8_of(args[0], "n");
        auto r = run_op(self.runtime, [g = self.group, n] { return g->scale_to(n); });
        if (!r) group_error_to_py(r.error());
        },
        "scale_to(self, /, n)\n--\n\nResize the group to `n` members (the kind is fixed at spawn); the interpreter "
        "lock is\nreleased while placement and registration run.");
    c.def(
        "on_node_failure",
        [](Obj& self, pyb::args a, pyb::kwargs k) {
        Args args = match_args(kFailedSpec, a, k);
        uint64_t node = u64_of(args[0], "failed_node_id");
        auto r = run_op(self.runtime, [g = self.group, node] { return g->on_node_failure(node); });
        if (!r) group_error_to_py(r.error());
        return pyb::bytes(reinterpret_cast<const char*>(r->data()), r->size());
        },
        "on_node_failure(self, /, failed_node_id)\n--\n\nRe-create the members of a failed node elsewhere under their "
        "identities; returns the\nindices of the re-created members as bytes.");
    c.def(
        "on_node_recovery",
        [](Obj& self, pyb::args a, pyb::kwargs k) {
        Args args = match_args(kRecoveredSpec, a, k);
        uint64_t node = u64_of(args[0], "recovered_node_id");
        run_op(self.runtime, [g = self.group, node] {
            g->on_node_recovery(node);
            return true;
        });
        },
        "on_node_recovery(self, /, recovered_node_id)\n--\n\nMembers of the node whose daemons are still registered "
        "become healthy again.");
    c.def_property_readonly(
        "health", [](Obj& self) { return health_dict(released([&] { return self.group->health(); })); },
        "{'status': 'healthy' | 'degraded' | 'dead'}, with 'healthy' and 'total' when degraded.");
    c.def_property_readonly(
        "healthy_count", [](Obj& self) { return released([&] { return self.group->healthy_count(); }); },
        "Number of healthy members.");
}

}  // namespace

void register_compute_groups(Registrar& r) {
    pyb::module_& m = r.module();

    // ---- ReplicaGroup ------------------------------------------------------------------------------
    pyb::class_<ReplicaObject> rep(m, "ReplicaGroup",
                                   "N interchangeable copies of a daemon with deterministic\nper-replica identity, "
                                   "load-balanced inbound routing, and\nauto-replacement on node failure.",
                                   pyb::is_final());
    rep.def_static(
        "spawn",
        [](pyb::args a, pyb::kwargs k) {
        Args args = match_args(kReplicaSpawn, a, k);
        DaemonRuntimeObject& rt = daemon_runtime_arg(args[0], "runtime");
        StateLock::Shared borrow(*rt.lock);
        std::string kind = convert_arg("kind", [&] { return to_str(args[1]); });
        uint8_t count = u8_of(args[2], "replica_count");
        if (!PyBytes_Check(args[3].ptr())) convert_arg("group_seed", [&] { raise_downcast(args[3], "PyBytes"); });
        auto strategy = strategy_arg(args[4]);
        auto cfg = group_host_config(args[5]);
        cg::GroupSeed seed = seed_arg(args[3]);
        auto g = run_op(rt.runtime, [inner = rt.inner, kind, count, seed, strategy, cfg] {
            return cg::ReplicaGroup::spawn(inner, kind, count, seed, strategy, cfg);
        });
        if (!g) group_error_to_py(g.error());
        return ReplicaObject{*g, rt.runtime};
        },
        "spawn(runtime, kind, replica_count, group_seed, lb_strategy, host_config=None)\n--\n\nSpawn a replica "
        "group bound to `runtime` (a started DaemonRuntime on which `kind` was\nregistered with register_factory): "
        "`replica_count` replicas (at least 1), `group_seed` a\n32-byte seed for deterministic keypair derivation, "
        "`lb_strategy` one of \"round-robin\",\n\"consistent-hash\", \"least-load\", \"least-connections\", "
        "\"random\", `host_config` an optional dict\nwith keys `auto_snapshot_interval` and `max_log_entries`. "
        "Raises GroupError with kind\n\"not-ready\", \"factory-not-found\", \"placement-failed\", \"invalid-config\" "
        "or \"registry-failed\".");
    add_member_group(rep);
    rep.def_property_readonly(
        "group_id", [](ReplicaObject& s) { return s.group->group_id(); }, "Low 32 bits of the XXH3 hash of the seed.");
    rep.def_property_readonly(
        "replicas", [](ReplicaObject& s) { return members_list(released([&] { return s.group->replicas(); })); },
        "The members as dicts: index, origin_hash, node_id, entity_id, healthy.");
    rep.def_property_readonly(
        "replica_count", [](ReplicaObject& s) { return released([&] { return s.group->replica_count(); }); },
        "Number of replicas.");
    rep.def("__repr__", [](ReplicaObject& s) { return released([&] { return s.group->describe(); }); });
    r.add_class("ReplicaGroup", rep);

    // ---- ForkGroup ---------------------------------------------------------------------------------
    pyb::class_<ForkObject> fork(m, "ForkGroup",
                                 "N daemons forked from one parent daemon at a fork sequence, each with its own\n"
                                 "identity and a lineage record tying it to the parent.",
                                 pyb::is_final());
    fork.def_static(
        "fork",
        [](pyb::args a, pyb::kwargs k) {
        Args args = match_args(kForkSpec, a, k);
        DaemonRuntimeObject& rt = daemon_runtime_arg(args[0], "runtime");
        StateLock::Shared borrow(*rt.lock);
        std::string kind = convert_arg("kind", [&] { return to_str(args[1]); });
        uint64_t parent = u64_of(args[2], "parent_origin");
        uint64_t seq = u64_of(args[3], "fork_seq");
        uint8_t count = u8_of(args[4], "fork_count");
        auto strategy = strategy_arg(args[5]);
        auto cfg = group_host_config(args[6]);
        auto g = run_op(rt.runtime, [inner = rt.inner, kind, parent, seq, count, strategy, cfg] {
            return cg::ForkGroup::fork(inner, kind, parent, seq, count, strategy, cfg);
        });
        if (!g) group_error_to_py(g.error());
        return ForkObject{*g, rt.runtime};
        },
        "fork(runtime, kind, parent_origin, fork_seq, fork_count, lb_strategy, host_config=None)\n--\n\nFork N new "
        "daemons from `parent_origin` at `fork_seq`.");
    add_member_group(fork);
    fork.def(
        "verify_lineage", [](ForkObject& s) { return released([&] { return s.group->verify_lineage(); }); },
        "verify_lineage(self, /)\n--\n\nTrue when every fork record ties its fork to the parent.");
    fork.def_property_readonly(
        "members", [](ForkObject& s) { return members_list(released([&] { return s.group->members(); })); },
        "The members as dicts: index, origin_hash, node_id, entity_id, healthy.");
    fork.def_property_readonly(
        "parent_origin", [](ForkObject& s) { return s.group->parent_origin(); }, "Origin hash of the parent.");
    fork.def_property_readonly(
        "fork_seq", [](ForkObject& s) { return s.group->fork_seq(); }, "Sequence at which the forks start.");
    fork.def_property_readonly(
        "fork_count", [](ForkObject& s) { return released([&] { return s.group->fork_count(); }); },
        "Number of forks.");
    fork.def_property_readonly(
        "fork_records",
        [](ForkObject& s) {
        auto recs = released([&] { return s.group->fork_records(); });
        pyb::list out;
        for (const auto& rec : recs) {
            pyb::dict d;
            d["index"] = rec.index;
            d["original_origin"] = rec.original_origin;
            d["forked_origin"] = rec.forked_origin;
            d["fork_seq"] = rec.fork_seq;
            d["marker_origin"] = rec.marker_origin;
            d["marker_lineage"] = rec.marker_lineage;
            d["from_snapshot_seq"] =
                rec.from_snapshot_seq ? pyb::object(pyb::int_(*rec.from_snapshot_seq)) : pyb::object(pyb::none());
            out.append(d);
        }
        return out;
        },
        "The fork records, one dict per fork with the keys `index`, `original_origin`, `forked_origin`,\n"
        "`fork_seq`, `marker_origin`, `marker_lineage` and `from_snapshot_seq` (or None); the identity\n"
        "seeds are never shown.");
    fork.def("__repr__", [](ForkObject& s) { return released([&] { return s.group->describe(); }); });
    r.add_class("ForkGroup", fork);

    // ---- StandbyGroup ------------------------------------------------------------------------------
    pyb::class_<StandbyObject> sb(m, "StandbyGroup",
                                  "One daemon kind as an active member and warm standbys: the active member's "
                                  "events are\nbuffered, standbys synced from its snapshots, and a standby promoted "
                                  "when it fails.",
                                  pyb::is_final());
    sb.def_static(
        "spawn",
        [](pyb::args a, pyb::kwargs k) {
        Args args = match_args(kStandbySpawn, a, k);
        DaemonRuntimeObject& rt = daemon_runtime_arg(args[0], "runtime");
        StateLock::Shared borrow(*rt.lock);
        std::string kind = convert_arg("kind", [&] { return to_str(args[1]); });
        uint8_t count = u8_of(args[2], "member_count");
        if (!PyBytes_Check(args[3].ptr())) convert_arg("group_seed", [&] { raise_downcast(args[3], "PyBytes"); });
        cg::GroupSeed seed = seed_arg(args[3]);
        auto cfg = group_host_config(args[4]);
        auto g = run_op(rt.runtime, [inner = rt.inner, kind, count, seed, cfg] {
            return cg::StandbyGroup::spawn(inner, kind, count, seed, cfg);
        });
        if (!g) group_error_to_py(g.error());
        return StandbyObject{*g, rt.runtime};
        },
        "spawn(runtime, kind, member_count, group_seed, host_config=None)\n--\n\nSpawn a standby group: member 0 "
        "starts as the active member, the others as standbys\nwith no snapshot (synced_through 0).");
    sb.def(
        "sync_standbys",
        [](StandbyObject& s) {
        auto r = run_op(s.runtime, [g = s.group] { return g->sync_standbys(); });
        if (!r) group_error_to_py(r.error());
        return *r;
        },
        "sync_standbys(self, /)\n--\n\nSnapshot the active member and restore it into every standby; returns the "
        "sequence synced\nthrough. Serialising the snapshot can take long: the interpreter lock is released "
        "meanwhile.");
    sb.def(
        "promote",
        [](StandbyObject& s) {
        auto r = run_op(s.runtime, [g = s.group] { return g->promote(); });
        if (!r) group_error_to_py(r.error());
        return *r;
        },
        "promote(self, /)\n--\n\nMake the best-synced healthy standby the active member (replaying the buffered "
        "events it\nhas not seen) and return its origin hash; the interpreter lock is released.");
    sb.def(
        "on_node_failure",
        [](StandbyObject& s, pyb::args a, pyb::kwargs k) -> pyb::object {
            Args args = match_args(kFailedSpec, a, k);
            uint64_t node = u64_of(args[0], "failed_node_id");
            auto r = run_op(s.runtime, [g = s.group, node] { return g->on_node_failure(node); });
            if (!r) group_error_to_py(r.error());
            return *r ? pyb::object(pyb::int_(**r)) : pyb::object(pyb::none());
        },
        "on_node_failure(self, /, failed_node_id)\n--\n\nHandle the failure of a node: promote when the active "
        "member was on it (its new origin\nis returned, else None) and re-create the members it hosted.");
    sb.def(
        "on_node_recovery",
        [](StandbyObject& s, pyb::args a, pyb::kwargs k) {
        Args args = match_args(kRecoveredSpec, a, k);
        uint64_t node = u64_of(args[0], "recovered_node_id");
        run_op(s.runtime, [g = s.group, node] {
            g->on_node_recovery(node);
            return true;
        });
        },
        "on_node_recovery(self, /, recovered_node_id)\n--\n\nMembers of the node whose daemons are still registered "
        "become healthy again.");
    sb.def(
        "member_role",
        [](StandbyObject& s, pyb::args a, pyb::kwargs k) -> pyb::object {
            Args args = match_args(kIndexSpec, a, k);
            uint8_t i = u8_of(args[0], "index");
            auto role = released([&] { return s.group->member_role(i); });
            if (!role) return pyb::none();
            return pyb::str(*role == cg::StandbyMember::Role::Active ? "active" : "standby");
        },
        "member_role(self, /, index)\n--\n\n\"active\", \"standby\", or None for an index out of range.");
    sb.def(
        "synced_through",
        [](StandbyObject& s, pyb::args a, pyb::kwargs k) -> pyb::object {
            Args args = match_args(kIndexSpec, a, k);
            uint8_t i = u8_of(args[0], "index");
            auto v = released([&] { return s.group->synced_through(i); });
            return v ? pyb::object(pyb::int_(*v)) : pyb::object(pyb::none());
        },
        "synced_through(self, /, index)\n--\n\nThe sequence the member was last synced through, or None.");
    sb.def_property_readonly(
        "health", [](StandbyObject& s) { return health_dict(released([&] { return s.group->health(); })); },
        "{'status': 'healthy' | 'degraded' | 'dead'}, with 'healthy' and 'total' when degraded.");
    sb.def_property_readonly(
        "members", [](StandbyObject& s) { return members_list(released([&] { return s.group->members(); })); },
        "The members as dicts: index, origin_hash, node_id, entity_id, healthy.");
    sb.def_property_readonly(
        "group_id", [](StandbyObject& s) { return s.group->group_id(); }, "Low 32 bits of the XXH3 hash of the seed.");
    sb.def_property_readonly(
        "active_index", [](StandbyObject& s) { return released([&] { return s.group->active_index(); }); },
        "Index of the active member.");
    sb.def_property_readonly(
        "member_count", [](StandbyObject& s) { return released([&] { return s.group->member_count(); }); },
        "Number of members.");
    sb.def_property_readonly(
        "standby_count", [](StandbyObject& s) { return released([&] { return s.group->standby_count(); }); },
        "Number of members other than the active one.");
    sb.def_property_readonly(
        "active_origin", [](StandbyObject& s) { return released([&] { return s.group->active_origin(); }); },
        "Origin hash of the active member: deliver events there.");
    sb.def_property_readonly(
        "active_healthy", [](StandbyObject& s) { return released([&] { return s.group->active_healthy(); }); },
        "Whether the active member is healthy.");
    sb.def_property_readonly(
        "buffered_event_count",
        [](StandbyObject& s) { return released([&] { return s.group->buffered_event_count(); }); },
        "Events delivered to the active member since the last full sync (kept across promotions); "
        "4096 events or 64 MiB force a sync.");
    sb.def("__repr__", [](StandbyObject& s) { return released([&] { return s.group->describe(); }); });
    r.add_class("StandbyGroup", sb);

    r.add_exception("GroupError");
}

}  // namespace qel::py

// The aggregator clients of another node: RegistryClient ("aggregator.registry": list, spawn,
// unregister) and FoldQueryClient ("fold.query": latest summaries through a TTL cache, or fresh ones),
// each with an awaitable twin. A blocking client and the awaitable clients built from it share one
// state (the core client behind a reader-writer lock), so a deadline, a TTL or a cache change made
// through one is seen by all; each call copies the core client under the read lock and works on the
// copy, so a setting changed while it runs applies to later calls only. Failures become the
// RegistryClientError or FoldQueryClientError families: one message "agg:<kind>: <detail>", with the
// attributes `kind` and `server_detail`.

#include <fmt/format.h>

#include <chrono>
#include <memory>
#include <shared_mutex>
#include <string>
#include <vector>

#include "boundary/bridge.hpp"
#include "boundary/common.hpp"
#include "boundary/holder.hpp"
#include "boundary/registry.hpp"
#include "boundary/runtimes.hpp"
#include "mesh/zere_frame.hpp"
#include "zere/aggregator/registry_client.hpp"
#include "zere/node/node.hpp"
#include "zere/rpc/client/fold_query_client.hpp"
#include "zere/rpc/client/zere_rpc.hpp"

namespace qel::py {

namespace {

namespace agg = zere::aggregator;
namespace folds = zere::folds;
using NodePtr = std::shared_ptr<zere::node::ZereNode>;

// ---- the shared states ---------------------------------------------------------------------------

struct RegistryState {
    NodePtr node;  // keeps the node alive for the client's calls
    mutable std::shared_mutex mu;
    agg::RegistryClient client;
    explicit RegistryState(NodePtr n) : node(std::move(n)), client(zere::rpc::ZereRpc::for_node(*node)) {}
};

struct FoldState {
    NodePtr node;
    mutable std::shared_mutex mu;
    folds::FoldQueryClient client;  // its copies share one cache
    explicit FoldState(NodePtr n) : node(std::move(n)), client(zere::rpc::ZereRpc::for_node(*node)) {}
};

template <class State>
struct Snapshot {
    NodePtr node;
    decltype(State::client) client;
};

template <class State>
Snapshot<State> snapshot(const State& s) {
    std::shared_lock lock(s.mu);
    return {s.node, s.client};
}

// A millisecond count as the duration the core clients hold; beyond what a signed 64-bit count of
// nanoseconds holds it saturates instead of wrapping into a negative deadline.
std::chrono::nanoseconds millis_duration(uint64_t millis) {
    constexpr uint64_t kMaxMillis = static_cast<uint64_t>(INT64_MAX) / 1'000'000ULL;
    if (millis > kMaxMillis) return std::chrono::nanoseconds::max();
    return std::chrono::seconds(millis / 1000) + std::chrono::nanoseconds((millis % 1000) * 1'000'000ULL);
}

std::string state_repr(const char* cls, const void* state) {
    return fmt::format("{}(inner=0x{:x})", cls, reinterpret_cast<uintptr_t>(state));
}

// The blocking objects hold the mesh's runtime; in a forked child it belongs to the parent.
template <class State>
using BlockingObject = RuntimeHolder<State>;

template <class State>
struct AwaitableObject {
    std::shared_ptr<State> state;
};

using RegistryObject = BlockingObject<RegistryState>;
using FoldObject = BlockingObject<FoldState>;
using AsyncRegistryObject = AwaitableObject<RegistryState>;
using AsyncFoldObject = AwaitableObject<FoldState>;

// The node and runtime of a live QelZere argument; RuntimeError once the mesh has been shut down.
std::pair<NodePtr, std::shared_ptr<RuntimeGuard>> mesh_parts(pyb::handle mesh) {
    if (!pyb::isinstance<ZereObject>(mesh)) convert_arg("mesh", [&] { raise_downcast(mesh, "QelZere"); });
    ZereObject& z = mesh.cast<ZereObject&>();
    SharedBorrow hold(z);
    if (!z.node) throw std::runtime_error(kZereShutDown);
    return {z.node, z.runtime};
}

// ---- failures ------------------------------------------------------------------------------------

pyb::str text_of(const std::string& s) {
    PyObject* o = PyUnicode_DecodeUTF8(s.data(), static_cast<Py_ssize_t>(s.size()), "replace");
    if (!o) throw pyb::error_already_set();
    return pyb::reinterpret_steal<pyb::str>(o);
}

// The instance of `type` with the message "agg:<kind>: <detail>" and the two attributes; an attribute
// that cannot be set is left out, the exception is raised all the same.
pyb::object set_kind_and_detail(pyb::handle type, const std::string& kind, const std::string& detail) {
    pyb::str message = text_of("agg:" + kind + ": " + detail);
    PyObject* inst = PyObject_CallOneArg(type.ptr(), message.ptr());
    if (!inst) throw pyb::error_already_set();
    pyb::object out = pyb::reinterpret_steal<pyb::object>(inst);
    if (PyObject_SetAttrString(inst, "kind", text_of(kind).ptr()) != 0) PyErr_Clear();
    if (PyObject_SetAttrString(inst, "server_detail", text_of(detail).ptr()) != 0) PyErr_Clear();
    return out;
}

[[noreturn]] void raise_instance(const pyb::object& inst) {
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(inst.ptr())), inst.ptr());
    throw pyb::error_already_set();
}

[[noreturn]] void registry_error_to_py(const agg::RegistryClientError& e) {
    using K = agg::RegistryError::Kind;
    std::string kind;
    std::string detail;
    switch (e.kind) {
        case agg::RegistryClientError::Kind::Rpc:
            kind = "transport";
            detail = e.rpc.to_string();
            break;
        case agg::RegistryClientError::Kind::Codec:
            kind = "codec";
            detail = e.text;
            break;
        case agg::RegistryClientError::Kind::Server:
            switch (e.server.kind) {
                case K::DecodeFailed: kind = "codec", detail = "server-decode: " + e.server.text; break;
                case K::UnknownTemplate: kind = "unknown-template", detail = e.server.text; break;
                case K::DuplicateGroupName: kind = "duplicate-group-name", detail = e.server.text; break;
                case K::SpawnRejected: kind = "spawn-rejected", detail = e.server.text; break;
                case K::SpawnNotSupported: kind = "spawn-not-supported", detail = "daemon is read-only"; break;
                case K::UnknownGroup: kind = "unknown-group", detail = e.server.text; break;
                case K::ScaleRejected: kind = "scale-rejected", detail = e.server.text; break;
                case K::ScaleNotSupported:
                    kind = "scale-not-supported", detail = "daemon doesn't accept dynamic scale";
                    break;
                case K::Unauthorized:
                    kind = "unauthorized", detail = "caller is not an operator of the target daemon's registry";
                    break;
            }
            break;
    }
    const char* type = "RegistryClientError";
    if (kind == "spawn-rejected")
        type = "SpawnRejected";
    else if (kind == "unknown-template")
        type = "UnknownTemplate";
    else if (kind == "spawn-not-supported")
        type = "SpawnNotSupported";
    else if (kind == "duplicate-group-name")
        type = "DuplicateGroupName";
    raise_instance(set_kind_and_detail(exception_type(type), kind, detail));
}

[[noreturn]] void fold_error_to_py(const folds::FoldQueryClientError& e) {
    using K = folds::FoldQueryClientError::Kind;
    std::string kind;
    std::string detail;
    switch (e.kind) {
        case K::Rpc: kind = "transport", detail = e.rpc.to_string(); break;
        case K::Codec: kind = "codec", detail = e.text; break;
        case K::ServerDecode: kind = "codec", detail = "server-decode: " + e.text; break;
        case K::UnknownKind: kind = "unknown-kind", detail = fmt::format("0x{:04x}", e.fold_kind); break;
    }
    const char* type = kind == "unknown-kind" ? "UnknownFoldKind" : "FoldQueryClientError";
    raise_instance(set_kind_and_detail(exception_type(type), kind, detail));
}

// ---- results -------------------------------------------------------------------------------------

pyb::object opt_text(const std::optional<std::string>& s) { return s ? pyb::object(text_of(*s)) : pyb::none(); }

pyb::dict group_summary_to_dict(const agg::RegistryGroupSummary& g) {
    pyb::dict d;
    d["name"] = text_of(g.name);
    std::string hex;
    for (uint8_t b : g.group_seed_fingerprint) hex += fmt::format("{:02x}", b);
    d["group_seed_fingerprint_hex"] = pyb::str(hex);
    pyb::list replicas;
    for (const auto& r : g.replicas) {
        pyb::dict rd;
        rd["generation"] = pyb::int_(r.generation);
        rd["healthy"] = pyb::bool_(r.healthy);
        rd["diagnostic"] = opt_text(r.diagnostic);
        rd["placement_node_id"] = r.placement_node_id ? pyb::object(pyb::int_(*r.placement_node_id)) : pyb::none();
        replicas.append(rd);
    }
    d["replicas"] = replicas;
    return d;
}

pyb::list group_summaries_to_list(const std::vector<agg::RegistryGroupSummary>& groups) {
    pyb::list out;
    for (const auto& g : groups) out.append(group_summary_to_dict(g));
    return out;
}

pyb::list fold_summaries_to_list(const std::vector<folds::FoldSummary>& summaries) {
    pyb::list out;
    for (const auto& s : summaries) {
        pyb::dict d;
        d["fold_kind"] = pyb::int_(s.fold_kind);
        d["source_subnet"] = pyb::str(folds::subnet_text(s.source_subnet));
        d["generation"] = pyb::int_(s.generation);
        pyb::list buckets;
        for (const auto& b : s.buckets) {
            pyb::dict bd;
            bd["name"] = text_of(b.name);
            bd["count"] = pyb::int_(b.count);
            buckets.append(bd);
        }
        d["buckets"] = buckets;
        out.append(d);
    }
    return out;
}

// ---- the operations (each owns its copy of the client and a reference to the node) ---------------

using RegistryList = Result<std::vector<agg::RegistryGroupSummary>, agg::RegistryClientError>;
using RegistrySpawn = Result<agg::RegistryGroupSummary, agg::RegistryClientError>;
using RegistryUnregister = Result<bool, agg::RegistryClientError>;

rt::Task<RegistryList> op_list(Snapshot<RegistryState> s, uint64_t target) { co_return co_await s.client.list(target); }
rt::Task<RegistrySpawn> op_spawn(Snapshot<RegistryState> s, uint64_t target, std::string templ, std::string group,
                                 uint8_t replicas) {
    co_return co_await s.client.spawn(target, std::move(templ), std::move(group), replicas);
}
rt::Task<RegistryUnregister> op_unregister(Snapshot<RegistryState> s, uint64_t target, std::string group) {
    co_return co_await s.client.unregister(target, std::move(group));
}
rt::Task<folds::FoldQueryResult> op_fold(Snapshot<FoldState> s, uint64_t target, uint16_t kind, bool now) {
    if (now) co_return co_await s.client.query_summarize_now(target, kind);
    co_return co_await s.client.query_latest(target, kind);
}

pyb::object list_result(RegistryList& r) {
    if (!r) registry_error_to_py(r.error());
    return group_summaries_to_list(*r);
}
pyb::object spawn_result(RegistrySpawn& r) {
    if (!r) registry_error_to_py(r.error());
    return group_summary_to_dict(*r);
}
pyb::object unregister_result(RegistryUnregister& r) {
    if (!r) registry_error_to_py(r.error());
    return pyb::bool_(*r);
}
pyb::object fold_result(folds::FoldQueryResult& r) {
    if (!r) fold_error_to_py(r.error());
    return fold_summaries_to_list(*r);
}

// Argument tables: `display` names the class the call came through.
struct RegistryArgs {
    uint64_t target = 0;
    std::string templ;
    std::string group;
    uint8_t replicas = 0;
};

const char* const kTarget = "target_node_id";

RegistryArgs list_args(const char* display, const pyb::args& a, const pyb::kwargs& k) {
    Args args = match_args(ArgSpec{display, {kTarget}, 1}, a, k);
    return {convert_arg(kTarget, [&] { return to_u64(args[0]); }), {}, {}, 0};
}
RegistryArgs spawn_args(const char* display, const pyb::args& a, const pyb::kwargs& k) {
    Args args = match_args(ArgSpec{display, {kTarget, "template_name", "group_name", "replica_count"}, 4}, a, k);
    RegistryArgs out;
    out.target = convert_arg(kTarget, [&] { return to_u64(args[0]); });
    out.templ = convert_arg("template_name", [&] { return to_str(args[1]); });
    out.group = convert_arg("group_name", [&] { return to_str(args[2]); });
    out.replicas = convert_arg("replica_count", [&] { return to_u8(args[3]); });
    return out;
}
RegistryArgs unregister_args(const char* display, const pyb::args& a, const pyb::kwargs& k) {
    Args args = match_args(ArgSpec{display, {kTarget, "group_name"}, 2}, a, k);
    RegistryArgs out;
    out.target = convert_arg(kTarget, [&] { return to_u64(args[0]); });
    out.group = convert_arg("group_name", [&] { return to_str(args[1]); });
    return out;
}
std::pair<uint64_t, uint16_t> fold_args(const char* display, const pyb::args& a, const pyb::kwargs& k) {
    Args args = match_args(ArgSpec{display, {kTarget, "kind"}, 2}, a, k);
    const uint64_t target = convert_arg(kTarget, [&] { return to_u64(args[0]); });
    const uint16_t kind = convert_arg("kind", [&] { return to_u16(args[1]); });
    return {target, kind};
}
uint64_t millis_arg(const char* display, const pyb::args& a, const pyb::kwargs& k) {
    Args args = match_args(ArgSpec{display, {"millis"}, 1}, a, k);
    return convert_arg("millis", [&] { return to_u64(args[0]); });
}
uint64_t target_arg(const char* display, const pyb::args& a, const pyb::kwargs& k) {
    Args args = match_args(ArgSpec{display, {kTarget}, 1}, a, k);
    return convert_arg(kTarget, [&] { return to_u64(args[0]); });
}

template <class State>
void set_deadline(State& s, uint64_t millis) {
    const auto d = millis_duration(millis);
    std::unique_lock lock(s.mu);
    s.client.with_deadline(d);
}
void set_ttl(FoldState& s, uint64_t millis) {
    const auto d = millis_duration(millis);
    std::unique_lock lock(s.mu);
    s.client.with_ttl(d);
}
void invalidate(const FoldState& s, std::optional<uint64_t> target) {
    std::shared_lock lock(s.mu);
    if (target)
        s.client.invalidate_target(*target);
    else
        s.client.invalidate_cache();
}

// The members both registry classes share: the operations differ only in how they wait.
template <class Obj, class Run>
void add_registry_ops(pyb::class_<Obj>& cls, const std::string& name, Run run, const char* list_doc,
                      const char* spawn_doc, const char* unregister_doc) {
    static std::vector<std::string> displays;  // kept for the process (the argument tables point at them)
    displays.reserve(8);
    const char* list_display = displays.emplace_back(name + ".list()").c_str();
    const char* spawn_display = displays.emplace_back(name + ".spawn()").c_str();
    const char* unregister_display = displays.emplace_back(name + ".unregister()").c_str();
    const char* deadline_display = displays.emplace_back(name + ".with_deadline()").c_str();
    cls.def(
        "with_deadline",
        [deadline_display](pyb::object self, pyb::args a, pyb::kwargs k) {
        const uint64_t millis = millis_arg(deadline_display, a, k);
        set_deadline(*self.cast<Obj&>().state, millis);
        return self;
        },
        "with_deadline(self, /, millis)\n--\n\nOverride the per-call deadline in milliseconds. Mutates\n"
        "`self` in place and returns it for chaining.");
    cls.def(
        "list",
        [run, list_display](Obj& self, pyb::args a, pyb::kwargs k) {
        RegistryArgs args = list_args(list_display, a, k);
        return run(self, op_list(snapshot(*self.state), args.target), list_result);
        },
        list_doc);
    cls.def(
        "spawn",
        [run, spawn_display](Obj& self, pyb::args a, pyb::kwargs k) {
        RegistryArgs args = spawn_args(spawn_display, a, k);
        return run(
            self,
            op_spawn(snapshot(*self.state), args.target, std::move(args.templ), std::move(args.group), args.replicas),
            spawn_result);
        },
        spawn_doc);
    cls.def(
        "unregister",
        [run, unregister_display](Obj& self, pyb::args a, pyb::kwargs k) {
        RegistryArgs args = unregister_args(unregister_display, a, k);
        return run(self, op_unregister(snapshot(*self.state), args.target, std::move(args.group)), unregister_result);
        },
        unregister_doc);
}

template <class Obj, class Run>
void add_fold_ops(pyb::class_<Obj>& cls, const std::string& name, Run run, bool blocking) {
    static std::vector<std::string> displays;
    displays.reserve(16);
    const char* ttl_display = displays.emplace_back(name + ".with_ttl()").c_str();
    const char* deadline_display = displays.emplace_back(name + ".with_deadline()").c_str();
    const char* latest_display = displays.emplace_back(name + ".query_latest()").c_str();
    const char* now_display = displays.emplace_back(name + ".query_summarize_now()").c_str();
    const char* invalidate_display = displays.emplace_back(name + ".invalidate_cache()").c_str();
    const char* target_display = displays.emplace_back(name + ".invalidate_target()").c_str();
    cls.def(
        "with_ttl",
        [ttl_display](pyb::object self, pyb::args a, pyb::kwargs k) {
        const uint64_t millis = millis_arg(ttl_display, a, k);
        set_ttl(*self.cast<Obj&>().state, millis);
        return self;
        },
        "with_ttl(self, /, millis)\n--\n\nOverride the cache TTL in milliseconds. `0` disables the\n"
        "cache entirely. Warmed cache survives the adjustment. Mutates `self` in place and returns it.");
    cls.def(
        "with_deadline",
        [deadline_display](pyb::object self, pyb::args a, pyb::kwargs k) {
        const uint64_t millis = millis_arg(deadline_display, a, k);
        set_deadline(*self.cast<Obj&>().state, millis);
        return self;
        },
        "with_deadline(self, /, millis)\n--\n\nOverride the per-call deadline in milliseconds. Mutates `self` in "
        "place\nand returns it.");
    cls.def(
        "invalidate_cache",
        [invalidate_display](Obj& self, pyb::args a, pyb::kwargs k) {
        match_args(ArgSpec{invalidate_display, {}, 0}, a, k);
        invalidate(*self.state, std::nullopt);
        },
        "invalidate_cache(self, /)\n--\n\nDrop every cached entry. Use after a topology change so the\n"
        "next query re-resolves.");
    cls.def(
        "invalidate_target",
        [target_display](Obj& self, pyb::args a, pyb::kwargs k) {
        const uint64_t target = target_arg(target_display, a, k);
        invalidate(*self.state, target);
        },
        "invalidate_target(self, /, target_node_id)\n--\n\nDrop only entries matching `target_node_id`.");
    cls.def(
        "query_latest",
        [run, latest_display](Obj& self, pyb::args a, pyb::kwargs k) {
        auto [target, kind] = fold_args(latest_display, a, k);
        return run(self, op_fold(snapshot(*self.state), target, kind, false), fold_result);
        },
        blocking ? "query_latest(self, /, target_node_id, kind)\n--\n\nQuery the aggregator's latest cached summaries. "
                   "Cache hit\nreturns immediately; miss issues a wire RPC, caches the\nresponse, and returns."
                 : "query_latest(self, /, target_node_id, kind)\n--\n\nAwaitable cached-summary query. Resolves to "
                   "``list[dict]``.");
    cls.def(
        "query_summarize_now",
        [run, now_display](Obj& self, pyb::args a, pyb::kwargs k) {
        auto [target, kind] = fold_args(now_display, a, k);
        return run(self, op_fold(snapshot(*self.state), target, kind, true), fold_result);
        },
        blocking ? "query_summarize_now(self, /, target_node_id, kind)\n--\n\nForce a fresh `SummarizeNow` query — "
                   "never cached."
                 : "query_summarize_now(self, /, target_node_id, kind)\n--\n\nAwaitable force-fresh summary query.");
}

// Blocking: wait on the mesh's runtime with the interpreter lock released, convert with it held.
// Awaitable: the operation starts at once on the awaitable runtime.
constexpr BlockingRun kBlocking{"this aggregator client"};
constexpr AwaitableRun kAwaitable{};

}  // namespace

void register_aggregator(Registrar& r) {
    pyb::module_& m = r.module();

    // ---- RegistryClient --------------------------------------------------------------------------
    pyb::class_<RegistryObject> reg(m, "RegistryClient",
                                    "RegistryClient(mesh)\n--\n\n"
                                    "Client for the `aggregator.registry` RPC service. Construct\n"
                                    "against a live `QelZere`; every operation issues a synchronous\n"
                                    "RPC against the named target node.\n\n"
                                    "Async equivalent: :class:`AsyncRegistryClient` — awaitable\n"
                                    "`list` / `spawn` / `unregister`.",
                                    pyb::is_final());
    reg.def(pyb::init([](pyb::args a, pyb::kwargs k) {
        Args args = match_args(ArgSpec{"RegistryClient()", {"mesh"}, 1}, a, k);
        auto [node, guard] = mesh_parts(args[0]);
        return std::make_unique<RegistryObject>(std::make_shared<RegistryState>(std::move(node)), std::move(guard));
    }));
    reg.def("__repr__", [](RegistryObject& self) { return state_repr("RegistryClient", self.state.get()); });
    add_registry_ops(reg, "RegistryClient", kBlocking,
                     "list(self, /, target_node_id)\n--\n\nEnumerate groups on `target_node_id`.",
                     "spawn(self, /, target_node_id, template_name, group_name, replica_count)\n--\n\n"
                     "Spawn a new group by referencing a daemon-side template.",
                     "unregister(self, /, target_node_id, group_name)\n--\n\n"
                     "Tear down a registered group by name. Returns `True` when\nthe group was found and removed; "
                     "`False` when no group\nmatched.");
    r.add_class("RegistryClient", reg);

    // ---- FoldQueryClient -------------------------------------------------------------------------
    pyb::class_<FoldObject> fold(
        m, "FoldQueryClient",
        "FoldQueryClient(mesh)\n--\n\n"
        "Client for the `fold.query` RPC service. Caches recent\n`QueryLatest` responses by "
        "`(target, kind)` with a configurable\nTTL; `SummarizeNow` always goes to the wire.\n\n"
        "Async equivalent: :class:`AsyncFoldQueryClient` — awaitable\n`query_latest` / "
        "`query_summarize_now`.",
        pyb::is_final());
    fold.def(pyb::init([](pyb::args a, pyb::kwargs k) {
        Args args = match_args(ArgSpec{"FoldQueryClient()", {"mesh"}, 1}, a, k);
        auto [node, guard] = mesh_parts(args[0]);
        return std::make_unique<FoldObject>(std::make_shared<FoldState>(std::move(node)), std::move(guard));
    }));
    fold.def("__repr__", [](FoldObject& self) { return state_repr("FoldQueryClient", self.state.get()); });
    add_fold_ops(fold, "FoldQueryClient", kBlocking, true);
    r.add_class("FoldQueryClient", fold);

    // ---- AsyncRegistryClient ---------------------------------------------------------------------
    pyb::class_<AsyncRegistryObject> areg(m, "AsyncRegistryClient",
                                          "AsyncRegistryClient(client)\n--\n\n"
                                          "The async sibling of :class:`RegistryClient`, sharing its state.\n\n"
                                          "Sync equivalent: :class:`RegistryClient`.",
                                          pyb::is_final());
    areg.def(pyb::init([](pyb::args a, pyb::kwargs k) {
        Args args = match_args(ArgSpec{"AsyncRegistryClient()", {"client"}, 1}, a, k);
        if (!pyb::isinstance<RegistryObject>(args[0]))
            convert_arg("client", [&] { raise_downcast(args[0], "RegistryClient"); });
        return std::make_unique<AsyncRegistryObject>(AsyncRegistryObject{args[0].cast<RegistryObject&>().state});
    }));
    areg.def_static(
        "from_zere",
        [](pyb::args a, pyb::kwargs k) {
        Args args = match_args(ArgSpec{"AsyncRegistryClient.from_zere()", {"mesh"}, 1}, a, k);
        auto parts = mesh_parts(args[0]);
        return AsyncRegistryObject{std::make_shared<RegistryState>(std::move(parts.first))};
        },
        "from_zere(mesh)\n--\n\nBuild directly from a `QelZere`. Convenience constructor\nfor callers that never "
        "need the sync sibling.");
    areg.def("__repr__", [](AsyncRegistryObject& self) { return state_repr("AsyncRegistryClient", self.state.get()); });
    add_registry_ops(
        areg, "AsyncRegistryClient", kAwaitable,
        "list(self, /, target_node_id)\n--\n\nAwaitable — enumerate groups on `target_node_id`. "
        "Resolves\nto ``list[dict]``.",
        "spawn(self, /, target_node_id, template_name, group_name, replica_count)\n--\n\n"
        "Awaitable — spawn a new group. Resolves to ``dict``.",
        "unregister(self, /, target_node_id, group_name)\n--\n\nAwaitable — tear down a registered group.");
    r.add_class("AsyncRegistryClient", areg);

    // ---- AsyncFoldQueryClient --------------------------------------------------------------------
    pyb::class_<AsyncFoldObject> afold(m, "AsyncFoldQueryClient",
                                       "AsyncFoldQueryClient(client)\n--\n\n"
                                       "The async sibling of :class:`FoldQueryClient`, sharing its state and cache.\n\n"
                                       "Sync equivalent: :class:`FoldQueryClient`.",
                                       pyb::is_final());
    afold.def(pyb::init([](pyb::args a, pyb::kwargs k) {
        Args args = match_args(ArgSpec{"AsyncFoldQueryClient()", {"client"}, 1}, a, k);
        if (!pyb::isinstance<FoldObject>(args[0]))
            convert_arg("client", [&] { raise_downcast(args[0], "FoldQueryClient"); });
        return std::make_unique<AsyncFoldObject>(AsyncFoldObject{args[0].cast<FoldObject&>().state});
    }));
    afold.def_static(
        "from_zere",
        [](pyb::args a, pyb::kwargs k) {
        Args args = match_args(ArgSpec{"AsyncFoldQueryClient.from_zere()", {"mesh"}, 1}, a, k);
        auto parts = mesh_parts(args[0]);
        return AsyncFoldObject{std::make_shared<FoldState>(std::move(parts.first))};
        },
        "from_zere(mesh)\n--\n\nBuild directly from a `QelZere`.");
    afold.def("__repr__", [](AsyncFoldObject& self) { return state_repr("AsyncFoldQueryClient", self.state.get()); });
    add_fold_ops(afold, "AsyncFoldQueryClient", kAwaitable, false);
    r.add_class("AsyncFoldQueryClient", afold);

    for (const char* n : {"RegistryClientError", "UnknownTemplate", "DuplicateGroupName", "SpawnRejected",
                          "SpawnNotSupported", "FoldQueryClientError", "UnknownFoldKind"})
        r.add_exception(n);
}

}  // namespace qel::py

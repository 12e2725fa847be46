// ZereQuery (an immutable planned operator tree, built by static factories), QueryBuilder (the same
// operators as a chain, through the same node builders), InMemoryChainReader (the event store queries
// read), ExecuteOptions and CachePolicy, and the runners: ZereQueryRunner waits on the query runtime
// with the interpreter lock released, AsyncZereQueryRunner runs on the awaitable runtime; a runner and
// its from_sync twin share one executor (reader, counter, result cache).

#include <fmt/format.h>

#include <cmath>

#include "boundary/bridge.hpp"
#include "boundary/runtimes.hpp"
#include "mesh/zere_frame.hpp"
#include "zeredb/chain_reader.hpp"
#include "zeredb/executor.hpp"
#include "zeredb/zeredb.hpp"

namespace qel::py {

namespace zd = qel::zeredb;
namespace zp = qel::zere::predicate;

const zd::ZereQuery& query_arg(pyb::handle h, const char* name) {
    if (!pyb::isinstance<ZereQueryObject>(h)) convert_arg(name, [&] { raise_downcast(h, "ZereQuery"); });
    return h.cast<const ZereQueryObject&>().query;
}

namespace {

// ---- argument conversions ------------------------------------------------------------------------

uint64_t u64(const pyb::object& v, const char* name) {
    return convert_arg(name, [&] { return to_u64(v); });
}
std::string text(const pyb::object& v, const char* name) {
    return convert_arg(name, [&] { return to_str(v); });
}
double real(const pyb::object& v, const char* name) {
    return convert_arg(name, [&] {
        const double d = PyFloat_AsDouble(v.ptr());
        if (d == -1.0 && PyErr_Occurred()) throw pyb::error_already_set();
        return d;
    });
}
std::vector<std::string> group_arg(const pyb::object& v) {
    if (is_none(v)) return {};
    return convert_arg("group_by", [&] { return to_str_list(v); });
}

// ---- node builders (shared by ZereQuery and QueryBuilder) ----------------------------------------

zd::ZereQuery node(zd::OperatorPlan plan) { return zd::ZereQuery::of(std::move(plan)); }

std::optional<zd::JoinKeyMode> parse_group(const std::vector<std::string>& g) {
    if (g.empty()) return std::nullopt;
    if (g.size() == 1 && g[0] == "origin") return zd::JoinKeyMode::origin();
    if (g.size() == 1 && g[0] == "seq") return zd::JoinKeyMode::seq();
    if (g.size() == 2 && g[0] == "origin" && g[1] == "seq") return zd::JoinKeyMode::origin_seq();
    if (g.size() == 1)
        zeredb_error(
            fmt::format("group_by field '{}' is not a row-intrinsic key; only 'origin' / 'seq' supported", g[0]));
    std::string list = "[";
    for (size_t i = 0; i < g.size(); ++i) list += (i ? ", " : "") + quoted_escaped(g[i]);
    zeredb_error(
        fmt::format("group_by shape {}] not supported; use [], ['origin'], ['seq'], or ['origin', 'seq']", list));
}

zd::ZereQuery make_between(uint64_t origin, uint64_t start, uint64_t end) {
    if (start >= end) zeredb_error(fmt::format("between: start ({}) must be < end ({})", start, end));
    return node(zd::op::BetweenRead{origin, start, end});
}

zd::ZereQuery make_window(const zd::ZereQuery& in, uint64_t size) {
    if (size == 0) zeredb_error("window: size must be >= 1");
    return node(zd::op::Window{in.root, zd::WindowSpec{size}});
}

struct AggregateArgs {
    std::string field;
    double p = 0;
    std::vector<std::string> group;
};

enum class Agg { Count, Sum, Avg, Min, Max, Percentile, Distinct };

zd::ZereQuery make_aggregate(const zd::ZereQuery& in, Agg which, const AggregateArgs& a) {
    if (which == Agg::Percentile && !(std::isfinite(a.p) && a.p >= 0 && a.p <= 1))
        zeredb_error("percentile: p must be in [0.0, 1.0], got " + plain_float(a.p));
    auto group = parse_group(a.group);
    switch (which) {
        case Agg::Count: return node(zd::op::AggregateCount{in.root, group});
        case Agg::Sum: return node(zd::op::AggregateNumeric{in.root, group, a.field, zd::NumericKind::Sum});
        case Agg::Avg: return node(zd::op::AggregateNumeric{in.root, group, a.field, zd::NumericKind::Avg});
        case Agg::Min:
            return node(zd::op::AggregateReduction{in.root, group, a.field, {zd::ReductionKind::Kind::Min, 0}});
        case Agg::Max:
            return node(zd::op::AggregateReduction{in.root, group, a.field, {zd::ReductionKind::Kind::Max, 0}});
        case Agg::Percentile:
            return node(
                zd::op::AggregateReduction{in.root, group, a.field, {zd::ReductionKind::Kind::Percentile, a.p}});
        case Agg::Distinct: break;
    }
    return node(zd::op::AggregateDistinct{in.root, group, a.field});
}

struct JoinArgs {
    std::string kind, key;
    std::optional<std::string> strategy;
    double watermark = 5.0;
};

zd::Duration watermark_of(double w) {
    if (!(w == 0 || (std::isfinite(w) && w > 0 && w < 18446744073709551616.0))) return {5, 0};
    if (w == 0) return {0, 0};
    double secs = std::floor(w);
    double nanos = std::nearbyint((w - secs) * 1e9);
    if (nanos >= 1e9) {
        secs += 1;
        nanos = 0;
    }
    if (secs >= 18446744073709551616.0) return {5, 0};
    return {static_cast<uint64_t>(secs), static_cast<uint32_t>(nanos)};
}

zd::ZereQuery make_join(const zd::ZereQuery& left, const zd::ZereQuery& right, const JoinArgs& a) {
    auto kind = zd::join_kind_from_text(a.kind);
    if (!kind)
        zeredb_error(fmt::format(
            "join kind '{}' not recognised; expected one of: inner, left_outer, right_outer, full_outer", a.kind));
    zd::JoinStrategy strategy = zd::JoinStrategy::HashBroadcast;
    if (a.strategy) {
        auto s = zd::join_strategy_from_text(*a.strategy);
        if (!s)
            zeredb_error(fmt::format("join strategy '{}' not recognised; expected one of: hash_broadcast, sort_merge",
                                     *a.strategy));
        strategy = *s;
    }
    zd::JoinKeyMode key = a.key == "origin"       ? zd::JoinKeyMode::origin()
                          : a.key == "seq"        ? zd::JoinKeyMode::seq()
                          : a.key == "origin,seq" ? zd::JoinKeyMode::origin_seq()
                                                  : zd::JoinKeyMode::named(a.key);
    return node(zd::op::HashJoin{left.root, right.root, key, *kind, strategy, watermark_of(a.watermark)});
}

// ---- repr ----------------------------------------------------------------------------------------

const char* join_kind_word(zd::JoinKind k) {
    switch (k) {
        case zd::JoinKind::Inner: return "Inner";
        case zd::JoinKind::LeftOuter: return "LeftOuter";
        case zd::JoinKind::RightOuter: return "RightOuter";
        case zd::JoinKind::FullOuter: return "FullOuter";
    }
    return "Inner";
}

std::string query_repr(const zd::ZereQuery& q) {
    return std::visit(
        [](const auto& o) -> std::string {
            using T = std::decay_t<decltype(o)>;
            namespace op = zd::op;
            if constexpr (std::is_same_v<T, op::AtRead>) {
                return fmt::format("ZereQuery.at(origin=0x{:016x}, seq={})", o.origin, o.seq);
            } else if constexpr (std::is_same_v<T, op::BetweenRead>) {
                return fmt::format("ZereQuery.between(origin=0x{:016x}, start={}, end={})", o.origin, o.start, o.end);
            } else if constexpr (std::is_same_v<T, op::LatestRead>) {
                return fmt::format("ZereQuery.latest(origin=0x{:016x})", o.origin);
            } else if constexpr (std::is_same_v<T, op::Filter>) {
                return "ZereQuery.filter(...)";
            } else if constexpr (std::is_same_v<T, op::AggregateCount>) {
                return "ZereQuery.count(...)";
            } else if constexpr (std::is_same_v<T, op::AggregateNumeric>) {
                return fmt::format("ZereQuery.{}(field={})", o.kind == zd::NumericKind::Sum ? "sum" : "avg",
                                   quoted_escaped(o.field_path));
            } else if constexpr (std::is_same_v<T, op::AggregateReduction>) {
                if (o.kind.kind == zd::ReductionKind::Kind::Percentile)
                    return fmt::format("ZereQuery.percentile(field={}, p={})", quoted_escaped(o.field_path),
                                       plain_float(o.kind.p));
                return fmt::format("ZereQuery.{}(field={})",
                                   o.kind.kind == zd::ReductionKind::Kind::Min ? "min" : "max",
                                   quoted_escaped(o.field_path));
            } else if constexpr (std::is_same_v<T, op::AggregateDistinct>) {
                return fmt::format("ZereQuery.distinct_count(field={})", quoted_escaped(o.field_path));
            } else if constexpr (std::is_same_v<T, op::Window>) {
                return fmt::format("ZereQuery.window(size={})", o.spec.size);
            } else if constexpr (std::is_same_v<T, op::HashJoin>) {
                return fmt::format("ZereQuery.join(kind={})", join_kind_word(o.kind));
            } else if constexpr (std::is_same_v<T, op::LineageEmit>) {
                return fmt::format("ZereQuery.lineage_emit(origin={:#x}, direction={}, entries=<{} entries>)", o.origin,
                                   o.direction == zd::LineageDirection::Back ? "Back" : "Forward", o.entries.size());
            } else {
                return "ZereQuery(...)";
            }
        },
        q.root->op);
}

pyb::object wrap_query(zd::ZereQuery q) { return pyb::cast(ZereQueryObject{std::move(q)}); }

// ---- per-operator argument tables ------------------------------------------------------------------

AggregateArgs aggregate_args(const Args& a, size_t first, Agg which) {
    AggregateArgs out;
    size_t i = first;
    if (which != Agg::Count) out.field = text(a[i++], "field");
    if (which == Agg::Percentile) out.p = real(a[i++], "p");
    out.group = group_arg(a[i]);
    return out;
}

std::vector<const char*> aggregate_names(Agg which) {
    if (which == Agg::Count) return {"group_by"};
    if (which == Agg::Percentile) return {"field", "p", "group_by"};
    return {"field", "group_by"};
}

JoinArgs join_args(const Args& a, size_t first, const pyb::args& pa, const pyb::kwargs& k, size_t watermark_index) {
    JoinArgs out;
    out.kind = text(a[first], "kind");
    out.key = text(a[first + 1], "key");
    if (!is_none(a[first + 2])) out.strategy = text(a[first + 2], "strategy");
    if (given(pa, k, watermark_index, "watermark_secs")) out.watermark = real(a[first + 3], "watermark_secs");
    return out;
}

struct AggDef {
    const char* name;
    Agg which;
    const char* doc_tail;
};

const AggDef kAggs[] = {
    {"count", Agg::Count,
     "Count rows. `group_by` is None or [] for a single bucket, or [\"origin\"], [\"seq\"] or\n"
     "[\"origin\", \"seq\"] for per-group counts."},
    {"sum", Agg::Sum, "Add a numeric field."},
    {"avg", Agg::Avg, "The arithmetic mean of a numeric field over the rows where it resolves to a number."},
    {"min", Agg::Min, "The smallest value of a numeric field."},
    {"max", Agg::Max, "The largest value of a numeric field."},
    {"percentile", Agg::Percentile, "The nearest-rank exact percentile at `p` (0 to 1) of a numeric field."},
    {"distinct_count", Agg::Distinct, "The exact number of distinct values of a field."},
};

std::string agg_signature(const AggDef& d, bool builder) {
    std::string params = builder ? "self, /, " : "inner, ";
    if (d.which != Agg::Count) params += "field, ";
    if (d.which == Agg::Percentile) params += "p, ";
    return std::string(d.name) + "(" + params + "group_by=None)";
}

// ---- the chain reader, options and runners ----------------------------------------------------------

struct ReaderObject {
    std::shared_ptr<zd::InMemoryChainReader> store = std::make_shared<zd::InMemoryChainReader>();
};

struct CachePolicyObject {
    zd::CachePolicy policy;
};

struct ExecuteOptionsObject {
    bool bypass_cache = false;
    zd::CachePolicy policy;
};

using ExecutorPtr = std::shared_ptr<const zd::LocalZereQueryExecutor>;

struct RunnerObject {
    ExecutorPtr executor;
};
struct AsyncRunnerObject {
    ExecutorPtr executor;
};

struct BuilderObject {
    std::optional<zd::ZereQuery> state;
};

rt::RuntimeHandle query_runtime() {
    // Filled under the interpreter lock; never released (it lives until the process ends).
    static std::shared_ptr<RuntimeGuard>* guard = nullptr;
    if (!guard) {
        rt::RuntimeOptions options;
        options.thread_name = "qel-py-zeredb";
        std::shared_ptr<RuntimeGuard> made;
        try {
            made = RuntimeGuard::create(options);
        } catch (pyb::error_already_set& e) {
            zeredb_error("query runtime: could not be built: " + py_error_text(e));
        }
        if (!guard) guard = new std::shared_ptr<RuntimeGuard>(std::move(made));
    }
    return (*guard)->handle();
}

std::string policy_repr(const zd::CachePolicy& p) {
    if (p.kind == zd::CachePolicy::Kind::Permanent) return "CachePolicy.permanent()";
    return fmt::format("CachePolicy.time_bound({:.3f})", static_cast<double>(p.ttl_ns) / 1e9);
}

zd::CachePolicy time_bound(double secs) {
    if (!(std::isfinite(secs) && secs >= 0)) secs = 5.0;
    const double ns = std::nearbyint(secs * 1e9);
    if (ns >= 18446744073709551615.0) return zd::CachePolicy::time_bound_ns(UINT64_MAX);
    return zd::CachePolicy::time_bound_ns(static_cast<uint64_t>(ns));
}

ExecutorPtr make_executor(const pyb::object& reader, const pyb::object& enable) {
    if (!pyb::isinstance<ReaderObject>(reader))
        convert_arg("reader", [&] { raise_downcast(reader, "InMemoryChainReader"); });
    const bool cache = is_none(enable) ? false : convert_arg("enable_cache", [&] { return to_bool(enable); });
    return zd::LocalZereQueryExecutor::create(reader.cast<const ReaderObject&>().store, cache);
}

zd::ExecuteOptions options_arg(const pyb::object& v) {
    zd::ExecuteOptions o;
    if (is_none(v)) return o;
    if (!pyb::isinstance<ExecuteOptionsObject>(v)) convert_arg("options", [&] { raise_downcast(v, "ExecuteOptions"); });
    const auto& e = v.cast<const ExecuteOptionsObject&>();
    o.bypass_cache = e.bypass_cache;
    o.cache_policy = e.policy;
    return o;
}

// The execution, drained; the executor is held for the whole run.
rt::Task<zd::DbResult<zd::Rows>> run_query(ExecutorPtr executor, rt::RuntimeHandle runtime, zd::ZereQuery query,
                                           zd::ExecuteOptions options) {
    auto stream = co_await executor->execute_async(runtime, std::move(query), std::move(options));
    if (!stream) co_return std::unexpected(stream.error());
    co_return zd::drain(std::move(*stream));
}

pyb::list rows_or_raise(const zd::DbResult<zd::Rows>& r) {
    if (!r) zeredb_execution_error(r.error());
    pyb::list out;
    for (const auto& row : *r) out.append(wrap_row(row));
    return out;
}

const char* kNoSource = ": builder has no source \xE2\x80\x94 call .at(...), .between(...), or .latest(...) first";

const zd::ZereQuery& source_of(const BuilderObject& b, const char* method) {
    if (!b.state) zeredb_error(std::string(method) + kNoSource);
    return *b.state;
}

BuilderObject builder_of(zd::ZereQuery q) { return BuilderObject{std::move(q)}; }

std::string builder_repr(const BuilderObject& b) {
    if (!b.state) return "QueryBuilder(empty)";
    return "QueryBuilder(state=" + query_repr(*b.state) + ")";
}

}  // namespace

void register_zeredb(Registrar& r) {
    pyb::module_& m = r.module();
    ZeredbValueClasses values = define_zeredb_values(m);

    // ---- ZereQuery ---------------------------------------------------------------------------------
    pyb::class_<ZereQueryObject> q(
        m, "ZereQuery",
        "A ZereDB query: a one-to-one surface of the engine's operator plan, built through the static\n"
        "factories. It carries a fully planned operator tree, so a runner does not plan again.");
    auto def_static = [&](const char* name, const std::string& sig, const std::string& doc,
                          std::vector<const char*> names, size_t required, auto body) {
        auto display = std::make_shared<std::string>(std::string("ZereQuery.") + name + "()");
        auto spec = std::make_shared<ArgSpec>(ArgSpec{display->c_str(), std::move(names), required});
        q.def_static(
            name,
            [display, spec, body](pyb::args a, pyb::kwargs k) {
            Args args = match_args(*spec, a, k);
            return wrap_query(body(args, a, k));
            },
            (sig + "\n--\n\n" + doc).c_str());
    };
    def_static("at", "at(origin, seq)", "Read the event at `seq` of the chain `origin`.", {"origin", "seq"}, 2,
               [](const Args& a, const pyb::args&, const pyb::kwargs&) {
        const uint64_t origin = u64(a[0], "origin");
        return node(zd::op::AtRead{origin, u64(a[1], "seq")});
    });
    def_static("between", "between(origin, start, end)", "Read the events of the half-open range [start, end).",
               {"origin", "start", "end"}, 3, [](const Args& a, const pyb::args&, const pyb::kwargs&) {
                   const uint64_t origin = u64(a[0], "origin");
                   const uint64_t start = u64(a[1], "start");
                   return make_between(origin, start, u64(a[2], "end"));
               });
    def_static("latest", "latest(origin)", "Read the tip event of the chain `origin`.", {"origin"}, 1,
               [](const Args& a, const pyb::args&, const pyb::kwargs&) {
        return node(zd::op::LatestRead{u64(a[0], "origin")});
    });
    def_static("filter", "filter(inner, predicate)", "Pass the rows of `inner` for which `predicate` is true.",
               {"inner", "predicate"}, 2, [](const Args& a, const pyb::args&, const pyb::kwargs&) {
                   const zd::ZereQuery& in = query_arg(a[0], "inner");
                   const zp::Predicate& p = predicate_arg(a[1], "predicate");
                   return zd::ZereQuery::filter(in, p);
               });
    def_static("window", "window(inner, size)",
               "One sentinel row per non-empty tumbling bucket of `size` sequence numbers; decode it with\n"
               "ResultRow.decode_window().",
               {"inner", "size"}, 2, [](const Args& a, const pyb::args&, const pyb::kwargs&) {
                   const zd::ZereQuery& in = query_arg(a[0], "inner");
                   return make_window(in, u64(a[1], "size"));
               });
    for (const AggDef& d : kAggs) {
        std::vector<const char*> names = {"inner"};
        for (const char* n : aggregate_names(d.which)) names.push_back(n);
        const size_t required = names.size() - 1;
        const Agg which = d.which;
        def_static(d.name, agg_signature(d, false), d.doc_tail, names, required,
                   [which](const Args& a, const pyb::args&, const pyb::kwargs&) {
            const zd::ZereQuery& in = query_arg(a[0], "inner");
            return make_aggregate(in, which, aggregate_args(a, 1, which));
        });
    }
    def_static("join", "join(left, right, kind, key, strategy=None, watermark_secs=5.0)",
               "An inner or outer hash join over row-intrinsic or payload keys. `kind`: \"inner\", \"left_outer\",\n"
               "\"right_outer\" or \"full_outer\"; `strategy`: \"hash_broadcast\" (the default) or \"sort_merge\";\n"
               "`key`: \"origin\", \"seq\", \"origin,seq\" or a payload path. The watermark has no effect under\n"
               "snapshot semantics.",
               {"left", "right", "kind", "key", "strategy", "watermark_secs"}, 4,
               [](const Args& a, const pyb::args& pa, const pyb::kwargs& k) {
        const zd::ZereQuery& left = query_arg(a[0], "left");
        const zd::ZereQuery& right = query_arg(a[1], "right");
        return make_join(left, right, join_args(a, 2, pa, k, 5));
    });
    def_static("lineage_emit", "lineage_emit(origin, entries, direction)",
               "One row per entry: origin = the entry's origin, seq = its tip_seq or 0, an empty payload.\n"
               "`direction` is \"back\" or \"forward\".",
               {"origin", "entries", "direction"}, 3,
               [](const Args& a, const pyb::args&, const pyb::kwargs&) {
        const uint64_t origin = u64(a[0], "origin");
        pyb::object fast = convert_arg("entries", [&] { return sequence_of(a[1]); });
        std::vector<zd::LineageEntry> entries;
        const Py_ssize_t n = PySequence_Fast_GET_SIZE(fast.ptr());
        for (Py_ssize_t i = 0; i < n; ++i) {
            pyb::handle item(PySequence_Fast_GET_ITEM(fast.ptr(), i));
            if (!pyb::isinstance<LineageEntryObject>(item))
                convert_arg("entries", [&] { raise_downcast(item, "LineageEntry"); });
            entries.push_back(item.cast<const LineageEntryObject&>().entry);
        }
        const std::string dir = text(a[2], "direction");
        zd::LineageDirection d = zd::LineageDirection::Back;
        if (dir == "forward")
            d = zd::LineageDirection::Forward;
        else if (dir != "back")
            zeredb_error(fmt::format("lineage direction '{}' not recognised; expected 'back' or 'forward'", dir));
        return zd::ZereQuery::lineage_emit(origin, d, std::move(entries));
    });
    q.def_static(
        "builder", [] { return BuilderObject{}; }, "builder()\n--\n\nA new, empty QueryBuilder: no source yet.");
    q.def("__repr__", [](const ZereQueryObject& s) { return query_repr(s.query); });

    // ---- QueryBuilder ------------------------------------------------------------------------------
    pyb::class_<BuilderObject> b(
        m, "QueryBuilder",
        "A ZereDB query written as a chain: ZereQuery.builder().between(...).filter(...).count(). Every\n"
        "method returns a new builder and leaves this one unchanged; build() returns the ZereQuery.");
    auto def_stage = [&](const char* name, const std::string& sig, const std::string& doc,
                         std::vector<const char*> names, size_t required, auto body) {
        auto display = std::make_shared<std::string>(std::string("QueryBuilder.") + name + "()");
        auto spec = std::make_shared<ArgSpec>(ArgSpec{display->c_str(), std::move(names), required});
        b.def(
            name,
            [display, spec, body](const BuilderObject& self, pyb::args a, pyb::kwargs k) {
            Args args = match_args(*spec, a, k);
            return body(self, args, a, k);
            },
            (sig + "\n--\n\n" + doc).c_str());
    };
    def_stage("at", "at(self, /, origin, seq)", "Start a new pipeline at one event.", {"origin", "seq"}, 2,
              [](const BuilderObject&, const Args& a, const pyb::args&, const pyb::kwargs&) {
        const uint64_t origin = u64(a[0], "origin");
        return builder_of(node(zd::op::AtRead{origin, u64(a[1], "seq")}));
    });
    def_stage("between", "between(self, /, origin, start, end)", "Start a new pipeline over [start, end).",
              {"origin", "start", "end"}, 3,
              [](const BuilderObject&, const Args& a, const pyb::args&, const pyb::kwargs&) {
        const uint64_t origin = u64(a[0], "origin");
        const uint64_t start = u64(a[1], "start");
        return builder_of(make_between(origin, start, u64(a[2], "end")));
    });
    def_stage("latest", "latest(self, /, origin)", "Start a new pipeline at the tip event.", {"origin"}, 1,
              [](const BuilderObject&, const Args& a, const pyb::args&, const pyb::kwargs&) {
        return builder_of(node(zd::op::LatestRead{u64(a[0], "origin")}));
    });
    def_stage("filter", "filter(self, /, predicate)", "As ZereQuery.filter over the current pipeline.", {"predicate"},
              1, [](const BuilderObject& self, const Args& a, const pyb::args&, const pyb::kwargs&) {
                  const zp::Predicate& p = predicate_arg(a[0], "predicate");
                  return builder_of(zd::ZereQuery::filter(source_of(self, "filter"), p));
              });
    for (const AggDef& d : kAggs) {
        const Agg which = d.which;
        const char* name = d.name;
        std::vector<const char*> names = aggregate_names(which);
        const size_t required = names.size() - 1;
        def_stage(name, agg_signature(d, true), std::string("As ZereQuery.") + name + " over the current pipeline.",
                  names, required,
                  [which, name](const BuilderObject& self, const Args& a, const pyb::args&, const pyb::kwargs&) {
            AggregateArgs args = aggregate_args(a, 0, which);
            return builder_of(make_aggregate(source_of(self, name), which, args));
        });
    }
    def_stage("window", "window(self, /, size)", "As ZereQuery.window over the current pipeline.", {"size"}, 1,
              [](const BuilderObject& self, const Args& a, const pyb::args&, const pyb::kwargs&) {
        const uint64_t size = u64(a[0], "size");
        return builder_of(make_window(source_of(self, "window"), size));
    });
    def_stage("join", "join(self, /, right, kind, key, strategy=None, watermark_secs=5.0)",
              "ZereQuery.join with build() as the left query and the remaining arguments.",
              {"right", "kind", "key", "strategy", "watermark_secs"}, 3,
              [](const BuilderObject& self, const Args& a, const pyb::args& pa, const pyb::kwargs& k) {
        const zd::ZereQuery& right = query_arg(a[0], "right");
        JoinArgs args = join_args(a, 1, pa, k, 4);
        return builder_of(make_join(source_of(self, "join"), right, args));
    });
    b.def(
        "build", [](const BuilderObject& self) { return ZereQueryObject{source_of(self, "build")}; },
        "build(self, /)\n--\n\nThe query built so far; the builder stays usable.");
    b.def("__repr__", [](const BuilderObject& self) { return builder_repr(self); });

    // ---- options -----------------------------------------------------------------------------------
    pyb::class_<ExecuteOptionsObject> eo(
        m, "ExecuteOptions",
        "ExecuteOptions(bypass_cache=False, cache_policy=None)\n--\n\n"
        "How one execution uses the runner's result cache: bypass it, or store results under\n"
        "`cache_policy` (default CachePolicy.time_bound(5.0)).");
    eo.def(pyb::init([](pyb::args a, pyb::kwargs k) {
        Args args = match_args(ArgSpec{"ExecuteOptions()", {"bypass_cache", "cache_policy"}, 0}, a, k);
        ExecuteOptionsObject o;
        if (given(a, k, 0, "bypass_cache"))
            o.bypass_cache = convert_arg("bypass_cache", [&] { return to_bool(args[0]); });
        if (!is_none(args[1])) {
            if (!pyb::isinstance<CachePolicyObject>(args[1]))
                convert_arg("cache_policy", [&] { raise_downcast(args[1], "CachePolicy"); });
            o.policy = args[1].cast<const CachePolicyObject&>().policy;
        }
        return o;
    }));
    eo.def_property_readonly(
        "bypass_cache", [](const ExecuteOptionsObject& s) { return s.bypass_cache; },
        "True when the execution neither reads nor stores the runner's result cache.");
    eo.def("__repr__", [](const ExecuteOptionsObject& s) {
        return fmt::format("ExecuteOptions(bypass_cache={}, cache_policy={})", s.bypass_cache ? "true" : "false",
                           policy_repr(s.policy));
    });

    pyb::class_<CachePolicyObject> cp(
        m, "CachePolicy", "How long a stored result answers: permanent (until evicted) or time_bound(seconds).");
    cp.def_static(
        "permanent", [] { return CachePolicyObject{zd::CachePolicy::permanent()}; },
        "permanent()\n--\n\nStored results stay until the cache evicts them for room.");
    cp.def_static(
        "time_bound",
        [](pyb::args a, pyb::kwargs k) {
        Args args = match_args(ArgSpec{"CachePolicy.time_bound()", {"seconds"}, 0}, a, k);
        const double secs = given(a, k, 0, "seconds") ? real(args[0], "seconds") : 5.0;
        return CachePolicyObject{time_bound(secs)};
        },
        "time_bound(seconds=5.0)\n--\n\nStored results answer for `seconds` (negative, NaN or infinite: 5).");
    cp.def("__repr__", [](const CachePolicyObject& s) { return policy_repr(s.policy); });

    // ---- reader --------------------------------------------------------------------------------------
    pyb::class_<ReaderObject> rd(m, "InMemoryChainReader",
                                 "InMemoryChainReader()\n--\n\n"
                                 "The event store queries read: chains of payloads by origin and sequence number,\n"
                                 "in memory for the life of the object. Runners built over it see later appends.");
    rd.def(pyb::init([](pyb::args a, pyb::kwargs k) {
        match_args(ArgSpec{"InMemoryChainReader()", {}, 0}, a, k);
        return ReaderObject{};
    }));
    rd.def(
        "append",
        [](const ReaderObject& self, pyb::args a, pyb::kwargs k) {
        Args args = match_args(ArgSpec{"InMemoryChainReader.append()", {"origin", "seq", "payload"}, 3}, a, k);
        const uint64_t origin = u64(args[0], "origin");
        const uint64_t seq = u64(args[1], "seq");
        std::vector<uint8_t> payload = convert_arg("payload", [&] { return to_byte_vec(args[2]); });
        self.store->append(origin, seq, Bytes(std::move(payload)));
        },
        "append(self, /, origin, seq, payload)\n--\n\n"
        "Store `payload` at `seq` of the chain `origin` (replacing an event there; any order, gaps allowed).");
    rd.def(
        "latest_seq",
        [](const ReaderObject& self, pyb::args a, pyb::kwargs k) -> pyb::object {
            Args args = match_args(ArgSpec{"InMemoryChainReader.latest_seq()", {"origin"}, 1}, a, k);
            auto s = self.store->latest_seq(u64(args[0], "origin"));
            return s ? pyb::object(pyb::int_(*s)) : pyb::none();
        },
        "latest_seq(self, /, origin)\n--\n\nThe highest sequence number held for `origin`, or None.");
    rd.def("__repr__", [](const ReaderObject& self) {
        return fmt::format("InMemoryChainReader(chains={})", self.store->chain_count());
    });

    // ---- runners -------------------------------------------------------------------------------------
    pyb::class_<RunnerObject> run(
        m, "ZereQueryRunner",
        "ZereQueryRunner(reader, enable_cache=False)\n--\n\n"
        "Runs queries against an InMemoryChainReader and returns the rows; with enable_cache, results\n"
        "are kept (1024 entries, 256 MiB) under each execution's cache policy.");
    run.def(pyb::init([](pyb::args a, pyb::kwargs k) {
        Args args = match_args(ArgSpec{"ZereQueryRunner()", {"reader", "enable_cache"}, 1}, a, k);
        ExecutorPtr ex = make_executor(args[0], args[1]);
        (void)query_runtime();
        return RunnerObject{std::move(ex)};
    }));
    run.def(
        "execute",
        [](const RunnerObject& self, pyb::args a, pyb::kwargs k) {
        Args args = match_args(ArgSpec{"ZereQueryRunner.execute()", {"query", "options"}, 1}, a, k);
        zd::ZereQuery query = query_arg(args[0], "query");
        zd::ExecuteOptions options = options_arg(args[1]);
        rt::RuntimeHandle runtime = query_runtime();
        auto got = blocking_wait(runtime, run_query(self.executor, runtime, std::move(query), std::move(options)));
        return rows_or_raise(got);
        },
        "execute(self, /, query, options=None)\n--\n\n"
        "The rows of `query` as a list of ResultRow; ZereDbError (with `kind`) when the execution fails.\n"
        "The interpreter lock is released meanwhile.");

    pyb::class_<AsyncRunnerObject> arun(
        m, "AsyncZereQueryRunner",
        "AsyncZereQueryRunner(reader, enable_cache=False)\n--\n\n"
        "The awaitable twin of ZereQueryRunner; from_sync shares a runner's executor and cache.");
    arun.def(pyb::init([](pyb::args a, pyb::kwargs k) {
        Args args = match_args(ArgSpec{"AsyncZereQueryRunner()", {"reader", "enable_cache"}, 1}, a, k);
        return AsyncRunnerObject{make_executor(args[0], args[1])};
    }));
    arun.def_static(
        "from_sync",
        [](pyb::args a, pyb::kwargs k) {
        Args args = match_args(ArgSpec{"AsyncZereQueryRunner.from_sync()", {"runner"}, 1}, a, k);
        if (!pyb::isinstance<RunnerObject>(args[0]))
            convert_arg("runner", [&] { raise_downcast(args[0], "ZereQueryRunner"); });
        return AsyncRunnerObject{args[0].cast<const RunnerObject&>().executor};
        },
        "from_sync(runner)\n--\n\nAn awaitable runner sharing `runner`'s executor (reader, cache).");
    arun.def(
        "execute",
        [](const AsyncRunnerObject& self, pyb::args a, pyb::kwargs k) {
        Args args = match_args(ArgSpec{"AsyncZereQueryRunner.execute()", {"query", "options"}, 1}, a, k);
        zd::ZereQuery query = query_arg(args[0], "query");
        zd::ExecuteOptions options = options_arg(args[1]);
        return make_awaitable(run_query(self.executor, bridge_runtime(), std::move(query), std::move(options)),
                              [](const zd::DbResult<zd::Rows>& r) -> pyb::object { return rows_or_raise(r); });
        },
        "execute(self, /, query, options=None)\n--\n\nAwaitable variant of :meth:`ZereQueryRunner.execute`.");

    r.add_class("ZereQuery", q);
    r.add_class("ResultRow", values.result_row);
    r.add_class("ExecuteOptions", eo);
    r.add_class("CachePolicy", cp);
    r.add_class("InMemoryChainReader", rd);
    r.add_class("ZereQueryRunner", run);
    r.add_class("AsyncZereQueryRunner", arun);
    r.add_class("AggregateResult", values.aggregate_result);
    r.add_class("GroupKey", values.group_key);
    r.add_class("JoinedRow", values.joined_row);
    r.add_class("WindowBoundary", values.window_boundary);
    r.add_class("LineageEntry", values.lineage_entry);
    r.add_class("Predicate", values.predicate);
    r.add_class("QueryBuilder", b);
    r.add_exception("ZereDbError");
}

}  // namespace qel::py

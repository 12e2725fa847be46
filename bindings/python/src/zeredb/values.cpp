// The ZereDB value classes: Predicate (row filters over the synthetic per-row tag view, every field
// path on the Dataforts axis), ResultRow with its three payload decoders and what they give
// (AggregateResult, GroupKey, WindowBoundary, JoinedRow), and LineageEntry. All immutable; none but
// LineageEntry can be called.

#include <fmt/format.h>

#include <charconv>
#include <cmath>

#include "boundary/value_class.hpp"
#include "mesh/zere_frame.hpp"
#include "zeredb/aggregate.hpp"
#include "zeredb/join.hpp"
#include "zeredb/window.hpp"
#include "zeredb/zeredb.hpp"

namespace qel::py {

namespace zp = qel::zere::predicate;
namespace zd = qel::zeredb;

void zeredb_error(const std::string& message) { raise_exception("ZereDbError", message); }

void zeredb_execution_error(const zd::ZereDbError& e) {
    pyb::handle type = exception_type("ZereDbError");
    pyb::str message(e.to_string());
    PyObject* inst = PyObject_CallOneArg(type.ptr(), message.ptr());
    if (!inst) throw pyb::error_already_set();
    pyb::object out = pyb::reinterpret_steal<pyb::object>(inst);
    if (PyObject_SetAttrString(inst, "kind", pyb::str(std::string(e.kind_name())).ptr()) != 0) PyErr_Clear();
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(inst)), inst);
    throw pyb::error_already_set();
}

namespace {

std::string shortest(double v, std::chars_format f) {
    char buf[400];
    auto r = std::to_chars(buf, buf + sizeof buf, v, f);
    return std::string(buf, r.ptr);
}

// The debug text of a float: at least one digit after the point; exponent form below 1e-4 and from
// 1e16 on (finite, non-zero).
std::string debug_float(double v) {
    if (std::isnan(v)) return "NaN";
    if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
    const double a = std::fabs(v);
    if (a != 0 && (a < 1e-4 || a >= 1e16)) {
        std::string s = shortest(v, std::chars_format::scientific);  // 2.5e-05, 1e+16
        const size_t e = s.find('e');
        std::string mant = s.substr(0, e), exp = s.substr(e + 1);
        bool neg = false;
        if (!exp.empty() && (exp[0] == '+' || exp[0] == '-')) {
            neg = exp[0] == '-';
            exp.erase(0, 1);
        }
        while (exp.size() > 1 && exp[0] == '0') exp.erase(0, 1);
        return mant + "e" + (neg ? "-" : "") + exp;
    }
    std::string s = shortest(v, std::chars_format::fixed);
    if (s.find('.') == std::string::npos) s += ".0";
    return s;
}

}  // namespace

std::string plain_float(double v) {
    if (std::isnan(v)) return "NaN";
    if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
    return shortest(v, std::chars_format::fixed);
}

const zp::Predicate& predicate_arg(pyb::handle h, const char* name) {
    if (!pyb::isinstance<PredicateObject>(h)) convert_arg(name, [&] { raise_downcast(h, "Predicate"); });
    return h.cast<const PredicateObject&>().value;
}

pyb::object wrap_row(zd::ResultRow row) { return pyb::cast(ResultRowObject{std::move(row)}); }

namespace {

// ---- Predicate -------------------------------------------------------------------------------------

std::string key_debug(const zp::TagKey& k) {
    return fmt::format("TagKey {{ axis: Dataforts, key: {} }}", quoted_escaped(k.key));
}

std::string predicate_debug(const zp::Predicate& p);

std::string list_debug(std::span<const zp::Predicate> items) {
    std::string out = "[";
    for (size_t i = 0; i < items.size(); ++i) {
        if (i) out += ", ";
        out += predicate_debug(items[i]);
    }
    return out + "]";
}

std::string predicate_debug(const zp::Predicate& p) {
    return std::visit(
        [&](const auto& n) -> std::string {
            using T = std::decay_t<decltype(n)>;
            if constexpr (std::is_same_v<T, zp::leaf::Exists>) {
                return fmt::format("Exists {{ key: {} }}", key_debug(n.key));
            } else if constexpr (std::is_same_v<T, zp::leaf::Equals>) {
                return fmt::format("Equals {{ key: {}, value: {} }}", key_debug(n.key), quoted_escaped(n.value));
            } else if constexpr (std::is_same_v<T, zp::leaf::NumericAtLeast>) {
                return fmt::format("NumericAtLeast {{ key: {}, threshold: {} }}", key_debug(n.key),
                                   debug_float(n.threshold));
            } else if constexpr (std::is_same_v<T, zp::leaf::NumericAtMost>) {
                return fmt::format("NumericAtMost {{ key: {}, threshold: {} }}", key_debug(n.key),
                                   debug_float(n.threshold));
            } else if constexpr (std::is_same_v<T, zp::leaf::NumericInRange>) {
                return fmt::format("NumericInRange {{ key: {}, min: {}, max: {} }}", key_debug(n.key),
                                   debug_float(n.min), debug_float(n.max));
            } else if constexpr (std::is_same_v<T, zp::leaf::SemverAtLeast>) {
                return fmt::format("SemverAtLeast {{ key: {}, version: {} }}", key_debug(n.key),
                                   quoted_escaped(n.version));
            } else if constexpr (std::is_same_v<T, zp::leaf::StringPrefix>) {
                return fmt::format("StringPrefix {{ key: {}, prefix: {} }}", key_debug(n.key),
                                   quoted_escaped(n.prefix));
            } else if constexpr (std::is_same_v<T, zp::leaf::StringMatches>) {
                return fmt::format("StringMatches {{ key: {}, pattern: {} }}", key_debug(n.key),
                                   quoted_escaped(n.pattern));
            } else if constexpr (std::is_same_v<T, zp::detail::AndNode>) {
                return "And(" + list_debug(p.clauses()) + ")";
            } else if constexpr (std::is_same_v<T, zp::detail::OrNode>) {
                return "Or(" + list_debug(p.clauses()) + ")";
            } else if constexpr (std::is_same_v<T, zp::detail::NotNode>) {
                return "Not(" + predicate_debug(p.inner()) + ")";
            } else {
                return std::string(zp::kind_name(p.kind()));  // not built by this class
            }
        },
        p.node());
}

zp::TagKey field_key(std::string field) { return zp::TagKey{zp::TagAxis::Dataforts, std::move(field)}; }

double float_arg(const pyb::object& v, const char* name) {
    return convert_arg(name, [&] {
        const double d = PyFloat_AsDouble(v.ptr());
        if (d == -1.0 && PyErr_Occurred()) throw pyb::error_already_set();
        return d;
    });
}

std::string text_arg(const pyb::object& v, const char* name) {
    return convert_arg(name, [&] { return to_str(v); });
}

std::vector<zp::Predicate> predicate_list(const pyb::object& v) {
    pyb::object fast = convert_arg("predicates", [&] { return sequence_of(v); });
    std::vector<zp::Predicate> out;
    const Py_ssize_t n = PySequence_Fast_GET_SIZE(fast.ptr());
    out.reserve(static_cast<size_t>(n));
    for (Py_ssize_t i = 0; i < n; ++i)
        out.push_back(predicate_arg(pyb::handle(PySequence_Fast_GET_ITEM(fast.ptr(), i)), "predicates"));
    return out;
}

PredicateObject composite(Result<zp::Predicate, zp::PredicateBoundError> r) {
    if (!r) zeredb_error("predicate: " + r.error().to_string());
    return PredicateObject{std::move(*r)};
}

template <class Leaf, class Make>
void field_factory(pyb::class_<PredicateObject>& cls, const char* name, std::vector<const char*> params, Make make,
                   const char* doc) {
    const std::string display = std::string("Predicate.") + name + "()";
    auto spec = std::make_shared<ArgSpec>();
    spec->names = params;
    spec->required = params.size();
    auto text = std::make_shared<std::string>(display);
    spec->display = text->c_str();
    cls.def_static(
        name,
        [spec, text, make](pyb::args a, pyb::kwargs k) {
        Args args = match_args(*spec, a, k);
        return PredicateObject{zp::Predicate(make(args))};
        },
        doc);
}

void define_predicate(pyb::module_& m, ZeredbValueClasses& out) {
    pyb::class_<PredicateObject> cls(
        m, "Predicate",
        "A predicate constructor for ZereQuery.filter, wrapping the predicate language that also selects\n"
        "nodes by their tags. The factories mirror the variants useful for row filtering against the\n"
        "synthetic per-row tag view; field paths target its Dataforts axis: a row-intrinsic name\n"
        "(\"origin\", \"seq\") resolves to the key joins and aggregates use, a JSON path (\"severity\",\n"
        "\"a.b.c\") to the flattened JSON-object payload field. and_, or_ and not_ compose predicates\n"
        "already built (no operator overloading).");
    field_factory<zp::leaf::Exists>(
        cls, "exists", {"field"}, [](const Args& a) { return zp::leaf::Exists{field_key(text_arg(a[0], "field"))}; },
        "exists(field)\n--\n\nThe field is present, with any value.");
    field_factory<zp::leaf::Equals>(
        cls, "equals", {"field", "value"},
        [](const Args& a) {
        std::string f = text_arg(a[0], "field");
        return zp::leaf::Equals{field_key(std::move(f)), text_arg(a[1], "value")};
        },
        "equals(field, value)\n--\n\nString equality.");
    field_factory<zp::leaf::NumericAtLeast>(
        cls, "numeric_at_least", {"field", "threshold"},
        [](const Args& a) {
        std::string f = text_arg(a[0], "field");
        return zp::leaf::NumericAtLeast{field_key(std::move(f)), float_arg(a[1], "threshold")};
        },
        "numeric_at_least(field, threshold)\n--\n\nThe field is at least `threshold`.");
    field_factory<zp::leaf::NumericAtMost>(
        cls, "numeric_at_most", {"field", "threshold"},
        [](const Args& a) {
        std::string f = text_arg(a[0], "field");
        return zp::leaf::NumericAtMost{field_key(std::move(f)), float_arg(a[1], "threshold")};
        },
        "numeric_at_most(field, threshold)\n--\n\nThe field is at most `threshold`.");
    field_factory<zp::leaf::NumericInRange>(
        cls, "numeric_in_range", {"field", "min", "max"},
        [](const Args& a) {
        std::string f = text_arg(a[0], "field");
        const double lo = float_arg(a[1], "min");
        const double hi = float_arg(a[2], "max");
        if (!std::isfinite(lo) || !std::isfinite(hi) || lo > hi)
            zeredb_error(fmt::format("numeric_in_range: requires finite min <= max (got min={}, max={})",
                                     plain_float(lo), plain_float(hi)));
        return zp::leaf::NumericInRange{field_key(std::move(f)), lo, hi};
        },
        "numeric_in_range(field, min, max)\n--\n\nThe field lies in [min, max], both bounds inclusive.");
    field_factory<zp::leaf::SemverAtLeast>(
        cls, "semver_at_least", {"field", "version"},
        [](const Args& a) {
        std::string f = text_arg(a[0], "field");
        return zp::leaf::SemverAtLeast{field_key(std::move(f)), text_arg(a[1], "version")};
        },
        "semver_at_least(field, version)\n--\n\nThe field is a semantic version at least `version`.");
    field_factory<zp::leaf::StringPrefix>(
        cls, "string_prefix", {"field", "prefix"},
        [](const Args& a) {
        std::string f = text_arg(a[0], "field");
        return zp::leaf::StringPrefix{field_key(std::move(f)), text_arg(a[1], "prefix")};
        },
        "string_prefix(field, prefix)\n--\n\nThe field starts with `prefix`.");
    field_factory<zp::leaf::StringMatches>(
        cls, "string_matches", {"field", "pattern"},
        [](const Args& a) {
        std::string f = text_arg(a[0], "field");
        return zp::leaf::StringMatches{field_key(std::move(f)), text_arg(a[1], "pattern")};
        },
        "string_matches(field, pattern)\n--\n\n`pattern` occurs in the field as a substring (regular expressions "
        "are\nleft to a later feature).");
    cls.def_static(
        "and_",
        [](pyb::args a, pyb::kwargs k) {
        Args args = match_args(ArgSpec{"Predicate.and_()", {"predicates"}, 1}, a, k);
        return composite(zp::Predicate::make_and(predicate_list(args[0])));
        },
        "and_(predicates)\n--\n\nAll of `predicates` hold; an empty list is true.");
    cls.def_static(
        "or_",
        [](pyb::args a, pyb::kwargs k) {
        Args args = match_args(ArgSpec{"Predicate.or_()", {"predicates"}, 1}, a, k);
        return composite(zp::Predicate::make_or(predicate_list(args[0])));
        },
        "or_(predicates)\n--\n\nOne of `predicates` holds; an empty list is false.");
    cls.def_static(
        "not_",
        [](pyb::args a, pyb::kwargs k) {
        Args args = match_args(ArgSpec{"Predicate.not_()", {"predicate"}, 1}, a, k);
        return composite(zp::Predicate::make_not(predicate_arg(args[0], "predicate")));
        },
        "not_(predicate)\n--\n\n`predicate` does not hold.");
    cls.def("__repr__", [](const PredicateObject& self) { return "Predicate(" + predicate_debug(self.value) + ")"; });
    out.predicate = cls;
}

// ---- results -----------------------------------------------------------------------------------------

struct GroupKeyObject {
    zd::GroupKey key;
};
struct AggregateResultObject {
    zd::AggregateRowPayload payload;
};
struct WindowBoundaryObject {
    zd::WindowBoundary window;
};
struct JoinedRowObject {
    zd::JoinedRowPayload joined;
};

std::string hex16(uint64_t v) { return fmt::format("0x{:016x}", v); }
std::string hex_short(uint64_t v) { return fmt::format("{:#x}", v); }

std::string row_repr(const zd::ResultRow& r) {
    return fmt::format("ResultRow(origin={}, seq={}, payload=<{} bytes>)", hex16(r.origin), r.seq, r.payload.size());
}

std::string group_repr(const zd::GroupKey& g) {
    switch (g.kind) {
        case zd::GroupKey::Kind::OriginSeq:
            return fmt::format("GroupKey(origin={}, seq={})", hex_short(g.origin), g.seq);
        case zd::GroupKey::Kind::Origin: return fmt::format("GroupKey(origin={})", hex_short(g.origin));
        case zd::GroupKey::Kind::Seq: return fmt::format("GroupKey(seq={})", g.seq);
    }
    return "GroupKey(<?>)";
}

const char* group_kind(const zd::GroupKey& g) {
    switch (g.kind) {
        case zd::GroupKey::Kind::Origin: return "origin";
        case zd::GroupKey::Kind::Seq: return "seq";
        case zd::GroupKey::Kind::OriginSeq: return "origin_seq";
    }
    return "origin";
}

bool counted(zd::AggregateFunction f) {
    return f == zd::AggregateFunction::Count || f == zd::AggregateFunction::DistinctCount;
}

std::optional<double> aggregate_value(const zd::AggregateValue& v) {
    if (counted(v.kind)) return static_cast<double>(v.count);
    return v.value;
}

std::string aggregate_repr(const zd::AggregateRowPayload& p) {
    std::string value = "None";
    if (auto v = aggregate_value(p.value)) value = plain_float(*v);
    return fmt::format("AggregateResult(kind={}, group={}, value={})",
                       quoted_escaped(std::string(zd::aggregate_kind_name(p.value.kind))),
                       p.group ? group_repr(*p.group) : std::string("None"), value);
}

pyb::object opt_u64(bool present, uint64_t v) { return present ? pyb::object(pyb::int_(v)) : pyb::none(); }

void define_results(pyb::module_& m, ZeredbValueClasses& out) {
    pyb::class_<ResultRowObject> row(m, "ResultRow",
                                     "One row of a query result: origin, seq and payload. Rows made by aggregates,\n"
                                     "windows and joins carry an encoded record; decode it with the decode_* methods.");
    row.def_property_readonly(
        "origin", [](const ResultRowObject& s) { return s.row.origin; },
        "The origin hash of the chain the row comes from (0 for a row made by an aggregate, a window or a\njoin).");
    row.def_property_readonly(
        "seq", [](const ResultRowObject& s) { return s.row.seq; },
        "The row's sequence on its chain (a window row: its window's start; an aggregate or a join row: 0).");
    row.def_property_readonly(
        "payload", [](const ResultRowObject& s) { return pyb::bytes(std::string(s.row.payload.as_string_view())); },
        "The row's opaque payload bytes.");
    row.def(
        "decode_aggregate",
        [](const ResultRowObject& s) -> pyb::object {
            auto d = zd::AggregateRowPayload::decode(s.row.payload.span());
            if (!d) return pyb::none();
            return pyb::cast(AggregateResultObject{std::move(*d)});
        },
        "decode_aggregate(self, /)\n--\n\nThe AggregateResult the payload encodes, or None.");
    row.def(
        "decode_joined",
        [](const ResultRowObject& s) -> pyb::object {
            auto d = zd::JoinedRowPayload::decode(s.row.payload.span());
            if (!d) return pyb::none();
            return pyb::cast(JoinedRowObject{std::move(*d)});
        },
        "decode_joined(self, /)\n--\n\nThe JoinedRow the payload encodes, or None.");
    row.def(
        "decode_window",
        [](const ResultRowObject& s) -> pyb::object {
            auto d = zd::WindowBoundary::decode(s.row.payload.span());
            if (!d) return pyb::none();
            return pyb::cast(WindowBoundaryObject{std::move(*d)});
        },
        "decode_window(self, /)\n--\n\nThe WindowBoundary the payload encodes, or None.");
    row.def("__repr__", [](const ResultRowObject& s) { return row_repr(s.row); });
    out.result_row = row;

    pyb::class_<GroupKeyObject> group(m, "GroupKey", "The group of a grouped aggregate.");
    group.def_property_readonly(
        "kind", [](const GroupKeyObject& s) { return std::string(group_kind(s.key)); },
        "What the rows were grouped by: `origin`, `seq` or `origin_seq`.");
    group.def_property_readonly(
        "origin", [](const GroupKeyObject& s) { return opt_u64(s.key.kind != zd::GroupKey::Kind::Seq, s.key.origin); },
        "The group's origin, or None when grouped by `seq` alone.");
    group.def_property_readonly(
        "seq", [](const GroupKeyObject& s) { return opt_u64(s.key.kind != zd::GroupKey::Kind::Origin, s.key.seq); },
        "The group's seq, or None when grouped by `origin` alone.");
    group.def("__repr__", [](const GroupKeyObject& s) { return group_repr(s.key); });
    out.group_key = group;

    pyb::class_<AggregateResultObject> agg(m, "AggregateResult", "The decoded payload of an aggregate row.");
    agg.def_property_readonly(
        "group",
        [](const AggregateResultObject& s) -> pyb::object {
            if (!s.payload.group) return pyb::none();
            return pyb::cast(GroupKeyObject{*s.payload.group});
        },
        "The GroupKey of a grouped aggregate's row, None for an ungrouped one.");
    agg.def_property_readonly(
        "kind",
        [](const AggregateResultObject& s) { return std::string(zd::aggregate_kind_name(s.payload.value.kind)); },
        "The function: `count`, `sum`, `avg`, `min`, `max`, `distinct_count` or `percentile`.");
    agg.def_property_readonly(
        "value",
        [](const AggregateResultObject& s) -> pyb::object {
            auto v = aggregate_value(s.payload.value);
            return v ? pyb::object(pyb::float_(*v)) : pyb::none();
        },
        "The result as a float (a count as well); None for `avg`, `min`, `max` or `percentile` over no values.");
    agg.def_property_readonly(
        "count",
        [](const AggregateResultObject& s) { return opt_u64(counted(s.payload.value.kind), s.payload.value.count); },
        "The count as an int for `count` and `distinct_count`, else None.");
    agg.def("__repr__", [](const AggregateResultObject& s) { return aggregate_repr(s.payload); });
    out.aggregate_result = agg;

    pyb::class_<WindowBoundaryObject> win(m, "WindowBoundary", "The decoded payload of one tumbling-window bucket.");
    win.def_property_readonly(
        "start", [](const WindowBoundaryObject& s) { return s.window.start; },
        "The first seq of the window (a multiple of the window size).");
    win.def_property_readonly(
        "end", [](const WindowBoundaryObject& s) { return s.window.end; },
        "The seq just past the window: `start` + size, saturating at 2**64 - 1.");
    win.def_property_readonly(
        "rows",
        [](const WindowBoundaryObject& s) {
        pyb::list l;
        for (const auto& r : s.window.rows) l.append(wrap_row(r));
        return l;
        },
        "The rows whose seq falls in the window, by seq then origin.");
    win.def("__repr__", [](const WindowBoundaryObject& s) {
        return fmt::format("WindowBoundary(start={}, end={}, rows=<{} rows>)", s.window.start, s.window.end,
                           s.window.rows.size());
    });
    out.window_boundary = win;

    pyb::class_<JoinedRowObject> joined(m, "JoinedRow", "The decoded payload of one join output row.");
    joined.def_property_readonly(
        "left",
        [](const JoinedRowObject& s) -> pyb::object { return s.joined.left ? wrap_row(*s.joined.left) : pyb::none(); },
        "The left side's row, None where an outer join found none.");
    joined.def_property_readonly(
        "right",
        [](const JoinedRowObject& s) -> pyb::object {
            return s.joined.right ? wrap_row(*s.joined.right) : pyb::none();
        },
        "The right side's row, None where an outer join found none.");
    joined.def("__repr__", [](const JoinedRowObject& s) {
        return fmt::format("JoinedRow(left={}, right={})", s.joined.left ? row_repr(*s.joined.left) : "None",
                           s.joined.right ? row_repr(*s.joined.right) : "None");
    });
    out.joined_row = joined;

    pyb::class_<LineageEntryObject> lin(
        m, "LineageEntry",
        "LineageEntry(origin, depth, tip_seq=None)\n--\n\n"
        "One chain reached during a caller-side lineage walk, for ZereQuery.lineage_emit.");
    lin.def(pyb::init([](pyb::args a, pyb::kwargs k) {
        Args args = match_args(ArgSpec{"LineageEntry()", {"origin", "depth", "tip_seq"}, 2}, a, k);
        LineageEntryObject o;
        o.entry.origin = convert_arg("origin", [&] { return to_u64(args[0]); });
        o.entry.depth = convert_arg("depth", [&] { return to_u32(args[1]); });
        if (!is_none(args[2])) o.entry.tip_seq = convert_arg("tip_seq", [&] { return to_u64(args[2]); });
        return o;
    }));
    lin.def_property_readonly(
        "origin", [](const LineageEntryObject& s) { return s.entry.origin; }, "Origin hash of the chain.");
    lin.def_property_readonly(
        "depth", [](const LineageEntryObject& s) { return s.entry.depth; },
        "Hops from the walk's start; 0 for the start origin.");
    lin.def_property_readonly(
        "tip_seq",
        [](const LineageEntryObject& s) { return opt_u64(s.entry.tip_seq.has_value(), s.entry.tip_seq.value_or(0)); },
        "Best-known tip seq of the chain; lineage_emit puts it in the row's seq (0 when None).");
    lin.def("__repr__", [](const LineageEntryObject& s) {
        std::string out = fmt::format("LineageEntry(origin={}, depth={}", hex_short(s.entry.origin), s.entry.depth);
        if (s.entry.tip_seq) out += fmt::format(", tip_seq={}", *s.entry.tip_seq);
        return out + ")";
    });
    out.lineage_entry = lin;
}

}  // namespace

ZeredbValueClasses define_zeredb_values(pyb::module_& m) {
    ZeredbValueClasses out;
    define_results(m, out);
    define_predicate(m, out);
    return out;
}

}  // namespace qel::py

#include "zeredb/query.hpp"

#include <fmt/format.h>

#include <cmath>

namespace qel::zeredb {

std::string_view budget_name(BudgetKind kind) noexcept {
    switch (kind) {
        case BudgetKind::MaxRows: return "MaxRows";
        case BudgetKind::MaxDuration: return "MaxDuration";
        case BudgetKind::MaxBytesScanned: return "MaxBytesScanned";
    }
    return "MaxRows";
}

std::string hex_id(uint64_t v) { return fmt::format("0x{:x}", v); }

ZereDbError ZereDbError::historical_range_unavailable(uint64_t chain, SeqRange range, std::vector<SeqRange> available) {
    ZereDbError e{Kind::HistoricalRangeUnavailable};
    e.id = chain;
    e.range = range;
    e.available = std::move(available);
    return e;
}
ZereDbError ZereDbError::lineage_max_depth_exceeded(uint64_t origin, uint64_t max_depth) {
    ZereDbError e{Kind::LineageMaxDepthExceeded};
    e.id = origin;
    e.number = max_depth;
    return e;
}
ZereDbError ZereDbError::lineage_cycle_detected(uint64_t origin, uint64_t length) {
    ZereDbError e{Kind::LineageCycleDetected};
    e.id = origin;
    e.number = length;
    return e;
}
ZereDbError ZereDbError::join_memory_exceeded(uint64_t threshold, std::string strategy) {
    ZereDbError e{Kind::JoinMemoryExceeded};
    e.number = threshold;
    e.text = std::move(strategy);
    return e;
}
ZereDbError ZereDbError::query_budget_exceeded(BudgetKind kind, uint64_t used, uint64_t limit) {
    ZereDbError e{Kind::QueryBudgetExceeded};
    e.budget = kind;
    e.number = used;
    e.limit = limit;
    return e;
}
ZereDbError ZereDbError::partial_result(std::string reason, uint64_t rows) {
    ZereDbError e{Kind::PartialResult};
    e.text = std::move(reason);
    e.number = rows;
    return e;
}
ZereDbError ZereDbError::planner(std::string message) {
    ZereDbError e{Kind::PlannerError};
    e.text = std::move(message);
    return e;
}
ZereDbError ZereDbError::executor(uint64_t node, std::string message) {
    ZereDbError e{Kind::ExecutorError};
    e.id = node;
    e.text = std::move(message);
    return e;
}
ZereDbError ZereDbError::no_capable_holder(uint64_t chain, std::string requirement) {
    ZereDbError e{Kind::NoCapableHolder};
    e.id = chain;
    e.text = std::move(requirement);
    return e;
}
ZereDbError ZereDbError::ambiguous_discovery(uint64_t count, std::string predicate) {
    ZereDbError e{Kind::AmbiguousDiscovery};
    e.number = count;
    e.text = std::move(predicate);
    return e;
}
ZereDbError ZereDbError::cancelled() { return ZereDbError{Kind::QueryCancelled}; }
ZereDbError ZereDbError::unauthorized() { return ZereDbError{Kind::Unauthorized}; }

namespace {
std::string range_text(SeqRange r) { return fmt::format("{}..{}", r.start, r.end); }
}  // namespace

std::string ZereDbError::to_string() const {
    switch (kind) {
        case Kind::HistoricalRangeUnavailable: {
            std::string list = "[";
            for (size_t i = 0; i < available.size(); ++i) {
                if (i) list += ", ";
                list += range_text(available[i]);
            }
            list += "]";
            return "no holder for chain " + hex_id(id) + " seq range " + range_text(range) + " (available: " + list +
                   ")";
        }
        case Kind::LineageMaxDepthExceeded:
            return fmt::format("lineage walk for {} exceeded max_depth={}", hex_id(id), number);
        case Kind::LineageCycleDetected:
            return fmt::format("lineage cycle detected starting at {}; cycle length={}", hex_id(id), number);
        case Kind::JoinMemoryExceeded:
            return fmt::format("join memory exceeded threshold={} bytes for {}", number, text);
        case Kind::QueryBudgetExceeded:
            return fmt::format("query budget exceeded ({}): used={} limit={}", budget_name(budget), number, limit);
        case Kind::PartialResult: return fmt::format("partial result: {} ({} rows)", text, number);
        case Kind::PlannerError: return "planner error: " + text;
        case Kind::ExecutorError: return "executor error on node " + hex_id(id) + ": " + text;
        case Kind::NoCapableHolder: return "no node holds chain " + hex_id(id) + " matching the requirement: " + text;
        case Kind::AmbiguousDiscovery:
            return fmt::format("discovered predicate is ambiguous ({} origins match): {}", number, text);
        case Kind::QueryCancelled: return "query cancelled";
        case Kind::Unauthorized: return "caller is not authorized to read one of the chains in this query";
    }
    return {};
}

std::string_view ZereDbError::kind_name() const noexcept {
    switch (kind) {
        case Kind::HistoricalRangeUnavailable: return "historical_range_unavailable";
        case Kind::LineageMaxDepthExceeded: return "lineage_max_depth_exceeded";
        case Kind::LineageCycleDetected: return "lineage_cycle_detected";
        case Kind::JoinMemoryExceeded: return "join_memory_exceeded";
        case Kind::QueryBudgetExceeded: return "query_budget_exceeded";
        case Kind::PartialResult: return "partial_result";
        case Kind::PlannerError: return "planner_error";
        case Kind::ExecutorError: return "executor_error";
        case Kind::NoCapableHolder: return "no_capable_holder";
        case Kind::AmbiguousDiscovery: return "ambiguous_discovery";
        case Kind::QueryCancelled: return "query_cancelled";
        case Kind::Unauthorized: return "unauthorized";
    }
    return "unknown";
}

std::string_view direction_text(LineageDirection d) noexcept {
    return d == LineageDirection::Back ? "back" : "forward";
}

std::string_view join_kind_text(JoinKind k) noexcept {
    switch (k) {
        case JoinKind::Inner: return "inner";
        case JoinKind::LeftOuter: return "left_outer";
        case JoinKind::RightOuter: return "right_outer";
        case JoinKind::FullOuter: return "full_outer";
    }
    return "inner";
}
std::string_view join_strategy_text(JoinStrategy s) noexcept {
    return s == JoinStrategy::HashBroadcast ? "hash_broadcast" : "sort_merge";
}
std::optional<JoinKind> join_kind_from_text(std::string_view text) noexcept {
    for (auto k : {JoinKind::Inner, JoinKind::LeftOuter, JoinKind::RightOuter, JoinKind::FullOuter})
        if (join_kind_text(k) == text) return k;
    return std::nullopt;
}
std::optional<JoinStrategy> join_strategy_from_text(std::string_view text) noexcept {
    for (auto s : {JoinStrategy::HashBroadcast, JoinStrategy::SortMerge})
        if (join_strategy_text(s) == text) return s;
    return std::nullopt;
}

CachePolicy CachePolicy::time_bound(double secs) {
    if (!std::isfinite(secs) || secs < 0) secs = 5.0;
    const double ns = secs * 1e9;
    const uint64_t ttl = ns >= 18446744073709551615.0 ? UINT64_MAX : static_cast<uint64_t>(ns);
    return time_bound_ns(ttl);
}

// ---- operator nodes -------------------------------------------------------------------------------

namespace {

// Moves the child links of `plan` into `out`.
void detach_children(OperatorPlan& plan, std::vector<NodePtr>& out) {
    auto take = [&](NodePtr& p) {
        if (p) out.push_back(std::move(p));
    };
    std::visit(
        [&](auto& o) {
        using T = std::decay_t<decltype(o)>;
        if constexpr (std::is_same_v<T, op::HashJoin>) {
            take(o.left);
            take(o.right);
        } else if constexpr (requires { o.input; }) {
            take(o.input);
        }
        },
        plan);
}

// The child links still to be released by the outermost node destructor running on this thread.
thread_local std::vector<NodePtr>* t_teardown = nullptr;

}  // namespace

OperatorNode::~OperatorNode() {
    // A node released while a teardown is running hands its children to that teardown and returns:
    // only the outermost destructor loops, so the stack depth stays constant whatever the plan depth.
    if (t_teardown) {
        detach_children(op, *t_teardown);
        return;
    }
    std::vector<NodePtr> pending;
    detach_children(op, pending);
    if (pending.empty()) return;
    t_teardown = &pending;
    while (!pending.empty()) {
        NodePtr child = std::move(pending.back());
        pending.pop_back();
        child.reset();  // a last owner's destructor appends the grandchildren to `pending`
    }
    t_teardown = nullptr;
}

// ---- constructors ---------------------------------------------------------------------------------

namespace {
NodePtr node(OperatorPlan plan) {
    auto n = std::make_shared<OperatorNode>();
    n->op = std::move(plan);
    return n;
}

DbResult<std::optional<JoinKeyMode>> group_mode(const std::vector<std::string>& names) {
    if (names.empty()) return std::optional<JoinKeyMode>{};
    if (names.size() == 1 && names[0] == "origin") return std::optional<JoinKeyMode>{JoinKeyMode::origin()};
    if (names.size() == 1 && names[0] == "seq") return std::optional<JoinKeyMode>{JoinKeyMode::seq()};
    if (names.size() == 2 && names[0] == "origin" && names[1] == "seq")
        return std::optional<JoinKeyMode>{JoinKeyMode::origin_seq()};
    return std::unexpected(
        ZereDbError::planner("group_by must be empty, [\"origin\"], [\"seq\"] or [\"origin\", \"seq\"]"));
}
}  // namespace

ZereQuery ZereQuery::of(OperatorPlan plan) { return ZereQuery{node(std::move(plan))}; }

ZereQuery ZereQuery::at_read(uint64_t origin, uint64_t seq) { return of(op::AtRead{origin, seq}); }

DbResult<ZereQuery> ZereQuery::between_read(uint64_t origin, uint64_t start, uint64_t end) {
    if (start >= end) return std::unexpected(ZereDbError::planner("between: start must be < end"));
    return of(op::BetweenRead{origin, start, end});
}

ZereQuery ZereQuery::latest_read(uint64_t origin) { return of(op::LatestRead{origin}); }

DbResult<ZereQuery> ZereQuery::multi_read(std::vector<uint64_t> origins, uint64_t start, uint64_t end) {
    if (start >= end) return std::unexpected(ZereDbError::planner("multi_read: start must be < end"));
    if (origins.empty() || origins.size() > kMaxMultiReadOrigins)
        return std::unexpected(ZereDbError::planner("multi_read: between 1 and 4096 origins"));
    return of(op::MultiRead{std::move(origins), start, end});
}

ZereQuery ZereQuery::lineage_emit(uint64_t origin, LineageDirection direction, std::vector<LineageEntry> entries) {
    return of(op::LineageEmit{origin, direction, std::move(entries)});
}

ZereQuery ZereQuery::filter(const ZereQuery& input, const zere::predicate::Predicate& predicate) {
    return filter_wire(input, PredicateWire::from_predicate(predicate));
}

ZereQuery ZereQuery::filter_wire(const ZereQuery& input, PredicateWire predicate) {
    return of(op::Filter{input.root, std::move(predicate)});
}

DbResult<ZereQuery> ZereQuery::count(const ZereQuery& input, const std::vector<std::string>& group_by) {
    auto g = group_mode(group_by);
    if (!g) return std::unexpected(g.error());
    return of(op::AggregateCount{input.root, *g});
}

DbResult<ZereQuery> ZereQuery::numeric(const ZereQuery& input, NumericKind kind, std::string field,
                                       const std::vector<std::string>& group_by) {
    auto g = group_mode(group_by);
    if (!g) return std::unexpected(g.error());
    return of(op::AggregateNumeric{input.root, *g, std::move(field), kind});
}

DbResult<ZereQuery> ZereQuery::reduction(const ZereQuery& input, ReductionKind kind, std::string field,
                                         const std::vector<std::string>& group_by) {
    auto g = group_mode(group_by);
    if (!g) return std::unexpected(g.error());
    return of(op::AggregateReduction{input.root, *g, std::move(field), kind});
}

DbResult<ZereQuery> ZereQuery::distinct(const ZereQuery& input, std::string field,
                                        const std::vector<std::string>& group_by) {
    auto g = group_mode(group_by);
    if (!g) return std::unexpected(g.error());
    return of(op::AggregateDistinct{input.root, *g, std::move(field)});
}

DbResult<ZereQuery> ZereQuery::window(const ZereQuery& input, uint64_t size) {
    if (size == 0) return std::unexpected(ZereDbError::planner("window: size must be >= 1"));
    return of(op::Window{input.root, WindowSpec{size}});
}

ZereQuery ZereQuery::join(const ZereQuery& left, const ZereQuery& right, std::string_view key, JoinKind kind,
                          JoinStrategy strategy, Duration watermark) {
    JoinKeyMode mode = key == "origin"       ? JoinKeyMode::origin()
                       : key == "seq"        ? JoinKeyMode::seq()
                       : key == "origin,seq" ? JoinKeyMode::origin_seq()
                                             : JoinKeyMode::named(std::string(key));
    return of(op::HashJoin{left.root, right.root, std::move(mode), kind, strategy, watermark});
}

}  // namespace qel::zeredb

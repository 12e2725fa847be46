#pragma once
// The planned query: result rows, the operator tree, execution options and the one error type of the
// query engine.
//
// A query is immutable once built. Composite operators hold their children as shared, immutable nodes,
// so building a composite from existing queries leaves them usable and copies nothing.

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/bytes.hpp"
#include "base/result.hpp"
#include "zere/predicate/wire.hpp"

namespace qel::zeredb {

using zere::predicate::PredicateWire;

// One row of a result. Rows read from a chain carry the event; rows made by aggregates, windows and
// joins are sentinels with an encoded record as payload. The payload is shared, never copied.
struct ResultRow {
    uint64_t origin = 0;
    uint64_t seq = 0;
    Bytes payload;

    friend bool operator==(const ResultRow&, const ResultRow&) = default;
};
using Rows = std::vector<ResultRow>;

// ---- errors ---------------------------------------------------------------------------------------

enum class BudgetKind : uint8_t { MaxRows = 0, MaxDuration = 1, MaxBytesScanned = 2 };
std::string_view budget_name(BudgetKind kind) noexcept;

struct SeqRange {
    uint64_t start = 0;
    uint64_t end = 0;
    friend bool operator==(const SeqRange&, const SeqRange&) = default;
};

struct ZereDbError {
    enum class Kind : uint8_t {
        HistoricalRangeUnavailable = 0,
        LineageMaxDepthExceeded = 1,
        LineageCycleDetected = 2,
        JoinMemoryExceeded = 3,
        QueryBudgetExceeded = 4,
        PartialResult = 5,
        PlannerError = 6,
        ExecutorError = 7,
        NoCapableHolder = 8,
        AmbiguousDiscovery = 9,
        QueryCancelled = 10,
        Unauthorized = 11,
    };
    Kind kind = Kind::PlannerError;
    // chain / origin / node, depending on the kind
    uint64_t id = 0;
    // max_depth, cycle length, threshold, used, row count or match count
    uint64_t number = 0;
    // budget limit
    uint64_t limit = 0;
    BudgetKind budget = BudgetKind::MaxRows;
    // message, strategy, reason, requirement or predicate text
    std::string text;
    SeqRange range;
    std::vector<SeqRange> available;

    static ZereDbError historical_range_unavailable(uint64_t chain, SeqRange range, std::vector<SeqRange> available);
    static ZereDbError lineage_max_depth_exceeded(uint64_t origin, uint64_t max_depth);
    static ZereDbError lineage_cycle_detected(uint64_t origin, uint64_t length);
    static ZereDbError join_memory_exceeded(uint64_t threshold, std::string strategy);
    static ZereDbError query_budget_exceeded(BudgetKind kind, uint64_t used, uint64_t limit);
    static ZereDbError partial_result(std::string reason, uint64_t rows);
    static ZereDbError planner(std::string message);
    static ZereDbError executor(uint64_t node, std::string message);
    static ZereDbError no_capable_holder(uint64_t chain, std::string requirement);
    static ZereDbError ambiguous_discovery(uint64_t count, std::string predicate);
    static ZereDbError cancelled();
    static ZereDbError unauthorized();

    // The display text.
    std::string to_string() const;
    // The fixed lower-case identifier callers see as the error's kind.
    std::string_view kind_name() const noexcept;

    friend bool operator==(const ZereDbError&, const ZereDbError&) = default;
};

// "0x" and lower-case hex digits without leading zeros: 0x0, 0xff.
std::string hex_id(uint64_t v);

template <class T>
using DbResult = Result<T, ZereDbError>;

// ---- plan -----------------------------------------------------------------------------------------

struct JoinKeyMode {
    enum class Kind : uint8_t { Origin = 0, Seq = 1, OriginSeq = 2, Field = 3 };
    Kind kind = Kind::Origin;
    std::string field;  // Field only

    static JoinKeyMode origin() { return {Kind::Origin, {}}; }
    static JoinKeyMode seq() { return {Kind::Seq, {}}; }
    static JoinKeyMode origin_seq() { return {Kind::OriginSeq, {}}; }
    static JoinKeyMode named(std::string name) { return {Kind::Field, std::move(name)}; }
    friend bool operator==(const JoinKeyMode&, const JoinKeyMode&) = default;
};

enum class NumericKind : uint8_t { Sum = 0, Avg = 1 };
struct ReductionKind {
    enum class Kind : uint8_t { Min = 0, Max = 1, Percentile = 2 };
    Kind kind = Kind::Min;
    double p = 0;  // Percentile only
    friend bool operator==(const ReductionKind&, const ReductionKind&) = default;
};

struct WindowSpec {  // the one variant TumblingSeq (index 0)
    uint64_t size = 1;
    friend bool operator==(const WindowSpec&, const WindowSpec&) = default;
};

enum class LineageDirection : uint8_t { Back = 0, Forward = 1 };
std::string_view direction_text(LineageDirection d) noexcept;

struct LineageEntry {
    uint64_t origin = 0;
    uint32_t depth = 0;
    std::optional<uint64_t> tip_seq;
    friend bool operator==(const LineageEntry&, const LineageEntry&) = default;
};

enum class JoinKind : uint8_t { Inner = 0, LeftOuter = 1, RightOuter = 2, FullOuter = 3 };
enum class JoinStrategy : uint8_t { HashBroadcast = 0, SortMerge = 1 };
std::string_view join_kind_text(JoinKind k) noexcept;
std::string_view join_strategy_text(JoinStrategy s) noexcept;
std::optional<JoinKind> join_kind_from_text(std::string_view text) noexcept;
std::optional<JoinStrategy> join_strategy_from_text(std::string_view text) noexcept;

struct Duration {
    uint64_t secs = 0;
    uint32_t nanos = 0;
    friend bool operator==(const Duration&, const Duration&) = default;
};

struct CostEstimate {
    uint64_t bandwidth_bytes = 0;
    uint64_t latency_ms = 0;
    friend bool operator==(const CostEstimate&, const CostEstimate&) = default;
};

struct OperatorNode;
using NodePtr = std::shared_ptr<const OperatorNode>;

namespace op {
struct AtRead {
    uint64_t origin = 0;
    uint64_t seq = 0;
};
struct BetweenRead {
    uint64_t origin = 0;
    uint64_t start = 0;
    uint64_t end = 0;
};
struct LatestRead {
    uint64_t origin = 0;
};
struct Filter {
    NodePtr input;
    PredicateWire predicate;
};
struct LineageEmit {
    uint64_t origin = 0;
    LineageDirection direction = LineageDirection::Back;
    std::vector<LineageEntry> entries;
};
struct AggregateCount {
    NodePtr input;
    std::optional<JoinKeyMode> group_by;
};
struct AggregateNumeric {
    NodePtr input;
    std::optional<JoinKeyMode> group_by;
    std::string field_path;
    NumericKind kind = NumericKind::Sum;
};
struct AggregateReduction {
    NodePtr input;
    std::optional<JoinKeyMode> group_by;
    std::string field_path;
    ReductionKind kind;
};
struct AggregateDistinct {
    NodePtr input;
    std::optional<JoinKeyMode> group_by;
    std::string field_path;
};
struct Window {
    NodePtr input;
    WindowSpec spec;
};
struct HashJoin {
    NodePtr left;
    NodePtr right;
    JoinKeyMode key_mode;
    JoinKind kind = JoinKind::Inner;
    JoinStrategy strategy = JoinStrategy::HashBroadcast;
    Duration watermark{5, 0};
};
struct NotYetImplemented {
    std::string detail;
    NodePtr input;  // optional
};
// Several chains at once: each origin's [start, end) in list order.
struct MultiRead {
    std::vector<uint64_t> origins;
    uint64_t start = 0;
    uint64_t end = 0;
};
}  // namespace op

// Alternative i is the variant numbered i in the plan encoding.
using OperatorPlan =
    std::variant<op::AtRead, op::BetweenRead, op::LatestRead, op::Filter, op::LineageEmit, op::AggregateCount,
                 op::AggregateNumeric, op::AggregateReduction, op::AggregateDistinct, op::Window, op::HashJoin,
                 op::NotYetImplemented, op::MultiRead>;

struct OperatorNode {
    OperatorPlan op;
    std::vector<uint64_t> target_nodes;
    CostEstimate cost;

    // Tears the subtree down with a loop rather than one nested destructor per level, so a plan built
    // far deeper than execution allows still goes away without exhausting the stack.
    ~OperatorNode();
};

// The most origins one MultiRead may list.
inline constexpr size_t kMaxMultiReadOrigins = 4096;

struct ZereQuery {
    NodePtr root;
    uint64_t reserved[2] = {0, 0};

    // Sources. Refused: BetweenRead and MultiRead with start >= end; MultiRead with no or more than
    // 4096 origins.
    static ZereQuery at_read(uint64_t origin, uint64_t seq);
    static DbResult<ZereQuery> between_read(uint64_t origin, uint64_t start, uint64_t end);
    static ZereQuery latest_read(uint64_t origin);
    static DbResult<ZereQuery> multi_read(std::vector<uint64_t> origins, uint64_t start, uint64_t end);
    static ZereQuery lineage_emit(uint64_t origin, LineageDirection direction, std::vector<LineageEntry> entries);

    // Composites over copies of the inputs' roots.
    static ZereQuery filter(const ZereQuery& input, const zere::predicate::Predicate& predicate);
    static ZereQuery filter_wire(const ZereQuery& input, PredicateWire predicate);
    // group_by: none/empty, ["origin"], ["seq"] or ["origin", "seq"]; anything else is refused.
    static DbResult<ZereQuery> count(const ZereQuery& input, const std::vector<std::string>& group_by = {});
    static DbResult<ZereQuery> numeric(const ZereQuery& input, NumericKind kind, std::string field,
                                       const std::vector<std::string>& group_by = {});
    static DbResult<ZereQuery> reduction(const ZereQuery& input, ReductionKind kind, std::string field,
                                         const std::vector<std::string>& group_by = {});
    static DbResult<ZereQuery> distinct(const ZereQuery& input, std::string field,
                                        const std::vector<std::string>& group_by = {});
    static DbResult<ZereQuery> window(const ZereQuery& input, uint64_t size);
    // key: "origin", "seq", "origin,seq", anything else a payload path. Watermark 5 s.
    static ZereQuery join(const ZereQuery& left, const ZereQuery& right, std::string_view key,
                          JoinKind kind = JoinKind::Inner, JoinStrategy strategy = JoinStrategy::HashBroadcast,
                          Duration watermark = {5, 0});

    // A query over one node built by hand (tests, decoders of other front ends).
    static ZereQuery of(OperatorPlan plan);
};

// ---- options --------------------------------------------------------------------------------------

struct CachePolicy {
    enum class Kind : uint8_t { Permanent, TimeBound };
    Kind kind = Kind::TimeBound;
    uint64_t ttl_ns = 5'000'000'000ULL;

    static CachePolicy permanent() { return {Kind::Permanent, 0}; }
    static CachePolicy time_bound_ns(uint64_t ttl_ns) { return {Kind::TimeBound, ttl_ns}; }
    // Seconds as a double; negative, infinite or NaN becomes 5 s.
    static CachePolicy time_bound(double secs = 5.0);
    friend bool operator==(const CachePolicy&, const CachePolicy&) = default;
};

// Bounds of one execution. Rows: out of any one step; bytes: payload + 40 of every row read or built;
// duration: wall time on the executor's clock, checked every 4096 rows and between steps.
// Evaluation descends once per plan level on the executing thread's stack: no limit a caller sets
// takes a plan deeper than this.
inline constexpr uint64_t kPlanDepthCeiling = 1024;

// The join memory limit also bounds what a join emits, what a window regroups and the group keys
// and kept values of an aggregate, each charged as it is built.
struct QueryLimits {
    uint64_t max_plan_depth = 64;  // at most kPlanDepthCeiling, whatever is set
    uint64_t max_plan_nodes = 4096;
    uint64_t max_rows = 10'000'000;
    uint64_t max_bytes_scanned = 1'073'741'824;
    uint64_t max_duration_ms = 30'000;
    uint64_t join_memory_bytes = 268'435'456;
};

// Set from any thread; an execution that sees it set ends with QueryCancelled.
class CancelToken {
public:
    void cancel() noexcept { flag_.store(true, std::memory_order_release); }
    bool is_cancelled() const noexcept { return flag_.load(std::memory_order_acquire); }

private:
    std::atomic<bool> flag_{false};
};

struct ExecuteOptions {
    bool bypass_cache = false;
    CachePolicy cache_policy;
    // The caller's origin hash, checked against the executor's access policy.
    std::optional<uint64_t> caller;
    QueryLimits limits;
    std::shared_ptr<CancelToken> cancel;
};

}  // namespace qel::zeredb

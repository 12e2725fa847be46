#pragma once
// Queries over the tasks and memories states: filters, text match, order and limit. Evaluation is
// pure: the caller holds the read side of the state lock while it runs.
//
// Text match: the needle is stored lower-cased with full Unicode lower-casing (root locale: full
// mappings, final sigma). A needle that is then all ASCII is matched byte-wise against the text with
// only A-Z folded to a-z (a fast path that needs no lower-casing of the text); any other needle is
// searched in the fully lower-cased text.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "cortex/memories/state.hpp"
#include "cortex/tasks/state.hpp"

namespace qel::cortex {

// Full Unicode lower-casing of UTF-8 text (invalid sequences come out as U+FFFD).
std::string unicode_lower(std::string_view text);

// A lower-cased needle and whether it is all ASCII.
class TextNeedle {
public:
    TextNeedle() = default;
    explicit TextNeedle(std::string_view needle);
    const std::string& lowered() const noexcept { return lowered_; }
    bool is_ascii() const noexcept { return ascii_; }
    bool matches(std::string_view text) const;
    friend bool operator==(const TextNeedle&, const TextNeedle&) = default;

private:
    std::string lowered_;
    bool ascii_ = true;
};

enum class OrderBy : uint8_t {
    IdAsc = 0,
    IdDesc = 1,
    CreatedAsc = 2,
    CreatedDesc = 3,
    UpdatedAsc = 4,
    UpdatedDesc = 5
};

// "id_asc", "id_desc", "created_asc", "created_desc", "updated_asc", "updated_desc".
std::string_view order_by_name(OrderBy o) noexcept;
std::optional<OrderBy> parse_order_by(std::string_view name) noexcept;

struct TasksQuery {
    std::optional<TaskStatus> status;
    std::optional<TextNeedle> title_contains;
    std::optional<uint64_t> created_after_ns;
    std::optional<uint64_t> created_before_ns;
    std::optional<uint64_t> updated_after_ns;
    std::optional<uint64_t> updated_before_ns;
    std::optional<OrderBy> order_by;
    std::optional<uint64_t> limit;
};

struct MemoriesQuery {
    std::optional<std::string> source;
    std::optional<TextNeedle> content_contains;
    std::optional<std::string> tag;
    std::vector<std::string> any_tag;   // empty: no condition
    std::vector<std::string> all_tags;  // empty: no condition
    std::optional<bool> pinned;
    std::optional<uint64_t> created_after_ns;
    std::optional<uint64_t> created_before_ns;
    std::optional<uint64_t> updated_after_ns;
    std::optional<uint64_t> updated_before_ns;
    std::optional<OrderBy> order_by;
    std::optional<uint64_t> limit;
};

bool matches(const TasksQuery& q, const Task& t);
bool matches(const MemoriesQuery& q, const Memory& m);

// The matching tasks as copies; stable-sorted when order_by is set (map order otherwise), then cut
// to limit.
std::vector<Task> evaluate(const TasksQuery& q, const TasksState& s);
// The matching memories as the state's shared records.
std::vector<MemoryRef> evaluate(const MemoriesQuery& q, const MemoriesState& s);

// Result equality as watches compare results: same length and, position by position, equal fields
// (memories: the same shared record or equal fields).
bool same_results(const std::vector<Task>& a, const std::vector<Task>& b);
bool same_results(const std::vector<MemoryRef>& a, const std::vector<MemoryRef>& b);

// A watch's result, kept current from the keys each burst of folds changed. The list is in the
// query's order (id ascending when it names none) with equal keys by ascending id, so a changed
// record is dropped, replaced or moved in place and the rest of the state is never looked at. A full
// evaluation is made at the start, for a burst of many keys, and when a record leaves a list that
// the limit has cut (the next record in line is not in the list).
template <class Item>
class WatchResult {
public:
    using Query = std::conditional_t<std::is_same_v<Item, Task>, TasksQuery, MemoriesQuery>;
    using State = std::conditional_t<std::is_same_v<Item, Task>, TasksState, MemoriesState>;
    // Bursts of more keys than this are evaluated in full.
    static constexpr std::size_t kMaxPatchKeys = 64;

    explicit WatchResult(Query q);

    // Evaluates the whole state; true when the list differs from the one before.
    bool reset(const State& s);
    // Looks again at the records of `keys` (sorted and deduplicated here); true when the list changed.
    bool update(const State& s, std::vector<uint64_t>& keys);
    const std::vector<Item>& list() const noexcept { return list_; }
    const Query& query() const noexcept { return q_; }

private:
    Query q_;
    std::vector<Item> list_;
    bool cut_ = false;  // the limit left matching records out of list_
};

extern template class WatchResult<Task>;
extern template class WatchResult<MemoryRef>;

}  // namespace qel::cortex

#pragma once
// Tool watch: how the tool catalogue changes over time. One task per watch waits on the capability
// index's change signal (and, when asked, a periodic timer as a fallback), lists the catalogue again
// and sends the differences to the consumer through a channel of 256 changes: first every added
// (tool_id, version), then every removed one, then every publisher-count change. An idle index costs
// no work. A consumer that lags by 256 changes holds the task in its send; index changes meanwhile are
// folded into the next re-listing.
//
// The task ends when the consumer closes or drops its receiver, or when the index goes away; it holds
// the index only weakly, so a watch never keeps a released node's index alive. Nothing is sent for
// the starting catalogue: a consumer that needs it lists the tools itself.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

#include <nlohmann/json_fwd.hpp>

#include "base/result.hpp"
#include "runtime/channel.hpp"
#include "runtime/node_clock.hpp"
#include "runtime/runtime.hpp"
#include "zere/capability/matcher.hpp"
#include "zere/folds/capability_index.hpp"
#include "zere/folds/tool_catalogue.hpp"

namespace qel::zere::capability {

inline constexpr size_t kToolWatchCapacity = 256;

struct ToolListChange {
    enum class Kind : uint8_t { Added, Removed, NodeCountChanged };
    Kind kind = Kind::Added;
    // Added and NodeCountChanged: the new row; Removed: the row as last listed.
    ToolDescriptor descriptor;
    uint32_t prev_node_count = 0;  // NodeCountChanged only

    // {"type":"added"|"removed"|"node_count_changed","descriptor":{...}} plus "prev_node_count" for a
    // count change.
    nlohmann::ordered_json to_json() const;

    friend bool operator==(const ToolListChange&, const ToolListChange&) = default;
};

namespace detail {
struct ToolWatchShared {
    std::atomic<int64_t> buffered{0};
};
}  // namespace detail

// The consumer's side of a watch. Dropping it (or `close`) ends the watch task.
class ToolWatchReceiver {
public:
    ToolWatchReceiver(rt::mpsc::Receiver<ToolListChange> rx, rt::watch::Sender<bool> alive,
                      std::shared_ptr<detail::ToolWatchShared> shared, rt::JoinHandle<void> task);
    ToolWatchReceiver(ToolWatchReceiver&&) noexcept = default;
    ToolWatchReceiver& operator=(ToolWatchReceiver&&) noexcept = default;

    // The next change in the order sent; nullopt once the watch has ended and everything buffered was
    // taken.
    rt::Task<std::optional<ToolListChange>> recv() const;
    std::optional<ToolListChange> try_recv() const;
    std::optional<ToolListChange> blocking_recv() const;

    // Ends the watch; changes already buffered can still be taken.
    void close();

    // Changes sent and not yet taken (at most kToolWatchCapacity).
    size_t buffered() const noexcept;
    // The watch task, for callers that wait for its end.
    const rt::JoinHandle<void>& task() const noexcept { return task_; }

private:
    static rt::Task<std::optional<ToolListChange>> recv_impl(rt::Task<std::optional<ToolListChange>> inner,
                                                             std::shared_ptr<detail::ToolWatchShared> shared);

    rt::mpsc::Receiver<ToolListChange> rx_;
    std::optional<rt::watch::Sender<bool>> alive_;
    std::shared_ptr<detail::ToolWatchShared> shared_;
    rt::JoinHandle<void> task_;
};

// Starts a watch over `fold` on `runtime`: subscribes to the index's change signal first, then takes
// the baseline listing, then spawns the task. An interval of zero or none means no timer; with one,
// the catalogue is also re-listed every `interval` of `clock` (a late tick is taken once and the next
// one falls a full interval after it). Fails only for a matcher that cannot be compiled (Regex).
Result<ToolWatchReceiver, TagMatcherError> watch_tools(const rt::RuntimeHandle& runtime,
                                                       const std::shared_ptr<const folds::CapabilityFold>& fold,
                                                       std::shared_ptr<rt::NodeClock> clock,
                                                       std::optional<TagMatcher> matcher = {},
                                                       std::optional<std::chrono::nanoseconds> interval = {});

}  // namespace qel::zere::capability

#include "zere/folds/tool_watch.hpp"

#include <array>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/json.hpp"
#include "base/random.hpp"

namespace qel::zere::capability {

namespace {

using ToolKey = std::pair<std::string, std::string>;  // (tool_id, version)
using ToolView = std::map<ToolKey, ToolDescriptor>;

ToolView key_view(std::vector<ToolDescriptor> listing) {
    ToolView view;
    for (auto& d : listing) {
        ToolKey key{d.tool_id, d.version};
        view.emplace(std::move(key), std::move(d));
    }
    return view;
}

enum class WatchEvent : uint8_t { FoldChanged, FoldClosed, Tick, ConsumerGone };

struct ToolWatchTask {
    std::weak_ptr<const folds::CapabilityFold> fold;
    std::shared_ptr<rt::NodeClock> clock;
    std::optional<CompiledTagMatcher> matcher;
    rt::watch::Receiver<uint64_t> fold_rx;
    rt::watch::Receiver<bool> alive_rx;  // its sender is the consumer's; it is never sent on, only dropped
    std::optional<uint64_t> interval_ns;
    uint64_t next_tick_ns = 0;
    ToolView previous;
    rt::mpsc::Sender<ToolListChange> tx;
    std::shared_ptr<detail::ToolWatchShared> shared;
};

rt::Task<WatchEvent> label_change(rt::Task<Result<void, rt::watch::RecvError>> wait, WatchEvent changed,
                                  WatchEvent closed) {
    auto r = co_await std::move(wait);
    co_return r ? changed : closed;
}

rt::Task<WatchEvent> label_tick(rt::Task<void> sleep) {
    co_await std::move(sleep);
    co_return WatchEvent::Tick;
}

// Events that are ready without waiting, one of them chosen at random so that none starves the others.
std::optional<WatchEvent> ready_event(ToolWatchTask& s) {
    std::array<WatchEvent, 3> ready{};
    size_t n = 0;
    if (s.tx.is_closed()) ready[n++] = WatchEvent::ConsumerGone;
    if (s.fold_rx.has_changed()) ready[n++] = WatchEvent::FoldChanged;
    if (s.interval_ns && s.clock->monotonic_ns() >= s.next_tick_ns) ready[n++] = WatchEvent::Tick;
    if (n == 0) return std::nullopt;
    const WatchEvent pick = ready[random_u64() % n];
    if (pick == WatchEvent::FoldChanged) (void)s.fold_rx.borrow_and_update();
    return pick;
}

// Waits for the first of: a change (or the end) of the index's change signal, the consumer's end and,
// with an interval, the next tick.
rt::Task<WatchEvent> next_event(std::shared_ptr<ToolWatchTask> s) {
    if (auto ready = ready_event(*s)) co_return *ready;
    auto ex = co_await boost::asio::this_coro::executor;
    auto fold_wait = label_change(s->fold_rx.changed(), WatchEvent::FoldChanged, WatchEvent::FoldClosed);
    auto alive_wait = label_change(s->alive_rx.changed(), WatchEvent::ConsumerGone, WatchEvent::ConsumerGone);
    if (!s->interval_ns) {
        auto [order, fold_ex, fold_ev, alive_ex, alive_ev] =
            co_await boost::asio::experimental::make_parallel_group(
                boost::asio::co_spawn(ex, std::move(fold_wait), boost::asio::deferred),
                boost::asio::co_spawn(ex, std::move(alive_wait), boost::asio::deferred))
                .async_wait(boost::asio::experimental::wait_for_one(), boost::asio::use_awaitable);
        if (order[0] == 0 && !fold_ex) co_return fold_ev;
        if (order[0] == 1 && !alive_ex) co_return alive_ev;
        // The winner failed (the task is being aborted): treat it as the end.
        co_return WatchEvent::ConsumerGone;
    }
    auto tick_wait = label_tick(s->clock->sleep_until(s->next_tick_ns));
    auto [order, fold_ex, fold_ev, alive_ex, alive_ev, tick_ex, tick_ev] =
        co_await boost::asio::experimental::make_parallel_group(
            boost::asio::co_spawn(ex, std::move(fold_wait), boost::asio::deferred),
            boost::asio::co_spawn(ex, std::move(alive_wait), boost::asio::deferred),
            boost::asio::co_spawn(ex, std::move(tick_wait), boost::asio::deferred))
            .async_wait(boost::asio::experimental::wait_for_one(), boost::asio::use_awaitable);
    if (order[0] == 0 && !fold_ex) co_return fold_ev;
    if (order[0] == 1 && !alive_ex) co_return alive_ev;
    if (order[0] == 2 && !tick_ex) co_return tick_ev;
    co_return WatchEvent::ConsumerGone;
}

// Lists the catalogue again and sends the differences; false when the watch is over.
rt::Task<bool> rediff(std::shared_ptr<ToolWatchTask> s) {
    if (s->tx.is_closed()) co_return false;
    std::vector<ToolDescriptor> listing;
    {
        auto fold = s->fold.lock();
        if (!fold) co_return false;
        listing = list_tools_compiled(*fold, s->matcher ? &*s->matcher : nullptr);
    }
    ToolView next = key_view(std::move(listing));
    std::vector<ToolListChange> changes;
    for (const auto& [key, d] : next) {
        if (!s->previous.contains(key)) changes.push_back({ToolListChange::Kind::Added, d, 0});
    }
    for (const auto& [key, d] : s->previous) {
        if (!next.contains(key)) changes.push_back({ToolListChange::Kind::Removed, d, 0});
    }
    for (const auto& [key, d] : next) {
        auto it = s->previous.find(key);
        if (it != s->previous.end() && it->second.node_count != d.node_count)
            changes.push_back({ToolListChange::Kind::NodeCountChanged, d, it->second.node_count});
    }
    s->previous = std::move(next);
    for (auto& change : changes) {
        // Waits for room; fails once the consumer is gone.
        auto send = s->tx.send(std::move(change));
        auto sent = co_await std::move(send);
        if (!sent) co_return false;
        s->shared->buffered.fetch_add(1, std::memory_order_relaxed);
    }
    co_return true;
}

rt::Task<void> run_tool_watch(std::shared_ptr<ToolWatchTask> s) {
    for (;;) {
        auto wait = next_event(s);
        const WatchEvent ev = co_await std::move(wait);
        if (ev == WatchEvent::FoldClosed || ev == WatchEvent::ConsumerGone) co_return;
        // A late tick is taken once; the next one falls a full interval after it was seen.
        if (ev == WatchEvent::Tick)
            s->next_tick_ns =
                rt::NodeClock::deadline_after(s->clock->monotonic_ns(), std::chrono::nanoseconds(*s->interval_ns));
        auto step = rediff(s);
        const bool more = co_await std::move(step);
        if (!more) co_return;
    }
}

std::string_view change_type(ToolListChange::Kind kind) {
    switch (kind) {
        case ToolListChange::Kind::Added: return "added";
        case ToolListChange::Kind::Removed: return "removed";
        case ToolListChange::Kind::NodeCountChanged: return "node_count_changed";
    }
    return "";
}

}  // namespace

nlohmann::ordered_json ToolListChange::to_json() const {
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    j["type"] = change_type(kind);
    j["descriptor"] = descriptor.to_json();
    if (kind == Kind::NodeCountChanged) j["prev_node_count"] = prev_node_count;
    return j;
}

// ---- receiver ---------------------------------------------------------------------------------------

ToolWatchReceiver::ToolWatchReceiver(rt::mpsc::Receiver<ToolListChange> rx, rt::watch::Sender<bool> alive,
                                     std::shared_ptr<detail::ToolWatchShared> shared, rt::JoinHandle<void> task)
    : rx_(std::move(rx)), alive_(std::move(alive)), shared_(std::move(shared)), task_(std::move(task)) {}

rt::Task<std::optional<ToolListChange>> ToolWatchReceiver::recv_impl(rt::Task<std::optional<ToolListChange>> inner,
                                                                     std::shared_ptr<detail::ToolWatchShared> shared) {
    auto got = co_await std::move(inner);
    if (got) shared->buffered.fetch_sub(1, std::memory_order_relaxed);
    co_return got;
}

rt::Task<std::optional<ToolListChange>> ToolWatchReceiver::recv() const { return recv_impl(rx_.recv(), shared_); }

std::optional<ToolListChange> ToolWatchReceiver::try_recv() const {
    auto got = rx_.try_recv();
    if (!got) return std::nullopt;
    shared_->buffered.fetch_sub(1, std::memory_order_relaxed);
    return std::move(*got);
}

std::optional<ToolListChange> ToolWatchReceiver::blocking_recv() const {
    auto got = rx_.blocking_recv();
    if (got) shared_->buffered.fetch_sub(1, std::memory_order_relaxed);
    return got;
}

void ToolWatchReceiver::close() {
    rx_.close();
    alive_.reset();
}

size_t ToolWatchReceiver::buffered() const noexcept {
    const int64_t n = shared_->buffered.load(std::memory_order_relaxed);
    return n < 0 ? 0 : static_cast<size_t>(n);
}

// ---- start ------------------------------------------------------------------------------------------

Result<ToolWatchReceiver, TagMatcherError> watch_tools(const rt::RuntimeHandle& runtime,
                                                       const std::shared_ptr<const folds::CapabilityFold>& fold,
                                                       std::shared_ptr<rt::NodeClock> clock,
                                                       std::optional<TagMatcher> matcher,
                                                       std::optional<std::chrono::nanoseconds> interval) {
    std::optional<CompiledTagMatcher> compiled;
    if (matcher) {
        auto c = matcher->compile();
        if (!c) return std::unexpected(c.error());
        compiled = std::move(*c);
    }
    // Subscribed before the baseline: a change landing after the baseline always causes a re-diff.
    auto fold_rx = fold->watch().subscribe();
    ToolView baseline = key_view(list_tools_compiled(*fold, compiled ? &*compiled : nullptr));
    auto [tx, rx] = rt::mpsc::channel<ToolListChange>(kToolWatchCapacity);
    auto [alive_tx, alive_rx] = rt::watch::channel<bool>(true);
    auto shared = std::make_shared<detail::ToolWatchShared>();

    std::optional<uint64_t> interval_ns;
    if (interval && interval->count() > 0) interval_ns = static_cast<uint64_t>(interval->count());
    // The first tick is taken at once, so the first timed re-listing comes one interval after the start.
    const uint64_t next_tick_ns =
        interval_ns ? rt::NodeClock::deadline_after(clock->monotonic_ns(), std::chrono::nanoseconds(*interval_ns)) : 0;

    auto task = std::make_shared<ToolWatchTask>(
        ToolWatchTask{fold, std::move(clock), std::move(compiled), std::move(fold_rx), std::move(alive_rx), interval_ns,
                      next_tick_ns, std::move(baseline), std::move(tx), shared});
    auto handle = rt::spawn(runtime, run_tool_watch(std::move(task)));
    return ToolWatchReceiver(std::move(rx), std::move(alive_tx), std::move(shared), std::move(handle));
}

}  // namespace qel::zere::capability

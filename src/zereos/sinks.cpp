#include "zereos/sinks.hpp"

namespace qel::zereos {

void FailureRecorder::set_sink(std::function<void(const FailureRecord&)> sink) {
    std::unique_lock lock(mutex_);
    sink_ = std::move(sink);
}

FailureRecord FailureRecorder::record_failure(std::string source, std::string reason) {
    FailureRecord rec{seq_.fetch_add(1, std::memory_order_relaxed) + 1, std::move(source), std::move(reason),
                      wall_ms(*clock_)};
    std::function<void(const FailureRecord&)> sink;
    {
        std::shared_lock lock(mutex_);
        sink = sink_;
    }
    if (sink) sink(rec);
    std::unique_lock lock(mutex_);
    if (ring_.size() >= kFailureRingCapacity) ring_.pop_front();
    ring_.push_back(rec);
    return rec;
}

std::vector<FailureRecord> FailureRecorder::copy() const {
    std::shared_lock lock(mutex_);
    return {ring_.begin(), ring_.end()};
}

rt::Task<Result<void, DispatchError>> LoggingDispatcher::dispatch(ZereOsAction action) {
    std::optional<DispatchError> scripted;
    {
        std::lock_guard lock(scripted_mutex_);
        scripted.swap(scripted_);
    }
    if (scripted) co_return std::unexpected(std::move(*scripted));
    std::lock_guard lock(actions_mutex_);
    if (actions_.size() >= capacity_) actions_.pop_front();
    actions_.push_back(std::move(action));
    ++total_;
    co_return Result<void, DispatchError>{};
}

void LoggingDispatcher::script_outcome(DispatchError error) {
    std::lock_guard lock(scripted_mutex_);
    scripted_ = std::move(error);
}

std::vector<ZereOsAction> LoggingDispatcher::recorded() const {
    std::lock_guard lock(actions_mutex_);
    return {actions_.begin(), actions_.end()};
}

uint64_t LoggingDispatcher::total_recorded() const {
    std::lock_guard lock(actions_mutex_);
    return total_;
}

void DaemonStatusReporter::report(DaemonReport r) {
    if (!tx_.try_send(SourceItem{ZereOsEvent(std::in_place_index<2>, std::move(r)), nullptr}))
        undelivered_.fetch_add(1, std::memory_order_relaxed);
}

}  // namespace qel::zereos

#pragma once
// The pluggable ends of the ZereOS executor: the dispatcher that carries an action out, the sink
// that hears of every finished action, the shared failure ring, and the reporter through which daemon
// status reaches the loop.

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "runtime/channel.hpp"
#include "runtime/node_clock.hpp"
#include "zereos/events.hpp"
#include "zereos/snapshot.hpp"

namespace qel::zereos {

// Wall-clock milliseconds since the Unix epoch.
inline uint64_t wall_ms(const rt::NodeClock& clock) noexcept { return clock.wall_ns() / kNsPerMs; }

// ---- failures ------------------------------------------------------------------------------------

inline constexpr size_t kFailureRingCapacity = 256;

// The failure ring the executor and the loop share: consecutive sequence numbers from 1, the newest
// 256 records, oldest first.
class FailureRecorder {
public:
    explicit FailureRecorder(std::shared_ptr<rt::NodeClock> clock) : clock_(std::move(clock)) {}

    // Optional hook that receives a copy of every record (its answer is not used).
    void set_sink(std::function<void(const FailureRecord&)> sink);
    FailureRecord record_failure(std::string source, std::string reason);
    std::vector<FailureRecord> copy() const;

private:
    std::shared_ptr<rt::NodeClock> clock_;
    std::atomic<uint64_t> seq_{0};
    mutable std::shared_mutex mutex_;
    std::deque<FailureRecord> ring_;
    std::function<void(const FailureRecord&)> sink_;
};

// ---- dispatch ------------------------------------------------------------------------------------

struct DispatchError {
    std::string message;
    std::optional<uint64_t> retry_after_ns;
    std::string to_string() const { return message; }
};

class ActionDispatcher {
public:
    virtual ~ActionDispatcher() = default;
    virtual rt::Task<Result<void, DispatchError>> dispatch(ZereOsAction action) = 0;
};

// The outcome of one finished (or retried, or gated) action.
struct ActionOutcome {
    enum class Kind : uint8_t { Succeeded = 0, Failed = 1, Gated = 2 };
    Kind kind = Kind::Succeeded;
    std::string text;            // Failed: the error; Gated: the gate
    std::optional<uint64_t> ms;  // Failed: retry_after_ms; Gated: remaining_ms
};

struct ActionReport {
    ActionOutcome outcome;
    std::string kind;  // the action's report name
    uint64_t action_id = 0;
    uint64_t at_ms = 0;
};

class ReportSink {
public:
    virtual ~ReportSink() = default;
    // Never waits; false hands the report back refused.
    virtual bool report(ActionReport report) = 0;
};

// Takes every report and drops it.
class DiscardingReportSink final : public ReportSink {
public:
    bool report(ActionReport) override { return true; }
};

// Records every dispatched action in memory; a scripted error, once set, answers the next dispatch.
// It keeps the newest `capacity` actions, so a long-running runtime does not grow without end.
class LoggingDispatcher final : public ActionDispatcher {
public:
    static constexpr size_t kDefaultCapacity = 1024;
    explicit LoggingDispatcher(size_t capacity = kDefaultCapacity) : capacity_(capacity == 0 ? 1 : capacity) {}

    rt::Task<Result<void, DispatchError>> dispatch(ZereOsAction action) override;

    void script_outcome(DispatchError error);
    std::vector<ZereOsAction> recorded() const;
    // Actions recorded in all, also those pushed out of the kept window.
    uint64_t total_recorded() const;

private:
    const size_t capacity_;
    mutable std::mutex actions_mutex_;
    std::deque<ZereOsAction> actions_;
    uint64_t total_ = 0;
    std::mutex scripted_mutex_;
    std::optional<DispatchError> scripted_;
};

// ---- daemon status -------------------------------------------------------------------------------

// One element of the source channel: the event and, for callers that wait until the loop has taken
// it in, a completion the loop answers (true: applied; false: refused, as by a failing journal).
// Hears what became of one operator command: the outcome the loop audited it with. A sink dropped
// without a verdict means the loop ended before it took the command, which then never applied.
class VerdictSink {
public:
    virtual ~VerdictSink() = default;
    virtual void decided(const AuditOutcome& outcome) = 0;
};

struct SourceItem {
    ZereOsEvent event;
    // Told whether a table event was stored and applied.
    std::shared_ptr<rt::oneshot::Sender<bool>> applied;
    // Told the verdict on an operator command.
    std::shared_ptr<VerdictSink> verdict = nullptr;
};

using SourceSender = rt::mpsc::Sender<SourceItem>;
using SourceReceiver = rt::mpsc::Receiver<SourceItem>;

// Turns daemon status reports into source events without waiting; a full or closed channel costs the
// report and one count.
class DaemonStatusReporter {
public:
    explicit DaemonStatusReporter(SourceSender tx) : tx_(std::move(tx)) {}
    void report(DaemonReport r);
    uint64_t undelivered() const noexcept { return undelivered_.load(std::memory_order_relaxed); }

private:
    SourceSender tx_;
    std::atomic<uint64_t> undelivered_{0};
};

// ---- maintenance notices --------------------------------------------------------------------------

struct MaintenanceNotice {
    uint32_t kind = 1;  // 1 drain started, 2 drain finished (control event kinds)
    float level = 0.0f;
    Instant at = 0;  // the drain deadline (kind 1)
};

class MaintenanceNotifier {
public:
    virtual ~MaintenanceNotifier() = default;
    virtual void notify(const MaintenanceNotice& notice) = 0;
};

}  // namespace qel::zereos

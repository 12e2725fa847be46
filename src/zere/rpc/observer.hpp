#pragma once
// The caller-side RPC observer: one report per finished outbound call, handed to whatever observer the
// node carries. Reporting never waits and never fails a call.
//
// QueuedObserver is the observer that bindings install: it offers each event to a bounded queue of
// 1024 without waiting (a full or closed queue drops the event and counts it in the process-wide
// observer_dropped_total), and one consumer task per observer hands the events, in order, to a
// callback. Replacing or clearing the slot drops the old observer; its task still delivers what was
// queued, then ends.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "runtime/channel.hpp"
#include "runtime/runtime.hpp"

namespace qel::zere::rpc {

struct RpcCallEvent {
    enum class StatusKind : uint8_t { Ok, Error, Timeout, Canceled };

    std::string method;  // the service name
    StatusKind status_kind = StatusKind::Ok;
    std::optional<std::string> status_message;  // only for Error: the call's error text
    uint64_t caller = 0;                        // this node's id
    uint64_t callee = 0;                        // the call's target
    uint64_t ts_unix_ms = 0;
    uint32_t latency_ms = 0;
    uint32_t request_bytes = 0;
    uint32_t response_bytes = 0;

    // "ok", "error", "timeout", "canceled"
    static std::string_view status_kind_text(StatusKind k) noexcept;
    // Every report is "outbound": only calling sides report.
    static constexpr std::string_view direction() noexcept { return "outbound"; }
};

class RpcObserver {
public:
    virtual ~RpcObserver() = default;
    virtual void observe(RpcCallEvent event) = 0;
};

// The node's observer slot: an atomically replaceable optional shared observer.
class ObserverSlot {
public:
    void set(std::shared_ptr<RpcObserver> observer) noexcept { slot_.store(std::move(observer)); }
    void clear() noexcept { slot_.store(nullptr); }
    std::shared_ptr<RpcObserver> get() const noexcept { return slot_.load(); }
    bool empty() const noexcept { return slot_.load() == nullptr; }

private:
    std::atomic<std::shared_ptr<RpcObserver>> slot_;
};

// The process-wide count of call events dropped by queued observers (never reset).
uint64_t observer_dropped_total() noexcept;

// The report of one finished call: nothing is built when the slot is empty; otherwise the event is
// completed (ts_unix_ms from `wall_ns`) and offered once.
struct CallReport {
    std::string_view method;
    RpcCallEvent::StatusKind status_kind = RpcCallEvent::StatusKind::Ok;
    std::optional<std::string> status_message;
    uint64_t caller = 0;
    uint64_t callee = 0;
    uint64_t latency_ns = 0;
    uint64_t request_bytes = 0;
    uint64_t response_bytes = 0;
};
void report_call(const ObserverSlot& slot, uint64_t wall_ns, CallReport report);

inline constexpr size_t kObserverQueueCapacity = 1024;

using ObserverEventQueue = rt::mpsc::Receiver<std::shared_ptr<const RpcCallEvent>>;

class QueuedObserver final : public RpcObserver {
public:
    explicit QueuedObserver(rt::mpsc::Sender<std::shared_ptr<const RpcCallEvent>> sender)
        : sender_(std::move(sender)) {}
    // Offers the event without waiting; full or closed: dropped and counted.
    void observe(RpcCallEvent event) override;

private:
    rt::mpsc::Sender<std::shared_ptr<const RpcCallEvent>> sender_;
};

// The consumer of a queued observer: called once per event, in order. A throwing callback loses that
// event only; the task goes on.
using ObserverCallback = std::function<void(const RpcCallEvent&)>;

// Takes events until the queue is closed and empty; each event's place is freed before the callback
// runs. Then closes the queue and releases the callback.
rt::Task<void> run_observer_task(ObserverEventQueue events, ObserverCallback callback);

// A queue of kObserverQueueCapacity events, its consumer task spawned on `runtime`, and the observer
// that feeds it (to be put in a slot).
struct StartedObserver {
    std::shared_ptr<QueuedObserver> observer;
    rt::JoinHandle<void> task;
};
StartedObserver start_queued_observer(const rt::RuntimeHandle& runtime, ObserverCallback callback);

}  // namespace qel::zere::rpc

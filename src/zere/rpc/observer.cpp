#include "zere/rpc/observer.hpp"

#include <algorithm>

namespace qel::zere::rpc {

namespace {
std::atomic<uint64_t> g_observer_dropped{0};

uint32_t clamp_u32(uint64_t v) noexcept { return static_cast<uint32_t>(std::min<uint64_t>(v, UINT32_MAX)); }
}  // namespace

uint64_t observer_dropped_total() noexcept { return g_observer_dropped.load(); }

std::string_view RpcCallEvent::status_kind_text(StatusKind k) noexcept {
    switch (k) {
        case StatusKind::Ok: return "ok";
        case StatusKind::Error: return "error";
        case StatusKind::Timeout: return "timeout";
        case StatusKind::Canceled: return "canceled";
    }
    return "error";
}

void report_call(const ObserverSlot& slot, uint64_t wall_ns, CallReport report) {
    const auto observer = slot.get();
    if (!observer) return;
    RpcCallEvent e;
    e.method.assign(report.method);
    e.status_kind = report.status_kind;
    if (report.status_kind == RpcCallEvent::StatusKind::Error) e.status_message = std::move(report.status_message);
    e.caller = report.caller;
    e.callee = report.callee;
    e.ts_unix_ms = wall_ns / 1'000'000ULL;
    e.latency_ms = clamp_u32(report.latency_ns / 1'000'000ULL);
    e.request_bytes = clamp_u32(report.request_bytes);
    e.response_bytes = clamp_u32(report.response_bytes);
    observer->observe(std::move(e));
}

void QueuedObserver::observe(RpcCallEvent event) {
    auto sent = sender_.try_send(std::make_shared<const RpcCallEvent>(std::move(event)));
    if (!sent) g_observer_dropped.fetch_add(1);
}

rt::Task<void> run_observer_task(ObserverEventQueue events, ObserverCallback callback) {
    for (;;) {
        // recv takes the event out of the queue, so its place is free before the callback runs.
        std::optional<std::shared_ptr<const RpcCallEvent>> next = co_await events.recv();
        if (!next) break;
        try {
            callback(**next);
        } catch (...) {
            // An observer cannot affect calls: its failure loses this event only.
        }
    }
    events.close();
    callback = nullptr;
}

StartedObserver start_queued_observer(const rt::RuntimeHandle& runtime, ObserverCallback callback) {
    auto [tx, rx] = rt::mpsc::channel<std::shared_ptr<const RpcCallEvent>>(kObserverQueueCapacity);
    auto observer = std::make_shared<QueuedObserver>(std::move(tx));
    auto task = rt::spawn(runtime, run_observer_task(std::move(rx), std::move(callback)));
    return StartedObserver{std::move(observer), std::move(task)};
}

}  // namespace qel::zere::rpc

#pragma once
// Per-service RPC counters of one mesh node: caller-side counters of the unary calls this node makes,
// server-side counters of the handler runs it serves, and two latency histograms. Hot-path updates are
// single atomic read-modify-writes on a record the caller already holds; a snapshot copies everything
// out in one pass.

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/keyed_hash.hpp"
#include "base/sharded_map.hpp"

namespace qel::rt {
class NodeClock;
}

namespace qel::zere::rpc {

inline constexpr size_t kLatencyBucketCount = 12;
// Upper bounds of the first 11 buckets in seconds; the last bucket takes everything above 10 s.
inline constexpr std::array<double, kLatencyBucketCount - 1> kLatencyBucketBounds = {
    0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1.0, 2.5, 5.0, 10.0};
// Distinct service names with a record of their own; later names share kOverflowService.
inline constexpr size_t kMaxMetricsServices = 4096;
inline constexpr std::string_view kOverflowService = "__overflow__";

// The bucket of a duration in nanoseconds: the first whose bound (seconds) is >= the duration.
size_t latency_bucket(uint64_t duration_ns) noexcept;

// The counters of one service, all zero at creation, never reset.
struct ServiceMetrics {
    using Counter = std::atomic<uint64_t>;

    std::array<Counter, kLatencyBucketCount> latency_buckets{};           // caller, not cumulative
    std::array<Counter, kLatencyBucketCount> handler_duration_buckets{};  // server, not cumulative
    Counter calls_total{0};
    Counter errors_no_route{0};
    Counter errors_timeout{0};
    Counter errors_server{0};
    Counter errors_transport{0};
    Counter in_flight{0};  // gauge
    Counter latency_sum_ns{0};
    Counter latency_count{0};
    Counter handler_invocations_total{0};
    Counter handler_panics_total{0};
    Counter handler_in_flight{0};  // gauge
    Counter handler_duration_sum_ns{0};
    Counter handler_duration_count{0};
    Counter streaming_chunks_emitted_total{0};
    Counter streaming_chunks_dropped_total{0};
    Counter capability_denied_total{0};
    Counter credit_origin_rejected_total{0};
    Counter frame_origin_mismatch_total{0};
    // Frames the request queue had no room for (or that came after it closed), and responses that came
    // after the unary response queue closed: both are dropped without an answer.
    Counter request_queue_dropped_total{0};
    Counter response_queue_dropped_total{0};

    // One finished handler run: the in-flight gauge back down, its duration recorded, a caught fault
    // counted.
    void record_handler_finished(uint64_t duration_ns, bool panicked) noexcept;
};

// The counters of one service at one point in time; histograms are cumulative.
struct ServiceMetricsSnapshot {
    std::string service;
    std::array<uint64_t, kLatencyBucketCount> latency_buckets{};
    std::array<uint64_t, kLatencyBucketCount> handler_duration_buckets{};
    uint64_t calls_total = 0;
    uint64_t errors_no_route = 0;
    uint64_t errors_timeout = 0;
    uint64_t errors_server = 0;
    uint64_t errors_transport = 0;
    uint64_t in_flight = 0;
    uint64_t latency_sum_ns = 0;
    uint64_t latency_count = 0;
    uint64_t handler_invocations_total = 0;
    uint64_t handler_panics_total = 0;
    uint64_t handler_in_flight = 0;
    uint64_t handler_duration_sum_ns = 0;
    uint64_t handler_duration_count = 0;
    uint64_t streaming_chunks_emitted_total = 0;
    uint64_t streaming_chunks_dropped_total = 0;
    uint64_t capability_denied_total = 0;
    uint64_t credit_origin_rejected_total = 0;
    uint64_t frame_origin_mismatch_total = 0;
    uint64_t request_queue_dropped_total = 0;
    uint64_t response_queue_dropped_total = 0;
};

struct RpcMetricsSnapshot {
    std::vector<ServiceMetricsSnapshot> services;  // sorted by service name, bytewise
    uint64_t observer_dropped_total = 0;           // process-wide
};

// The node's registry: service name -> shared record. Entries are never removed.
class RpcMetricsRegistry {
public:
    RpcMetricsRegistry() = default;
    RpcMetricsRegistry(const RpcMetricsRegistry&) = delete;
    RpcMetricsRegistry& operator=(const RpcMetricsRegistry&) = delete;

    // The record of `service`, created on first use; past kMaxMetricsServices names a new name gets
    // the shared "__overflow__" record.
    std::shared_ptr<ServiceMetrics> entry(std::string_view service);
    std::vector<ServiceMetricsSnapshot> snapshot() const;
    // snapshot() plus the process-wide observer drop count.
    RpcMetricsSnapshot full_snapshot() const;
    size_t size() const { return map_.size(); }

private:
    ShardedMap<std::string, std::shared_ptr<ServiceMetrics>, KeyedHash<std::string>> map_;
};

// What a unary call holds while it runs: the service's record, the start instant and the outcome.
// Armed at construction (in_flight + 1); its destruction records the call unless the outcome is unset
// (an abandoned call only returns the gauge).
class CallMetricsGuard {
public:
    enum class Outcome : uint8_t { Unset, Success, NoRoute, Timeout, Server, Transport };

    CallMetricsGuard(std::shared_ptr<ServiceMetrics> metrics, std::shared_ptr<rt::NodeClock> clock);
    CallMetricsGuard(const CallMetricsGuard&) = delete;
    CallMetricsGuard& operator=(const CallMetricsGuard&) = delete;
    CallMetricsGuard(CallMetricsGuard&& o) noexcept;
    CallMetricsGuard& operator=(CallMetricsGuard&&) = delete;
    ~CallMetricsGuard();

    void set_outcome(Outcome o) noexcept { outcome_ = o; }
    Outcome outcome() const noexcept { return outcome_; }
    uint64_t start_ns() const noexcept { return start_ns_; }
    const std::shared_ptr<ServiceMetrics>& metrics() const noexcept { return metrics_; }

private:
    std::shared_ptr<ServiceMetrics> metrics_;
    std::shared_ptr<rt::NodeClock> clock_;
    uint64_t start_ns_ = 0;
    Outcome outcome_ = Outcome::Unset;
};

// One handler run on the serving side: counts the start at construction and the finish (duration,
// gauge, panics) at destruction. A null record records nothing.
class HandlerMetricsRun {
public:
    HandlerMetricsRun(std::shared_ptr<ServiceMetrics> metrics, std::shared_ptr<rt::NodeClock> clock);
    HandlerMetricsRun(const HandlerMetricsRun&) = delete;
    HandlerMetricsRun& operator=(const HandlerMetricsRun&) = delete;
    ~HandlerMetricsRun();

    // The handler ended in a caught fault rather than with a result.
    void set_panicked() noexcept { panicked_ = true; }

private:
    std::shared_ptr<ServiceMetrics> metrics_;
    std::shared_ptr<rt::NodeClock> clock_;
    uint64_t start_ns_ = 0;
    bool panicked_ = false;
};

}  // namespace qel::zere::rpc

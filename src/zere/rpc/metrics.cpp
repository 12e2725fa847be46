#include "zere/rpc/metrics.hpp"

#include "base/saturating.hpp"

#include <algorithm>

#include "runtime/node_clock.hpp"
#include "zere/rpc/observer.hpp"

namespace qel::zere::rpc {

size_t latency_bucket(uint64_t duration_ns) noexcept {
    const double secs = static_cast<double>(duration_ns) / 1e9;
    for (size_t i = 0; i < kLatencyBucketBounds.size(); ++i)
        if (secs <= kLatencyBucketBounds[i]) return i;
    return kLatencyBucketCount - 1;
}

void ServiceMetrics::record_handler_finished(uint64_t duration_ns, bool panicked) noexcept {
    handler_in_flight.fetch_sub(1);
    handler_duration_sum_ns.fetch_add(duration_ns);
    handler_duration_count.fetch_add(1);
    handler_duration_buckets[latency_bucket(duration_ns)].fetch_add(1);
    if (panicked) handler_panics_total.fetch_add(1);
}

std::shared_ptr<ServiceMetrics> RpcMetricsRegistry::entry(std::string_view service) {
    std::string name(service);
    if (auto found = map_.get(name)) return *found;
    if (map_.size() >= kMaxMetricsServices && !map_.contains(name)) name.assign(kOverflowService);
    std::shared_ptr<ServiceMetrics> out;
    map_.update_or_insert(
        name, [] { return std::make_shared<ServiceMetrics>(); },
        [&](std::shared_ptr<ServiceMetrics>& record) { out = record; });
    return out;
}

namespace {

void cumulative(const std::array<ServiceMetrics::Counter, kLatencyBucketCount>& in,
                std::array<uint64_t, kLatencyBucketCount>& out) noexcept {
    uint64_t sum = 0;
    for (size_t i = 0; i < kLatencyBucketCount; ++i) {
        sum = saturating_add(sum, in[i].load());
        out[i] = sum;
    }
}
}  // namespace

std::vector<ServiceMetricsSnapshot> RpcMetricsRegistry::snapshot() const {
    std::vector<ServiceMetricsSnapshot> out;
    out.reserve(map_.size());
    map_.for_each([&](const std::string& name, const std::shared_ptr<ServiceMetrics>& m) {
        ServiceMetricsSnapshot s;
        s.service = name;
        cumulative(m->latency_buckets, s.latency_buckets);
        cumulative(m->handler_duration_buckets, s.handler_duration_buckets);
        s.calls_total = m->calls_total.load();
        s.errors_no_route = m->errors_no_route.load();
        s.errors_timeout = m->errors_timeout.load();
        s.errors_server = m->errors_server.load();
        s.errors_transport = m->errors_transport.load();
        s.in_flight = m->in_flight.load();
        s.latency_sum_ns = m->latency_sum_ns.load();
        s.latency_count = m->latency_count.load();
        s.handler_invocations_total = m->handler_invocations_total.load();
        s.handler_panics_total = m->handler_panics_total.load();
        s.handler_in_flight = m->handler_in_flight.load();
        s.handler_duration_sum_ns = m->handler_duration_sum_ns.load();
        s.handler_duration_count = m->handler_duration_count.load();
        s.streaming_chunks_emitted_total = m->streaming_chunks_emitted_total.load();
        s.streaming_chunks_dropped_total = m->streaming_chunks_dropped_total.load();
        s.capability_denied_total = m->capability_denied_total.load();
        s.credit_origin_rejected_total = m->credit_origin_rejected_total.load();
        s.frame_origin_mismatch_total = m->frame_origin_mismatch_total.load();
        s.request_queue_dropped_total = m->request_queue_dropped_total.load();
        s.response_queue_dropped_total = m->response_queue_dropped_total.load();
        out.push_back(std::move(s));
    });
    std::sort(out.begin(), out.end(),
              [](const ServiceMetricsSnapshot& a, const ServiceMetricsSnapshot& b) { return a.service < b.service; });
    return out;
}

RpcMetricsSnapshot RpcMetricsRegistry::full_snapshot() const {
    return RpcMetricsSnapshot{snapshot(), observer_dropped_total()};
}

// ---- CallMetricsGuard ----

CallMetricsGuard::CallMetricsGuard(std::shared_ptr<ServiceMetrics> metrics, std::shared_ptr<rt::NodeClock> clock)
    : metrics_(std::move(metrics)), clock_(std::move(clock)) {
    if (!metrics_) return;
    start_ns_ = clock_->monotonic_ns();
    metrics_->in_flight.fetch_add(1);
}

CallMetricsGuard::CallMetricsGuard(CallMetricsGuard&& o) noexcept
    : metrics_(std::move(o.metrics_)), clock_(std::move(o.clock_)), start_ns_(o.start_ns_), outcome_(o.outcome_) {}

CallMetricsGuard::~CallMetricsGuard() {
    if (!metrics_) return;
    ServiceMetrics& m = *metrics_;
    m.in_flight.fetch_sub(1);
    if (outcome_ == Outcome::Unset) return;
    const uint64_t now = clock_->monotonic_ns();
    const uint64_t latency = now > start_ns_ ? now - start_ns_ : 0;
    m.calls_total.fetch_add(1);
    m.latency_sum_ns.fetch_add(latency);
    m.latency_count.fetch_add(1);
    m.latency_buckets[latency_bucket(latency)].fetch_add(1);
    switch (outcome_) {
        case Outcome::NoRoute: m.errors_no_route.fetch_add(1); break;
        case Outcome::Timeout: m.errors_timeout.fetch_add(1); break;
        case Outcome::Server: m.errors_server.fetch_add(1); break;
        case Outcome::Transport: m.errors_transport.fetch_add(1); break;
        case Outcome::Success:
        case Outcome::Unset: break;
    }
}

// ---- HandlerMetricsRun ----

HandlerMetricsRun::HandlerMetricsRun(std::shared_ptr<ServiceMetrics> metrics, std::shared_ptr<rt::NodeClock> clock)
    : metrics_(std::move(metrics)), clock_(std::move(clock)) {
    if (!metrics_) return;
    start_ns_ = clock_->monotonic_ns();
    metrics_->handler_invocations_total.fetch_add(1);
    metrics_->handler_in_flight.fetch_add(1);
}

HandlerMetricsRun::~HandlerMetricsRun() {
    if (!metrics_) return;
    const uint64_t now = clock_->monotonic_ns();
    metrics_->record_handler_finished(now > start_ns_ ? now - start_ns_ : 0, panicked_);
}

}  // namespace qel::zere::rpc

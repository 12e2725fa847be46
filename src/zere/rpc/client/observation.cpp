#include "zere/rpc/client/observation.hpp"

#include <fmt/format.h>

#include "zere/rpc/observer.hpp"

namespace qel::zere::rpc {

CallObservation::CallObservation(std::shared_ptr<const RpcClientCore> core, std::string service, uint64_t target)
    : core_(std::move(core)), service_(std::move(service)), target_(target), start_ns_(core_->clock->monotonic_ns()) {}

void CallObservation::fail(std::string error_text) {
    {
        std::lock_guard lock(mu_);
        if (!error_text_) error_text_ = std::move(error_text);
    }
    set_outcome(Failed);
}

void CallObservation::report() {
    if (reported_.exchange(true)) return;
    if (!core_->observer || core_->observer->empty()) return;
    CallReport r;
    r.method = service_;
    switch (outcome()) {
        case Open: r.status_kind = RpcCallEvent::StatusKind::Canceled; break;
        case Completed: r.status_kind = RpcCallEvent::StatusKind::Ok; break;
        case Failed: {
            r.status_kind = RpcCallEvent::StatusKind::Error;
            std::lock_guard lock(mu_);
            r.status_message = error_text_.value_or(std::string());
            break;
        }
        case TimedOut: r.status_kind = RpcCallEvent::StatusKind::Timeout; break;
    }
    const uint64_t now = core_->clock->monotonic_ns();
    r.caller = core_->node_id;
    r.callee = target_;
    r.latency_ns = now > start_ns_ ? now - start_ns_ : 0;
    r.request_bytes = request_bytes_.load(std::memory_order_relaxed);
    r.response_bytes = response_bytes_.load(std::memory_order_relaxed);
    report_call(*core_->observer, core_->clock->wall_ns(), std::move(r));
}

std::string server_error_text(uint16_t status, const std::string& message) {
    return fmt::format("server returned status {:#06x}: {}", status, message);
}

}  // namespace qel::zere::rpc

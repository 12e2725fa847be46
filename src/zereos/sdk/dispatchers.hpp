#pragma once
// The daemon SDK's dispatcher: before a stop action goes on, the daemon hears `Shutdown` with the
// time left until the stop deadline.

#include <memory>

#include "runtime/node_clock.hpp"
#include "zereos/sdk/router.hpp"
#include "zereos/sinks.hpp"

namespace qel::zereos {

class SdkDispatcher final : public ActionDispatcher {
public:
    SdkDispatcher(std::shared_ptr<ControlRouter> router, std::shared_ptr<rt::NodeClock> clock,
                  std::shared_ptr<ActionDispatcher> inner)
        : router_(std::move(router)), clock_(std::move(clock)), inner_(std::move(inner)) {}

    rt::Task<Result<void, DispatchError>> dispatch(ZereOsAction action) override {
        if (const auto* stop = std::get_if<act::StopDaemon>(&action))
            router_->route(stop->id, ControlEvent{static_cast<uint32_t>(ControlKind::Shutdown), 0.0f,
                                                  ms_since(stop->deadline, clock_->monotonic_ns())});
        co_return co_await inner_->dispatch(std::move(action));
    }

private:
    std::shared_ptr<ControlRouter> router_;
    std::shared_ptr<rt::NodeClock> clock_;
    std::shared_ptr<ActionDispatcher> inner_;
};

}  // namespace qel::zereos

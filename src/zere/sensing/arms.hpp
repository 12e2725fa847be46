#pragma once
// The receive path's sensing arms: 0x0C02 messages (interests, routed interests, withdrawals) and 0x0C03
// records, one event at a time, and the handlers the dispatcher's slots hold. The slots are filled only
// on nodes with the sensing switch; elsewhere the dispatcher drops and counts these events.

#include <memory>
#include <span>

#include "runtime/node_clock.hpp"
#include "zere/node/tables.hpp"
#include "zere/sensing/plane.hpp"

namespace qel::zere::sensing {

// `wall_secs`: the wall clock in whole seconds (organisation certificates are checked against it).
void handle_sensing_message(SensingPlane& plane, uint64_t sender, std::span<const uint8_t> event, Instant now,
                            uint64_t wall_secs = 0);

class SensingMessageArm final : public node::SubprotocolHandler {
public:
    SensingMessageArm(std::shared_ptr<SensingPlane> plane, std::shared_ptr<rt::NodeClock> clock)
        : plane_(std::move(plane)), clock_(std::move(clock)) {}
    void handle(const node::InboundEvent& event) override;

private:
    std::shared_ptr<SensingPlane> plane_;
    std::shared_ptr<rt::NodeClock> clock_;
};

class SensingRecordArm final : public node::SubprotocolHandler {
public:
    SensingRecordArm(std::shared_ptr<SensingPlane> plane, std::shared_ptr<rt::NodeClock> clock)
        : plane_(std::move(plane)), clock_(std::move(clock)) {}
    void handle(const node::InboundEvent& event) override;

private:
    std::shared_ptr<SensingPlane> plane_;
    std::shared_ptr<rt::NodeClock> clock_;
};

}  // namespace qel::zere::sensing

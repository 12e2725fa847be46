#pragma once
// The 0x0C00 arm: each event is one capability announcement from a neighbour, taken by the intake's
// steps (announcement_intake.hpp); one the intake ration refused is kept and taken later, once the
// ration has room (rationed_intake.hpp).

#include "zere/control/announcement_intake.hpp"
#include "zere/control/rationed_intake.hpp"
#include "zere/node/tables.hpp"

namespace qel::zere::control {

class AnnouncementArm final : public node::SubprotocolHandler {
public:
    explicit AnnouncementArm(ControlContext ctx) : ctx_(std::move(ctx)) {}
    void handle(const node::InboundEvent& event) override {
        // One the ration refused is taken later, once the ration has room (rationed_intake.hpp).
        if (accept_announcement(ctx_, event.from_node, event.bytes) == AnnouncementOutcome::Rationed)
            keep_rationed(ctx_, event.from_node, event.bytes);
    }
    const ControlContext& context() const noexcept { return ctx_; }

private:
    ControlContext ctx_;
};

}  // namespace qel::zere::control

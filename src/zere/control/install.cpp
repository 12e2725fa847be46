#include "zere/control/install.hpp"

#include "zere/control/announcement_arm.hpp"
#include "zere/control/departure.hpp"
#include "zere/node/node.hpp"

namespace qel::zere::control {

ControlContext install_control(const node::ZereNode& node) {
    ControlContext ctx = ControlContext::from_node(node);
    auto& receive = *node.receive();
    (void)receive.capability[kAnnouncementSubprotocol - 0x0C00].install(std::make_shared<AnnouncementArm>(ctx));
    (void)receive.capability[kDepartureSubprotocol - 0x0C00].install(std::make_shared<DepartureArm>(ctx));
    (void)node.liveness()->departure_notice->install(std::make_shared<const std::function<void(uint64_t)>>(
        [ctx](uint64_t departed) { spawn_departure_notice(ctx, departed); }));
    return ctx;
}

ControlContext installed_control(const node::ZereNode& node) {
    auto arm = std::dynamic_pointer_cast<AnnouncementArm>(node.receive()->capability[0].get());
    return arm ? arm->context() : ControlContext{};
}

}  // namespace qel::zere::control

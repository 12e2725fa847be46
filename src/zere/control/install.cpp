#include "zere/control/install.hpp"

#include "zere/control/announcement_arm.hpp"
#include "zere/control/departure.hpp"
#include "zere/maintenance/liveness_component.hpp"
#include "zere/node/node.hpp"
#include "zere/node/receive_slots.hpp"

namespace qel::zere::control {

ControlContext installed_control(const node::ZereNode& node) {
    auto arm = std::dynamic_pointer_cast<AnnouncementArm>(node.receive()->capability[0].get());
    return arm ? arm->context() : ControlContext{};
}

}  // namespace qel::zere::control

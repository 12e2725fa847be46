#include "zere/subnet/control_channel.hpp"

namespace qel::zere::subnet {

void SubnetControlTap::observe(std::span<const uint8_t> event) {
    auto outcome = SubnetAuth::apply_control_fact(event, *parts_.authorities, *parts_.auth, *parts_.floors,
                                                  *parts_.attachments, parts_.clock->wall_secs());
    auto& counter = !outcome ? counters_.refused : outcome->applied ? counters_.applied : counters_.not_applied;
    counter.fetch_add(1, std::memory_order_relaxed);
}

}  // namespace qel::zere::subnet

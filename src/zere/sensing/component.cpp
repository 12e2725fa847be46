#include "zere/sensing/component.hpp"

namespace qel::zere::sensing {

node::Duration sensing_admission_duration(const node::ZereNodeConfig& config) noexcept {
    node::Duration d = config.sensing_admission_interval.is_zero() ? node::Duration::from_millis(50)
                                                                   : config.sensing_admission_interval;
    if (!config.sensing_admission_window.is_zero() && config.sensing_admission_window < d)
        d = config.sensing_admission_window;
    return d;
}

std::shared_ptr<SensingComponent> build_sensing(const node::ZereNodeConfig& config,
                                                const node::EntityId& identity_entity_id, uint64_t node_id) {
    auto s = std::make_shared<SensingComponent>();
    s->channel_auth_map = node::make_node_map<uint64_t, uint64_t>();
    s->peer_buffers = node::make_node_map<uint64_t, uint64_t>();
    s->peer_handlers = node::make_node_map<uint64_t, uint64_t>();
    s->departure_generations = std::make_shared<DepartureGenerations>();
    s->sensing_send_counter = node::make_counter();
    s->sensing_send_map = node::make_node_map<uint64_t, uint64_t>();
    s->sensing_table = std::make_shared<node::SensingTable>();
    s->sensing_table->key_limit = config.sensing_table_key_limit;
    s->local_entity_id = config.entity_id_override.value_or(identity_entity_id);
    s->sensing_admission = std::make_shared<node::SensingAdmission>();
    if (config.sensing_admission_flag && config.sensing_admission_cap) {
        s->sensing_admission->settings = node::SensingAdmissionSettings{
            node_id, *config.sensing_admission_cap, {}, sensing_admission_duration(config)};
    }
    s->sensing_delivery = std::make_shared<node::SensingDelivery>();
    // Only the sending side is kept; the receiver made with the channel goes at once.
    s->change_notifier = std::make_shared<rt::watch::Sender<uint64_t>>(rt::watch::channel<uint64_t>(0).first);
    s->sensing_interest_slot = std::make_shared<node::SensingInterestSlot>();
    s->sensing_lock = std::make_shared<std::mutex>();
    s->lost_peer_entries = node::make_node_map<uint64_t, uint64_t>();
    return s;
}

void build_sensing_counters(SensingComponent& s) {
    s.sensing_counters = std::make_shared<std::array<node::Counter, 22>>();
    s.sensing_extra_counter = node::make_counter();
    s.sensing_control_throttle = node::make_node_map<std::pair<uint64_t, node::EntityId>, uint64_t>();
    s.sensing_wakeup = std::make_shared<node::SensingWakeup>();
    s.named_object_table = node::make_node_map<std::string, std::shared_ptr<void>>();
    s.sensing_continuity_table = std::make_shared<SensingComponent::ContinuityTable>();
    s.sensing_record_table = std::make_shared<SensingComponent::RecordTable>();
}

void SensingComponent::purge_peer_maps(uint64_t node) const {
    departure_generations->record(node);
    peer_buffers->erase(node);
    peer_handlers->erase(node);
    channel_auth_map->erase(node);
}

void SensingComponent::notify_change() const {
    change_notifier->send_modify([](uint64_t& v) { ++v; });
}

}  // namespace qel::zere::sensing

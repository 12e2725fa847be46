#pragma once
// The sensing component as construction makes it: the sensing plane's tables, cells and counters, all
// empty. The sensing plane (interests, delivery, continuity, attestations) fills and reads them; the
// peer failure hook purges a failed peer from the maps keyed by node id.
//
// Not built (no operation uses them yet): the sensing send task's own record beyond its counter and
// map, and the attestation task's tables.

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <boost/unordered/unordered_flat_map.hpp>

#include "runtime/channel.hpp"
#include "runtime/sync.hpp"
#include "zere/node/config.hpp"
#include "zere/node/sensing_tables.hpp"
#include "zere/node/tables.hpp"
#include "zere/sensing/departures.hpp"

namespace qel::zere::sensing {

struct SensingPlane;

struct SensingComponent {
    // Phase 3.
    std::shared_ptr<node::NodeMap<uint64_t, uint64_t>> channel_auth_map;
    // The peer-keyed maps a lost peer is purged from (purge_peer_maps) beside `channel_auth_map`: the
    // buffer-owning map and the handler map of the sensing plane (were node_map_a, node_map_b). Nothing
    // fills them yet; the purge removes the lost node's entries.
    std::shared_ptr<node::NodeMap<uint64_t, uint64_t>> peer_buffers;
    std::shared_ptr<node::NodeMap<uint64_t, uint64_t>> peer_handlers;
    // When the node last lost each peer (was node_map_c, with its counter and clear mark word_a and
    // word_b): every loss stores the peer's next generation, whether or not the sensing plane runs.
    std::shared_ptr<DepartureGenerations> departure_generations;
    std::shared_ptr<node::Counter> sensing_send_counter;
    std::shared_ptr<node::NodeMap<uint64_t, uint64_t>> sensing_send_map;
    std::shared_ptr<node::SensingTable> sensing_table;
    node::EntityId local_entity_id{};  // the entity id override, else the identity's
    std::shared_ptr<node::SensingAdmission> sensing_admission;
    std::shared_ptr<node::SensingDelivery> sensing_delivery;
    std::shared_ptr<rt::watch::Sender<uint64_t>> change_notifier;
    std::shared_ptr<node::SensingInterestSlot> sensing_interest_slot;
    std::shared_ptr<std::mutex> sensing_lock;
    // Keyed by node id: the failure hook's last step removes the failed node's entry (was node_map_d;
    // nothing fills it yet).
    std::shared_ptr<node::NodeMap<uint64_t, uint64_t>> lost_peer_entries;
    // Phase 5.
    std::shared_ptr<std::array<node::Counter, 22>> sensing_counters;  // the second counts discarded messages
    std::shared_ptr<node::Counter> sensing_extra_counter;
    std::shared_ptr<node::NodeMap<std::pair<uint64_t, node::EntityId>, uint64_t>> sensing_control_throttle;
    std::shared_ptr<node::SensingWakeup> sensing_wakeup;
    std::shared_ptr<node::NodeMap<std::string, std::shared_ptr<void>>> named_object_table;
    struct ContinuityTable {
        std::mutex lock;
        boost::unordered_flat_map<uint64_t, uint64_t, KeyedHash<uint64_t>> states;
        uint64_t word = 0;
    };
    std::shared_ptr<ContinuityTable> sensing_continuity_table;
    struct RecordTable {
        std::mutex lock;
        boost::unordered_flat_map<std::string, uint64_t, KeyedHash<std::string>> records;
    };
    std::shared_ptr<RecordTable> sensing_record_table;

    // The sensing plane's tables and operations, present only with `sensing_admission_flag`; its producer
    // interest table (and so the attestation task) only when `sensing_admission_cap` is set too.
    std::shared_ptr<SensingPlane> plane;

    // Records a failed peer's departure in `departure_generations`, then removes it from
    // `peer_buffers`, `peer_handlers` and `channel_auth_map`.
    void purge_peer_maps(uint64_t node) const;
    // Advances the change notifier and wakes its watchers.
    void notify_change() const;
};

// The duration of the admission settings: `sensing_admission_interval` (50 ms when zero), or
// `sensing_admission_window` when that is non-zero and shorter.
node::Duration sensing_admission_duration(const node::ZereNodeConfig& config) noexcept;

// The phase-3 tables (everything up to `lost_peer_entries`).
std::shared_ptr<SensingComponent> build_sensing(const node::ZereNodeConfig& config,
                                                const node::EntityId& identity_entity_id, uint64_t node_id);
// The phase-5 tables.
void build_sensing_counters(SensingComponent& sensing);

}  // namespace qel::zere::sensing

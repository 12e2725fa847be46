#pragma once
// The tables of the sensing component (zere/sensing/component.hpp) that construction makes empty and
// the sensing plane fills: the sensing table, the admission record, the delivery and continuity
// tables and the interest slot.

#include <array>
#include <cstdint>
#include <mutex>
#include <optional>

#include <boost/unordered/unordered_flat_map.hpp>

#include "runtime/sync.hpp"
#include "zere/node/config.hpp"
#include "zere/node/tables.hpp"

namespace qel::zere::node {

// A node's entry in the sensing table.
struct SensingTableEntry {
    uint64_t node_id = 0;
    uint8_t state = 0;  // 2: closed
    uint8_t reason = 0;
};

// The sensing table: entries per interest key, limited per key.
struct SensingTable {
    std::mutex lock;
    boost::unordered_flat_map<uint64_t, SensingTableEntry, KeyedHash<uint64_t>> entries;
    boost::unordered_flat_map<uint64_t, uint64_t, KeyedHash<uint64_t>> counts_per_key;
    uint64_t key_limit = 512;  // a key whose stored count reached it is refused
};

// The admission settings held only with `sensing_admission_flag` and `sensing_admission_cap`.
struct SensingAdmissionSettings {
    uint64_t own_node_id = 0;
    uint64_t cap = 0;
    std::array<uint8_t, 16> reserved{};
    Duration interval;  // the admission interval: 50 ms for 0, or the window when shorter and non-zero
};

struct SensingAdmission {
    std::mutex lock;
    boost::unordered_flat_map<EntityId, uint64_t, KeyedHash<EntityId>> entries;  // key -> timestamp (ns)
    std::optional<SensingAdmissionSettings> settings;
};

// Sensing delivery and continuity: six tables of per-peer delivery state.
struct SensingDelivery {
    std::mutex lock;
    std::array<boost::unordered_flat_map<uint64_t, uint64_t, KeyedHash<uint64_t>>, 6> tables;
};

struct SensingInterestSlot {
    std::mutex lock;
    std::optional<boost::unordered_flat_map<uint64_t, SensingTableEntry, KeyedHash<uint64_t>>> interests;
};

// A single-slot wake-up: a signal wakes one waiting task, or is kept (at most one) for the next wait.
using SensingWakeup = rt::Notify;

}  // namespace qel::zere::node

// Migration messages as they arrive from peers: whatever decodes must encode to bytes that decode to
// the same encoding again; chunk 0 of a snapshot also goes through the orchestrator's check and a
// reassembly table.

#include <memory>

#include "compute/migration/messages.hpp"
#include "fuzz_input.hpp"
#include "fuzz_target.hpp"

QEL_FUZZ_TARGET(compute_migration) {
    using namespace qel::compute::migration;
    auto m = MigrationMessage::from_bytes({data, size});
    if (!m) return 0;
    auto bytes = m->to_bytes();
    qel::fuzz::require(bytes.has_value());
    auto again = MigrationMessage::from_bytes(*bytes);
    qel::fuzz::require(again.has_value() && again->to_bytes() == bytes);
    if (const auto* chunk = m->as<SnapshotReady>()) {
        if (chunk->chunk_index == 0) (void)check_first_chunk(*chunk);
        static auto clock = qel::rt::system_node_clock();
        ReassemblyTable table(clock);
        auto r = table.accept_chunk(chunk->daemon_origin, chunk->snapshot_bytes, chunk->seq_through, chunk->chunk_index,
                                    chunk->total_chunks);
        qel::fuzz::require(!r || !*r || (*r)->size() == chunk->snapshot_bytes.size());
    }
    return 0;
}

QEL_FUZZ_SEEDS(compute_migration) {
    using namespace qel::compute;
    using namespace qel::compute::migration;
    auto kp = qel::zere::EntityKeypair::from_seed(std::array<uint8_t, 32>{3});
    StateSnapshot s;
    s.entity_id = kp.entity_id();
    s.head = CausalLink{kp.origin_hash(), 0, 2, 0};
    s.through_seq = 2;
    s.state = qel::Bytes::copy_from(std::string_view("state"));
    const std::vector<MigrationMessage> messages = {
        TakeSnapshot{1, 2},
        SnapshotReady{kp.origin_hash(), s.to_bytes(), 2, 0, 1},
        SnapshotReady{1, qel::Bytes::copy_from(std::string_view("chunk")), 9, 3, 7},
        RestoreComplete{1, 2},
        ReplayComplete{1, 2, CausalLink{1, 2, 3, 4}},
        CutoverNotify{1, 2},
        CleanupComplete{1},
        MigrationFailed{1, MigrationFailureReason::state_failed("no")},
        MigrationFailed{1, MigrationFailureReason::not_ready_timeout(3)},
        BufferedEvents{1, {CausalEvent{CausalLink{5, 6, 7, 8}, qel::Bytes::copy_from(std::string_view("ev")), 9}}},
        ActivateTarget{1},
        ActivateAck{1, 2},
    };
    qel::fuzz::Seeds out;
    for (const auto& m : messages) out.push_back(*m.to_bytes());
    return out;
}

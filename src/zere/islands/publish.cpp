#include "zere/islands/publish.hpp"

#include <utility>

#include "zere/folds/folds.hpp"
#include "zere/folds/generations.hpp"
#include "zere/folds/island_reservation.hpp"
#include "zere/folds/island_topology.hpp"
#include "zere/islands/component.hpp"
#include "zere/node/node.hpp"
#include "zere/peers/peers.hpp"

namespace qel::zere::islands {

namespace {

std::unexpected<AdapterError> connection_error(std::string message) {
    return std::unexpected(AdapterError::connection(std::move(message)));
}

folds::FoldEnvelope own_envelope(const IslandContext& ctx, uint16_t kind, uint64_t generation) {
    folds::FoldEnvelope e;
    e.kind = kind;
    e.node_id = ctx.node_id;
    e.seq = generation;
    e.timestamp_us = ctx.clock->wall_ns() / 1000;
    return e;  // reserved 0, no ttl (30 s in every table), reserved byte 0
}

// The record signed by the node, and its wire form (the signed part, then the signature).
template <class Payload>
struct Signed {
    folds::FoldRecord<Payload> record;
    Bytes wire;
};

template <class Payload>
Result<Signed<Payload>, RecordError> sign_record(const IslandContext& ctx, folds::FoldEnvelope envelope,
                                                 Payload payload) {
    auto signed_part = folds::encode_unsigned(envelope, payload);
    if (!signed_part) return std::unexpected(signed_part.error());
    const Signature sig = ctx.identity->sign(*signed_part);
    std::vector<uint8_t> wire = std::move(*signed_part);
    RecordWriter tail;
    tail.put_bytes(sig);
    wire.insert(wire.end(), tail.data().begin(), tail.data().end());
    Signed<Payload> out{{std::move(envelope), std::move(payload), std::vector<uint8_t>(sig.begin(), sig.end())},
                        Bytes(std::move(wire))};
    return out;
}

rt::Task<Result<void, AdapterError>> send_one(node::SubprotocolSendContext send, uint64_t peer, Bytes wire) {
    auto task = node::send_subprotocol(std::move(send), peer, kFoldRecordSubprotocol, std::move(wire));
    co_return co_await std::move(task);
}

}  // namespace

const char* to_string(ReservationOutcome outcome) noexcept {
    return outcome == ReservationOutcome::Won ? "won" : "lost";
}

IslandContext IslandContext::from_node(const node::ZereNode& n) {
    IslandContext c;
    c.node_id = n.node_id();
    c.identity = n.identity_handle();
    c.topology = n.folds()->topology_fold;
    c.reservations = n.folds()->reservation_fold;
    c.capability_index = n.folds()->capability_index;
    c.excluded_hosts = n.islands()->excluded_hosts;
    // The node's per-(kind, key) record counters (concurrent draws for one key get distinct values).
    folds::FoldGenerationRegistry generations(n.islands()->fold_record_sequences);
    auto clock = n.clock();
    c.next_generation = [generations, clock](uint16_t kind, uint64_t key) {
        return generations.next(kind, key, clock->wall_ns() / 1000);
    };
    c.send = node::SubprotocolSendContext::from_node(n);
    c.runtime = n.runtime();
    c.clock = n.clock();
    return c;
}

rt::Task<uint64_t> broadcast_fold_record(IslandContext ctx, Bytes wire) {
    // One send per peer of the table, by node id: each goes over that peer's own session.
    std::vector<uint64_t> peers;
    ctx.send.peers->peers->for_each([&peers](const uint64_t& id, const peers::PeerInfo&) { peers.push_back(id); });
    std::vector<rt::JoinHandle<Result<void, AdapterError>>> sends;
    sends.reserve(peers.size());
    for (uint64_t peer : peers) sends.push_back(rt::spawn(ctx.runtime, send_one(ctx.send, peer, wire)));
    uint64_t reached = 0;
    for (auto& s : sends) {
        auto joined = co_await s.join();
        if (joined && *joined) ++reached;
    }
    co_return reached;
}

rt::Task<Result<uint64_t, AdapterError>> publish_island_topology(IslandContext ctx, folds::IslandTopology island) {
    island.host = ctx.node_id;
    const uint64_t generation = ctx.next_generation(folds::kTopologyRecordKind, island.id);
    auto envelope = own_envelope(ctx, folds::kTopologyRecordKind, generation);
    auto signed_record = sign_record(ctx, envelope, std::move(island));
    if (!signed_record)
        co_return connection_error("island: sign failed: wire decode failed: " + signed_record.error().to_string());
    // The own table's answer does not stop the broadcast: peers decide by their own tables.
    (void)apply_topology_record(*ctx.topology, std::move(signed_record->record));
    Bytes wire = std::move(signed_record->wire);
    auto broadcast = broadcast_fold_record(std::move(ctx), std::move(wire));
    const uint64_t reached = co_await std::move(broadcast);
    co_return reached;
}

rt::Task<Result<ReservationOutcome, AdapterError>> submit_island_reservation(IslandContext ctx, uint64_t island,
                                                                             folds::ReservationState state) {
    const uint64_t generation = ctx.next_generation(folds::kReservationRecordKind, island);
    auto envelope = own_envelope(ctx, folds::kReservationRecordKind, generation);
    auto signed_record = sign_record(ctx, envelope, folds::IslandReservation{island, state});
    if (!signed_record)
        co_return connection_error("reservation: sign failed: wire decode failed: " +
                                   signed_record.error().to_string());
    auto applied = apply_reservation_record(*ctx.reservations, std::move(signed_record->record));
    if (!applied) co_return connection_error("reservation: apply failed: " + applied.error().to_string());
    if (*applied == folds::FoldApplyOutcome::Ignored) co_return ReservationOutcome::Lost;
    Bytes wire = std::move(signed_record->wire);
    auto broadcast = broadcast_fold_record(std::move(ctx), std::move(wire));
    (void)co_await std::move(broadcast);
    co_return ReservationOutcome::Won;
}

rt::Task<Result<ReservationOutcome, AdapterError>> reserve_island(IslandContext ctx, uint64_t island,
                                                                  uint64_t until_unix_us) {
    folds::ReservationState state{folds::ReservationState::Kind::Reserved, ctx.node_id, until_unix_us};
    auto task = submit_island_reservation(std::move(ctx), island, state);
    co_return co_await std::move(task);
}

rt::Task<Result<ReservationOutcome, AdapterError>> release_island(IslandContext ctx, uint64_t island) {
    const auto holder = holder_of(*ctx.reservations, island);
    if (!holder || *holder != ctx.node_id) co_return ReservationOutcome::Lost;
    auto task = submit_island_reservation(std::move(ctx), island, folds::ReservationState{});
    co_return co_await std::move(task);
}

}  // namespace qel::zere::islands

#include "compute/migration/vocab.hpp"

#include "crypto/blake3.hpp"

namespace qel::compute::migration {

Result<Bytes, std::string> encode_snapshot(const StateSnapshot& s) {
    auto b = s.try_to_bytes();
    if (!b) return std::unexpected(b.error().to_string());
    return std::move(*b);
}

std::array<uint8_t, 32> snapshot_binding(const StateSnapshot& s) {
    StateSnapshot bare;
    bare.entity_id = s.entity_id;
    bare.through_seq = s.through_seq;
    bare.head = s.head;
    bare.created_at_ns = s.created_at_ns;
    bare.state = s.state;
    bare.bindings_bytes = s.bindings_bytes;
    crypto::Blake3Hasher h;
    h.update(std::string_view("qel compute snapshot binding v1"));
    auto enc = bare.try_to_bytes();
    if (enc && !enc->empty()) h.update(enc->span().first(enc->size() - 1));
    return h.finalize();
}

Result<void, std::string> seal_snapshot_identity(StateSnapshot& s, const zere::EntityKeypair& keypair,
                                                 const std::array<uint8_t, 32>& target_static) {
    const auto binding = snapshot_binding(s);
    auto env = zere::IdentityEnvelope::seal(keypair, target_static, binding);
    if (!env) return std::unexpected(env.error().to_string());
    s.identity_envelope = *env;
    return {};
}

Result<std::optional<StateSnapshot>, DaemonError> snapshot_locked(
    DaemonRegistry& registry, uint64_t origin, const std::function<void(const StateSnapshot&)>& then) {
    return registry.with_host(origin, [&](DaemonHost& h) {
        auto snap = h.take_snapshot();
        if (snap && then) then(*snap);
        return snap;
    });
}

Result<std::optional<std::vector<CausalEvent>>, DaemonError> deliver_locked(
    DaemonRegistry& registry, uint64_t origin, CausalEvent& event, const std::function<bool(CausalEvent&)>& divert) {
    auto r =
        registry.with_host(origin, [&](DaemonHost& h) -> Result<std::optional<std::vector<CausalEvent>>, DaemonError> {
            if (divert && divert(event)) return std::optional<std::vector<CausalEvent>>();
            auto out = h.process_event(event);
            if (!out) return std::unexpected(out.error());
            return std::optional<std::vector<CausalEvent>>(std::move(*out));
        });
    if (!r) return std::unexpected(r.error());
    return std::move(*r);
}

Result<CausalLink, DaemonError> head_locked(DaemonRegistry& registry, uint64_t origin) {
    return registry.with_host(origin, [](DaemonHost& h) { return h.head(); });
}

Result<void, DaemonError> restore_host(DaemonRegistry& registry, std::unique_ptr<ZereDaemon> daemon,
                                       zere::EntityKeypair keypair, const StateSnapshot& snapshot,
                                       DaemonHostConfig config) {
    auto host = DaemonHost::from_snapshot(std::move(daemon), std::move(keypair), snapshot, config);
    if (!host) return std::unexpected(host.error());
    return registry.register_host(std::move(*host));
}

}  // namespace qel::compute::migration

// Daemon state snapshots as they arrive from callers and from migration peers: whatever decodes must
// encode back to exactly the input (the layout has one encoding per value), the copying and the sharing
// decoders must agree, and the bindings block inside goes through the ledger decoder.

#include "base/bytes.hpp"
#include "compute/ledger.hpp"
#include "compute/snapshot.hpp"
#include "fuzz_input.hpp"
#include "fuzz_target.hpp"

QEL_FUZZ_TARGET(compute_snapshot) {
    using qel::compute::StateSnapshot;
    std::span<const uint8_t> in(data, size);
    auto copied = StateSnapshot::from_bytes(in);
    auto shared = StateSnapshot::from_bytes(qel::Bytes::copy_from(in));
    qel::fuzz::require(copied.has_value() == shared.has_value());
    if (!copied) return 0;
    qel::fuzz::require(copied->state == shared->state && copied->bindings_bytes == shared->bindings_bytes);
    auto again = copied->try_to_bytes();
    qel::fuzz::require(again.has_value() && *again == in);
    (void)qel::compute::decode_subscription_ledger(copied->bindings_bytes.span());
    return 0;
}

QEL_FUZZ_SEEDS(compute_snapshot) {
    using namespace qel::compute;
    std::array<uint8_t, 32> seed{};
    seed.fill(3);
    auto kp = qel::zere::EntityKeypair::from_seed(seed);
    StateSnapshot s;
    s.entity_id = kp.entity_id();
    s.through_seq = 5;
    s.head = CausalLink{kp.origin_hash(), 9, 5, 11};
    s.created_at_ns = 1'700'000'000'000'000'000ull;
    qel::fuzz::Seeds out;
    out.push_back(s.to_bytes().to_vector());
    s.state = qel::Bytes::copy_from("daemon state");
    std::vector<LedgerEntry> ledger{
        LedgerEntry{7, *qel::zere::channel::ChannelName::make("a/b"), std::vector<uint8_t>{1, 2}}};
    s.bindings_bytes = qel::Bytes(encode_subscription_ledger(ledger));
    out.push_back(s.to_bytes().to_vector());
    qel::zere::IdentityEnvelope env;
    env.signature.fill(0x5A);
    s.identity_envelope = env;
    out.push_back(s.to_bytes().to_vector());
    return out;
}

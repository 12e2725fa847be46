// Channel membership messages (subprotocol 0x0A00) and the permission-token chains a Subscribe carries,
// decoded and verified as channel admission does. Mode byte bit 0 clear: the input is the message.
// Set: the harness signs a real two- or three-link chain (fixed keys, times and scope from the input),
// flips one input-chosen byte of its wire form and puts it in a Subscribe, so that verification of
// nearly valid chains is explored as well as their decoding.

#include <array>
#include <variant>
#include <vector>

#include "fuzz_input.hpp"
#include "fuzz_target.hpp"
#include "zere/channel/membership_msg.hpp"
#include "zere/channel/token_chain.hpp"
#include "zere/identity/entity_keypair.hpp"
#include "zere/identity/token.hpp"

namespace fz_membership {

using namespace qel;
using namespace qel::zere;

const EntityKeypair& key(uint8_t seed) {
    static std::array<std::unique_ptr<EntityKeypair>, 3> keys;
    auto& k = keys[seed % 3];
    if (!k) {
        std::array<uint8_t, 32> s{};
        s.fill(static_cast<uint8_t>(0x40 + seed));
        k = std::make_unique<EntityKeypair>(EntityKeypair::from_seed(s));
    }
    return *k;
}

constexpr uint64_t kNow = 1'800'000'000;
constexpr uint64_t kChannelHash = 0x5151515151515151ull;

void admit(const std::vector<uint8_t>& token_field, uint32_t required_scope) {
    auto chain = channel::decode_subscribe_chain(token_field);
    if (!chain) return;
    qel::fuzz::require(!chain->tokens.empty() && chain->tokens.size() <= channel::kMaxSubscribeChainLinks);
    for (const auto& t : chain->tokens) {
        auto again = PermissionToken::from_bytes(t.to_bytes());
        qel::fuzz::require(again.has_value() && *again == t);
    }
    const std::array<EntityId, 1> roots{key(0).entity_id()};
    channel::ChainPolicy policy;
    policy.required_scope = required_scope;
    policy.channel_hash = kChannelHash;
    policy.expected_subject = key(2).entity_id();
    policy.trust_roots = roots;
    policy.skew_secs = 30;
    (void)channel::verify_token_chain_at(chain->tokens, policy, kNow);
}

}  // namespace fz_membership

QEL_FUZZ_TARGET(membership) {
    using namespace fz_membership;
    qel::fuzz::FuzzInput in(data, size);
    const uint8_t mode = in.u8();
    if ((mode & 1) == 0) {
        auto msg = channel::decode_membership(in.rest());
        if (!msg) return 0;
        auto enc = channel::encode_membership(*msg);
        auto again = channel::decode_membership(enc);
        qel::fuzz::require(again.has_value());
        if (auto* sub = std::get_if<channel::Subscribe>(&*msg)) admit(sub->token, scope::subscribe);
        return 0;
    }
    const uint32_t scope = in.u8() & 0x1F;
    const uint64_t ttl = in.u32();
    const uint64_t at = kNow - 600 + in.u16();
    const bool intermediate = (mode & 2) != 0;
    auto chain = channel::build_token_chain(at, key(0), intermediate ? &key(1) : nullptr, key(2).entity_id(), scope,
                                            kChannelHash, ttl);
    if (!chain) return 0;
    auto bytes = chain->to_bytes();
    qel::fuzz::require(bytes.has_value());
    auto field = std::move(*bytes);
    if (!in.empty()) {
        const size_t at_byte = in.u16() % field.size();
        field[at_byte] ^= in.u8();
    }
    admit(field, in.u8() & 0x1F);
    return 0;
}

QEL_FUZZ_SEEDS(membership) {
    using namespace fz_membership;
    using qel::fuzz::SeedWriter;
    auto name = channel::ChannelName::make("sensors/temp");
    auto chain = channel::build_token_chain(kNow, key(0), &key(1), key(2).entity_id(),
                                            scope::subscribe | scope::publish, kChannelHash, 3600);
    channel::Subscribe sub{*name, 42, *chain->to_bytes(), std::string("workers")};
    channel::Subscribe bare{*name, 43, {}, std::nullopt};
    channel::Unsubscribe unsub{*name, 44};
    channel::Ack ack{45, false, channel::AckReason::RateLimited};
    return {
        SeedWriter(0).bytes(channel::encode_membership(sub)).take(),
        SeedWriter(0).bytes(channel::encode_membership(bare)).take(),
        SeedWriter(0).bytes(channel::encode_membership(unsub)).take(),
        SeedWriter(0).bytes(channel::encode_membership(ack)).take(),
        SeedWriter(1).u8(scope::subscribe).u32(3600).u16(600).take(),
        SeedWriter(3).u8(scope::subscribe | scope::delegate).u32(3600).u16(600).u16(77).u8(1).u8(2).take(),
    };
}

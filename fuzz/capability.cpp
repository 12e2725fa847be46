// Capability data from peers: announcements (the JSON relayed on 0x0C00, as the announcement handler
// reads it, with the later steps that read fields: signature check, reserved metadata, heat tags, tool
// descriptors), capability sets in their binary and JSON byte forms, and single tag texts.
// The first byte picks which.

#include <string>
#include <vector>

#include "fuzz_input.hpp"
#include "fuzz_target.hpp"
#include "zere/capability/announcement.hpp"
#include "zere/capability/codec.hpp"
#include "zere/capability/tags.hpp"
#include "zere/capability/tools.hpp"
#include "zere/identity/entity_keypair.hpp"
#include "zere/identity/node_id.hpp"

namespace fz_capability {

using namespace qel::zere::capability;

void read_set(CapabilitySet& set) {
    (void)sanitize_heat_tags(set.tags);
    std::vector<Tag> tags(set.tags.begin(), set.tags.end());
    (void)decode_tools(tags);
    auto bytes = to_bytes(set);
    auto again = from_bytes(bytes);
    qel::fuzz::require(again.has_value() && again->tags == set.tags && again->metadata == set.metadata);
}

}  // namespace fz_capability

QEL_FUZZ_TARGET(capability) {
    using namespace fz_capability;
    qel::fuzz::FuzzInput in(data, size);
    const uint8_t which = in.u8() % 3;
    auto rest = in.rest();
    const auto text = qel::fuzz::FuzzInput::text(rest);
    if (which == 0) {
        auto a = CapabilityAnnouncement::from_json(text);
        if (!a) return 0;
        (void)a->verify_signature();
        a->strip_reserved_metadata();
        read_set(a->capabilities);
        auto json = a->to_json();
        auto again = CapabilityAnnouncement::from_json(json);
        qel::fuzz::require(again.has_value() && again->seen_at == a->seen_at);
    } else if (which == 1) {
        auto set = from_bytes(rest);
        if (set) read_set(*set);
    } else {
        auto tag = Tag::parse(text);
        if (!tag) {
            qel::fuzz::require(text.empty());
            return 0;
        }
        qel::fuzz::require(tag->to_string() == text);
        auto again = Tag::parse(tag->to_string());
        qel::fuzz::require(again.has_value() && *again == *tag);
    }
    return 0;
}

QEL_FUZZ_SEEDS(capability) {
    using namespace fz_capability;
    using qel::fuzz::SeedWriter;
    std::array<uint8_t, 32> seed{};
    seed.fill(0x31);
    const auto key = qel::zere::EntityKeypair::from_seed(seed);
    CapabilitySet set;
    for (auto text : {"hardware.gpu.vendor=nvidia", "software.tool.0.name=grep", "software.tool.0.version=1.2",
                      "heat:blob:abc", "causal:x", "plain"}) {
        set.tags.insert(*Tag::parse(text));
    }
    set.metadata = {{"owner", "me"}, {"zone", "eu"}};
    CapabilityAnnouncement a;
    a.entity_id = key.entity_id();
    a.node_id = qel::zere::derive_node_id(a.entity_id);
    a.version = 3;
    a.timestamp_ns = 1'700'000'000'000'000'000ull;
    a.ttl_secs = 300;
    a.capabilities = set;
    a.allowed_nodes = {7};
    a.sign(key);
    // A relayed copy: the hop count and the relay's "seen_at" outside the signature.
    CapabilityAnnouncement relayed = a;
    relayed.hop_count = 1;
    relayed.seen_at = *qel::platform::SocketAddr::parse("127.0.0.1:40123");
    CapabilitySet one;
    one.tags.insert(*Tag::parse("hardware.cpu.cores=8"));
    one.metadata = {{"k", "v"}};
    return {
        SeedWriter(0).text(a.to_json()).take(),
        SeedWriter(0).text(relayed.to_json()).take(),
        SeedWriter(1).bytes(to_bytes(one)).take(),
        SeedWriter(1).text(R"({"tags":["a","software.tool.1.name=x"],"metadata":{"m":"n"}})").take(),
        SeedWriter(2).text("hardware.gpu.memory_gb=24").take(),
        SeedWriter(2).text("scope:region:eu").take(),
    };
}

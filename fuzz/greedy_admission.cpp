// What greedy placement reads of a peer's event: the "colocate-with-strict" metadata value, the
// publisher's and the node's tags (blob-pull verdict, proximity, greedy and gravity scopes) and the
// payload as a blob reference noted in a gravity window. A parsed colocation target prints back to a
// text that parses to the same number; every hash in a window is counted in the registry.

#include <fmt/format.h>

#include "dataforts/greedy/gravity_registry.hpp"
#include "dataforts/greedy/runtime.hpp"
#include "fuzz_input.hpp"
#include "fuzz_target.hpp"

namespace greedy_admission {

qel::dataforts::greedy::CapabilityRecord tags_from(qel::fuzz::FuzzInput& in) {
    qel::dataforts::greedy::CapabilityRecord r;
    const uint8_t n = in.u8() % 16;
    for (uint8_t i = 0; i < n; ++i) {
        auto t = qel::zere::capability::Tag::parse(qel::fuzz::FuzzInput::text(in.piece()));
        if (t) r.tags.push_back(std::move(*t));
    }
    return r;
}

}  // namespace greedy_admission

QEL_FUZZ_TARGET(greedy_admission) {
    using namespace qel::dataforts::greedy;
    qel::fuzz::FuzzInput in(data, size);
    (void)in.u8();  // the seed writer's mode byte
    const auto target = parse_colocation_target(qel::fuzz::FuzzInput::text(in.piece()));
    if (target) qel::fuzz::require(parse_colocation_target(fmt::format("+{:X}", *target)) == target);
    const auto local = greedy_admission::tags_from(in);
    const auto origin = greedy_admission::tags_from(in);
    (void)blob_pull_verdict(local, origin);
    (void)local_proximity(local.tags);
    const auto payload = in.rest();
    auto ref = qel::dataforts::BlobRef::from_bytes(payload);
    if (!ref || !*ref) return 0;
    GravityBlobRegistry registry;
    ChannelWindows windows(4);
    windows.note(registry, "c", **ref, 1);
    windows.note(registry, "d", **ref, 2);
    for (const auto& h : windows.window("c")) {
        auto e = registry.get(h);
        qel::fuzz::require(e && e->count >= 1);
    }
    qel::fuzz::require(windows.window("c").size() <= 4);
    windows.release(&registry, {"c", "d"}, 3);
    qel::fuzz::require(windows.window_count() == 0);
    return 0;
}

QEL_FUZZ_SEEDS(greedy_admission) {
    using namespace qel::dataforts;
    Hash h{};
    h[0] = 0xAB;
    Hash g{};
    g[0] = 0xCD;
    auto tags = [](qel::fuzz::SeedWriter& w, std::initializer_list<std::string_view> texts) {
        w.u8(static_cast<uint8_t>(texts.size()));
        for (auto t : texts) w.piece({reinterpret_cast<const uint8_t*>(t.data()), t.size()});
    };
    auto seed = [&](std::string_view coloc, std::initializer_list<std::string_view> local,
                    std::initializer_list<std::string_view> origin, std::vector<uint8_t> payload) {
        qel::fuzz::SeedWriter w(0);
        w.piece({reinterpret_cast<const uint8_t*>(coloc.data()), coloc.size()});
        tags(w, local);
        tags(w, origin);
        w.bytes(payload);
        return w.take();
    };
    return {
        seed("+1f", {"dataforts.blob.storage", "dataforts.greedy.enabled", "dataforts.greedy.proximity=3"},
             {"dataforts.greedy.scope=node"}, BlobRef::small("zere://a", h, 10).to_bytes()),
        seed("ffffffffffffffff", {"dataforts.greedy.scope=region", "dataforts:blob-storage-unhealthy"},
             {"dataforts.gravity.scope=zone"},
             BlobRef::manifest("zere://m", {{h, 4194304}, {g, 4194304}, {h, 1}}, 8388609)->to_bytes()),
        seed("+", {}, {}, {0xB0, 0xB1, 0xB2, 0xB3, 0x02}),
    };
}

#include "zere/proximity/burst.hpp"

#include <unordered_set>
#include <utility>
#include <vector>

namespace qel::zere::proximity {

rt::Task<size_t> send_pingwave_round(PingwaveBurstInputs inputs) {
    const auto encoded = encode_pingwave(inputs.graph->local_pingwave(inputs.clock->wall_ns() / 1000));
    const Bytes datagram = Bytes::copy_from(std::span<const uint8_t>(encoded));

    std::vector<SocketAddr> targets;
    std::unordered_set<SocketAddr> listed;
    inputs.peers->for_each([&](uint64_t, const peers::PeerInfo& p) {
        const SocketAddr& a = peers::path_addr(p.path);
        // Every peer behind one relay would otherwise make the relay hear the same pingwave again.
        if (listed.insert(a).second) targets.push_back(a);
    });
    size_t sent = 0;
    for (const SocketAddr& target : targets) {
        if (inputs.partitioned && inputs.partitioned->contains(target)) continue;
        if (co_await inputs.transport->send_to(datagram, target)) ++sent;
    }
    co_return sent;
}

rt::Task<void> pingwave_burst(PingwaveBurstInputs inputs, uint8_t rounds) {
    for (uint8_t r = 0; r < rounds; ++r) {
        if (r > 0) co_await inputs.clock->sleep(kBurstRoundSpacing);
        (void)co_await send_pingwave_round(inputs);
    }
}

namespace {
rt::Task<void> send_own_pingwave(PingwaveBurstInputs inputs) { (void)co_await send_pingwave_round(std::move(inputs)); }
}  // namespace

std::function<rt::Task<void>()> make_own_pingwave_send(PingwaveBurstInputs inputs) {
    return [inputs = std::move(inputs)] { return send_own_pingwave(inputs); };
}

peers::SessionRefresh::Burst make_pingwave_burst(PingwaveBurstInputs inputs, rt::RuntimeHandle runtime) {
    return [inputs = std::move(inputs), runtime = std::move(runtime)](uint8_t rounds) {
        rt::spawn(runtime, pingwave_burst(inputs, rounds)).detach();
    };
}

}  // namespace qel::zere::proximity

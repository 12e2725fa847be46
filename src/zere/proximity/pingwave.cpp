#include "zere/proximity/pingwave.hpp"

#include <algorithm>
#include <utility>

namespace qel::zere::proximity {

std::string_view to_string(PingwaveDisposition d) noexcept {
    switch (d) {
        case PingwaveDisposition::WrongSize: return "wrong size";
        case PingwaveDisposition::Ignored: return "ignored";
        case PingwaveDisposition::Full: return "full";
        case PingwaveDisposition::Expired: return "expired";
        case PingwaveDisposition::Forwarded: return "forwarded";
    }
    return "unknown";
}

PingwaveReceipt accept_pingwave(const PingwavePath& path, std::span<const uint8_t> datagram, const SocketAddr& source,
                                uint64_t from_node) {
    PingwaveReceipt out;
    auto pw = decode_pingwave(datagram);
    if (!pw) return out;

    const auto outcome = path.graph->record_pingwave(*pw, node_key(from_node), source, path.clock->monotonic_ns(),
                                                     path.clock->wall_ns() / 1000);
    switch (outcome.kind) {
        case PingwaveOutcome::Kind::Ignored: out.disposition = PingwaveDisposition::Ignored; return out;
        case PingwaveOutcome::Kind::Full: out.disposition = PingwaveDisposition::Full; return out;
        case PingwaveOutcome::Kind::Expired: out.disposition = PingwaveDisposition::Expired; break;
        case PingwaveOutcome::Kind::Forward: out.disposition = PingwaveDisposition::Forwarded; break;
    }

    // The origin is hop_count + 1 hops beyond the sender, itself one hop away.
    const uint64_t origin = key_node_id(pw->origin);
    path.routing_table->add_route(origin, source, static_cast<uint16_t>(pw->hop_count + 2));
    if (out.disposition == PingwaveDisposition::Expired) return out;

    const auto encoded = encode_pingwave(outcome.forward);
    out.forward = Bytes::copy_from(std::span<const uint8_t>(encoded));
    const auto towards_origin = path.routing_table->best_route(origin);
    // The index holds each address once.
    path.addr_index->for_each([&](const SocketAddr& addr, uint64_t) {
        if (addr == source || (towards_origin && addr == *towards_origin)) return;
        out.targets.push_back(addr);
    });
    if (path.partitioned) {
        std::erase_if(out.targets, [&](const SocketAddr& a) { return path.partitioned->contains(a); });
    }
    return out;
}

rt::Task<void> forward_pingwave(std::shared_ptr<Transport> transport, PingwaveReceipt receipt) {
    for (const SocketAddr& target : receipt.targets)
        (void)co_await send_datagram_with_timeout(transport, receipt.forward, target);
}

namespace {

rt::Task<void> forward_holding(std::shared_ptr<Transport> transport, PingwaveReceipt receipt,
                               DetachedBudget::Permit permit) {
    (void)permit;
    co_await forward_pingwave(std::move(transport), std::move(receipt));
}

}  // namespace

std::function<void(const Datagram& datagram, uint64_t from_node)> make_pingwave_entry(PingwavePath path,
                                                                                      rt::RuntimeHandle runtime) {
    return [path = std::move(path), runtime = std::move(runtime)](const Datagram& datagram, uint64_t from_node) {
        auto receipt = accept_pingwave(path, datagram.data.span(), datagram.source, from_node);
        if (receipt.targets.empty()) return;
        // At the cap of forwards in flight this one is dropped (the transport's budget counts it).
        auto permit = path.transport->detached_budget().try_acquire(DetachedKind::PingwaveForward);
        if (!permit) return;
        rt::spawn(runtime, forward_holding(path.transport, std::move(receipt), std::move(*permit))).detach();
    };
}

}  // namespace qel::zere::proximity

#pragma once
// A peer played by the test: a plain UDP socket on 127.0.0.1 that speaks the mesh's wire format with
// valid keys (it knows the mesh pre-shared key), so tests can run routed handshakes under any node id,
// keep a message 1 to replay it, answer or stay silent, and send heartbeats on the sessions it made.

#include <array>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "crypto/noise.hpp"
#include "zere/connect/connect.hpp"
#include "zere/node/node.hpp"
#include "zere/wire/heartbeat.hpp"
#include "zere/wire/outbound.hpp"
#include "zere/wire/protocol.hpp"
#include "zere/wire/route_header.hpp"
#include "zere/wire/session.hpp"

#include "zere/lifecycle/lifecycle_support.hpp"
#include "zere/support/loopback_socket.hpp"
#include "zere/support/nodes.hpp"

namespace qel::zere::test {

using node::test::static_key_of;

struct HostilePeer {
    LoopbackSocket socket;
    std::array<uint8_t, 32> psk = node::test::test_psk();

    // Message 1 of a routed handshake from `own_id` to `target` (hops 0: straight from this socket),
    // with the initiator state that reads the answer.
    struct Hello {
        Bytes frame;
        std::shared_ptr<crypto::HandshakeState> state;
        uint64_t own_id = 0;
    };
    Hello hello(uint64_t own_id, const node::ZereNode& target) const {
        return hello(own_id, static_key_of(target), target.node_id());
    }
    // The same towards a node known by its static key and id (one in another process).
    Hello hello(uint64_t own_id, const std::array<uint8_t, 32>& target_key, uint64_t target_id) const {
        auto hs = crypto::build_noise_initiator(psk, target_key, crypto::mesh_handshake_prologue(own_id, target_id));
        std::array<uint8_t, 8> payload{};
        for (size_t i = 0; i < 8; ++i) payload[i] = static_cast<uint8_t>(own_id >> (8 * i));
        auto msg1 = hs->write_message(payload);
        Bytes frame = relay::routed_frame(relay::RouteHeader::fresh(own_id, target_id),
                                          connect::handshake_datagram(*msg1).span());
        return Hello{frame, std::make_shared<crypto::HandshakeState>(std::move(*hs)), own_id};
    }

    void send(const Bytes& datagram, const SocketAddr& to) const {
        (void)::sendto(socket.fd, datagram.data(), datagram.size(), 0, to.sockaddr_ptr(), to.sockaddr_len());
    }

    // The payload of the next routed handshake answer addressed to `own_id`; other datagrams
    // (heartbeats, pingwaves) are skipped. None within `wait`.
    std::optional<Bytes> next_answer(uint64_t own_id, std::chrono::milliseconds wait = std::chrono::seconds(3)) const {
        const auto end = std::chrono::steady_clock::now() + wait;
        while (std::chrono::steady_clock::now() < end) {
            auto got = socket.recv(std::chrono::milliseconds(50));
            if (!got) continue;
            if (auto answer = handshake_answer(*got); answer && answer->first == own_id) return answer->second;
        }
        return std::nullopt;
    }

    // A datagram read as a routed handshake answer: the id it is addressed to and its payload.
    std::optional<std::pair<uint64_t, Bytes>> handshake_answer(const Bytes& got) const {
        auto header = relay::RouteHeader::decode(got.span());
        if (!header || got.size() < relay::kRouteHeaderLen + kHeaderLen) return std::nullopt;
        auto packet =
            QelHeader::parse(got.slice(relay::kRouteHeaderLen, got.size() - relay::kRouteHeaderLen), socket.addr);
        if (!packet || !packet->header.is_handshake()) return std::nullopt;
        return std::make_pair(header->dest, packet->payload);
    }

    // The answers to many hellos sent from this socket, each read with its own state, until every
    // one is answered or `wait` passes: the session keys of each id answered (the answered hellos are
    // taken out of `hellos`).
    std::vector<std::pair<uint64_t, crypto::SessionKeys>> finish_all(std::map<uint64_t, Hello>& hellos,
                                                                     std::chrono::milliseconds wait) const {
        std::vector<std::pair<uint64_t, crypto::SessionKeys>> out;
        const auto end = std::chrono::steady_clock::now() + wait;
        while (!hellos.empty() && std::chrono::steady_clock::now() < end) {
            auto got = socket.recv(std::chrono::milliseconds(50));
            if (!got) continue;
            auto answer = handshake_answer(*got);
            if (!answer) continue;
            auto it = hellos.find(answer->first);
            if (it == hellos.end() || !it->second.state->read_message(answer->second.span())) continue;
            auto keys = std::move(*it->second.state).into_session_keys();
            hellos.erase(it);
            if (keys) out.emplace_back(answer->first, std::move(*keys));
        }
        return out;
    }

    // The answer to `h`, read with its state: the session keys; none when no answer came within `wait`
    // or it does not read.
    std::optional<crypto::SessionKeys> finish(Hello& h,
                                              std::chrono::milliseconds wait = std::chrono::seconds(3)) const {
        auto answer = next_answer(h.own_id, wait);
        if (!answer || !h.state->read_message(answer->span())) return std::nullopt;
        auto keys = std::move(*h.state).into_session_keys();
        if (!keys) return std::nullopt;
        return std::move(*keys);
    }

    // A heartbeat on `session`, straight to `to`.
    void heartbeat(Session& session, const SocketAddr& to) const { send(build_heartbeat(session.pool()), to); }
};

}  // namespace qel::zere::test

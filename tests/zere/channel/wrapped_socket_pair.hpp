#pragma once
// Sender A and receiver B, two started nodes on 127.0.0.1 with a session, A's UDP socket wrapped in
// `Socket` (a Transport built around the bound one), for tests that watch or refuse what A sends on
// one stream.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "platform/net.hpp"
#include "runtime/node_clock.hpp"
#include "runtime/runtime.hpp"
#include "zere/identity/entity_keypair.hpp"
#include "zere/node/lifecycle.hpp"
#include "zere/node/node.hpp"
#include "zere/wire/transport.hpp"

#include "support/node_pair.hpp"
#include "zere/lifecycle/lifecycle_support.hpp"

namespace qel::zere::channel {

// A Transport that passes everything to the socket it wraps; a test's socket overrides what it watches.
class ForwardingTransport : public Transport {
public:
    explicit ForwardingTransport(std::shared_ptr<Transport> inner)
        : Transport(inner->local_addr()), inner_(std::move(inner)) {}

    platform::OsResult<size_t> try_recv_batch(std::span<Datagram> out) override { return inner_->try_recv_batch(out); }
    rt::Task<platform::OsResult<void>> wait_readable() override { return inner_->wait_readable(); }
    uint64_t oversized_dropped() const noexcept override { return inner_->oversized_dropped(); }
    size_t recv_buffers() const noexcept override { return inner_->recv_buffers(); }
    uint64_t recv_buffers_unpooled() const noexcept override { return inner_->recv_buffers_unpooled(); }
    rt::Task<platform::OsResult<size_t>> send_to(Bytes datagram, SocketAddr target) override {
        return inner_->send_to(std::move(datagram), target);
    }
    platform::OsResult<std::optional<size_t>> try_send_to(const Bytes& datagram, const SocketAddr& target) override {
        return inner_->try_send_to(datagram, target);
    }
    rt::Task<BatchSent> send_batch(std::span<const Bytes> datagrams, std::span<const SocketAddr> targets) override {
        return inner_->send_batch(datagrams, targets);
    }
    int native_handle() const noexcept override { return inner_->native_handle(); }
    bool send_offload() const noexcept override { return inner_->send_offload(); }
    bool receive_offload() const noexcept override { return inner_->receive_offload(); }

protected:
    std::shared_ptr<Transport> inner_;
};

template <class Socket>
class WrappedSocketPair : public node::test::NodePairTest<> {
protected:
    WrappedSocketPair() : NodePairTest(4) {}

    void SetUp() override {
        // A's socket is the wrapped one.
        node::BuildHooks hooks;
        hooks.transport_factory = [this](const rt::RuntimeHandle& h, const TransportSettings& s) {
            auto bound = Transport::bind(h, s);
            if (!bound) return bound;
            socket_ = std::make_shared<Socket>(std::move(*bound));
            return platform::OsResult<std::shared_ptr<Transport>>(socket_);
        };
        ASSERT_TRUE(
            make_nodes({.seed_a = 0x61, .seed_b = 0x62, .steady = true, .clock = clock_, .hooks = [&](uint8_t seed) {
                            return seed == 0x61 ? hooks : node::BuildHooks{};
                        }}));
        ASSERT_TRUE(socket_);
        ASSERT_TRUE(pair());
        start();
    }

    // The sequences A took on the stream.
    uint64_t taken_on(uint64_t stream_id) const {
        auto peer = a_->peers()->peers->get(b_->node_id());
        auto s = peer && peer->session ? peer->session->streams().get(stream_id) : nullptr;
        return s ? s->tx_seq.load() : 0;
    }
    // The next in-order sequence B's end of the stream expects.
    uint64_t delivered_on(uint64_t stream_id) const {
        auto peer = b_->peers()->peers->get(a_->node_id());
        auto s = peer && peer->session ? peer->session->streams().get(stream_id) : nullptr;
        return s ? s->rx_seq.load() : 0;
    }

    std::shared_ptr<rt::NodeClock> clock_ = rt::system_node_clock();
    std::shared_ptr<Socket> socket_;
};

}  // namespace qel::zere::channel

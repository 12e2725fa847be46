#pragma once
// A node with one peer installed by hand (the peer tables as a finished handshake leaves them) and the
// peer's sending side: a socket of its own and the mirrored session keys, so that tests can hand the
// node's receive path real sealed packets and heartbeats from the peer's address.

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <vector>

#include "base/random.hpp"
#include "crypto/session.hpp"
#include "runtime/runtime.hpp"
#include "zere/identity/entity_keypair.hpp"
#include "zere/node/node.hpp"
#include "zere/node/receive_slots.hpp"
#include "zere/receive/receive_loop.hpp"
#include "zere/wire/packet_pool.hpp"
#include "zere/wire/session.hpp"
#include "zere/wire/transport.hpp"

namespace qel::zere::receive::testing {

inline std::shared_ptr<rt::Runtime> make_runtime() {
    rt::RuntimeOptions o;
    o.worker_threads = 2;
    return *rt::Runtime::create(o);
}

inline node::ZereNodeConfig loopback_config(uint16_t num_shards = 4) {
    std::array<uint8_t, 32> psk{};
    random_bytes(psk);
    auto c = node::ZereNodeConfig::defaults(SocketAddr::loopback_v4(0), psk);
    c.num_shards = num_shards;
    return c;
}

// Both ends of one session.
struct SessionPair {
    crypto::SessionKeys node_side;
    crypto::SessionKeys peer_side;
};
inline SessionPair session_pair() {
    std::array<uint8_t, 32> h, k1, k2, rs{};
    random_bytes(h);
    random_bytes(k1);
    random_bytes(k2);
    return {crypto::derive_session_keys(false, h, k1, k2, rs), crypto::derive_session_keys(true, h, k1, k2, rs)};
}

// A handler that keeps copies of what it is handed.
struct RecordingHandler final : node::SubprotocolHandler {
    struct Seen {
        node::InboundEvent event;
        std::vector<uint8_t> bytes;
    };
    void handle(const node::InboundEvent& e) override {
        {
            std::lock_guard lock(mu);
            seen.push_back({e, std::vector<uint8_t>(e.bytes.begin(), e.bytes.end())});
            seen.back().event.bytes = {};
        }
        cv.notify_all();
    }
    size_t count() const {
        std::lock_guard lock(mu);
        return seen.size();
    }
    // Waits (bounded) until at least `n` events arrived.
    bool wait_for(size_t n, std::chrono::milliseconds bound = std::chrono::seconds(5)) const {
        std::unique_lock lock(mu);
        return cv.wait_for(lock, bound, [&] { return seen.size() >= n; });
    }
    mutable std::mutex mu;
    mutable std::condition_variable cv;
    std::vector<Seen> seen;
};

struct RecordingDatagrams final : DatagramHandler {
    void handle(const Datagram& d) override {
        {
            std::lock_guard lock(mu);
            sizes.push_back(d.data.size());
        }
        cv.notify_all();
    }
    size_t count() const {
        std::lock_guard lock(mu);
        return sizes.size();
    }
    bool wait_for(size_t n, std::chrono::milliseconds bound = std::chrono::seconds(5)) const {
        std::unique_lock lock(mu);
        return cv.wait_for(lock, bound, [&] { return sizes.size() >= n; });
    }
    mutable std::mutex mu;
    mutable std::condition_variable cv;
    std::vector<size_t> sizes;
};

class ReceiveFixture : public ::testing::Test {
protected:
    static constexpr uint64_t kPeerNode = 0x1122334455667788ULL;

    void SetUp() override { build(4); }

    // `real_pingwaves`: pingwaves go to the proximity layer as in a running node, not to the recorder.
    void build(uint16_t num_shards, bool real_pingwaves = false) {
        rt_ = make_runtime();
        auto n = node::ZereNode::create(EntityKeypair::generate(), loopback_config(num_shards), rt_->handle());
        ASSERT_TRUE(n.has_value()) << n.error().to_string();
        node_ = std::move(*n);
        receive_ = build_receive();
        pingwaves_ = std::make_shared<std::vector<uint64_t>>();
        auto seen = pingwaves_;
        auto mu = pingwave_mu_;
        PingwaveEntry recorder;
        recorder.take = [seen, mu](const Datagram&, uint64_t from) {
            std::lock_guard lock(*mu);
            seen->push_back(from);
        };
        path_ = ReceivePath::from_node(*node_, receive_, nullptr, real_pingwaves ? PingwaveEntry{} : recorder);
        auto sock = Transport::bind(rt_->handle(), {SocketAddr::loopback_v4(0)});
        ASSERT_TRUE(sock.has_value());
        peer_sock_ = std::move(*sock);
        peer_addr_ = peer_sock_->local_addr();
        install_peer(kPeerNode, peer_addr_);
    }

    void TearDown() override {
        // The path holds the node's socket and a runtime handle: it goes before the runtime does.
        path_ = ReceivePath{};
        peer_sock_.reset();
        node_.reset();
        rt_.reset();
    }

    // The peer tables as an installation leaves them for a direct peer at `addr`.
    void install_peer(uint64_t node_id, const SocketAddr& addr) {
        keys_ = session_pair();
        session_ = Session::create(keys_.node_side);
        peer_pool_ = PacketPool::create(keys_.peer_side, 4);
        auto& p = *node_->peers();
        peers::PeerInfo info;
        info.path = peers::DirectPath{addr};
        info.session = session_;
        info.node_id = node_id;
        p.peers->insert_or_assign(node_id, info);
        p.peer_addrs->insert_or_assign(node_id, addr);
        p.addr_index->insert_or_assign(addr, node_id);
        p.session_index->insert_or_assign(session_->session_id(), node_id);
    }

    // A sealed packet from the peer: `events` on `subprotocol`, stream and sequence as given.
    Bytes sealed(uint16_t subprotocol, std::vector<Bytes> events, uint64_t stream_id = 0, uint64_t sequence = 0,
                 uint16_t channel_hint = 0) {
        auto b = peer_pool_->acquire();
        b->set_channel_hint(channel_hint);
        auto built = b->build_subprotocol(stream_id ? stream_id : subprotocol, sequence, events, 0, subprotocol);
        EXPECT_TRUE(built.has_value());
        return *built;
    }
    Bytes heartbeat() { return peer_pool_->acquire()->build_heartbeat_packet(); }

    void feed(Bytes datagram, const SocketAddr& from) { handle_datagram(path_, Datagram{std::move(datagram), from}); }
    void feed(Bytes datagram) { feed(std::move(datagram), peer_addr_); }

    static Bytes text(std::string_view s) { return Bytes::copy_from(s); }

    std::shared_ptr<rt::Runtime> rt_;
    std::shared_ptr<node::ZereNode> node_;
    std::shared_ptr<ReceiveComponent> receive_;
    ReceivePath path_;
    std::shared_ptr<Transport> peer_sock_;
    SocketAddr peer_addr_;
    SessionPair keys_;
    std::shared_ptr<Session> session_;
    std::shared_ptr<PacketPool> peer_pool_;
    std::shared_ptr<std::mutex> pingwave_mu_ = std::make_shared<std::mutex>();
    std::shared_ptr<std::vector<uint64_t>> pingwaves_;
};

}  // namespace qel::zere::receive::testing

// One node's receive path over a sequence of datagrams from a peer whose session is installed as a
// finished handshake leaves it (session keys fixed by the harness): classification, the packet path
// (session lookup by id, heartbeat, tag and replay window, event framing) and the dispatcher, exactly
// as the node's receive loop runs them. The harness seals packets as the peer, so sequences of
// authentic packets with hostile contents are explored, not only the first parse.
//
// The input is a list of steps; each starts with a byte whose low two bits say what arrives:
//   0  a raw datagram (u16 length, bytes) from the peer's address
//   1  a packet sealed by the peer: subprotocol u16, stream id u8, sequence u16, up to 8 events (u16
//      length each)
//   2  a heartbeat of the peer
//   3  the previous datagram again (a replay)
// Bit 2 of the step byte makes the datagram come from another address.

#include <array>
#include <vector>

#include "base/bytes.hpp"
#include "crypto/session.hpp"
#include "fuzz_input.hpp"
#include "fuzz_target.hpp"
#include "runtime/runtime.hpp"
#include "zere/identity/entity_keypair.hpp"
#include "zere/node/node.hpp"
#include "zere/node/receive_slots.hpp"
#include "zere/receive/receive_loop.hpp"
#include "zere/wire/packet_pool.hpp"
#include "zere/wire/session.hpp"
#include "zere/wire/transport.hpp"

namespace fz_node_receive {

using namespace qel;
using namespace qel::zere;

constexpr uint64_t kPeerNode = 0x1122334455667788ULL;
const platform::SocketAddr kPeerAddr = platform::SocketAddr::loopback_v4(45001);
const platform::SocketAddr kOtherAddr = platform::SocketAddr::loopback_v4(45002);

struct Harness {
    std::shared_ptr<rt::Runtime> runtime;
    std::shared_ptr<node::ZereNode> node;
    receive::ReceivePath path;
    crypto::SessionKeys node_side, peer_side;

    Harness() {
        rt::RuntimeOptions o;
        o.worker_threads = 1;
        o.thread_name = "fuzz-node";
        runtime = *rt::Runtime::create(o);
        std::array<uint8_t, 32> seed{}, psk{};
        seed.fill(0x21);
        psk.fill(0x17);
        auto config = node::ZereNodeConfig::defaults(platform::SocketAddr::loopback_v4(0), psk);
        config.num_shards = 2;
        auto made = node::ZereNode::create(EntityKeypair::from_seed(seed), config, runtime->handle());
        qel::fuzz::require(made.has_value());
        node = *made;
        path = receive::ReceivePath::from_node(*node, receive::build_receive(), nullptr,
                                               receive::PingwaveEntry{.take = [](const Datagram&, uint64_t) {}});
        std::array<uint8_t, 32> h{}, k1{}, k2{}, rs{};
        h.fill(0x01);
        k1.fill(0x02);
        k2.fill(0x03);
        node_side = crypto::derive_session_keys(false, h, k1, k2, rs);
        peer_side = crypto::derive_session_keys(true, h, k1, k2, rs);
    }

    // A fresh session for the peer (new replay window), installed as a handshake leaves it.
    void install_peer() {
        auto session = Session::create(node_side);
        auto& p = *node->peers();
        peers::PeerInfo info;
        info.path = peers::DirectPath{kPeerAddr};
        info.session = session;
        info.node_id = kPeerNode;
        p.peers->insert_or_assign(kPeerNode, info);
        p.peer_addrs->insert_or_assign(kPeerNode, kPeerAddr);
        p.addr_index->insert_or_assign(kPeerAddr, kPeerNode);
        p.session_index->insert_or_assign(session->session_id(), kPeerNode);
    }

    // Takes the peer out again, so that the session of one input ends with it.
    void remove_peer() {
        auto& p = *node->peers();
        p.session_index->erase(node_side.session_id);
        p.addr_index->erase(kPeerAddr);
        p.peer_addrs->erase(kPeerNode);
        p.peers->erase(kPeerNode);
    }
};

Harness& harness() {
    static Harness* h = new Harness();  // lives to the end of the process: tasks of the node hold parts of it
    return *h;
}

}  // namespace fz_node_receive

QEL_FUZZ_TARGET(node_receive) {
    using namespace fz_node_receive;
    auto& h = harness();
    h.install_peer();
    auto pool = PacketPool::create(h.peer_side, 2);
    qel::fuzz::FuzzInput in(data, size);
    Bytes last;
    for (int steps = 0; !in.empty() && steps < 32; ++steps) {
        const uint8_t step = in.u8();
        Bytes datagram;
        switch (step & 3) {
            case 0: datagram = Bytes::copy_from(in.piece16()); break;
            case 1: {
                const uint16_t subprotocol = in.u16();
                const uint64_t stream = in.u8();
                const uint64_t sequence = in.u16();
                std::vector<Bytes> events;
                for (size_t n = in.u8() % 9; n > 0 && !in.empty(); --n)
                    events.push_back(Bytes::copy_from(in.piece16()));
                auto b = pool->acquire();
                auto built = b->build_subprotocol(stream ? stream : subprotocol, sequence, events, 0, subprotocol);
                if (!built) continue;
                datagram = *built;
                break;
            }
            case 2: datagram = pool->acquire()->build_heartbeat_packet(); break;
            default: datagram = last; break;
        }
        receive::handle_datagram(h.path, Datagram{datagram, (step & 4) ? kOtherAddr : kPeerAddr});
        last = datagram;
    }
    h.remove_peer();
    return 0;
}

QEL_FUZZ_SEEDS(node_receive) {
    using qel::fuzz::SeedWriter;
    const std::string_view ev = "event";
    const std::span<const uint8_t> e(reinterpret_cast<const uint8_t*>(ev.data()), ev.size());
    SeedWriter w(2);
    // Stream control (a credit grant), a membership subscribe without token, a capability announcement.
    const uint8_t grant[16] = {9, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0};
    w.u8(1).u16(0x0B00).u8(0).u16(0).u8(1).piece16(grant);
    w.u8(1).u16(0x0A00).u8(0).u16(1).u8(1).piece16(
        std::span<const uint8_t>(std::vector<uint8_t>{0, 1, 0, 0, 0, 0, 0, 0, 0, 3, 'a', '/', 'b', 0, 0}));
    w.u8(1).u16(0x0C00).u8(0).u16(2).u8(1).piece16(e);
    w.u8(3);
    return {w.take(), SeedWriter(1).u16(0x1000).u8(0).u16(0).u8(2).piece16(e).piece16(e).take()};
}

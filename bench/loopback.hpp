#pragma once
// What the transfer benchmarks share: mesh nodes on 127.0.0.1 that serve blob transfers, each on its
// own runtime, with direct sessions made by a handshake; and their reference, the same bytes copied
// over one loopback TCP connection.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>

#include "runtime/runtime.hpp"
#include "zere/blob/node_link.hpp"
#include "zere/connect/connect.hpp"
#include "zere/identity/entity_keypair.hpp"
#include "zere/node/node.hpp"
#include "zere/streams/control.hpp"
#include "zere/streams/senders.hpp"

namespace qel::bench {

// A node on its own two-worker runtime, seeded with 32 copies of `seed_byte`, with the stream control
// that blob transfers need; `error` says why when there is none. `recv_buffer_bytes`: the node's
// socket receive buffer (0: the configuration's default).
struct BlobNode {
    std::shared_ptr<rt::Runtime> rt;
    std::shared_ptr<zere::node::ZereNode> node;
    std::string error;

    BlobNode() = default;
    BlobNode(uint8_t seed_byte, uint8_t psk_byte, uint64_t recv_buffer_bytes = 0) {
        rt = *rt::Runtime::create(rt::RuntimeOptions{.worker_threads = 2, .thread_name = "qel-bm"});
        std::array<uint8_t, 32> psk{};
        psk.fill(psk_byte);
        std::array<uint8_t, 32> seed{};
        seed.fill(seed_byte);
        auto config = zere::node::ZereNodeConfig::defaults(platform::SocketAddr::loopback_v4(0), psk);
        if (recv_buffer_bytes != 0) config.recv_buffer_size = recv_buffer_bytes;
        auto made = zere::node::ZereNode::create(zere::EntityKeypair::from_seed(seed), config, rt->handle());
        if (!made) {
            error = "node: " + made.error().to_string();
            return;
        }
        node = std::move(*made);
        std::weak_ptr<zere::node::ZereNode> weak = node;
        (void)zere::streams::install_stream_control(*node, [weak](uint64_t stream_id) {
            if (auto n = weak.lock()) zere::blob::on_transfer_stream_reset(*n, stream_id);
        });
    }
};

// A direct session from `from` to `to` by a handshake; false when it failed.
inline bool handshake(BlobNode& from, BlobNode& to) {
    std::array<uint8_t, 32> key{};
    const auto pk = to.node->static_keypair().public_key();
    std::copy(pk.begin(), pk.end(), key.begin());
    auto accepted = rt::spawn(to.rt->handle(), zere::connect::accept(*to.node, from.node->node_id()));
    auto connected = rt::block_on(from.rt->handle(),
                                  zere::connect::connect(*from.node, to.node->local_addr(), key, to.node->node_id()));
    auto accepted_from = accepted.join_blocking();
    return connected && *connected && accepted_from && *accepted_from;
}

// A listening TCP socket on 127.0.0.1 and copies of a buffer through one connection to it: a writer
// thread writes 1 MiB at a time, the caller reads into `sink`.
class LoopbackTcp {
public:
    LoopbackTcp() {
        lfd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        addr_.sin_family = AF_INET;
        addr_.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr_;
        ok_ = lfd_ >= 0 && ::bind(lfd_, reinterpret_cast<sockaddr*>(&addr_), sizeof addr_) == 0 &&
              ::listen(lfd_, 1) == 0 && ::getsockname(lfd_, reinterpret_cast<sockaddr*>(&addr_), &len) == 0;
    }
    LoopbackTcp(const LoopbackTcp&) = delete;
    LoopbackTcp& operator=(const LoopbackTcp&) = delete;
    ~LoopbackTcp() {
        if (lfd_ >= 0) ::close(lfd_);
    }
    bool ok() const noexcept { return ok_; }

    // Copies `n` bytes of `data` into `sink` (room for `n`); returns how many arrived.
    size_t copy(const uint8_t* data, size_t n, uint8_t* sink) {
        std::thread writer([&] {
            int fd = ::socket(AF_INET, SOCK_STREAM, 0);
            if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr_), sizeof addr_) == 0)
                for (size_t off = 0; off < n;) {
                    ssize_t w = ::write(fd, data + off, std::min<size_t>(1u << 20, n - off));
                    if (w <= 0) break;
                    off += static_cast<size_t>(w);
                }
            ::close(fd);
        });
        int cfd = ::accept(lfd_, nullptr, nullptr);
        size_t got = 0;
        while (cfd >= 0 && got < n) {
            ssize_t r = ::read(cfd, sink + got, n - got);
            if (r <= 0) break;
            got += static_cast<size_t>(r);
        }
        if (cfd >= 0) ::close(cfd);
        writer.join();
        return got;
    }

private:
    int lfd_ = -1;
    bool ok_ = false;
    sockaddr_in addr_{};
};

}  // namespace qel::bench

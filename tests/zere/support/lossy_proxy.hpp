#pragma once
// A seeded UDP proxy on 127.0.0.1 between two mesh nodes, impairing both directions alike: each
// datagram is lost, duplicated or held back behind the next one (reordered) with the given shares.
// Node A talks to `a_side` (the proxy's address that stands for B); the proxy forwards from `b_side`
// to B, so B sees `b_side` as A's address and answers there. Impairment starts once `impair` is set
// (the handshake goes through clean). One thread, ended by the destructor.

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <optional>
#include <random>
#include <thread>
#include <vector>

#include "platform/net.hpp"
#include "zere/support/loopback_socket.hpp"

namespace qel::zere::test {

struct Impairment {
    uint32_t loss_per_mille = 0;
    uint32_t duplicate_per_mille = 0;
    uint32_t reorder_per_mille = 0;
};

class LossyProxy {
public:
    LossyProxy(platform::SocketAddr b, Impairment imp, uint64_t seed)
        : b_(b), imp_(imp), rng_(seed), a_sock_(SOCK_NONBLOCK), b_sock_(SOCK_NONBLOCK) {
        thread_ = std::thread([this] { run(); });
    }
    ~LossyProxy() {
        stop_.store(true);
        thread_.join();
    }
    LossyProxy(const LossyProxy&) = delete;
    LossyProxy& operator=(const LossyProxy&) = delete;

    platform::SocketAddr a_side() const { return a_sock_.addr; }
    platform::SocketAddr b_side() const { return b_sock_.addr; }

    std::atomic<bool> impair{false};
    std::atomic<uint64_t> forwarded{0}, lost{0}, duplicated{0}, reordered{0};
    // Drops the next `drop_next` packets of subprotocol `drop_subprotocol` (read from the clear header
    // of a direct packet), in either direction and whether or not `impair` is set: a test loses
    // exactly the packet it names.
    std::atomic<uint16_t> drop_subprotocol{0};
    std::atomic<uint32_t> drop_next{0};
    std::atomic<uint64_t> dropped_named{0};
    // With `hold_named` set the named packets are kept instead of lost, until release_named(): they
    // then arrive as late as the test wants.
    std::atomic<bool> hold_named{false};
    void release_named() { release_named_.store(true); }
    std::atomic<uint64_t> released_named{0};

private:
    struct Held {
        std::vector<uint8_t> bytes;
        sockaddr_storage to{};
        socklen_t to_len = 0;
        std::chrono::steady_clock::time_point since;
    };
    // One direction: datagrams leave through `out` towards `to`; one may be held back.
    struct Direction {
        const LoopbackSocket* out = nullptr;
        std::optional<Held> held;
    };

    static void send_raw(const LoopbackSocket& out, const std::vector<uint8_t>& bytes, const sockaddr_storage& to,
                         socklen_t len) {
        (void)::sendto(out.fd, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&to), len);
    }

    bool chance(uint32_t per_mille) { return per_mille > 0 && rng_() % 1000 < per_mille; }

    bool named_for_drop(const std::vector<uint8_t>& bytes) {
        const uint16_t id = drop_subprotocol.load();
        if (drop_next.load() == 0 || bytes.size() < 68 || bytes[0] != 0x45 || bytes[1] != 0x51) return false;
        if (static_cast<uint16_t>(bytes[8] | bytes[9] << 8) != id) return false;
        drop_next.fetch_sub(1);
        dropped_named.fetch_add(1);
        return true;
    }

    void pass(Direction& d, std::vector<uint8_t> bytes, const sockaddr_storage& to, socklen_t len) {
        if (named_for_drop(bytes)) {
            if (hold_named.load()) late_.push_back(Late{d.out, Held{std::move(bytes), to, len, {}}});
            return;
        }
        if (!impair.load()) {
            send_raw(*d.out, bytes, to, len);
            forwarded.fetch_add(1);
            return;
        }
        if (chance(imp_.loss_per_mille)) {
            lost.fetch_add(1);
            return;
        }
        const bool dup = chance(imp_.duplicate_per_mille);
        if (!d.held && chance(imp_.reorder_per_mille)) {
            d.held = Held{std::move(bytes), to, len, std::chrono::steady_clock::now()};
            reordered.fetch_add(1);
            return;
        }
        send_raw(*d.out, bytes, to, len);
        forwarded.fetch_add(1);
        if (dup) {
            send_raw(*d.out, bytes, to, len);
            duplicated.fetch_add(1);
        }
        release(d);
    }

    void release(Direction& d) {
        if (!d.held) return;
        send_raw(*d.out, d.held->bytes, d.held->to, d.held->to_len);
        d.held.reset();
    }

    void run() {
        Direction to_b{&b_sock_, {}}, to_a{&a_sock_, {}};
        sockaddr_storage b_addr{};
        const socklen_t b_len = b_.sockaddr_len();
        std::memcpy(&b_addr, b_.sockaddr_ptr(), b_len);
        std::optional<std::pair<sockaddr_storage, socklen_t>> a_addr;
        std::vector<uint8_t> buf(9000);
        while (!stop_.load()) {
            pollfd fds[2] = {{a_sock_.fd, POLLIN, 0}, {b_sock_.fd, POLLIN, 0}};
            (void)::poll(fds, 2, 2);
            // A datagram held back longer than 5 ms goes anyway: reordering, not loss.
            const auto now = std::chrono::steady_clock::now();
            for (Direction* d : {&to_b, &to_a})
                if (d->held && now - d->held->since > std::chrono::milliseconds(5)) release(*d);
            if (release_named_.exchange(false)) {
                for (const Late& l : late_) send_raw(*l.out, l.held.bytes, l.held.to, l.held.to_len);
                released_named.fetch_add(late_.size());
                late_.clear();
            }
            for (;;) {
                sockaddr_storage from{};
                socklen_t from_len = sizeof from;
                const ssize_t n =
                    ::recvfrom(a_sock_.fd, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &from_len);
                if (n < 0) break;
                a_addr.emplace(from, from_len);
                pass(to_b, std::vector<uint8_t>(buf.begin(), buf.begin() + n), b_addr, b_len);
            }
            for (;;) {
                const ssize_t n = ::recv(b_sock_.fd, buf.data(), buf.size(), 0);
                if (n < 0) break;
                if (!a_addr) continue;
                pass(to_a, std::vector<uint8_t>(buf.begin(), buf.begin() + n), a_addr->first, a_addr->second);
            }
        }
    }

    platform::SocketAddr b_;
    Impairment imp_;
    std::mt19937_64 rng_;
    LoopbackSocket a_sock_, b_sock_;
    struct Late {
        const LoopbackSocket* out = nullptr;
        Held held;
    };
    std::vector<Late> late_;  // named packets held, the proxy thread's own
    std::atomic<bool> release_named_{false};
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

}  // namespace qel::zere::test

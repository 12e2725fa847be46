#pragma once
// Transport: the one UDP socket of a mesh node (or of an encrypted bus link), on the runtime. One task
// receives; any number of tasks send at once. Every receive and every send moves exactly one datagram.
//
// Receiving: room for the largest datagram of the mesh, a routed frame (18-byte route header around
// an 8192-byte packet: 8210 bytes). A longer datagram is never handed on cut short: it is dropped and
// counted (oversized_dropped), and the receive goes on with the next one.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

#include "base/bytes.hpp"
#include "base/result.hpp"
#include "platform/error.hpp"
#include "platform/net.hpp"
#include "runtime/runtime.hpp"
#include "zere/wire/detached_budget.hpp"

namespace qel::zere {

using SocketAddr = platform::SocketAddr;

struct TransportSettings {
    SocketAddr bind_addr;  // its family decides the socket's; IPv6 flow info and scope id are kept
    int recv_buffer_bytes = 262144;
    int send_buffer_bytes = 262144;
};

struct Datagram {
    Bytes data;  // the datagram alone, in storage of its own that nothing else reuses
    SocketAddr source;
};

class Transport {
public:
    // The largest datagram handed on: an 18-byte route header around an 8192-byte packet.
    static constexpr size_t kRecvRoom = 18 + 8192;

    // Binds the socket (buffer sizes, non-blocking, close-on-exec; its port shared with no other
    // socket) and registers it with the runtime. Fails with the operating-system error of the step
    // that failed.
    static platform::OsResult<std::shared_ptr<Transport>> bind(const rt::RuntimeHandle& rt,
                                                                const TransportSettings& settings);
    ~Transport();
    Transport(const Transport&) = delete;
    Transport& operator=(const Transport&) = delete;

    // Waits for one datagram. One receiver at a time.
    rt::Task<platform::OsResult<Datagram>> recv();
    // Takes one datagram that is already waiting, without waiting: nullopt when none is. One receiver
    // at a time. With wait_readable this lets a receive loop drain the socket and wait only when it is
    // empty (and race that wait against something else).
    platform::OsResult<std::optional<Datagram>> try_recv();
    // Waits until the socket has something to read (or an error to report).
    rt::Task<platform::OsResult<void>> wait_readable();
    // Datagrams longer than kRecvRoom, dropped by the receive.
    uint64_t oversized_dropped() const noexcept;
    // Sends `datagram` to `target` in one system call once the socket can send; the bytes sent.
    rt::Task<platform::OsResult<size_t>> send_to(Bytes datagram, SocketAddr target);

    const SocketAddr& local_addr() const noexcept { return local_; }
    // The caps on detached send tasks spawned for received datagrams (detached_budget.hpp).
    DetachedBudget& detached_budget() const noexcept { return *detached_; }
    // The socket's descriptor, for callers that move many datagrams per system call (sendmmsg,
    // recvmmsg) and use the waits above when it would block. Owned by the transport: never closed there.
    int native_handle() const noexcept;

private:
    struct Impl;
    explicit Transport(std::unique_ptr<Impl> impl, SocketAddr local);
    std::unique_ptr<Impl> impl_;
    SocketAddr local_;
    std::shared_ptr<DetachedBudget> detached_ = std::make_shared<DetachedBudget>();
};

// A send with the node's datagram deadline (5 seconds by default). Errors: "send failed: {}" with the
// transport's error, or "send to {} exceeded the {} datagram deadline".
rt::Task<Result<void, TextError>> send_datagram_with_timeout(std::shared_ptr<Transport> transport, Bytes datagram,
                                                             SocketAddr target,
                                                             std::chrono::milliseconds deadline =
                                                                 std::chrono::seconds(5));

}  // namespace qel::zere

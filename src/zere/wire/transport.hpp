#pragma once
// Transport: the datagram endpoint of a mesh node (or of an encrypted bus link), on the runtime. One task
// receives; any number of tasks send at once. Every receive and every send moves exactly one datagram.
//
// Transport is the interface the node's send and receive paths use. Its implementations: the node's UDP
// socket (Transport::bind, below) and an endpoint of a simulated network (sim_transport.hpp) that tests
// build many nodes on. Both keep the rules here.
//
// Receiving: room for the largest datagram of the mesh, a routed frame (18-byte route header around
// an 8192-byte packet: 8210 bytes). A longer datagram is never handed on cut short: it is dropped and
// counted (oversized_dropped), and the receive goes on with the next one.
//
// UDP receive buffers come from a small pool of the transport: datagrams land in them (up to kRecvBatch per
// system call), and a large datagram is handed on in place, its buffer going back to the pool once the
// last slice of it is dropped. A small datagram (up to 2048 bytes) is copied once into storage of its
// own size, so that a consumer keeping a small event does not hold a whole receive buffer.
//
// The packet path calls the interface once per batch where it moves batches (try_recv_batch,
// send_batch), so the indirection costs one call per batch, not per datagram.
//
// Offload (UDP socket, Linux): where the kernel offers them, a batch send hands the kernel runs of
// datagrams for one target as one buffer it cuts into datagrams itself (UDP_SEGMENT), and the receive
// takes runs of datagrams the kernel coalesced as one buffer it cuts again here (UDP_GRO; turned on
// when a receive first finds a full batch of large datagrams, since a coalescing socket takes fewer,
// 64 KiB buffers per call, and a flood of small datagrams would lose its batching). The
// datagrams on the wire are the same either way: each is one packet, opened alone, and a peer that
// coalesces nothing receives them one by one. Which path runs is decided at run time: a kernel without
// the options, a route that refuses segmentation (a send with it fails with EINVAL, EIO or EMSGSIZE: the run is
// sent again as single datagrams, and runs of that datagram size or more are never segmented again on
// this socket), or `udp_offload = false` in the settings keep the sendmmsg/recvmmsg path.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>

#include "base/bytes.hpp"
#include "base/result.hpp"
#include "platform/error.hpp"
#include "platform/net.hpp"
#include "runtime/runtime.hpp"
#include "runtime/sync.hpp"
#include "zere/wire/detached_budget.hpp"

namespace qel::zere {

using SocketAddr = platform::SocketAddr;

struct TransportSettings {
    SocketAddr bind_addr;  // its family decides the socket's; IPv6 flow info and scope id are kept
    int recv_buffer_bytes = 262144;
    int send_buffer_bytes = 262144;
    // The receive buffer asked for on top of recv_buffer_bytes, for bulk transfers whose grown credit
    // arrives in bursts: SO_RCVBUF (clamped by net.core.rmem_max), then SO_RCVBUFFORCE where the
    // process may pass that limit. Refusals leave the buffer as it was; 0 asks for nothing more.
    int recv_buffer_raise_bytes = 8 << 20;
    // Segmentation and receive offload where the kernel has them; false keeps one datagram per
    // message of sendmmsg/recvmmsg.
    bool udp_offload = true;
};

struct Datagram {
    Bytes data;  // the datagram alone, in storage that nothing else reuses while a slice of it lives
    SocketAddr source;
    // Set by the transport's receive: the storage of `data`, which this datagram alone holds and nobody
    // has read yet. Its first reader may rewrite those bytes (the receive path opens a sealed packet
    // where it lies) before handing any slice on; copies of the datagram must not use it.
    uint8_t* writable = nullptr;
};

// The turns of the several readers that share one transport while its owner has no receive loop (a
// node's handshakes before it starts: two accepts at once, a connect beside them). The receive pool
// allows one reader at a time, so one reader holds the turn and reads; a datagram it reads for
// another is parked here, where that one takes it. The parked datagrams are capped (the oldest goes);
// every change (a datagram parked, a turn ended) wakes the readers waiting on `changed`.
// Once the owner's receive loop starts it takes the turn for good: readers take no turn after it asks,
// the one reading is woken to end its turn, and what they wait for comes to them through the loop.
class ReadTurns {
public:
    static constexpr size_t kParkedCap = 64;

    // The turn to read the transport, when nobody holds it and no receive loop has asked for it.
    bool try_take_turn();
    void end_turn();
    // The receive loop's: asks for the turn (no reader takes one from now on, and the one reading is
    // woken), then waits until the reading one has ended its turn, and keeps it. False when the wait
    // was cancelled first (the loop's shutdown).
    rt::Task<bool> take_for_receive_loop();
    // Whether a receive loop has asked for the turn: a reader then stops reading.
    bool receive_loop_asked() const;
    // Parks `d` for another reader.
    void park(Datagram d);
    // The first parked datagram `wants` takes, removed from the parked ones.
    std::optional<Datagram> take(const std::function<bool(const Datagram&)>& wants);
    // Registers for the next change: made before looking, so that a change in between is not lost.
    rt::Notified changed() const { return changed_.notified(); }
    size_t parked() const;

private:
    mutable std::mutex mu_;
    bool turn_taken_ = false;
    bool loop_asked_ = false;
    std::deque<Datagram> parked_;
    rt::Notify changed_;
};

class Transport {
public:
    // The largest datagram handed on: an 18-byte route header around an 8192-byte packet.
    static constexpr size_t kRecvRoom = 18 + 8192;
    // Datagrams taken per receive system call, at most.
    static constexpr size_t kRecvBatch = 16;
    // Receive buffers the pool keeps; beyond them (consumers holding many) a buffer is made for one
    // datagram and freed with it.
    static constexpr size_t kRecvBuffersPooled = 64;
    // Datagrams up to this size are copied out of the receive buffer into storage of their own.
    static constexpr size_t kCopyBelow = 2048;

    // The UDP socket: binds it (buffer sizes, non-blocking, close-on-exec; its port shared with no other
    // socket) and registers it with the runtime. Fails with the operating-system error of the step
    // that failed.
    static platform::OsResult<std::shared_ptr<Transport>> bind(const rt::RuntimeHandle& rt,
                                                               const TransportSettings& settings);
    // Closing is letting go: the last owner's release closes the endpoint (a UDP socket is closed, a
    // simulated endpoint leaves its network and its address is free again).
    virtual ~Transport();
    Transport(const Transport&) = delete;
    Transport& operator=(const Transport&) = delete;

    // Waits for one datagram. One receiver at a time.
    rt::Task<platform::OsResult<Datagram>> recv();
    // Takes one datagram that is already waiting, without waiting: nullopt when none is. One receiver
    // at a time. With wait_readable this lets a receive loop drain the socket and wait only when it is
    // empty (and race that wait against something else).
    platform::OsResult<std::optional<Datagram>> try_recv();
    // Takes up to out.size() datagrams that are already waiting, in one system call where it can,
    // without waiting: how many were written to the front of `out` (0 when none waits). One receiver at
    // a time. An error is reported only when no datagram came before it (it is then reported by the
    // next call).
    virtual platform::OsResult<size_t> try_recv_batch(std::span<Datagram> out) = 0;
    // Waits until the socket has something to read (or an error to report).
    virtual rt::Task<platform::OsResult<void>> wait_readable() = 0;
    // Datagrams longer than kRecvRoom, dropped by the receive.
    virtual uint64_t oversized_dropped() const noexcept = 0;
    // Receive buffers the pool holds, and those made outside it because every pooled one was in use.
    // An endpoint without a pool reports 0 for both.
    virtual size_t recv_buffers() const noexcept = 0;
    virtual uint64_t recv_buffers_unpooled() const noexcept = 0;
    // Sends `datagram` to `target` in one system call once the socket can send; the bytes sent.
    virtual rt::Task<platform::OsResult<size_t>> send_to(Bytes datagram, SocketAddr target) = 0;
    // The same send without waiting: the bytes sent, nullopt when the socket cannot take the datagram
    // now (send_to would wait), or send_to's error.
    virtual platform::OsResult<std::optional<size_t>> try_send_to(const Bytes& datagram, const SocketAddr& target) = 0;
    // Sends `datagrams` in order, up to kSendBatch per system call (sendmmsg), waiting for the socket to
    // take more when it is full: its own buffer, or the device queue below it (ENOBUFS is a wait and a
    // retry, never a failure; send_to waits for both the same way, try_send_to reports both as nullopt).
    // `targets` holds one address per datagram, or one for all of them. `sent` counts the datagrams
    // that left; `error` is set when the rest could not (the datagram at index `sent` failed and none
    // after it was tried).
    static constexpr size_t kSendBatch = 32;
    struct BatchSent {
        size_t sent = 0;
        std::optional<platform::OsError> error;
    };
    virtual rt::Task<BatchSent> send_batch(std::span<const Bytes> datagrams, std::span<const SocketAddr> targets) = 0;
    // The same send without waiting, for a caller that must not suspend (the receive loop passing
    // frames on): the datagrams go in order, several per system call where the endpoint can, until the
    // socket cannot take the next one now. `sent` counts those that left; `error` is set when the
    // datagram at index `sent` failed for another reason than a full socket (none after it was tried).
    // A full socket is no error: the caller sends the rest with send_batch. The default sends them one
    // by one with try_send_to.
    virtual BatchSent try_send_batch(std::span<const Bytes> datagrams, std::span<const SocketAddr> targets);

    const SocketAddr& local_addr() const noexcept { return local_; }
    // The turns of readers that share this transport without a receive loop (ReadTurns).
    ReadTurns& read_turns() const noexcept { return *turns_; }
    // The caps on detached send tasks spawned for received datagrams (detached_budget.hpp).
    DetachedBudget& detached_budget() const noexcept { return *detached_; }
    // The socket's descriptor, for callers that move many datagrams per system call (sendmmsg,
    // recvmmsg) and use the waits above when it would block. Owned by the transport: never closed there.
    // -1 for an endpoint that has no descriptor (a simulated one).
    virtual int native_handle() const noexcept = 0;

    // Whether batch sends may hand the kernel runs to segment, and whether receives take coalesced
    // runs (false for an endpoint without them).
    virtual bool send_offload() const noexcept { return false; }
    virtual bool receive_offload() const noexcept { return false; }
    // Runs of more than one datagram sent as one segmented buffer, and coalesced buffers of more than
    // one datagram received (observability/tests).
    virtual uint64_t segmented_sends() const noexcept { return 0; }
    virtual uint64_t coalesced_receives() const noexcept { return 0; }
    // The receive buffer the kernel gave the socket, as it reports it (its bookkeeping included: about
    // twice the bytes of 8 KiB datagrams it holds); 0 when unknown (an endpoint without a socket).
    virtual int recv_buffer_bytes() const noexcept { return 0; }

protected:
    explicit Transport(SocketAddr local) : local_(local) {}
    // The batch sends' check of their targets: one for every datagram or one for all of them, else
    // EINVAL ("send_to"), before any datagram is tried.
    static std::optional<platform::OsError> batch_targets_error(std::span<const Bytes> datagrams,
                                                                std::span<const SocketAddr> targets);

private:
    SocketAddr local_;
    std::shared_ptr<DetachedBudget> detached_ = std::make_shared<DetachedBudget>();
    std::shared_ptr<ReadTurns> turns_ = std::make_shared<ReadTurns>();
};

// Makes a node's transport from its settings: Transport::bind by default; tests give one that attaches
// to a simulated network.
using TransportFactory =
    std::function<platform::OsResult<std::shared_ptr<Transport>>(const rt::RuntimeHandle&, const TransportSettings&)>;

// A send with the node's datagram deadline (5 seconds by default). Errors: "send failed: {}" with the
// transport's error, or "send to {} exceeded the {} datagram deadline".
rt::Task<Result<void, TextError>> send_datagram_with_timeout(
    std::shared_ptr<Transport> transport, Bytes datagram, SocketAddr target,
    std::chrono::milliseconds deadline = std::chrono::seconds(5));

}  // namespace qel::zere

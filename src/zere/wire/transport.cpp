#include "zere/wire/transport.hpp"

#include <netinet/udp.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <vector>

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "platform/sys.hpp"
#include "runtime/time.hpp"

namespace qel::zere {

namespace asio = boost::asio;
using platform::OsError;
using platform::OsResult;

namespace {

// One receive buffer. Its bytes are left uninitialised: a receive writes every byte handed on.
using RecvSlab = std::shared_ptr<uint8_t[]>;

// The receive buffers of one transport, all of one size (only its single receiver touches the pool). A
// buffer is free again when the pool's is its only reference: the slices of it that consumers kept are
// all gone.
class RecvSlabs {
public:
    RecvSlabs(size_t room, size_t cap) : room_(room), cap_(cap) {}
    RecvSlab take() {
        const size_t n = slabs_.size();
        // Consumers release buffers roughly in the order they got them, so the one after the last
        // taken is usually free; a few are looked at, never the whole pool.
        for (size_t i = 0; i < n && i < kLook; ++i) {
            RecvSlab& s = slabs_[cursor_];
            cursor_ = cursor_ + 1 == n ? 0 : cursor_ + 1;
            if (s.use_count() == 1) {
                // The consumer's last release (an acq_rel decrement) happens before the rewrite.
                std::atomic_thread_fence(std::memory_order_acquire);
                return s;
            }
        }
        auto s = std::make_shared_for_overwrite<uint8_t[]>(room_);
        if (slabs_.size() < cap_)
            slabs_.push_back(s);
        else
            unpooled_.fetch_add(1, std::memory_order_relaxed);
        return s;
    }
    size_t room() const noexcept { return room_; }
    // Buffers of `room` bytes from now on; the pool lets go of the smaller ones (slices that consumers
    // hold keep theirs).
    void grow_to(size_t room) {
        room_ = room;
        slabs_.clear();
        cursor_ = 0;
        note_size();
    }
    size_t size() const noexcept { return pooled_.load(std::memory_order_relaxed); }
    void note_size() noexcept { pooled_.store(slabs_.size(), std::memory_order_relaxed); }
    uint64_t unpooled() const noexcept { return unpooled_.load(std::memory_order_relaxed); }

private:
    static constexpr size_t kLook = 8;
    size_t room_;
    size_t cap_;
    std::vector<RecvSlab> slabs_;
    size_t cursor_ = 0;
    std::atomic<size_t> pooled_{0};
    std::atomic<uint64_t> unpooled_{0};
};

// A coalesced receive holds up to 64 KiB: fewer of these buffers are taken per call.
constexpr size_t kCoalescedRoom = 65536;
constexpr size_t kCoalescedBatch = 8;
// The most a segmented send carries: the largest UDP payload of an IPv4 datagram, and the kernel's
// limit on segments per send.
constexpr size_t kSegmentedBytes = 65507;
constexpr size_t kSegmentedCount = 64;

// How a kernel refuses to segment a run (a route whose MTU is below the datagram size, a device or
// socket without checksum offload): the same datagrams may still leave one by one.
// Asks for a receive buffer of `want` bytes beyond the one set at bind (`have`, as reported): the
// ordinary option first, which the kernel clamps to net.core.rmem_max, then the forcing one, which only
// a process allowed to administer the network may use (a refusal is no error: the buffer stays). A
// request never shrinks the buffer. Returns the size the kernel reports afterwards.
int raise_recv_buffer(int fd, int want, int have) noexcept {
    auto reported = [fd, have] {
        int v = 0;
        socklen_t len = sizeof v;
        return ::getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &v, &len) == 0 ? v : have;
    };
    // The kernel reports twice what it was asked for (its bookkeeping counts in the buffer).
    if (want <= 0 || have / 2 >= want) return have;
    (void)::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &want, sizeof want);
    int now = reported();
    if (now / 2 < want) {
        (void)::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &want, sizeof want);
        now = reported();
    }
    if (now < have) {
        // Never seen on Linux (the options only move the buffer to the request); put the old size back.
        int old = have / 2;
        (void)::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &old, sizeof old);
        now = reported();
    }
    return now;
}

bool segmentation_refused(int err) noexcept {
    return err == EINVAL || err == EIO || err == EOPNOTSUPP || err == EMSGSIZE;
}

// A send the kernel cannot take now: the socket's buffer is full (EAGAIN), the queue of the device
// below it is (ENOBUFS: under load the queue dropped the datagram and drains again within a moment),
// or the kernel could not allocate the datagram's buffer (ENOMEM, memory pressure that passes). All
// are waited out and the datagram sent again; every other error is the destination's or the socket's
// own and is reported.
bool send_full(int err) noexcept { return err == EAGAIN || err == EWOULDBLOCK || err == ENOBUFS || err == ENOMEM; }

// A full device queue does not make the socket unwritable, so its wait is a pause: short at first
// (the queue drains in microseconds on a fast link), doubled while the queue stays full.
constexpr auto kQueueFullFirstPause = std::chrono::microseconds(50);
constexpr auto kQueueFullLongestPause = std::chrono::milliseconds(5);

}  // namespace

// The UDP socket behind Transport.
class UdpTransport final : public Transport {
public:
    UdpTransport(rt::RuntimeHandle rt, asio::any_io_executor ex, asio::ip::udp::socket s, SocketAddr local, bool gso,
                 bool gro_capable, int rcvbuf)
        : Transport(local),
          io_owner(std::move(rt)),
          socket(std::move(s)),
          fd(socket.native_handle()),
          write_strand(asio::make_strand(ex)),
          gso(gso),
          gro_capable(gro_capable),
          slabs(kRecvRoom, kRecvBuffersPooled),
          recv_buffer(rcvbuf) {}
    ~UdpTransport() override {
        boost::system::error_code ec;
        socket.close(ec);
    }

    OsResult<size_t> try_recv_batch(std::span<Datagram> out) override;
    rt::Task<OsResult<void>> wait_readable() override;
    uint64_t oversized_dropped() const noexcept override { return oversized.load(std::memory_order_relaxed); }
    size_t recv_buffers() const noexcept override { return slabs.size(); }
    uint64_t recv_buffers_unpooled() const noexcept override { return slabs.unpooled(); }
    rt::Task<OsResult<size_t>> send_to(Bytes datagram, SocketAddr target) override;
    OsResult<std::optional<size_t>> try_send_to(const Bytes& datagram, const SocketAddr& target) override;
    rt::Task<BatchSent> send_batch(std::span<const Bytes> datagrams, std::span<const SocketAddr> targets) override;
    BatchSent try_send_batch(std::span<const Bytes> datagrams, std::span<const SocketAddr> targets) override;
    int native_handle() const noexcept override { return fd; }
    bool send_offload() const noexcept override { return gso; }
    bool receive_offload() const noexcept override { return gro_on.load(std::memory_order_relaxed); }
    uint64_t segmented_sends() const noexcept override { return segmented.load(std::memory_order_relaxed); }
    uint64_t coalesced_receives() const noexcept override { return coalesced.load(std::memory_order_relaxed); }
    int recv_buffer_bytes() const noexcept override { return recv_buffer; }

private:
    // Cuts one received buffer into its datagrams (one unless the kernel coalesced a run of
    // `segment`-byte ones) and hands them to `out` from index `n`, the rest to the waiting queue.
    void hand_on(RecvSlab& slab, size_t len, size_t segment, const SocketAddr& src, std::span<Datagram> out, size_t& n);
    // Waits until a send that failed with `err` (send_full) may be tried again: the socket's write
    // readiness for a full socket buffer, a pause of `pause` (then doubled) for a full device queue.
    // An error of the wait itself is returned.
    rt::Task<std::optional<OsError>> wait_to_send(int err, std::chrono::microseconds& pause, const char* what);
    // One sendmmsg of up to kSendBatch datagrams from index `from` (`plain_first`: its first message
    // carries one datagram, not a segmented run): the datagrams that left, or 0 with the failure in
    // `err`. `refused_run` is set when the route refused the first message's segmented run (the
    // ceiling is lowered; the caller sends again).
    size_t send_pass(std::span<const Bytes> datagrams, std::span<const SocketAddr> targets, size_t from,
                     bool plain_first, int& err, bool& refused_run);
    // Sends from index out.sent on with send_pass as far as the socket takes them without waiting (a
    // refused segmented run is sent again as single datagrams), counting them in out.sent: 0 once all
    // left, else the errno of the pass that moved nothing.
    int send_what_fits(std::span<const Bytes> datagrams, std::span<const SocketAddr> targets, BatchSent& out);

    // The runtime whose io_context the socket and the strand are registered with, kept until both are
    // gone (members go in reverse order): a holder that outlives the node, such as a replication
    // runtime whose last task ends on another runtime's thread after the node was dropped, closes the
    // socket while its reactor is still there, not in freed memory.
    rt::RuntimeHandle io_owner;
    asio::ip::udp::socket socket;
    const int fd;  // the socket's descriptor, for the const observer
    // Write-readiness waits of concurrent senders are registered one at a time.
    asio::strand<asio::any_io_executor> write_strand;
    const bool gso;
    // Receive offload is turned on once bulk data arrives (take_receive_offload) and stays on: a
    // socket that coalesces takes fewer, larger buffers per call, which costs a flood of small
    // datagrams its batching.
    const bool gro_capable;
    bool gro = false;  // the receiver's own copy of gro_on
    std::atomic<bool> gro_on{false};
    void take_receive_offload(size_t got, size_t large);
    // Runs of datagrams this long or longer are sent one datagram each: a segmented send of them failed.
    std::atomic<size_t> segment_ceiling{SIZE_MAX};
    std::atomic<uint64_t> oversized{0};
    std::atomic<uint64_t> segmented{0};
    std::atomic<uint64_t> coalesced{0};
    RecvSlabs slabs;
    const int recv_buffer;  // SO_RCVBUF as the kernel reported it after the setup
    // Datagrams of a coalesced buffer that did not fit the caller's span, handed on by the next calls.
    std::vector<Datagram> waiting;
    size_t waiting_head = 0;
    // The buffers of the next receive call, kept while the socket has nothing to read (a buffer stays
    // here until a large datagram takes it away).
    std::array<RecvSlab, Transport::kRecvBatch> ready;
    std::array<sockaddr_storage, Transport::kRecvBatch> sources;
    std::array<iovec, Transport::kRecvBatch> iov;
    std::array<mmsghdr, Transport::kRecvBatch> msgs;
    struct alignas(cmsghdr) Control {
        uint8_t bytes[CMSG_SPACE(sizeof(int))];
    };
    std::array<Control, kCoalescedBatch> controls;
};

Transport::~Transport() = default;

bool ReadTurns::try_take_turn() {
    std::lock_guard lock(mu_);
    if (turn_taken_ || loop_asked_) return false;
    turn_taken_ = true;
    return true;
}

rt::Task<bool> ReadTurns::take_for_receive_loop() {
    {
        std::lock_guard lock(mu_);
        loop_asked_ = true;
    }
    changed_.notify_all();
    for (;;) {
        auto ended = changed_.notified();
        {
            std::lock_guard lock(mu_);
            if (!turn_taken_) {
                turn_taken_ = true;
                co_return true;
            }
        }
        if (!co_await ended.wait_unless_cancelled()) co_return false;
    }
}

bool ReadTurns::receive_loop_asked() const {
    std::lock_guard lock(mu_);
    return loop_asked_;
}

void ReadTurns::end_turn() {
    {
        std::lock_guard lock(mu_);
        turn_taken_ = false;
    }
    changed_.notify_all();
}

void ReadTurns::park(Datagram d) {
    // A parked datagram is only read again: nobody may rewrite its bytes in place.
    d.writable = nullptr;
    {
        std::lock_guard lock(mu_);
        if (parked_.size() >= kParkedCap) parked_.pop_front();
        parked_.push_back(std::move(d));
    }
    changed_.notify_all();
}

std::optional<Datagram> ReadTurns::take(const std::function<bool(const Datagram&)>& wants) {
    std::lock_guard lock(mu_);
    for (auto it = parked_.begin(); it != parked_.end(); ++it) {
        if (!wants(*it)) continue;
        Datagram d = std::move(*it);
        parked_.erase(it);
        return d;
    }
    return std::nullopt;
}

size_t ReadTurns::parked() const {
    std::lock_guard lock(mu_);
    return parked_.size();
}

OsResult<std::shared_ptr<Transport>> Transport::bind(const rt::RuntimeHandle& rt, const TransportSettings& settings) {
    platform::SocketOptions opts;
    opts.recv_buffer_bytes = settings.recv_buffer_bytes;
    opts.send_buffer_bytes = settings.send_buffer_bytes;
    // No SO_REUSEADDR: with it Linux lets a second UDP socket bind the same port and take the
    // node's datagrams, and may even hand two sockets that both ask for port 0 the same port (one of
    // them then never sees its datagrams). A UDP port is free again as soon as its socket closes.
    opts.reuse_address = false;
    opts.nonblocking = true;
    auto bound = platform::bind_udp(settings.bind_addr, opts);
    if (!bound) return std::unexpected(bound.error());

    auto ex = rt.executor();
    asio::ip::udp::socket sock(ex);
    boost::system::error_code ec;
    const auto proto = settings.bind_addr.is_v6() ? asio::ip::udp::v6() : asio::ip::udp::v4();
    const int fd = bound->fd.get();
    sock.assign(proto, fd, ec);
    if (ec) return std::unexpected(platform::os_error(ec.value(), "register socket"));
    bound->fd.release();  // the asio socket owns it now
    bool gso = false, gro = false;
    if (settings.udp_offload) {
        // A kernel that knows the options answers the queries.
        int value = 0;
        socklen_t len = sizeof(value);
        gso = ::getsockopt(fd, SOL_UDP, UDP_SEGMENT, &value, &len) == 0;
        len = sizeof(value);
        gro = ::getsockopt(fd, SOL_UDP, UDP_GRO, &value, &len) == 0;
    }
    const int recv_buffer = raise_recv_buffer(fd, settings.recv_buffer_raise_bytes, bound->recv_buffer_bytes);
    return std::shared_ptr<Transport>(
        std::make_shared<UdpTransport>(rt, ex, std::move(sock), bound->local, gso, gro, recv_buffer));
}

void UdpTransport::hand_on(RecvSlab& slab, size_t len, size_t segment, const SocketAddr& src, std::span<Datagram> out,
                           size_t& n) {
    bool shared = false;
    size_t off = 0;
    do {
        const size_t part = std::min(segment, len - off);
        if (part > kRecvRoom) {
            // Longer than any datagram of the mesh: dropped alone (a run's shorter last one may fit).
            oversized.fetch_add(1, std::memory_order_relaxed);
            off += part;
            continue;
        }
        Datagram d;
        d.source = src;
        uint8_t* at = slab.get() + off;
        if (part <= kCopyBelow) {
            // Storage of its own size; the receive buffer stays for the next call.
            auto block = std::make_shared_for_overwrite<uint8_t[]>(part == 0 ? 1 : part);
            if (part > 0) std::memcpy(block.get(), at, part);
            d.writable = block.get();
            d.data = Bytes::share(std::move(block), d.writable, part);
        } else {
            // Each datagram of a coalesced buffer owns its own bytes of it.
            d.writable = at;
            d.data = Bytes::share(slab, at, part);
            shared = true;
        }
        if (n < out.size())
            out[n++] = std::move(d);
        else
            waiting.push_back(std::move(d));
        off += part;
    } while (off < len);
    if (shared) slab.reset();
}

void UdpTransport::take_receive_offload(size_t got, size_t large) {
    // A full call of mostly large datagrams: bulk data is arriving. Datagrams already queued were cut
    // by the kernel (it coalesces only for a socket that asked before they arrived), so the larger
    // buffers are needed only from the next call on.
    if (gro || !gro_capable || got < kRecvBatch || large < kRecvBatch / 2) return;
    const int on = 1;
    if (::setsockopt(fd, SOL_UDP, UDP_GRO, &on, sizeof(on)) != 0) return;
    gro = true;
    gro_on.store(true, std::memory_order_relaxed);
    for (auto& r : ready) r.reset();
    slabs.grow_to(kCoalescedRoom);
}

OsResult<size_t> UdpTransport::try_recv_batch(std::span<Datagram> out) {
    if (out.empty()) return size_t{0};
    if (waiting_head < waiting.size()) {
        size_t n = 0;
        while (n < out.size() && waiting_head < waiting.size()) out[n++] = std::move(waiting[waiting_head++]);
        if (waiting_head == waiting.size()) {
            waiting.clear();
            waiting_head = 0;
        }
        return n;
    }
    const size_t room = slabs.room();
    const size_t want = std::min(out.size(), gro ? kCoalescedBatch : kRecvBatch);
    for (;;) {
        for (size_t i = 0; i < want; ++i) {
            if (!ready[i]) ready[i] = slabs.take();
            iov[i] = iovec{ready[i].get(), room};
            mmsghdr& m = msgs[i];
            m = mmsghdr{};
            m.msg_hdr.msg_name = &sources[i];
            m.msg_hdr.msg_namelen = sizeof(sockaddr_storage);
            m.msg_hdr.msg_iov = &iov[i];
            m.msg_hdr.msg_iovlen = 1;
            if (gro) {
                m.msg_hdr.msg_control = controls[i].bytes;
                m.msg_hdr.msg_controllen = sizeof(controls[i].bytes);
            }
        }
        slabs.note_size();
        // MSG_TRUNC: a longer datagram reports its true length (and the flag), never passes cut short.
        const int got = platform::sys::recvmmsg(fd, msgs.data(), static_cast<unsigned>(want), MSG_DONTWAIT | MSG_TRUNC);
        if (got < 0) {
            const int err = errno;
            if (err == EAGAIN || err == EWOULDBLOCK) return size_t{0};
            return std::unexpected(platform::os_error(err, "recv"));
        }
        size_t n = 0;
        for (int i = 0; i < got; ++i) {
            const mmsghdr& m = msgs[static_cast<size_t>(i)];
            const size_t len = m.msg_len;
            // The size of each datagram of a coalesced buffer; the whole length for a single one.
            size_t segment = len;
            if (gro && m.msg_hdr.msg_controllen > 0) {
                for (cmsghdr* c = CMSG_FIRSTHDR(&m.msg_hdr); c != nullptr;
                     c = CMSG_NXTHDR(const_cast<msghdr*>(&m.msg_hdr), c)) {
                    if (c->cmsg_level == SOL_UDP && c->cmsg_type == UDP_GRO) {
                        int size = 0;
                        std::memcpy(&size, CMSG_DATA(c), sizeof(size));
                        if (size > 0) segment = static_cast<size_t>(size);
                    }
                }
            }
            if (len > room || (m.msg_hdr.msg_flags & MSG_TRUNC) != 0) {
                // Handing on the first bytes would pass a damaged datagram as a whole one.
                oversized.fetch_add(1, std::memory_order_relaxed);
                continue;
            }
            if (segment < len) coalesced.fetch_add(1, std::memory_order_relaxed);
            auto src = SocketAddr::from_sockaddr(reinterpret_cast<const sockaddr*>(&sources[static_cast<size_t>(i)]),
                                                 m.msg_hdr.msg_namelen);
            hand_on(ready[static_cast<size_t>(i)], len, segment == 0 ? 1 : segment, src ? *src : SocketAddr(), out, n);
        }
        if (!gro) {
            size_t large = 0;
            for (size_t i = 0; i < n; ++i) large += out[i].data.size() > kCopyBelow ? 1 : 0;
            take_receive_offload(static_cast<size_t>(got), large);
        }
        // A call that brought only oversized datagrams goes on with the next ones.
        if (n > 0 || got == 0) return n;
    }
}

OsResult<std::optional<Datagram>> Transport::try_recv() {
    Datagram d;
    auto got = try_recv_batch(std::span<Datagram>(&d, 1));
    if (!got) return std::unexpected(got.error());
    if (*got == 0) return std::optional<Datagram>();
    return std::optional<Datagram>(std::move(d));
}

rt::Task<OsResult<void>> UdpTransport::wait_readable() {
    auto [ec] = co_await socket.async_wait(asio::socket_base::wait_read, asio::as_tuple(asio::use_awaitable));
    // Cancellation ends the task the way every runtime wait does, rather than posing as a socket
    // error: a caller's time limit then reads as elapsed, not as a failed receive.
    if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec);
    if (ec) co_return std::unexpected(platform::os_error(ec.value(), "recv"));
    co_return OsResult<void>{};
}

rt::Task<OsResult<Datagram>> Transport::recv() {
    for (;;) {
        auto got = try_recv();
        if (!got) co_return std::unexpected(got.error());
        if (*got) co_return std::move(**got);
        auto ready = co_await wait_readable();
        if (!ready) co_return std::unexpected(ready.error());
    }
}

rt::Task<OsResult<size_t>> UdpTransport::send_to(Bytes datagram, SocketAddr target) {
    const int fd = socket.native_handle();
    std::chrono::microseconds pause = kQueueFullFirstPause;
    for (;;) {
        const ssize_t n = platform::sys::sendto(fd, datagram.data(), datagram.size(), MSG_DONTWAIT | MSG_NOSIGNAL,
                                                target.sockaddr_ptr(), target.sockaddr_len());
        if (n >= 0) co_return static_cast<size_t>(n);
        const int err = errno;
        if (!send_full(err)) co_return std::unexpected(platform::os_error(err, "send_to"));
        if (auto failed = co_await wait_to_send(err, pause, "send_to")) co_return std::unexpected(*failed);
    }
}

rt::Task<std::optional<OsError>> UdpTransport::wait_to_send(int err, std::chrono::microseconds& pause,
                                                            const char* what) {
    // Neither a full device queue nor a short kernel allocation makes the socket unwritable: a pause.
    if (err == ENOBUFS || err == ENOMEM) {
        co_await rt::sleep(pause);
        pause = std::min<std::chrono::microseconds>(pause * 2, kQueueFullLongestPause);
        co_return std::nullopt;
    }
    co_await asio::post(write_strand, asio::use_awaitable);
    auto [ec] = co_await socket.async_wait(asio::socket_base::wait_write, asio::as_tuple(asio::use_awaitable));
    if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec);
    if (ec) co_return platform::os_error(ec.value(), what);
    co_return std::nullopt;
}

OsResult<std::optional<size_t>> UdpTransport::try_send_to(const Bytes& datagram, const SocketAddr& target) {
    const int fd = socket.native_handle();
    for (;;) {
        const ssize_t n = platform::sys::sendto(fd, datagram.data(), datagram.size(), MSG_DONTWAIT | MSG_NOSIGNAL,
                                                target.sockaddr_ptr(), target.sockaddr_len());
        if (n >= 0) return std::optional<size_t>(static_cast<size_t>(n));
        const int err = errno;
        if (send_full(err)) return std::optional<size_t>();
        return std::unexpected(platform::os_error(err, "send_to"));
    }
}

size_t UdpTransport::send_pass(std::span<const Bytes> datagrams, std::span<const SocketAddr> targets, size_t from,
                               bool plain_first, int& err, bool& refused_run) {
    auto target_of = [&](size_t i) -> const SocketAddr& { return targets.size() == 1 ? targets[0] : targets[i]; };
    std::array<iovec, kSendBatch> iov;
    std::array<mmsghdr, kSendBatch> msgs;
    std::array<size_t, kSendBatch> counts;  // datagrams carried by each message
    struct alignas(cmsghdr) Control {
        uint8_t bytes[CMSG_SPACE(sizeof(uint16_t))];
    };
    std::array<Control, kSendBatch> controls;
    const size_t avail = std::min(datagrams.size() - from, kSendBatch);
    const size_t ceiling = segment_ceiling.load(std::memory_order_relaxed);
    size_t used = 0;  // iovecs (datagrams) placed
    size_t nmsg = 0;
    while (used < avail) {
        const size_t first = from + used;
        const Bytes& d = datagrams[first];
        const SocketAddr& target = target_of(first);
        size_t run = 1;
        size_t bytes = d.size();
        // A run: datagrams of one size to one target, the last of it possibly shorter.
        if (gso && !(plain_first && nmsg == 0) && d.size() > 0 && d.size() < ceiling) {
            while (used + run < avail && run < kSegmentedCount) {
                const Bytes& next = datagrams[first + run];
                if (next.size() == 0 || next.size() > d.size() || bytes + next.size() > kSegmentedBytes) break;
                if (targets.size() != 1 && !(target_of(first + run) == target)) break;
                bytes += next.size();
                ++run;
                if (next.size() < d.size()) break;
            }
        }
        for (size_t k = 0; k < run; ++k) {
            const Bytes& x = datagrams[first + k];
            iov[used + k] = iovec{const_cast<uint8_t*>(x.data()), x.size()};
        }
        mmsghdr& m = msgs[nmsg];
        m = mmsghdr{};
        m.msg_hdr.msg_name = const_cast<sockaddr*>(target.sockaddr_ptr());
        m.msg_hdr.msg_namelen = target.sockaddr_len();
        m.msg_hdr.msg_iov = &iov[used];
        m.msg_hdr.msg_iovlen = run;
        if (run > 1) {
            m.msg_hdr.msg_control = controls[nmsg].bytes;
            m.msg_hdr.msg_controllen = sizeof(controls[nmsg].bytes);
            cmsghdr* c = CMSG_FIRSTHDR(&m.msg_hdr);
            c->cmsg_level = SOL_UDP;
            c->cmsg_type = UDP_SEGMENT;
            c->cmsg_len = CMSG_LEN(sizeof(uint16_t));
            const auto size = static_cast<uint16_t>(d.size());
            std::memcpy(CMSG_DATA(c), &size, sizeof(size));
        }
        counts[nmsg++] = run;
        used += run;
    }
    const int got = platform::sys::sendmmsg(fd, msgs.data(), static_cast<unsigned>(nmsg), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (got > 0) {
        size_t sent = 0;
        for (int i = 0; i < got; ++i) {
            sent += counts[static_cast<size_t>(i)];
            if (counts[static_cast<size_t>(i)] > 1) segmented.fetch_add(1, std::memory_order_relaxed);
        }
        return sent;
    }
    err = got < 0 ? errno : EAGAIN;
    if (counts[0] > 1 && segmentation_refused(err)) {
        // The route cannot segment runs of this size (a device without the offload, or datagrams
        // longer than its MTU): they go one by one from now on.
        const size_t size = datagrams[from].size();
        size_t cur = segment_ceiling.load(std::memory_order_relaxed);
        while (size < cur && !segment_ceiling.compare_exchange_weak(cur, size, std::memory_order_relaxed)) {
        }
        refused_run = true;
    }
    return 0;
}

std::optional<OsError> Transport::batch_targets_error(std::span<const Bytes> datagrams,
                                                      std::span<const SocketAddr> targets) {
    if (targets.empty() || (targets.size() != 1 && targets.size() != datagrams.size()))
        return platform::os_error(EINVAL, "send_to");
    return std::nullopt;
}

int UdpTransport::send_what_fits(std::span<const Bytes> datagrams, std::span<const SocketAddr> targets,
                                 BatchSent& out) {
    // The messages of a call are built on the stack of send_pass, not in a task's frame: a frame of a
    // few kilobytes is never recycled by the runtime and cost every batch a large allocation.
    bool plain_retry = false;  // the next call sends its first message as single datagrams
    while (out.sent < datagrams.size()) {
        int err = 0;
        bool refused_run = false;
        const size_t sent = send_pass(datagrams, targets, out.sent, plain_retry, err, refused_run);
        plain_retry = false;
        if (sent > 0) {
            out.sent += sent;
            continue;
        }
        if (refused_run) {
            plain_retry = true;
            continue;
        }
        return err;
    }
    return 0;
}

rt::Task<Transport::BatchSent> UdpTransport::send_batch(std::span<const Bytes> datagrams,
                                                        std::span<const SocketAddr> targets) {
    BatchSent out;
    out.error = batch_targets_error(datagrams, targets);
    if (out.error) co_return out;
    std::chrono::microseconds pause = kQueueFullFirstPause;
    for (;;) {
        const size_t before = out.sent;
        const int err = send_what_fits(datagrams, targets, out);
        if (err == 0) co_return out;
        if (out.sent > before) pause = kQueueFullFirstPause;
        if (!send_full(err)) {
            out.error = platform::os_error(err, "send_to");
            co_return out;
        }
        // The socket is full: wait for room, then go on from the first datagram that did not leave.
        if (auto failed = co_await wait_to_send(err, pause, "send_to")) {
            out.error = *failed;
            co_return out;
        }
    }
}

Transport::BatchSent Transport::try_send_batch(std::span<const Bytes> datagrams, std::span<const SocketAddr> targets) {
    BatchSent out;
    out.error = batch_targets_error(datagrams, targets);
    if (out.error) return out;
    for (; out.sent < datagrams.size(); ++out.sent) {
        auto r = try_send_to(datagrams[out.sent], targets.size() == 1 ? targets[0] : targets[out.sent]);
        if (!r) {
            out.error = r.error();
            return out;
        }
        if (!*r) return out;
    }
    return out;
}

Transport::BatchSent UdpTransport::try_send_batch(std::span<const Bytes> datagrams,
                                                  std::span<const SocketAddr> targets) {
    BatchSent out;
    out.error = batch_targets_error(datagrams, targets);
    if (out.error) return out;
    // A full socket is no error here: the caller sends the rest with send_batch.
    const int err = send_what_fits(datagrams, targets, out);
    if (err != 0 && !send_full(err)) out.error = platform::os_error(err, "send_to");
    return out;
}

rt::Task<Result<void, TextError>> send_datagram_with_timeout(std::shared_ptr<Transport> transport, Bytes datagram,
                                                             SocketAddr target, std::chrono::milliseconds deadline) {
    // A socket with room takes the datagram at once: only a send that has to wait races the deadline
    // (the race spawns two tasks and arms a timer, once per control packet otherwise).
    auto now = transport->try_send_to(datagram, target);
    if (!now) co_return text_error("send failed: " + now.error().to_string());
    if (*now) co_return Result<void, TextError>{};
    auto r = co_await rt::timeout(deadline, transport->send_to(std::move(datagram), target));
    if (!r) {
        const auto ms = deadline.count();
        const std::string d = ms % 1000 == 0 ? fmt::format("{}s", ms / 1000) : fmt::format("{}ms", ms);
        co_return text_error(fmt::format("send to {} exceeded the {} datagram deadline", target.to_string(), d));
    }
    if (!*r) co_return text_error("send failed: " + r->error().to_string());
    co_return Result<void, TextError>{};
}

}  // namespace qel::zere

#include "zere/wire/transport.hpp"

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
struct RecvSlab {
    uint8_t bytes[Transport::kRecvRoom];
};

// The receive buffers of one transport (only its single receiver touches the pool). A buffer is free
// again when the pool's is its only reference: the slices of it that consumers kept are all gone.
class RecvSlabs {
public:
    std::shared_ptr<RecvSlab> take() {
        const size_t n = slabs_.size();
        // Consumers release buffers roughly in the order they got them, so the one after the last
        // taken is usually free; a few are looked at, never the whole pool.
        for (size_t i = 0; i < n && i < kLook; ++i) {
            std::shared_ptr<RecvSlab>& s = slabs_[cursor_];
            cursor_ = cursor_ + 1 == n ? 0 : cursor_ + 1;
            if (s.use_count() == 1) {
                // The consumer's last release (an acq_rel decrement) happens before the rewrite.
                std::atomic_thread_fence(std::memory_order_acquire);
                return s;
            }
        }
        auto s = std::make_shared_for_overwrite<RecvSlab>();
        if (slabs_.size() < Transport::kRecvBuffersPooled)
            slabs_.push_back(s);
        else
            unpooled_.fetch_add(1, std::memory_order_relaxed);
        return s;
    }
    size_t size() const noexcept { return pooled_.load(std::memory_order_relaxed); }
    void note_size() noexcept { pooled_.store(slabs_.size(), std::memory_order_relaxed); }
    uint64_t unpooled() const noexcept { return unpooled_.load(std::memory_order_relaxed); }

private:
    static constexpr size_t kLook = 8;
    std::vector<std::shared_ptr<RecvSlab>> slabs_;
    size_t cursor_ = 0;
    std::atomic<size_t> pooled_{0};
    std::atomic<uint64_t> unpooled_{0};
};

}  // namespace

// The UDP socket behind Transport.
class UdpTransport final : public Transport {
public:
    UdpTransport(asio::any_io_executor ex, asio::ip::udp::socket s, SocketAddr local)
        : Transport(local), socket(std::move(s)), fd(socket.native_handle()), write_strand(asio::make_strand(ex)) {}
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
    int native_handle() const noexcept override { return fd; }

private:
    asio::ip::udp::socket socket;
    const int fd;  // the socket's descriptor, for the const observer
    // Write-readiness waits of concurrent senders are registered one at a time.
    asio::strand<asio::any_io_executor> write_strand;
    std::atomic<uint64_t> oversized{0};
    RecvSlabs slabs;
    // The buffers of the next receive call, kept while the socket has nothing to read (a buffer stays
    // here until a large datagram takes it away).
    std::array<std::shared_ptr<RecvSlab>, Transport::kRecvBatch> ready;
    std::array<sockaddr_storage, Transport::kRecvBatch> sources;
    std::array<iovec, Transport::kRecvBatch> iov;
    std::array<mmsghdr, Transport::kRecvBatch> msgs;
};

Transport::~Transport() = default;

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
    return std::shared_ptr<Transport>(std::make_shared<UdpTransport>(ex, std::move(sock), bound->local));
}

OsResult<size_t> UdpTransport::try_recv_batch(std::span<Datagram> out) {
    UdpTransport& im = *this;
    const int fd = im.socket.native_handle();
    const size_t want = std::min(out.size(), kRecvBatch);
    if (want == 0) return size_t{0};
    for (;;) {
        for (size_t i = 0; i < want; ++i) {
            if (!im.ready[i]) im.ready[i] = im.slabs.take();
            im.iov[i] = iovec{im.ready[i]->bytes, kRecvRoom};
            mmsghdr& m = im.msgs[i];
            m = mmsghdr{};
            m.msg_hdr.msg_name = &im.sources[i];
            m.msg_hdr.msg_namelen = sizeof(sockaddr_storage);
            m.msg_hdr.msg_iov = &im.iov[i];
            m.msg_hdr.msg_iovlen = 1;
        }
        im.slabs.note_size();
        // MSG_TRUNC: a longer datagram reports its true length (and the flag), never passes cut short.
        const int got =
            platform::sys::recvmmsg(fd, im.msgs.data(), static_cast<unsigned>(want), MSG_DONTWAIT | MSG_TRUNC);
        if (got < 0) {
            const int err = errno;
            if (err == EAGAIN || err == EWOULDBLOCK) return size_t{0};
            return std::unexpected(platform::os_error(err, "recv"));
        }
        size_t n = 0;
        for (int i = 0; i < got; ++i) {
            const mmsghdr& m = im.msgs[static_cast<size_t>(i)];
            const size_t len = m.msg_len;
            if (len > kRecvRoom || (m.msg_hdr.msg_flags & MSG_TRUNC) != 0) {
                // Handing on the first kRecvRoom bytes would pass a damaged datagram as a whole one.
                im.oversized.fetch_add(1, std::memory_order_relaxed);
                continue;
            }
            auto src = SocketAddr::from_sockaddr(reinterpret_cast<const sockaddr*>(&im.sources[static_cast<size_t>(i)]),
                                                 m.msg_hdr.msg_namelen);
            Datagram& d = out[n++];
            d.source = src ? *src : SocketAddr();
            std::shared_ptr<RecvSlab>& slab = im.ready[static_cast<size_t>(i)];
            if (len <= kCopyBelow) {
                // Storage of its own size; the receive buffer stays for the next call.
                auto block = std::make_shared_for_overwrite<uint8_t[]>(len == 0 ? 1 : len);
                if (len > 0) std::memcpy(block.get(), slab->bytes, len);
                d.writable = block.get();
                d.data = Bytes::share(std::move(block), d.writable, len);
            } else {
                d.writable = slab->bytes;
                d.data = Bytes::share(std::move(slab), d.writable, len);
            }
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
    for (;;) {
        const ssize_t n = platform::sys::sendto(fd, datagram.data(), datagram.size(), MSG_DONTWAIT | MSG_NOSIGNAL,
                                                target.sockaddr_ptr(), target.sockaddr_len());
        if (n >= 0) co_return static_cast<size_t>(n);
        const int err = errno;
        if (err != EAGAIN && err != EWOULDBLOCK) co_return std::unexpected(platform::os_error(err, "send_to"));
        co_await asio::post(write_strand, asio::use_awaitable);
        auto [ec] = co_await socket.async_wait(asio::socket_base::wait_write, asio::as_tuple(asio::use_awaitable));
        if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec);
        if (ec) co_return std::unexpected(platform::os_error(ec.value(), "send_to"));
    }
}

OsResult<std::optional<size_t>> UdpTransport::try_send_to(const Bytes& datagram, const SocketAddr& target) {
    const int fd = socket.native_handle();
    for (;;) {
        const ssize_t n = platform::sys::sendto(fd, datagram.data(), datagram.size(), MSG_DONTWAIT | MSG_NOSIGNAL,
                                                target.sockaddr_ptr(), target.sockaddr_len());
        if (n >= 0) return std::optional<size_t>(static_cast<size_t>(n));
        const int err = errno;
        if (err == EAGAIN || err == EWOULDBLOCK) return std::optional<size_t>();
        return std::unexpected(platform::os_error(err, "send_to"));
    }
}

rt::Task<Transport::BatchSent> UdpTransport::send_batch(std::span<const Bytes> datagrams,
                                                        std::span<const SocketAddr> targets) {
    const int fd = socket.native_handle();
    BatchSent out;
    if (targets.empty() || (targets.size() != 1 && targets.size() != datagrams.size())) {
        out.error = platform::os_error(EINVAL, "send_to");
        co_return out;
    }
    std::array<iovec, kSendBatch> iov;
    std::array<mmsghdr, kSendBatch> msgs;
    while (out.sent < datagrams.size()) {
        const size_t n = std::min(datagrams.size() - out.sent, kSendBatch);
        for (size_t i = 0; i < n; ++i) {
            const Bytes& d = datagrams[out.sent + i];
            const SocketAddr& target = targets.size() == 1 ? targets[0] : targets[out.sent + i];
            iov[i] = iovec{const_cast<uint8_t*>(d.data()), d.size()};
            msgs[i] = mmsghdr{};
            msgs[i].msg_hdr.msg_name = const_cast<sockaddr*>(target.sockaddr_ptr());
            msgs[i].msg_hdr.msg_namelen = target.sockaddr_len();
            msgs[i].msg_hdr.msg_iov = &iov[i];
            msgs[i].msg_hdr.msg_iovlen = 1;
        }
        const int got = platform::sys::sendmmsg(fd, msgs.data(), static_cast<unsigned>(n), MSG_DONTWAIT | MSG_NOSIGNAL);
        if (got > 0) {
            out.sent += static_cast<size_t>(got);
            continue;
        }
        const int err = got < 0 ? errno : EAGAIN;
        if (err != EAGAIN && err != EWOULDBLOCK) {
            out.error = platform::os_error(err, "send_to");
            co_return out;
        }
        co_await asio::post(write_strand, asio::use_awaitable);
        auto [ec] = co_await socket.async_wait(asio::socket_base::wait_write, asio::as_tuple(asio::use_awaitable));
        if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec);
        if (ec) {
            out.error = platform::os_error(ec.value(), "send_to");
            co_return out;
        }
    }
    co_return out;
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

#include "zere/wire/transport.hpp"

#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <fmt/format.h>

#include "runtime/time.hpp"

namespace qel::zere {

namespace asio = boost::asio;
using platform::OsError;
using platform::OsResult;

namespace {
// Datagrams up to this size are copied out of the receive buffer (see try_recv).
constexpr size_t kCopyBelow = 2048;
}  // namespace

struct Transport::Impl {
    Impl(asio::any_io_executor ex, asio::ip::udp::socket s)
        : socket(std::move(s)), write_strand(asio::make_strand(ex)) {}
    asio::ip::udp::socket socket;
    // Write-readiness waits of concurrent senders are registered one at a time.
    asio::strand<asio::any_io_executor> write_strand;
    std::atomic<uint64_t> oversized{0};
    // The buffer of the next datagram, made once and kept while the socket has nothing to read.
    std::vector<uint8_t> spare;
};

Transport::Transport(std::unique_ptr<Impl> impl, SocketAddr local) : impl_(std::move(impl)), local_(local) {}

Transport::~Transport() {
    boost::system::error_code ec;
    impl_->socket.close(ec);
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
    auto impl = std::make_unique<Impl>(ex, std::move(sock));
    return std::shared_ptr<Transport>(new Transport(std::move(impl), bound->local));
}

OsResult<std::optional<Datagram>> Transport::try_recv() {
    const int fd = impl_->socket.native_handle();
    // A large datagram keeps the buffer it was read into (handed on without a copy, valid however long
    // the receiver keeps it); MSG_TRUNC makes recvfrom report the true length of a longer one.
    std::vector<uint8_t>& buf = impl_->spare;
    for (;;) {
        if (buf.size() != kRecvRoom) buf.resize(kRecvRoom);
        sockaddr_storage ss{};
        socklen_t len = sizeof ss;
        const ssize_t n = ::recvfrom(fd, buf.data(), buf.size(), MSG_DONTWAIT | MSG_TRUNC,
                                     reinterpret_cast<sockaddr*>(&ss), &len);
        if (n >= 0) {
            if (static_cast<size_t>(n) > kRecvRoom) {
                // Cut short by the kernel: handing on the first kRecvRoom bytes would pass a damaged
                // datagram as a whole one.
                impl_->oversized.fetch_add(1, std::memory_order_relaxed);
                continue;
            }
            auto src = SocketAddr::from_sockaddr(reinterpret_cast<sockaddr*>(&ss), len);
            const size_t got = static_cast<size_t>(n);
            if (got <= kCopyBelow) {
                // A small datagram gets storage of its own size and the buffer stays for the next one:
                // whoever keeps a slice of a small event does not keep 8 KiB alive with it.
                return std::optional<Datagram>(
                    Datagram{Bytes::copy_from(std::span<const uint8_t>(buf.data(), got)), src ? *src : SocketAddr()});
            }
            buf.resize(got);
            Datagram d{Bytes(std::move(buf)), src ? *src : SocketAddr()};
            buf = std::vector<uint8_t>();
            return std::optional<Datagram>(std::move(d));
        }
        const int err = errno;
        if (err == EINTR) continue;
        if (err == EAGAIN || err == EWOULDBLOCK) return std::optional<Datagram>();
        return std::unexpected(platform::os_error(err, "recv"));
    }
}

rt::Task<OsResult<void>> Transport::wait_readable() {
    auto [ec] = co_await impl_->socket.async_wait(asio::socket_base::wait_read, asio::as_tuple(asio::use_awaitable));
    // Cancellation ends the task the way every runtime wait does, rather than posing as a socket
    // error: a caller's time limit then reads as elapsed, not as a failed receive.
    if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec);
    if (ec) co_return std::unexpected(platform::os_error(ec.value(), "recv"));
    co_return OsResult<void>{};
}

int Transport::native_handle() const noexcept { return impl_->socket.native_handle(); }

uint64_t Transport::oversized_dropped() const noexcept { return impl_->oversized.load(std::memory_order_relaxed); }

rt::Task<OsResult<Datagram>> Transport::recv() {
    for (;;) {
        auto got = try_recv();
        if (!got) co_return std::unexpected(got.error());
        if (*got) co_return std::move(**got);
        auto ready = co_await wait_readable();
        if (!ready) co_return std::unexpected(ready.error());
    }
}

rt::Task<OsResult<size_t>> Transport::send_to(Bytes datagram, SocketAddr target) {
    const int fd = impl_->socket.native_handle();
    for (;;) {
        const ssize_t n = ::sendto(fd, datagram.data(), datagram.size(), MSG_DONTWAIT | MSG_NOSIGNAL,
                                   target.sockaddr_ptr(), target.sockaddr_len());
        if (n >= 0) co_return static_cast<size_t>(n);
        const int err = errno;
        if (err == EINTR) continue;
        if (err != EAGAIN && err != EWOULDBLOCK) co_return std::unexpected(platform::os_error(err, "send_to"));
        co_await asio::post(impl_->write_strand, asio::use_awaitable);
        auto [ec] =
            co_await impl_->socket.async_wait(asio::socket_base::wait_write, asio::as_tuple(asio::use_awaitable));
        if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec);
        if (ec) co_return std::unexpected(platform::os_error(ec.value(), "send_to"));
    }
}

rt::Task<Result<void, TextError>> send_datagram_with_timeout(std::shared_ptr<Transport> transport, Bytes datagram,
                                                             SocketAddr target, std::chrono::milliseconds deadline) {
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

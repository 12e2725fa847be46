#include "zere/transport.hpp"

#include <sys/socket.h>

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

struct Transport::Impl {
    Impl(asio::any_io_executor ex, asio::ip::udp::socket s)
        : socket(std::move(s)), write_strand(asio::make_strand(ex)) {}
    asio::ip::udp::socket socket;
    // Write-readiness waits of concurrent senders are registered one at a time.
    asio::strand<asio::any_io_executor> write_strand;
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
    opts.reuse_address = true;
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

rt::Task<OsResult<Datagram>> Transport::recv() {
    const int fd = impl_->socket.native_handle();
    // A buffer of its own per datagram: the bytes are handed on without a copy and stay valid however
    // long the receiver keeps them. It is made once and kept across waits for the socket.
    std::vector<uint8_t> buf(kRecvRoom);
    for (;;) {
        sockaddr_storage ss{};
        socklen_t len = sizeof ss;
        const ssize_t n = ::recvfrom(fd, buf.data(), buf.size(), MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&ss), &len);
        if (n >= 0) {
            buf.resize(static_cast<size_t>(n));
            auto src = SocketAddr::from_sockaddr(reinterpret_cast<sockaddr*>(&ss), len);
            co_return Datagram{Bytes(std::move(buf)), src ? *src : SocketAddr()};
        }
        const int err = errno;
        if (err == EINTR) continue;
        if (err != EAGAIN && err != EWOULDBLOCK) co_return std::unexpected(platform::os_error(err, "recv"));
        auto [ec] = co_await impl_->socket.async_wait(asio::socket_base::wait_read, asio::as_tuple(asio::use_awaitable));
        // Cancellation ends the task the way every runtime wait does, rather than posing as a socket
        // error: a caller's time limit then reads as elapsed, not as a failed receive.
        if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec);
        if (ec) co_return std::unexpected(platform::os_error(ec.value(), "recv"));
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

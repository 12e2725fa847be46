#include "bus/adapter/qel/link_io.hpp"
#include "platform/sys.hpp"

#include <cerrno>

namespace qel::bus::qel_link {

DatagramBatch::DatagramBatch(size_t room)
    : room_(room), storage_(std::make_shared<std::vector<uint8_t>>(kSlots * room)) {}

platform::OsResult<size_t> DatagramBatch::receive(int fd) {
    for (;;) {
        for (size_t i = 0; i < kSlots; ++i) {
            iov_[i] = iovec{storage_->data() + i * room_, room_};
            msghdr& h = headers_[i].msg_hdr;
            h = msghdr{};
            h.msg_name = &names_[i];
            h.msg_namelen = sizeof(sockaddr_storage);
            h.msg_iov = &iov_[i];
            h.msg_iovlen = 1;
            headers_[i].msg_len = 0;
        }
        const int n = platform::sys::recvmmsg(fd, headers_.data(), kSlots, MSG_DONTWAIT);
        if (n < 0) {
            const int err = errno;
            if (err == EAGAIN || err == EWOULDBLOCK) return size_t{0};
            return std::unexpected(platform::os_error(err, "recv"));
        }
        size_t kept = 0;
        for (int i = 0; i < n; ++i) {
            const msghdr& h = headers_[i].msg_hdr;
            if ((h.msg_flags & MSG_TRUNC) != 0) {
                // Cut short by the kernel: handing on the first `room` bytes would pass a damaged
                // datagram as a whole one.
                ++oversized_;
                continue;
            }
            auto src =
                platform::SocketAddr::from_sockaddr(reinterpret_cast<const sockaddr*>(&names_[i]), h.msg_namelen);
            sources_[kept] = src ? *src : platform::SocketAddr();
            lengths_[kept] = headers_[i].msg_len;
            slot_[kept] = static_cast<size_t>(i);
            ++kept;
        }
        // Only oversized datagrams this time: more may be waiting behind them.
        if (kept == 0 && n > 0) continue;
        return kept;
    }
}

Bytes DatagramBatch::datagram(size_t i) const {
    return Bytes::share(storage_, storage_->data() + slot_[i] * room_, lengths_[i]);
}

}  // namespace qel::bus::qel_link

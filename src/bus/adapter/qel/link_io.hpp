#pragma once
// Many datagrams per receive call for the encrypted link, which moves tens of thousands of full packets
// a second: one recvfrom per packet paid a system call's entry and exit and a fresh 8 KiB buffer for
// every packet. The receive never waits: the caller waits on the transport (wait_readable) when
// nothing is waiting. Sends go through the transport's own batched send, which also waits out a full
// socket buffer or device queue.

#include <sys/socket.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "base/bytes.hpp"
#include "platform/error.hpp"
#include "platform/net.hpp"

namespace qel::bus::qel_link {

// Receives up to kSlots datagrams per call into buffers made once and reused by every call.
class DatagramBatch {
public:
    static constexpr size_t kSlots = 32;

    // `room`: the largest datagram handed on; a longer one is dropped whole, never handed on cut short.
    explicit DatagramBatch(size_t room);
    DatagramBatch(const DatagramBatch&) = delete;
    DatagramBatch& operator=(const DatagramBatch&) = delete;

    // Reads what is already waiting, up to kSlots datagrams; 0 when nothing is. A datagram longer than
    // `room` is dropped and counted in oversized().
    platform::OsResult<size_t> receive(int fd);

    // Datagram i of the last receive, and its source. The bytes are a view of the reused buffer: valid
    // only until the next receive, so whatever is kept of them must be copied (opening a sealed packet
    // writes its plaintext to storage of its own).
    Bytes datagram(size_t i) const;
    const platform::SocketAddr& source(size_t i) const { return sources_[i]; }
    uint64_t oversized() const noexcept { return oversized_; }

private:
    size_t room_;
    std::shared_ptr<std::vector<uint8_t>> storage_;  // kSlots * room_ bytes
    std::array<mmsghdr, kSlots> headers_{};
    std::array<iovec, kSlots> iov_{};
    std::array<sockaddr_storage, kSlots> names_{};
    std::array<platform::SocketAddr, kSlots> sources_{};
    std::array<size_t, kSlots> lengths_{};
    std::array<size_t, kSlots> slot_{};  // datagram i lies in buffer slot_[i] (oversized ones are skipped)
    uint64_t oversized_ = 0;
};

}  // namespace qel::bus::qel_link

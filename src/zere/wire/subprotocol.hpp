#pragma once
// Subprotocol sends (one control message to a directly connected peer as one sealed packet) and the
// send-credit guard that gives credit back to a stream when a send ends without doing so itself.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <unordered_set>

#include "base/result.hpp"
#include "base/sharded_map.hpp"
#include "runtime/runtime.hpp"
#include "zere/wire/session.hpp"
#include "zere/wire/transport.hpp"

namespace qel::zere {

// The largest subprotocol message: the packet payload minus the event's 4-byte length prefix.
inline constexpr size_t kMaxSubprotocolMessage = kMaxPayload - 4;  // 8104
// The credit window of a stream that a subprotocol send opens.
inline constexpr uint32_t kSubprotocolCreditWindow = 65536;

struct PeerRecord {
    SocketAddr addr;
    std::shared_ptr<Session> session;
};
using PeerTable = ShardedMap<uint64_t, PeerRecord>;

// Peer addresses the node treats as cut off: sends to them are reported done and nothing is sent.
class PartitionSet {
public:
    void insert(const SocketAddr& a);
    void erase(const SocketAddr& a);
    bool contains(const SocketAddr& a) const;

private:
    mutable std::mutex mu_;
    std::unordered_set<SocketAddr> addrs_;
    // addrs_.size(), read without the lock: every send and receive asks, and the set is empty unless
    // a test or an operator cut a peer off.
    std::atomic<size_t> count_{0};
};

// Sends `message` to peer `node_id` as the single event of a packet with subprotocol id and stream id
// both `subprotocol_id`. Errors: "unknown peer"; a message longer than 8104 bytes (which no receiver
// would accept) is refused before anything is sent; the send errors of send_datagram_with_timeout.
rt::Task<Result<void, TextError>> send_subprotocol(const PeerTable& peers, const PartitionSet& partitioned,
                                                   std::shared_ptr<Transport> transport, uint64_t node_id,
                                                   uint16_t subprotocol_id, Bytes message);

// Returns its bytes of credit to the stream when dropped while armed, unless the stream was closed
// (or closed and reopened: another ordinal) or has no credit window.
class StreamCreditGuard {
public:
    StreamCreditGuard(std::shared_ptr<Session> session, uint64_t stream_id, uint64_t ordinal, uint32_t bytes) noexcept
        : session_(std::move(session)), stream_id_(stream_id), ordinal_(ordinal), bytes_(bytes), armed_(true) {}
    StreamCreditGuard(StreamCreditGuard&& o) noexcept
        : session_(std::move(o.session_)),
          stream_id_(o.stream_id_),
          ordinal_(o.ordinal_),
          bytes_(o.bytes_),
          armed_(std::exchange(o.armed_, false)) {}
    StreamCreditGuard(const StreamCreditGuard&) = delete;
    StreamCreditGuard& operator=(const StreamCreditGuard&) = delete;
    StreamCreditGuard& operator=(StreamCreditGuard&&) = delete;
    ~StreamCreditGuard();

    // The send path handed the credit back itself.
    void disarm() noexcept { armed_ = false; }
    bool armed() const noexcept { return armed_; }

private:
    std::shared_ptr<Session> session_;
    uint64_t stream_id_;
    uint64_t ordinal_;
    uint32_t bytes_;
    bool armed_;
};

}  // namespace qel::zere

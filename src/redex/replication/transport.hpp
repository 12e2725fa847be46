#pragma once
// Sending replication messages to a peer: encoded (wire.hpp), split into fragments when longer than
// one event, and handed in order to the node's one-shot subprotocol send on 0x0E00. Holds the node's
// send parts, never the node.
//
// Pacing: the fragments of a long message leave in bursts of kFragmentBurst with a pause between
// bursts. Datagrams are not acknowledged, and a receiver's socket buffer holds a few hundred KiB: a
// whole 1 MiB response sent at once overflows it, and one lost fragment loses the whole message. The
// caller picks the pause (the leader lengthens it for a replica that keeps asking for the same
// entries, see runtime.cpp).

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "base/result.hpp"
#include "redex/replication/error.hpp"
#include "redex/replication/wire.hpp"
#include "runtime/runtime.hpp"
#include "zere/peers/subprotocol_send.hpp"

namespace qel::redex::replication {

using SendResult = Result<void, ReplicationError>;

// Fragments per burst (about 128 KiB, well within a receive buffer of the mesh's default size) and the
// usual pause after each burst but the last.
inline constexpr size_t kFragmentBurst = 16;
inline constexpr uint64_t kBurstPauseNs = 1'000'000;

class ReplicationTransport {
public:
    virtual ~ReplicationTransport() = default;
    virtual rt::Task<SendResult> send(uint64_t peer, MessageBody message) = 0;
    // The same, pausing `burst_pause_ns` after each kFragmentBurst fragments of a long message. A
    // transport that does not fragment sends as `send` does.
    virtual rt::Task<SendResult> send_paced(uint64_t peer, MessageBody message, uint64_t burst_pause_ns) {
        (void)burst_pause_ns;
        return send(peer, std::move(message));
    }

    rt::Task<SendResult> send_heartbeat(uint64_t peer, Heartbeat m) { return send(peer, std::move(m)); }
    rt::Task<SendResult> send_sync_request(uint64_t peer, SyncRequest m) { return send(peer, std::move(m)); }
    rt::Task<SendResult> send_sync_response(uint64_t peer, SyncResponse m, uint64_t burst_pause_ns = kBurstPauseNs) {
        return send_paced(peer, std::move(m), burst_pause_ns);
    }
    rt::Task<SendResult> send_sync_reject(uint64_t peer, SyncReject m) { return send(peer, std::move(m)); }
    rt::Task<SendResult> send_vote(uint64_t peer, Vote m) { return send(peer, std::move(m)); }
};

class NodeTransport final : public ReplicationTransport {
public:
    explicit NodeTransport(zere::node::SubprotocolSendContext ctx);
    rt::Task<SendResult> send(uint64_t peer, MessageBody message) override;
    rt::Task<SendResult> send_paced(uint64_t peer, MessageBody message, uint64_t burst_pause_ns) override;

private:
    zere::node::SubprotocolSendContext ctx_;
    std::atomic<uint64_t> next_message_id_;
};

}  // namespace qel::redex::replication

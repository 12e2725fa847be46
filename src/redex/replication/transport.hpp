#pragma once
// Sending replication messages to a peer: encoded (wire.hpp), split into fragments when longer than
// one event, and handed in order to the node's one-shot subprotocol send on 0x0E00. Holds the node's
// send parts, never the node.

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "base/result.hpp"
#include "redex/replication/wire.hpp"
#include "runtime/runtime.hpp"
#include "zere/node/subprotocol_send.hpp"

namespace qel::redex::replication {

using SendResult = Result<void, std::string>;

class ReplicationTransport {
public:
    virtual ~ReplicationTransport() = default;
    virtual rt::Task<SendResult> send(uint64_t peer, MessageBody message) = 0;

    rt::Task<SendResult> send_heartbeat(uint64_t peer, Heartbeat m) { return send(peer, std::move(m)); }
    rt::Task<SendResult> send_sync_request(uint64_t peer, SyncRequest m) { return send(peer, std::move(m)); }
    rt::Task<SendResult> send_sync_response(uint64_t peer, SyncResponse m) { return send(peer, std::move(m)); }
    rt::Task<SendResult> send_sync_reject(uint64_t peer, SyncReject m) { return send(peer, std::move(m)); }
    rt::Task<SendResult> send_vote(uint64_t peer, Vote m) { return send(peer, std::move(m)); }
};

// "replication: peer {:#x} unknown"
std::string unknown_peer_text(uint64_t peer);

class NodeTransport final : public ReplicationTransport {
public:
    explicit NodeTransport(zere::node::SubprotocolSendContext ctx);
    rt::Task<SendResult> send(uint64_t peer, MessageBody message) override;

private:
    zere::node::SubprotocolSendContext ctx_;
    std::atomic<uint64_t> next_message_id_;
};

}  // namespace qel::redex::replication

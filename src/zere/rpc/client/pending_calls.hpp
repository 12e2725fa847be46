#pragma once
// The calling node's open calls by call id, and what the client frame router delivers into them.
//
// Every open call has one entry: the node it was sent to (frames from anyone else are not routed to
// it), its shape, and the sending ends through which the router hands over what arrives: a one-shot
// for the terminal response of unary and client-streaming calls, an unbounded item queue for
// server-streaming and duplex calls, and an unbounded credit queue for client-streaming and duplex
// uploads. Dropping an entry drops those sending ends, so the waiting side sees its channel closed.

#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <utility>

#include "base/bytes.hpp"
#include "base/keyed_hash.hpp"
#include "base/sharded_map.hpp"
#include "runtime/channel.hpp"
#include "zere/rpc/wire/envelope.hpp"

namespace qel::zere::rpc {

enum class CallShape : uint8_t { Unary = 0, ServerStreaming = 1, ClientStreaming = 2, Duplex = 3 };

// One item of a streaming call's response queue.
struct ResponseItem {
    enum class Kind : uint8_t { Chunk, End, Error };
    Kind kind = Kind::End;
    Bytes chunk;           // Chunk: a view of the received frame
    RpcResponse response;  // Error: the whole terminal response (status not Ok)

    static ResponseItem make_chunk(Bytes b) { return ResponseItem{Kind::Chunk, std::move(b), {}}; }
    static ResponseItem make_end() { return ResponseItem{Kind::End, {}, {}}; }
    static ResponseItem make_error(RpcResponse r) { return ResponseItem{Kind::Error, {}, std::move(r)}; }
};

// Unbounded first-in first-out queues (pushes never wait).
inline constexpr std::size_t kUnbounded = std::numeric_limits<std::size_t>::max();
using ItemSender = rt::mpsc::Sender<ResponseItem>;
using ItemReceiver = rt::mpsc::Receiver<ResponseItem>;
using CreditSender = rt::mpsc::Sender<uint32_t>;
using CreditReceiver = rt::mpsc::Receiver<uint32_t>;
using TerminalSender = rt::oneshot::Sender<RpcResponse>;
using TerminalReceiver = rt::oneshot::Receiver<RpcResponse>;

struct PendingCall {
    uint64_t expected_sender = 0;  // the call's target; 0 accepts any sender
    CallShape shape = CallShape::Unary;
    std::shared_ptr<TerminalSender> terminal;  // Unary, ClientStreaming
    std::optional<ItemSender> items;           // ServerStreaming, Duplex
    std::optional<CreditSender> credits;       // ClientStreaming, Duplex (when flow-controlled)

    bool accepts_from(uint64_t sender) const noexcept { return expected_sender == 0 || expected_sender == sender; }
};

class PendingCalls {
public:
    PendingCalls() = default;
    PendingCalls(const PendingCalls&) = delete;
    PendingCalls& operator=(const PendingCalls&) = delete;

    // Stores the entry; the one it replaces (same call id) is handed back for the caller to drop.
    std::optional<PendingCall> insert(uint64_t call_id, PendingCall call);
    // A unary entry {target, Unary, one-shot}; a replaced older entry is dropped at once, so its waiter
    // sees its channel closed.
    TerminalReceiver register_unary(uint64_t call_id, uint64_t target);
    std::optional<PendingCall> remove(uint64_t call_id) { return map_.erase(call_id); }
    bool contains(uint64_t call_id) const { return map_.contains(call_id); }
    std::size_t size() const { return map_.size(); }

    using Map = ShardedMap<uint64_t, PendingCall, KeyedHash<uint64_t>>;
    Map& map() noexcept { return map_; }
    const Map& map() const noexcept { return map_; }

private:
    Map map_;
};

// Removes a call's pending entry when it goes out of scope, unless kept: the opening steps of a call
// hold one between registering the entry and handing the call to its owner.
class PendingLease {
public:
    PendingLease(std::shared_ptr<PendingCalls> table, uint64_t call_id) : table_(std::move(table)), call_id_(call_id) {}
    PendingLease(const PendingLease&) = delete;
    PendingLease& operator=(const PendingLease&) = delete;
    ~PendingLease() {
        if (table_) {
            auto dropped = table_->remove(call_id_);
            dropped.reset();
        }
    }
    void keep() noexcept { table_.reset(); }

private:
    std::shared_ptr<PendingCalls> table_;
    uint64_t call_id_ = 0;
};

}  // namespace qel::zere::rpc

#pragma once
// The calling node's open calls by call id, and what the client frame router delivers into them.
//
// Every open call has one entry: the node it was sent to (frames from anyone else are not routed to
// it), its shape, and the sending ends through which the router hands over what arrives: a one-shot
// for the terminal response of unary and client-streaming calls, an unbounded item queue for
// server-streaming and duplex calls, and an unbounded credit queue for client-streaming and duplex
// uploads. Dropping an entry drops those sending ends, so the waiting side sees its channel closed.

#include <atomic>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/adapter_error.hpp"
#include "base/bytes.hpp"
#include "base/keyed_hash.hpp"
#include "base/sharded_map.hpp"
#include "runtime/channel.hpp"
#include "zere/rpc_wire/envelope.hpp"

namespace qel::zere::peers {
class PeerLives;
}  // namespace qel::zere::peers

namespace qel::zere::rpc {

enum class CallShape : uint8_t { Unary = 0, ServerStreaming = 1, ClientStreaming = 2, Duplex = 3 };

// One item of a streaming call's response queue.
struct ResponseItem {
    // Broken: the node failed the call (a stream of it gave up); no response will come.
    enum class Kind : uint8_t { Chunk, End, Error, Broken };
    Kind kind = Kind::End;
    Bytes chunk;           // Chunk: a view of the received frame
    RpcResponse response;  // Error: the whole terminal response (status not Ok)
    std::string why;       // Broken: what failed
    // Broken: the node's failure of the call's peer, when that is what failed (`why` is its text).
    std::shared_ptr<const AdapterError> failure;

    static ResponseItem make_chunk(Bytes b) { return ResponseItem{Kind::Chunk, std::move(b), {}, {}}; }
    static ResponseItem make_end() { return ResponseItem{Kind::End, {}, {}, {}}; }
    static ResponseItem make_error(RpcResponse r) { return ResponseItem{Kind::Error, {}, std::move(r), {}}; }
    static ResponseItem make_broken(std::string why, std::shared_ptr<const AdapterError> failure = nullptr) {
        return ResponseItem{Kind::Broken, {}, {}, std::move(why), std::move(failure)};
    }
};

// Unbounded first-in first-out queues (pushes never wait).
inline constexpr std::size_t kUnbounded = std::numeric_limits<std::size_t>::max();
using ItemSender = rt::mpsc::Sender<ResponseItem>;
using ItemReceiver = rt::mpsc::Receiver<ResponseItem>;
using CreditSender = rt::mpsc::Sender<uint32_t>;
using CreditReceiver = rt::mpsc::Receiver<uint32_t>;
using TerminalSender = rt::oneshot::Sender<RpcResponse>;
using TerminalReceiver = rt::oneshot::Receiver<RpcResponse>;

// Why the node withdrew a call's entry without a response (a stream of the call gave up): written
// before the entry is dropped, read by the waiting side once it sees its channel closed.
class CallBreak {
public:
    void set(std::string why) { why_.store(std::make_shared<const std::string>(std::move(why))); }
    // The same, the entry withdrawn because the node holds its peer for failed (`why` is the failure's text).
    void set_peer_failed(std::shared_ptr<const AdapterError> failure) {
        failure_.store(failure);
        set(failure->message);
    }
    std::shared_ptr<const std::string> why() const { return why_.load(); }
    // The peer's failure when the entry was withdrawn for it, else none (read after why()).
    std::shared_ptr<const AdapterError> failure() const { return failure_.load(); }

    // The node's default deadline withdrew the entry (set before the entry is dropped).
    void set_timed_out() noexcept { timed_out_.store(true, std::memory_order_release); }
    bool timed_out() const noexcept { return timed_out_.load(std::memory_order_acquire); }
    // The call's waiter has ended: a deadline armed for it has nothing left to do.
    void set_ended() noexcept { ended_.store(true, std::memory_order_release); }
    bool ended() const noexcept { return ended_.load(std::memory_order_acquire); }

private:
    std::atomic<std::shared_ptr<const std::string>> why_;
    std::atomic<std::shared_ptr<const AdapterError>> failure_;
    std::atomic<bool> timed_out_{false};
    std::atomic<bool> ended_{false};
};

struct PendingCall {
    uint64_t expected_sender = 0;  // the call's target; 0 accepts any sender
    CallShape shape = CallShape::Unary;
    std::shared_ptr<TerminalSender> terminal;  // Unary, ClientStreaming
    std::optional<ItemSender> items;           // ServerStreaming, Duplex
    std::optional<CreditSender> credits;       // ClientStreaming, Duplex (when flow-controlled)
    // The streams the call's frames travel on: its requests to the target, the target's replies to
    // this node (0: not known, never matched). A give-up of either fails the call (fail_on_stream).
    uint64_t request_stream_id = 0;
    uint64_t reply_stream_id = 0;
    std::shared_ptr<CallBreak> broken = std::make_shared<CallBreak>();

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
    TerminalReceiver register_unary(uint64_t call_id, uint64_t target, uint64_t request_stream_id = 0,
                                    uint64_t reply_stream_id = 0, std::shared_ptr<CallBreak> broken = nullptr);
    // A stream with `peer` gave up: every call to `peer` whose requests went on it (`peer_side`
    // false: this node's stream) or whose replies come on it (true: the peer's stream) loses its entry,
    // its break note saying `why` first, so its waiter ends with that error instead of waiting on
    // frames that will never come. Nothing is resent (a call is never retried). The number failed.
    size_t fail_on_stream(uint64_t peer, uint64_t stream_id, bool peer_side, const std::string& why);
    // The node holds `peer` for failed: every call sent to it loses its entry the same way, its break
    // note saying `why`. The number failed.
    size_t fail_peer(uint64_t peer, const AdapterError& failure);
    // Adds the target of every open call to `out` (the liveness probe watches those peers).
    void targets(std::vector<uint64_t>& out) const;
    // The same for one call whose answer from `peer` can no longer arrive: true when it was pending
    // and sent to `peer`.
    bool fail_call(uint64_t call_id, uint64_t peer, const std::string& why);
    std::optional<PendingCall> remove(uint64_t call_id) { return map_.erase(call_id); }
    // From now on every entry stored tells `board` that a wait on its target began (the liveness probe
    // sleeps while nobody waits). Set once, by the node's failure watch, before it adds the calls'
    // targets to what the probe looks at.
    void tell_waits_to(std::shared_ptr<peers::PeerLives> board);
    bool contains(uint64_t call_id) const { return map_.contains(call_id); }
    std::size_t size() const { return map_.size(); }

    using Map = ShardedMap<uint64_t, PendingCall, KeyedHash<uint64_t>>;
    Map& map() noexcept { return map_; }
    const Map& map() const noexcept { return map_; }

private:
    template <class Pick>
    size_t fail_where(Pick&& hit_of, const std::string& why,
                      const std::shared_ptr<const AdapterError>& failure = nullptr);

    Map map_;
    std::shared_ptr<peers::PeerLives> board_keep_;  // written once, before board_
    std::atomic<peers::PeerLives*> board_{nullptr};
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

#pragma once
// Putting FRAGMENT frames (wire/fragment.hpp) back together, one table per node for both directions:
// the request channels of served services (pieces of REQUEST and REQUEST_CHUNK frames from callers)
// and this node's reply channels (pieces of RESPONSE frames from servers).
//
// A peer fills this table, so everything in it is bounded, and every refusal is counted:
//   per message   the declared total (at most kMaxFragmentedFrame), reserved in full at the first piece;
//                 at most 64 separate runs of received bytes;
//   per call      at most 4 messages being put together (by sender node, origin hash and call id);
//   per peer      at most 64 messages and 64 MiB reserved (by delivering node; 0 when unknown);
//   in all        at most 1024 messages and 256 MiB reserved;
//   in time       a message not complete 30 s after its first piece is dropped, and a REQUEST's piece
//                 ends no later than the request's own deadline (read from its first piece);
//                 a CANCEL drops what its call had under way.
// A refused piece drops the whole message it belongs to: the bytes gathered so far are freed. The
// ids of the last 1024 messages refused or expired are kept for a lifetime, so that their later pieces
// are dropped at once instead of reserving the declared total again for a message that cannot complete.
//
// Order within a call: a reliable stream delivers a lost packet's resend after the packets sent
// behind it, so a call's later frame (a REQUEST_END, the terminal RESPONSE, the next chunk) can come
// in while an earlier frame of the same call is still being put together. Such a frame is held and
// goes on once every message of the call that was under way when it came is complete (or dropped):
// a completed message waits for the call's messages with smaller ids (a sender numbers its messages
// in the order it sends them), a whole frame for all the messages under way when it came. Held
// frames count against the per-call message cap (completed messages) or at most 64 whole frames per
// call, and their bytes stay reserved under the peer and total caps until they go on. A call whose
// message expires loses what it held with it; a CANCEL drops both.
// Expired messages are dropped whenever a piece arrives, and by a timer (on the runtime the first
// piece arrived on) at the earliest expiry.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include <boost/unordered/unordered_flat_map.hpp>

#include "base/bytes.hpp"
#include "base/keyed_hash.hpp"
#include "runtime/node_clock.hpp"
#include "runtime/runtime.hpp"
#include "runtime/sync.hpp"
#include "zere/rpc_wire/fragment.hpp"

namespace qel::zere::rpc {

// Which side a piece travels to: pieces from callers and pieces from servers are kept apart.
enum class FragmentDirection : uint8_t { ToServer = 0, ToCaller = 1 };

struct ReassemblyLimits {
    size_t per_call_messages = 4;
    size_t per_peer_messages = 64;
    size_t per_peer_bytes = size_t{64} << 20;
    size_t total_messages = 1024;
    size_t total_bytes = size_t{256} << 20;
    size_t max_runs = 64;
    size_t per_call_held_frames = 64;
    uint64_t lifetime_ns = 30'000'000'000ULL;
    size_t remembered_refusals = 1024;
};

struct ReassemblyStats {
    uint64_t completed = 0;
    uint64_t refused_malformed = 0;  // too short, bad total, past the total, total changed
    uint64_t refused_overlap = 0;    // overlaps bytes already received (or too many separate runs)
    uint64_t refused_carried = 0;    // the carried frame's kind, origin or call id do not fit
    uint64_t refused_call_cap = 0;
    uint64_t refused_peer_cap = 0;
    uint64_t refused_total_cap = 0;
    uint64_t expired = 0;       // lifetime or the request's deadline passed
    uint64_t discarded = 0;     // dropped by a CANCEL or because the call is gone (held frames included)
    uint64_t refused_late = 0;  // a later piece of a message already refused or expired
    uint64_t held = 0;          // frames that waited for an earlier message of their call
    size_t partial_messages = 0;
    size_t held_frames = 0;  // waiting now
    size_t reserved_bytes = 0;
};

class FragmentReassembly : public std::enable_shared_from_this<FragmentReassembly> {
public:
    explicit FragmentReassembly(std::shared_ptr<rt::NodeClock> clock, ReassemblyLimits limits = {});
    ~FragmentReassembly();
    FragmentReassembly(const FragmentReassembly&) = delete;
    FragmentReassembly& operator=(const FragmentReassembly&) = delete;

    // One FRAGMENT frame delivered by `peer`: the frames of its call that may go on now, in order (the
    // carried frame once its last piece is in, with what was held behind it), else nothing.
    std::vector<Bytes> add(FragmentDirection direction, uint64_t peer, const Bytes& payload);
    // A whole frame of the call (origin_hash, call_id) delivered by `peer`: itself at once when nothing
    // of the call is under way or held, else nothing (held, or refused at a cap).
    std::vector<Bytes> pass(FragmentDirection direction, uint64_t peer, uint64_t origin_hash, uint64_t call_id,
                            Bytes frame);
    // Drops every message under way for the call.
    void discard_call(FragmentDirection direction, uint64_t peer, uint64_t origin_hash, uint64_t call_id);
    // Drops the messages whose time is up.
    void sweep();

    // Told, outside the table's lock, of every call that lost a message here for good (a piece or a
    // held frame refused, or the message expired; not what a CANCEL or a gone call discards): by
    // direction, delivering peer, origin hash and call id. Whoever waits on that call learns so that
    // what it waits for will never come. Replaces the notice set before.
    using LostNotice = std::function<void(FragmentDirection, uint64_t peer, uint64_t origin_hash, uint64_t call_id)>;
    void set_lost_notice(LostNotice notice);

    ReassemblyStats stats() const;
    const ReassemblyLimits& limits() const noexcept { return limits_; }

private:
    struct MessageKey {
        uint64_t peer = 0;
        uint64_t origin = 0;
        uint64_t call = 0;
        uint64_t message = 0;
        uint8_t direction = 0;
        friend bool operator==(const MessageKey&, const MessageKey&) = default;
    };
    struct CallKeyOf {
        uint64_t peer = 0;
        uint64_t origin = 0;
        uint64_t call = 0;
        uint8_t direction = 0;
        friend bool operator==(const CallKeyOf&, const CallKeyOf&) = default;
    };
    struct MessageKeyHash {
        KeyedHash<std::pair<std::pair<uint64_t, uint64_t>, std::pair<uint64_t, uint64_t>>> h;
        size_t operator()(const MessageKey& k) const noexcept {
            return h({{k.peer ^ (uint64_t{k.direction} << 63), k.origin}, {k.call, k.message}});
        }
    };
    struct CallKeyHash {
        KeyedHash<std::pair<std::pair<uint64_t, uint64_t>, uint64_t>> h;
        size_t operator()(const CallKeyOf& k) const noexcept {
            return h({{k.peer ^ (uint64_t{k.direction} << 63), k.origin}, k.call});
        }
    };
    struct Message;
    // A frame waiting for its call's earlier messages: it goes on when no message of the call under
    // way has an id below `after` (a whole frame's `after` is one past the largest id then under way).
    struct Held {
        uint64_t after = 0;
        bool whole = false;
        size_t reserved = 0;
        Bytes frame;
    };
    struct PeerUse {
        size_t messages = 0;
        size_t bytes = 0;
    };

    // All under mu_.
    void drop_locked(const MessageKey& key);
    // Queues `frame` in its place among the call's held frames.
    void hold_locked(const CallKeyOf& call, Held held);
    // Appends to `out` the call's held frames that may go on now, in order.
    void release_locked(const CallKeyOf& call, std::vector<Bytes>& out);
    // Drops what the call holds (its reservations freed); the number dropped.
    size_t drop_held_locked(const CallKeyOf& call);
    void unreserve_locked(uint64_t peer, size_t bytes);
    // The message can never complete: its later pieces are dropped (until the lifetime passes, or 1024
    // later refusals push it out).
    void remember_refused_locked(const MessageKey& key, uint64_t now);
    bool refused_before_locked(const MessageKey& key, uint64_t now);
    void sweep_locked(uint64_t now);
    // Hands the calls noted in lost_ to the lost notice; called without mu_ held.
    void tell_lost();
    struct TellLost {
        FragmentReassembly* self;
        ~TellLost() { self->tell_lost(); }
    };
    // True when a timer task must be started (start_timer, outside the lock).
    bool arm_timer_locked();
    void start_timer();
    static rt::Task<void> timer_task(std::weak_ptr<FragmentReassembly> self, std::shared_ptr<rt::NodeClock> clock,
                                     rt::Notify wake);

    std::shared_ptr<rt::NodeClock> clock_;
    ReassemblyLimits limits_;
    mutable std::mutex mu_;
    boost::unordered_flat_map<MessageKey, std::unique_ptr<Message>, MessageKeyHash> messages_;
    boost::unordered_flat_map<CallKeyOf, size_t, CallKeyHash> per_call_;
    boost::unordered_flat_map<uint64_t, PeerUse> per_peer_;
    boost::unordered_flat_map<CallKeyOf, std::vector<Held>, CallKeyHash> held_;
    // Refused messages by key, with the time they are forgotten; `refused_order_` the same in the order
    // remembered, the oldest pushed out first.
    boost::unordered_flat_map<MessageKey, uint64_t, MessageKeyHash> refused_;
    std::vector<std::pair<MessageKey, uint64_t>> refused_order_;
    size_t refused_next_ = 0;
    size_t held_count_ = 0;
    // Messages under way plus frames held, kept under mu_ and read without it: a whole frame passes
    // without the lock while nothing is being put together at all (the common case).
    std::atomic<size_t> busy_{0};
    size_t reserved_ = 0;
    uint64_t next_expiry_ = UINT64_MAX;  // no message expires before this (may be early, never late)
    bool timer_running_ = false;
    uint64_t timer_at_ = 0;  // the expiry the running timer waits for
    rt::Notify wake_;        // wakes the timer for a message that ends sooner
    ReassemblyStats stats_;
    std::vector<CallKeyOf> lost_;  // calls that lost a message, not yet told (under mu_)
    std::atomic<std::shared_ptr<const LostNotice>> lost_notice_;
};

}  // namespace qel::zere::rpc

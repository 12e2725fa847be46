#pragma once
// Admission limits of the rendezvous: fixed-window counters per node id (requests per requester at a
// coordinator, unsolicited introductions per coordinator at a target) and the permits of target-side
// punches.

#include <atomic>
#include <cstdint>
#include <memory>

#include "zere/node/tables.hpp"

namespace qel::zere::traversal {

class FixedWindowLimiter {
public:
    // Admits `key` at monotonic `now_ns` under `max` per window of `window_ns` (0: unlimited). A new
    // key starts a window at `now_ns`; a window at least `window_ns` old restarts. A refusal leaves the
    // entry unchanged. Entries are kept for the life of the node.
    bool allow(uint64_t key, uint32_t max, uint64_t now_ns, uint64_t window_ns);

private:
    struct Window {
        uint32_t count = 0;
        uint64_t start_ns = 0;
    };
    node::NodeMap<uint64_t, Window> windows_;
};

struct RendezvousState;

// Holds one place of `punches_in_flight` until dropped.
class PunchPermit {
public:
    explicit PunchPermit(std::shared_ptr<RendezvousState> state) noexcept : state_(std::move(state)) {}
    PunchPermit(PunchPermit&&) noexcept = default;
    PunchPermit& operator=(PunchPermit&&) noexcept = default;
    PunchPermit(const PunchPermit&) = delete;
    PunchPermit& operator=(const PunchPermit&) = delete;
    ~PunchPermit();

private:
    std::shared_ptr<RendezvousState> state_;
};

struct RendezvousState : std::enable_shared_from_this<RendezvousState> {
    FixedWindowLimiter request_limiter;       // by requester, at a coordinator
    FixedWindowLimiter introduction_limiter;  // by coordinator, at a target
    std::atomic<uint64_t> punches_in_flight{0};

    // A permit while fewer than `max` (non-zero) are out; nullptr when they are all out. With a `max`
    // of 0 the caller takes no permit at all.
    std::shared_ptr<PunchPermit> try_permit(uint64_t max);
};

}  // namespace qel::zere::traversal

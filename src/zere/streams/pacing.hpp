#pragma once
// The wait before a burst of a reliable stream's packets, for the senders that send a stream's packets
// in bursts (the stream sender and the channel's sender of frames in pieces). Off until the stream's
// round trip turns pacing on; a paced stream then sends kPacedBurst packets at once (a burst the path's
// queues take without loss), an unpaced one as many as one system call takes. The wait comes before
// anything of the burst is reserved, so that no other sender's later sequences overtake it meanwhile.

#include <cstddef>
#include <cstdint>
#include <memory>

#include "runtime/runtime.hpp"

namespace qel::rt {
class NodeClock;
}

namespace qel::zere {
class Session;
struct StreamState;
}  // namespace qel::zere

namespace qel::zere::streams {

inline constexpr size_t kPacedBurst = 8;

// A wait shorter than this is not slept: the burst leaves at once and is booked as usual, so the next
// one waits for it (the schedule keeps its rate; a burst goes at most this much early). A timer on a
// busy host wakes later than that anyway, and the sleep cost the stream's send turn a timer, a
// context switch and a wake-up per burst (on a loaded loopback, where queued acknowledgements put the
// round trip past the pacing threshold, every 16 KiB RPC message paid them).
inline constexpr uint64_t kMinPacingSleepNs = 100'000;

// Who books the burst in the session's pacing schedule.
enum class BurstBooking {
    // The wait books a whole burst of kPacingPacketBytes packets before it sleeps: the streams of a
    // session share one schedule, and streams that all waited for the same moment would otherwise
    // leave at it together, one burst each, as one burst the size of all of them. A stream with
    // nothing in flight sends at once (a reply or a small call is not held behind the bursts of its
    // session's bulk streams).
    BeforeWait,
    // The caller books the bytes that left once the burst is out (pacing_sent); the wait only waits.
    AfterSend,
};

// Waits as `s`'s pacing asks before its next burst; the burst's size in packets (no stream: unpaced).
// The stop of `session` (its deactivation) ends the wait at once; the caller then finds it inactive.
rt::Task<size_t> pace_burst(std::shared_ptr<rt::NodeClock> clock, std::shared_ptr<StreamState> s, BurstBooking booking,
                            std::shared_ptr<Session> session);

}  // namespace qel::zere::streams

#pragma once
// The wait before a burst of a reliable stream's packets, for the senders that send a stream's packets
// in bursts (the stream sender and the channel's sender of frames in pieces). Off until the stream's
// round trip turns pacing on; a paced stream then sends kPacedBurst packets at once (a burst the path's
// queues take without loss), an unpaced one as many as one system call takes. The wait comes before
// anything of the burst is reserved, so that no other sender's later sequences overtake it meanwhile.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>

#include "runtime/node_clock.hpp"
#include "runtime/runtime.hpp"
#include "zere/wire/reliability.hpp"
#include "zere/wire/stream_table.hpp"
#include "zere/wire/transport.hpp"

namespace qel::zere::streams {

inline constexpr size_t kPacedBurst = 8;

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

// Waits as `s`'s pacing asks before its next burst; the burst's size in packets.
inline rt::Task<size_t> pace_burst(rt::NodeClock& clock, StreamState& s, BurstBooking booking) {
    uint64_t wait = 0;
    size_t burst = Transport::kSendBatch;
    {
        std::lock_guard lock(s.mutex);
        auto* r = s.reliable ? static_cast<ReliableStream*>(s.reliability.get()) : nullptr;
        if (r && r->pacing_rate()) {
            burst = kPacedBurst;
            const uint64_t now = clock.monotonic_ns();
            if (booking == BurstBooking::AfterSend) {
                wait = r->pacing_wait_ns(now);
            } else if (!r->idle()) {
                wait = r->pacing_wait_ns(now);
                r->pacing_sent(now, burst * ReliableStream::kPacingPacketBytes);
            }
        }
    }
    if (wait > 0)
        co_await clock.sleep_until(rt::NodeClock::deadline_after(clock.monotonic_ns(), std::chrono::nanoseconds(wait)));
    co_return burst;
}

}  // namespace qel::zere::streams

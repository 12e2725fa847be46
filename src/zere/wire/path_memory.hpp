#pragma once
// The path memory of a session: what its reliable streams learned of their path (windows and round
// trips), handed on to the next streams to the same peer.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <vector>

namespace qel::zere {

using Clock = std::chrono::steady_clock;

class SessionCongestion;

// What a congestion state learned of its path, handed on to the next stream to the same peer
// (PathMemory): the window and the round-trip estimates. The threshold and CUBIC's W_max stay with
// the stream that reached them: the next one starts in slow start (the path may carry more now).
struct PathState {
    double cwnd = 0;
    Clock::duration srtt{}, rttvar{}, min_rtt{};
};

// What the reliable streams of one session learned of their path, for the next streams to the same
// peer: the latest round-trip estimates (of a stream that closed, or noted by a running one once per
// round), and the windows of the streams that closed (each handed on
// to one new stream only, newest first, so the streams that follow together never start from more
// than those before them held). A new stream opened soon after another closed starts from that
// one's window and round trips instead of 32 packets and a 50 ms guess; a window no new stream took
// within a round trip may go to a running stream whose own is smaller. Bounded: at most
// kMaxWindows windows (the oldest goes), a window older than kWindowAgeNs is not handed on (the path
// may carry other traffic by then), and round trips older than kRoundTripAgeNs are forgotten.
// Thread-safe; its mutex is a leaf.
class PathMemory {
public:
    static constexpr size_t kMaxWindows = 16;
    static constexpr uint64_t kWindowAgeNs = 1'000'000'000;
    static constexpr uint64_t kRoundTripAgeNs = 60'000'000'000;

    // `now_ns`: the node clock's monotonic time.
    explicit PathMemory(std::function<uint64_t()> now_ns) : now_ns_(std::move(now_ns)) {}
    void set_now(std::function<uint64_t()> now_ns) {
        std::lock_guard lock(mu_);
        now_ns_ = std::move(now_ns);
    }

    // A stream's congestion state that is done with the path (its stream closed): remembered when
    // it measured a round trip and sent something.
    void leave(const SessionCongestion& c);
    // For a stream about to send its first packet: the latest round trips with the newest window
    // left (cwnd 0 when no window is fresh); none when nothing is remembered.
    std::optional<PathState> take();
    // A running stream's latest round-trip estimates (its window is not handed on: the stream still
    // uses it), noted once per round.
    void note_round_trips(const PathState& st);
    // The latest round trips (cwnd 0), taking no window; none when nothing is remembered.
    std::optional<PathState> round_trips();
    // For a running stream, once per round: the newest window left at least `age_ns` ago that is
    // larger than `above` (taken: it goes to that stream only); none when there is no such window.
    std::optional<double> take_window_left_before(uint64_t age_ns, double above);
    size_t windows() const;

    // The windows of the session's streams that are running, for the share rule of their congestion
    // states: each notes its own once per round under the id it took; an entry not noted for
    // kWindowAgeNs goes (a stream gone quiet), and a state's own when the state ends. At most
    // kMaxRunning entries (the one noted longest ago gives way).
    static constexpr size_t kMaxRunning = 64;
    uint64_t next_running_id();
    void note_running(uint64_t id, double cwnd);
    void forget_running(uint64_t id);
    // The largest window a running state other than `except_id` noted; none when there is none.
    std::optional<double> largest_running_window(uint64_t except_id);
    size_t running() const;

private:
    void forget_locked(uint64_t now);
    // The latest round trips (cwnd 0) after forgetting what is too old; none when nothing is left.
    std::optional<PathState> round_trips_locked();

    std::function<uint64_t()> now_ns_;
    mutable std::mutex mu_;
    struct Left {
        uint64_t at_ns = 0;
        PathState state;
    };
    std::deque<Left> windows_;         // oldest first
    std::optional<Left> round_trips_;  // the latest
    struct Running {
        uint64_t id = 0;
        uint64_t at_ns = 0;
        double cwnd = 0;
    };
    std::vector<Running> running_;
    uint64_t next_running_id_ = 1;
};

}  // namespace qel::zere

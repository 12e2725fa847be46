#pragma once
// How many chunk fetches a requester runs at once from one holder. Every fetch is a stream of its own,
// each in slow start with a congestion window of its own: sixteen of them opened together put sixteen
// initial windows into the path's queue in one moment, overflow it, and spend the transfer in recovery.
// So a holder's window of fetches starts at `kStart`, gains one for each chunk the holder serves, and
// one more each growth interval that passes without growth while a fetch waits, up to `kMax`. The
// growth interval is `kIdleGrowth`, except while the holder's answers show loss that holds their
// streams back (an answer packet arrived ahead of a missing one since the window last grew, in an
// answer that delivered at least `kLossLimitedBytes` but less than that per round trip: losses in the
// first flights are streams starting at once, and a stream that overshoots in slow start moves far
// more): then it is the holder's round trip as its answers show it (the least time from a request to
// the first packet of its answer), at least `kMinGrowth`. On a lossy path each stream's congestion
// window stays small and a 4 MiB chunk takes seconds, so the transfer's rate is about the number of its
// streams: growing per chunk served or per 250 ms kept it at a few streams for most of a transfer. The
// streams then start one round trip apart, each initial window in the path's queue after the one before
// came back. A path without loss keeps the slow growth: there more streams in slow start at once only
// overflow its queue. So do shorter round trips (loopback, a LAN): a chunk is served within a few
// kMinGrowth anyway, and the loss there is a full socket buffer, which more streams only add to (growth
// once per millisecond cost a fifth of the loopback rate). Fetches beyond the window wait, in arrival
// order, for one of the holder's fetches to end. Without loss the window grows only while the path
// has room: an answer's first packet waits in the same queue as the answers before it, so once the
// latest answer came `kQueueShare` of the least delay later than the least (at least `kMinQueue`, at
// most `kMaxQueue`), the holder's answers already fill the path, and more streams would only overflow
// its queue: the streams that overflowed it first lost in slow start, left with a few dozen packets of
// window for seconds, and the read waited on them long after the others were through (over 50 ms, one
// 4 MiB chunk took 3 s while twelve ran at once). The window then holds until an answer comes without
// that delay; fetches still start as others end. Paths whose least delay is under `kQueuedPath`
// (loopback, a LAN) have no queue worth the name: their delays are the holder's processors.
// A holder whose fetches all ended is forgotten, so the
// next read starts small again; the table holds only holders with a fetch running or waiting, which
// this node's own reads choose.

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>

#include <boost/unordered/unordered_flat_map.hpp>

#include "runtime/node_clock.hpp"
#include "runtime/runtime.hpp"
#include "runtime/sync.hpp"

namespace qel::zere::blob {

class HolderWindows : public std::enable_shared_from_this<HolderWindows> {
public:
    static constexpr uint32_t kStart = 4;
    static constexpr uint32_t kMax = 16;
    static constexpr std::chrono::milliseconds kIdleGrowth{250};
    static constexpr std::chrono::milliseconds kMinGrowth{20};
    // A stream's initial congestion window (32 packets of a 1400-byte path): a stream that delivers
    // less per round trip is held back by its losses, one that delivers more is not.
    static constexpr uint64_t kLossLimitedBytes = uint64_t{32} * 1400;
    static constexpr uint64_t kQueueShare = 8;
    static constexpr std::chrono::milliseconds kMinQueue{4};
    static constexpr std::chrono::milliseconds kMaxQueue{16};
    static constexpr std::chrono::milliseconds kQueuedPath{10};
    // A fetch's request that got no answer goes again after the holder's latest delay from a request
    // to its answer's first packet (which takes in the path's queue) plus kResendDelays of its least
    // one (the path's own round trip), at least kMinResend.
    static constexpr uint64_t kResendDelays = 2;
    static constexpr std::chrono::milliseconds kMinResend{50};

    // One running fetch of a holder; the fetch ends (and a waiting one may start) when it is dropped.
    class Slot {
    public:
        Slot() = default;
        Slot(std::shared_ptr<HolderWindows> w, uint64_t holder) : windows_(std::move(w)), holder_(holder) {}
        Slot(Slot&& o) noexcept : windows_(std::move(o.windows_)), holder_(o.holder_), served_(o.served_) {}
        Slot& operator=(Slot&&) = delete;
        Slot(const Slot&) = delete;
        Slot& operator=(const Slot&) = delete;
        ~Slot();
        // The holder served this fetch's chunk: its window grows when the slot is given back.
        void served() noexcept { served_ = true; }

    private:
        std::shared_ptr<HolderWindows> windows_;
        uint64_t holder_ = 0;
        bool served_ = false;
    };

    explicit HolderWindows(std::shared_ptr<rt::NodeClock> clock) : clock_(std::move(clock)) {}

    // Waits until `holder` has room for one more fetch and takes it.
    rt::Task<Slot> acquire(uint64_t holder);

    // A fetch from `holder` saw the first packet of its answer `delay_ns` after its request left: the
    // least such delay is the holder's round trip. Nothing when the holder is not in the table.
    void note_answer_delay(uint64_t holder, uint64_t delay_ns);
    // An answer from `holder` showed a lost packet (one arrived ahead of a missing one) after `bytes`
    // of it had arrived in order, `elapsed_ns` after its request left. It counts when the answer's
    // stream is loss-limited: it delivered `kLossLimitedBytes` in all, but less than that per round
    // trip on average.
    void note_loss(uint64_t holder, uint64_t bytes, uint64_t elapsed_ns);
    // How long a fetch from `holder` waits for the first packet of its answer before it sends its
    // request again (see kResendDelays), at most `longest`; `longest` while no answer of the holder
    // was seen. A request is one datagram outside any stream's reliability, lost wherever the path
    // drops one (a full queue drops them at no configured loss too); a timer of a whole second then
    // held a chunk's stream back for fifty round trips of a 20 ms path. A repeat that crosses a late
    // answer costs one datagram: the holder ignores a request for a stream it already answers.
    std::chrono::nanoseconds resend_wait(uint64_t holder, std::chrono::nanoseconds longest) const;

    // For tests and statistics: the holder's window and its fetches running now (0 and 0 when the
    // holder is not in the table).
    uint32_t window(uint64_t holder) const;
    uint32_t running(uint64_t holder) const;
    size_t holders() const;

private:
    struct Entry {
        uint32_t window = kStart;
        uint32_t running = 0;
        uint64_t last_growth_ns = 0;
        // The least delay from a request to the first packet of its answer, and the latest; 0 while
        // none was seen.
        uint64_t answer_ns = 0;
        uint64_t latest_answer_ns = 0;
        // An answer showed loss since the window last grew.
        bool loss_since_growth = false;
        uint64_t growth_ns() const noexcept;
        // The latest answer waited in a queue the holder's answers built (see above); never while
        // answers show loss that holds them back.
        bool queue_building() const noexcept;
        void grew(uint64_t now) noexcept {
            ++window;
            last_growth_ns = now;
            loss_since_growth = false;
        }
        // Tickets of the waiting fetches in arrival order; the front one is the next to start.
        std::deque<uint64_t> waiting;
        std::shared_ptr<rt::Notify> changed = std::make_shared<rt::Notify>();
    };
    void release(uint64_t holder, bool served);

    std::shared_ptr<rt::NodeClock> clock_;
    mutable std::mutex mu_;
    boost::unordered_flat_map<uint64_t, Entry> entries_;
    uint64_t next_ticket_ = 0;
};

}  // namespace qel::zere::blob

#pragma once
// The receive side of one stream of the encrypted link: which packet sequence numbers are handed to
// the bus. Fire-and-forget delivers everything. The reliable modes deliver each sequence at most once:
// they track the next expected sequence and up to 32 runs of sequences already seen ahead of it,
// within a reorder window of 128.
//
// The link never retransmits, so a sequence that is missing is gone for good. Waiting for it would
// stall the stream once the sender is more than the window ahead, so a hole is given up as soon as
// keeping it would cost a packet that did arrive: a sequence beyond the window slides the window up
// to it, and a sequence that needs a 33rd run gives up the oldest hole. Sequences given up this way
// are counted; when one of them still arrives later, it is refused like any old sequence.

#include <cstddef>
#include <cstdint>
#include <unordered_map>
#include <vector>

namespace qel::bus {

class InboundSequence {
public:
    static constexpr size_t kMaxRuns = 32;

    // The reorder window, how far ahead of the expected sequence a packet may be before holes are
    // given up, is the stream's packet window clamped to 64..16384.
    InboundSequence(bool reliable, uint64_t packet_window);

    // True when the packet with this sequence is to be delivered.
    bool accept(uint64_t sequence);

    bool reliable() const noexcept { return reliable_; }
    uint64_t expected() const noexcept { return expected_; }
    uint64_t highest_seen() const noexcept { return highest_; }
    uint64_t reorder_window() const noexcept { return window_; }
    // Sequences refused as already delivered or too old.
    uint64_t refused() const noexcept { return refused_; }
    // Sequences given up as lost (never delivered) to keep the stream moving.
    uint64_t skipped() const noexcept { return skipped_; }
    size_t runs() const noexcept { return runs_.size(); }

private:
    struct Run {
        uint64_t start;  // inclusive
        uint64_t end;    // exclusive
    };
    // Gives up every sequence below `to` that has not arrived, and absorbs the runs it reaches.
    void advance_to(uint64_t to);
    // Moves expected past a run that begins right at it.
    void absorb_front();

    std::vector<Run> runs_;  // sorted, disjoint, all strictly above expected_
    uint64_t expected_ = 0;
    uint64_t highest_ = 0;
    uint64_t window_;
    uint64_t refused_ = 0;
    uint64_t skipped_ = 0;
    bool reliable_;
    bool seen_any_ = false;
};

// The receive side's gates, one per stream the peer has sent on. The peer chooses the stream ids, so
// how many gates it can make is capped: a bus link sends each shard's batches on a stream of its own,
// numbered by the shard (below 65536), so an honest peer never reaches kMaxStreams. A packet that
// would open a stream beyond the cap is refused, and counted; the streams already open go on.
class InboundStreams {
public:
    static constexpr size_t kMaxStreams = 65536;

    InboundStreams(bool reliable, uint64_t packet_window, size_t max_streams = kMaxStreams)
        : reliable_(reliable), packet_window_(packet_window), max_streams_(max_streams) {}

    // The gate of the stream, made on its first packet; nullptr when the cap refuses a new stream.
    InboundSequence* gate(uint64_t stream_id);

    size_t size() const noexcept { return gates_.size(); }
    // Packets refused because they would have opened a stream beyond the cap.
    uint64_t refused() const noexcept { return refused_; }

private:
    std::unordered_map<uint64_t, InboundSequence> gates_;
    bool reliable_;
    uint64_t packet_window_;
    size_t max_streams_;
    uint64_t refused_ = 0;
};

}  // namespace qel::bus

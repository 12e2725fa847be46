#include "bus/adapter/qel/inbound_sequence.hpp"

#include <algorithm>

namespace qel::bus {

InboundSequence::InboundSequence(bool reliable, uint64_t packet_window)
    : window_(std::clamp<uint64_t>(packet_window, 64, 16384)), reliable_(reliable) {}

void InboundSequence::absorb_front() {
    if (!runs_.empty() && runs_.front().start == expected_) {
        expected_ = runs_.front().end;
        runs_.erase(runs_.begin());
    }
}

void InboundSequence::advance_to(uint64_t to) {
    while (expected_ < to) {
        if (!runs_.empty() && runs_.front().start < to) {
            skipped_ += runs_.front().start - expected_;
            expected_ = runs_.front().end;
            runs_.erase(runs_.begin());
        } else {
            skipped_ += to - expected_;
            expected_ = to;
        }
    }
    absorb_front();
}

bool InboundSequence::accept(uint64_t s) {
    if (!seen_any_ || s > highest_) highest_ = s;
    seen_any_ = true;
    if (!reliable_) return true;

    if (s < expected_) {
        ++refused_;
        return false;
    }
    if (s - expected_ > window_) advance_to(s - window_);
    if (s == expected_) {
        expected_ = s + 1;
        absorb_front();
        return true;
    }
    // First run starting above s; the run before it (if any) is the last one starting at or below s.
    auto next = std::upper_bound(runs_.begin(), runs_.end(), s, [](uint64_t v, const Run& r) { return v < r.start; });
    if (next != runs_.begin()) {
        auto prev = std::prev(next);
        if (s < prev->end) {
            ++refused_;
            return false;
        }
        if (s == prev->end) {
            prev->end = s + 1;
            if (next != runs_.end() && next->start == s + 1) {
                prev->end = next->end;
                runs_.erase(next);
            }
            return true;
        }
    }
    if (next != runs_.end() && next->start == s + 1) {
        next->start = s;
        return true;
    }
    if (runs_.size() >= kMaxRuns) {
        // A 33rd run would be needed: give up the oldest hole rather than the packet that arrived
        // (when the packet lies in that hole, only the sequences below it).
        advance_to(std::min(s, runs_.front().start));
        return accept(s);
    }
    runs_.insert(next, Run{s, s + 1});
    return true;
}

InboundSequence* InboundStreams::gate(uint64_t stream_id) {
    if (auto it = gates_.find(stream_id); it != gates_.end()) return &it->second;
    if (gates_.size() >= max_streams_) {
        ++refused_;
        return nullptr;
    }
    return &gates_.try_emplace(stream_id, reliable_, packet_window_).first->second;
}

}  // namespace qel::bus

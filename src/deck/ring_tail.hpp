#pragma once
// Tailing one of the Deck's record rings (logs, executor failures, admin audit): records above a
// cursor, in ring order, that pass the stream's filter. The tail looks at the latest published
// snapshot on each wake of its stream clock (deck/streams.hpp): it walks the whole ring, queues a copy
// of every new record that passes, and moves the cursor past every new record, filtered or not, so a
// record is looked at once. One wake can queue many records; they are handed out one per step
// without another look. Records the ring evicted before a look saw them are lost without an error.
// Once the loop has stopped, the tail hands out what the last snapshot holds and then ends.
//
// One consumer at a time (the Python stream objects serialise their pulls).

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>

#include "deck/streams.hpp"
#include "deck/view.hpp"
#include "zereos/snapshot.hpp"

namespace qel::deck {

template <class Record>
class RingTail {
public:
    // The ring of a snapshot (oldest first); null for an empty one.
    using Ring = std::function<const std::vector<Record>*(const zereos::ZereOsSnapshot&)>;
    using Filter = std::function<bool(const Record&)>;

    RingTail(const DeckView& view, uint64_t since_seq, Ring ring, Filter filter)
        : latest_(view.latest),
          wake_(std::make_shared<detail::StreamClock>(view)),
          ring_(std::move(ring)),
          filter_(std::move(filter)),
          cursor_(since_seq) {}

    // Queues the passing records of `snapshot` above the cursor and moves the cursor past the newest.
    void look(const zereos::ZereOsSnapshot& snapshot) {
        const std::vector<Record>* ring = ring_(snapshot);
        if (!ring) return;
        uint64_t max = cursor_;
        for (const Record& r : *ring) {
            if (r.seq <= cursor_) continue;
            if (r.seq > max) max = r.seq;
            if (!filter_ || filter_(r)) queue_.push_back(r);
        }
        cursor_ = max;
    }

    // The next record; nothing once the loop has stopped and what it left was handed out.
    rt::Task<std::optional<Record>> next() {
        while (queue_.empty()) {
            const bool alive = co_await wake_->wake();
            if (!alive) co_return std::nullopt;
            look(*latest_->load());
        }
        Record r = std::move(queue_.front());
        queue_.pop_front();
        co_return r;
    }

    uint64_t cursor() const noexcept { return cursor_; }

private:
    std::shared_ptr<zereos::SnapshotCell> latest_;
    std::shared_ptr<detail::StreamClock> wake_;
    Ring ring_;
    Filter filter_;
    std::deque<Record> queue_;
    uint64_t cursor_;
};

// The log ring's filter: a record passes when its level is at least `min_level` and it carries the
// daemon and node ids named (a record without one never passes a filter naming it).
struct LogFilter {
    std::optional<zereos::LogLevel> min_level;
    std::optional<uint64_t> daemon_id;
    std::optional<uint64_t> node_id;
    bool passes(const zereos::LogRecord& r) const {
        if (min_level && static_cast<uint8_t>(r.level) < static_cast<uint8_t>(*min_level)) return false;
        if (daemon_id && r.daemon_id != daemon_id) return false;
        if (node_id && r.node_id != node_id) return false;
        return true;
    }
};

inline RingTail<zereos::LogRecord> log_tail(const DeckView& view, uint64_t since_seq, LogFilter filter) {
    return RingTail<zereos::LogRecord>(
        view, since_seq, [](const zereos::ZereOsSnapshot& s) { return s.log_ring.get(); },
        [f = filter](const zereos::LogRecord& r) { return f.passes(r); });
}

}  // namespace qel::deck

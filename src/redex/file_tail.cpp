// RedexFile: tails, the streams of entries as they are appended.
//
// A tail is given the retained entries from its start, then each entry appended. On a file whose
// leader wait names a checked end (a node that reads a replicated channel from outside its list, and
// checks what it takes against a member's log), a tail is given only the entries below that end: the
// rest waits until it is checked, and a copy found to differ ends the tail with the stale error. So a
// tail never hands on an entry that a member's log may not hold, nor a mix of two logs.

#include "redex/file.hpp"

namespace qel::redex {

void RedexFile::set_leader_wait(std::shared_ptr<const LeaderWait> wait) {
    leader_wait_.store(std::move(wait));
    release_checked_tails();
}

uint64_t RedexFile::tail_limit() const {
    if (const auto wait = leader_wait_.load(); wait && wait->checked_end) return wait->checked_end();
    return UINT64_MAX;
}

bool RedexFile::feed_locked(Subscriber& s, uint64_t upto) {
    for (std::size_t i = lower_bound_locked(s.from_seq); i < index_.size() && index_[i].seq < upto; ++i) {
        auto ev = materialise_locked(index_[i]);
        if (!ev) {
            note_unreadable_locked(i, index_[i]);
            continue;
        }
        if (!s.sender.try_send(TailItem(std::move(*ev)))) return false;
    }
    s.from_seq = std::max(s.from_seq, std::min(upto, next_seq()));
    return true;
}

void RedexFile::deliver_locked(const RedexEvent& ev, uint64_t limit) {
    const uint64_t seq = ev.seq();
    std::erase_if(subscribers_, [&](Subscriber& s) {
        if (seq < s.from_seq || seq >= limit) return false;
        if (s.from_seq < seq) return !feed_locked(s, seq + 1);  // held below entries now checked
        if (!s.sender.try_send(TailItem(ev))) return true;
        s.from_seq = seq + 1;
        return false;
    });
}

void RedexFile::release_checked_tails() {
    // Read under the state lock: an end moved after this call took it is given out by the next one.
    std::lock_guard lock(state_);
    const uint64_t limit = tail_limit();
    if (auto stale = stale_copy_error()) {
        for (auto& s : subscribers_) (void)s.sender.try_send(TailItem(std::unexpected(*stale)));
        subscribers_.clear();
        return;
    }
    const uint64_t end = std::min(limit, next_seq());
    std::erase_if(subscribers_, [&](Subscriber& s) { return s.from_seq < end && !feed_locked(s, end); });
}

TailReceiver RedexFile::tail(uint64_t from_seq) {
    const uint64_t cap = config_.tail_buffer == 0 ? 1 : config_.tail_buffer;
    auto [tx, rx] = rt::mpsc::channel<TailItem>(static_cast<std::size_t>(std::min<uint64_t>(cap, SIZE_MAX)));
    std::lock_guard lock(state_);
    const uint64_t limit = tail_limit();
    if (is_closed()) {
        (void)tx.try_send(TailItem(std::unexpected(RedexError::closed())));
        return std::move(rx);
    }
    // A copy known to differ from the log it reads is not that log: the tail says so and ends.
    if (auto stale = stale_copy_error()) {
        (void)tx.try_send(TailItem(std::unexpected(std::move(*stale))));
        return std::move(rx);
    }
    const bool below = index_.empty() ? from_seq < next_seq() : from_seq < index_.front().seq;
    const std::size_t pos = lower_bound_locked(from_seq);
    if (below || index_.size() - pos > cap) {
        (void)tx.try_send(TailItem(std::unexpected(RedexError::lagged())));
        return std::move(rx);
    }
    Subscriber s{std::move(tx), from_seq};
    if (from_seq < next_seq() && !feed_locked(s, std::min(limit, next_seq()))) return std::move(rx);
    subscribers_.push_back(std::move(s));
    return std::move(rx);
}

}  // namespace qel::redex

#include "redex/replication/reassembly.hpp"

#include <algorithm>
#include <cstring>
#include <vector>

namespace qel::redex::replication {

void Reassembly::drop_locked(std::map<Key, Partial>::iterator it) {
    held_ -= it->second.held;
    partials_.erase(it);
}

void Reassembly::expire_locked(uint64_t now_ns) {
    for (auto it = partials_.begin(); it != partials_.end();) {
        auto next = std::next(it);
        if (now_ns >= it->second.started_ns && now_ns - it->second.started_ns >= limits_.lifetime_ns) {
            ++counters_.expired;
            drop_locked(it);
        }
        it = next;
    }
}

bool Reassembly::evict_oldest_locked(const Key* keep) {
    auto oldest = partials_.end();
    for (auto it = partials_.begin(); it != partials_.end(); ++it) {
        if (keep && it->first == *keep) continue;
        if (oldest == partials_.end() || it->second.order < oldest->second.order) oldest = it;
    }
    if (oldest == partials_.end()) return false;
    ++counters_.evicted;
    drop_locked(oldest);
    return true;
}

bool Reassembly::consistent(const Partial& p, uint32_t offset, const Bytes& chunk) {
    const uint64_t end = uint64_t{offset} + chunk.size();
    // Chunks starting before `end`; walk back from there while they may still reach `offset`.
    auto it = p.chunks.lower_bound(static_cast<uint32_t>(std::min<uint64_t>(end, UINT32_MAX)));
    while (it != p.chunks.begin()) {
        --it;
        const uint64_t s = it->first, e = s + it->second.size();
        if (e <= offset) {
            // Chunks are at most one event long, so one earlier than this cannot reach further
            // unless it is longer; keep looking only while one could.
            if (offset - s > kMaxEventBytes) break;
            continue;
        }
        if (s >= end) continue;
        const uint64_t lo = std::max<uint64_t>(s, offset), hi = std::min(e, end);
        if (std::memcmp(it->second.data() + (lo - s), chunk.data() + (lo - offset), hi - lo) != 0) return false;
    }
    return true;
}

bool Reassembly::complete(const Partial& p) {
    uint64_t covered = 0;
    for (const auto& [off, chunk] : p.chunks) {
        if (off > covered) return false;
        covered = std::max<uint64_t>(covered, uint64_t{off} + chunk.size());
        if (covered >= p.total) return true;
    }
    return covered >= p.total;
}

std::optional<Bytes> Reassembly::offer_locked(uint64_t from, const Fragment& f, uint64_t now_ns) {
    expire_locked(now_ns);
    const Key key{from, f.channel_id, f.message_id};
    auto it = partials_.find(key);
    // A late copy of a piece of a message that is done and waiting changes nothing.
    if (it != partials_.end() && it->second.done) return std::nullopt;
    const uint64_t end = uint64_t{f.offset} + f.chunk.size();
    const bool bad_shape = f.chunk.empty() || f.total == 0 || f.total > limits_.max_total || end > f.total ||
                           f.chunk.size() > kMaxFragmentChunk;
    if (bad_shape || (it != partials_.end() && it->second.total != f.total)) {
        ++counters_.abandoned;
        if (it != partials_.end()) drop_locked(it);
        return std::nullopt;
    }
    if (it == partials_.end()) {
        // A partial beyond the cap of one (sender, channel) pushes out its oldest.
        auto lo = partials_.lower_bound(Key{from, f.channel_id, 0});
        size_t same = 0;
        auto oldest = partials_.end();
        for (auto p = lo;
             p != partials_.end() && std::get<0>(p->first) == from && std::get<1>(p->first) == f.channel_id; ++p) {
            ++same;
            if (oldest == partials_.end() || p->second.order < oldest->second.order) oldest = p;
        }
        if (same >= limits_.partials_per_sender_channel && oldest != partials_.end()) {
            ++counters_.evicted;
            drop_locked(oldest);
        }
        while (partials_.size() >= limits_.max_partials && evict_oldest_locked(nullptr)) {
        }
        Partial p;
        p.total = f.total;
        p.started_ns = now_ns;
        p.order = next_order_++;
        it = partials_.emplace(key, std::move(p)).first;
    }
    Partial& p = it->second;
    if (auto same = p.chunks.find(f.offset); same != p.chunks.end() && same->second.size() >= f.chunk.size()) {
        // A duplicate (or a shorter copy of a chunk held): the bytes must agree.
        if (std::memcmp(same->second.data(), f.chunk.data(), f.chunk.size()) != 0) {
            ++counters_.abandoned;
            drop_locked(it);
        }
        return std::nullopt;
    }
    if (!consistent(p, f.offset, f.chunk)) {
        ++counters_.abandoned;
        drop_locked(it);
        return std::nullopt;
    }
    while (held_ + f.chunk.size() > limits_.max_held_bytes && evict_oldest_locked(&key)) {
    }
    if (held_ + f.chunk.size() > limits_.max_held_bytes) {
        ++counters_.evicted;
        drop_locked(it);
        return std::nullopt;
    }
    if (auto same = p.chunks.find(f.offset); same != p.chunks.end()) {
        p.held -= same->second.size();
        held_ -= same->second.size();
        same->second = f.chunk;
    } else {
        p.chunks.emplace(f.offset, f.chunk);
    }
    p.held += f.chunk.size();
    held_ += f.chunk.size();
    if (!complete(p)) return std::nullopt;

    std::vector<uint8_t> joined(p.total);
    for (const auto& [off, chunk] : p.chunks) {
        const size_t n = std::min<size_t>(chunk.size(), p.total - off);
        std::memcpy(joined.data() + off, chunk.data(), n);
    }
    ++counters_.completed;
    // Kept, whole, as the one chunk of a partial that is done (the caller hands it on or drops it).
    Bytes whole(std::move(joined));
    p.chunks.clear();
    p.chunks.emplace(0, whole);
    held_ = held_ - p.held + whole.size();
    p.held = whole.size();
    p.done = true;
    p.started_ns = now_ns;  // it waits from now
    return whole;
}

void Reassembly::close_locked(std::map<Key, Partial>::iterator it, std::vector<Handed>& out) {
    const Partial& p = it->second;
    uint64_t covered = 0;
    for (const auto& [off, chunk] : p.chunks) {
        if (off > covered) break;
        covered = std::max<uint64_t>(covered, uint64_t{off} + chunk.size());
    }
    covered = std::min<uint64_t>(covered, p.total);
    if (covered > 0) {
        std::vector<uint8_t> prefix(covered);
        for (const auto& [off, chunk] : p.chunks) {
            if (off >= covered) break;
            const size_t n = std::min<size_t>(chunk.size(), covered - off);
            std::memcpy(prefix.data() + off, chunk.data(), n);
        }
        out.push_back(Handed{Bytes(std::move(prefix)), false});
    }
    ++counters_.closed;
    drop_locked(it);
}

Arrival Reassembly::arrive(uint64_t from, const ChannelId& channel, const Fragment* fragment, uint64_t now_ns) {
    Arrival out;
    std::lock_guard g(lock_);
    // A message this fragment completes stays in the table, done, so that it is ordered with the
    // messages around it. Either way what waited may go now (the partial it waited for may have
    // been abandoned or expired).
    if (fragment) (void)offer_locked(from, *fragment, now_ns);
    // The partials of this sender and channel in the order they were sent: ids counted from half the
    // id space below the one that arrived first, so that the order is a plain one whatever ids a
    // sender uses. A handful at most (the per-key cap): sorted by insertion.
    const ChannelId& of = fragment ? fragment->channel_id : channel;
    std::vector<std::pair<uint64_t, std::map<Key, Partial>::iterator>> same;
    uint64_t first_order = UINT64_MAX, origin = 0;
    for (auto it = partials_.lower_bound(Key{from, of, 0});
         it != partials_.end() && std::get<0>(it->first) == from && std::get<1>(it->first) == of; ++it) {
        same.emplace_back(std::get<2>(it->first), it);
        if (it->second.order < first_order) {
            first_order = it->second.order;
            origin = std::get<2>(it->first) - (1ull << 63);
        }
    }
    for (auto& [id, it] : same) id -= origin;
    for (size_t i = 1; i < same.size(); ++i)
        for (size_t j = i; j > 0 && same[j].first < same[j - 1].first; --j) std::swap(same[j], same[j - 1]);
    const bool closing = fragment == nullptr;
    bool waiting = false;  // a message still in pieces holds back what was sent after it
    for (auto& entry : same) {
        auto it = entry.second;
        Partial& p = it->second;
        if (p.done) {
            if (waiting) continue;
            out.messages.push_back(Handed{p.chunks.begin()->second, true});
            drop_locked(it);
        } else if (closing) {
            close_locked(it, out.messages);
        } else {
            waiting = true;
        }
    }
    return out;
}

}  // namespace qel::redex::replication

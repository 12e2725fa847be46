#include "zere/control/tables.hpp"

#include <algorithm>
#include <functional>
#include <vector>

#include "zere/identity/node_id.hpp"
#include "zere/node/departures.hpp"

namespace qel::zere::control {

// ---- seen table ----

const AnnouncementSeenTable::Version* AnnouncementSeenTable::find(const Entry& e, const Key& k) noexcept {
    for (const Version& v : e.kinds[k.unsigned_ ? 1 : 0])
        if (v.order != 0 && v.version == k.version) return &v;
    return nullptr;
}

bool AnnouncementSeenTable::older_than_kept(const Entry& e, const Key& k) noexcept {
    const auto& kept = e.kinds[k.unsigned_ ? 1 : 0];
    return std::all_of(kept.begin(), kept.end(),
                       [&](const Version& v) { return v.order != 0 && k.version < v.version; });
}

bool AnnouncementSeenTable::seen(const Key& key) {
    const uint64_t tick = ticks_.fetch_add(1, std::memory_order_relaxed) + 1;
    return map_
        .with_mut(
            key.node_id,
            [&](Entry& e) {
        if (!find(e, key) && !older_than_kept(e, key)) return false;
        e.tick = tick;
        return true;
            })
        .value_or(false);
}

void AnnouncementSeenTable::insert(const Key& key, uint64_t now_ns) {
    const uint64_t tick = ticks_.fetch_add(1, std::memory_order_relaxed) + 1;
    map_.update_or_insert(
        key.node_id, [] { return Entry{}; },
        [&](Entry& e) {
        auto& kept = e.kinds[key.unsigned_ ? 1 : 0];
        // The same version again, else an empty slot, else the lowest version kept: the table keeps
        // the newest versions whatever order their copies came in, and a version older than both is
        // not entered (it would put out a newer one, whose copies still on their way would then pass
        // for fresh, be relayed again and put out the next: copies of three versions chasing each
        // other round a mesh with more than one path).
        Version* slot = std::find_if(kept.begin(), kept.end(),
                                     [&](const Version& v) { return v.order != 0 && v.version == key.version; });
        if (slot == kept.end())
            slot = std::find_if(kept.begin(), kept.end(), [](const Version& v) { return v.order == 0; });
        if (slot == kept.end()) {
            slot = std::min_element(kept.begin(), kept.end(),
                                    [](const Version& x, const Version& y) { return x.version < y.version; });
            if (key.version < slot->version) return;
        }
        *slot = Version{key.version, now_ns, tick};
        e.tick = tick;
        });
    (void)peers::bound_to_recent(
        map_, [](const Entry& e) { return e.tick; }, kTrimAbove, kTrimKeep);
}

std::optional<uint64_t> AnnouncementSeenTable::accepted_at(const Key& key) const {
    return map_
        .with(key.node_id,
              [&](const Entry& e) -> std::optional<uint64_t> {
                  const Version* v = find(e, key);
                  return v ? std::optional<uint64_t>(v->accepted_ns) : std::nullopt;
              })
        .value_or(std::nullopt);
}

// ---- held announcements ----

void HeldAnnouncements::keep(uint64_t origin, uint64_t version, Bytes bytes) {
    std::lock_guard lock(mu_);
    auto it = held_.find(origin);
    const size_t before = it == held_.end() ? 0 : it->second.bytes.size();
    if (it != held_.end() && it->second.version >= version) return;
    if (bytes_ - before + bytes.size() > kHeldMaxBytes || (it == held_.end() && held_.size() >= kHeldMaxOrigins)) {
        refused_.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    bytes_ = bytes_ - before + bytes.size();
    const uint64_t seq = ++next_seq_;
    if (it == held_.end()) {
        held_.emplace(origin, Held{origin, version, std::move(bytes), seq});
    } else {
        by_seq_.erase(it->second.seq);
        it->second.version = version;
        it->second.bytes = std::move(bytes);
        it->second.seq = seq;
    }
    by_seq_.emplace(seq, origin);
}

void HeldAnnouncements::forget(uint64_t origin) {
    std::lock_guard lock(mu_);
    auto it = held_.find(origin);
    if (it == held_.end()) return;
    bytes_ -= it->second.bytes.size();
    by_seq_.erase(it->second.seq);
    held_.erase(it);
}

std::vector<HeldAnnouncements::Held> HeldAnnouncements::snapshot() const {
    std::lock_guard lock(mu_);
    std::vector<Held> out;
    out.reserve(held_.size());
    for (const auto& [origin, held] : held_) out.push_back(held);
    return out;
}

std::vector<HeldAnnouncements::Held> HeldAnnouncements::after(uint64_t seq, size_t max) const {
    std::lock_guard lock(mu_);
    std::vector<Held> out;
    for (auto it = by_seq_.upper_bound(seq); it != by_seq_.end() && out.size() < max; ++it)
        out.push_back(held_.at(it->second));
    return out;
}

std::optional<uint64_t> HeldAnnouncements::seq_of(uint64_t origin) const {
    std::lock_guard lock(mu_);
    auto it = held_.find(origin);
    if (it == held_.end()) return std::nullopt;
    return it->second.seq;
}

std::optional<HeldAnnouncements::Held> HeldAnnouncements::get(uint64_t origin) const {
    std::lock_guard lock(mu_);
    auto it = held_.find(origin);
    if (it == held_.end()) return std::nullopt;
    return it->second;
}

uint64_t HeldAnnouncements::last_seq() const {
    std::lock_guard lock(mu_);
    return next_seq_;
}

size_t HeldAnnouncements::size() const {
    std::lock_guard lock(mu_);
    return held_.size();
}

// ---- rationed announcements ----

bool RationedAnnouncements::keep(uint64_t sender, std::span<const uint8_t> bytes) {
    std::lock_guard lock(mu_);
    auto& kept = by_sender_[sender];
    if (kept.size() >= kPerSender || count_ >= kMax || bytes_ + bytes.size() > kMaxBytes) {
        if (kept.empty()) by_sender_.erase(sender);
        dropped_.fetch_add(1, std::memory_order_relaxed);
        return false;
    }
    kept.push_back(Bytes::copy_from(bytes));
    ++count_;
    bytes_ += bytes.size();
    const bool start = !taking_;
    taking_ = true;
    return start;
}

std::vector<uint64_t> RationedAnnouncements::senders() const {
    std::lock_guard lock(mu_);
    std::vector<uint64_t> out;
    out.reserve(by_sender_.size());
    for (const auto& [sender, kept] : by_sender_) out.push_back(sender);
    return out;
}

std::optional<Bytes> RationedAnnouncements::front(uint64_t sender) const {
    std::lock_guard lock(mu_);
    auto it = by_sender_.find(sender);
    if (it == by_sender_.end() || it->second.empty()) return std::nullopt;
    return it->second.front();
}

void RationedAnnouncements::pop(uint64_t sender) {
    std::lock_guard lock(mu_);
    auto it = by_sender_.find(sender);
    if (it == by_sender_.end() || it->second.empty()) return;
    bytes_ -= it->second.front().size();
    --count_;
    it->second.pop_front();
    if (it->second.empty()) by_sender_.erase(it);
}

bool RationedAnnouncements::done_if_empty() {
    std::lock_guard lock(mu_);
    if (count_ != 0) return false;
    taking_ = false;
    return true;
}

size_t RationedAnnouncements::size() const {
    std::lock_guard lock(mu_);
    return count_;
}

// ---- binding use ----

size_t BindingUse::touch(peers::PeersComponent& peers, uint64_t node_id) {
    const uint64_t tick = ticks_.fetch_add(1, std::memory_order_relaxed) + 1;
    uses_.insert_or_assign(node_id, tick);
    auto& bindings = *peers.peer_entity_ids;
    if (bindings.size() <= kTrimAbove) return 0;

    // Rank the bindings by their last use (0 for one bound elsewhere and never used here) and keep the
    // kTrimKeep most recent; connected peers keep theirs whatever their rank.
    std::vector<std::pair<uint64_t, uint64_t>> ranked;  // (tick, node id)
    bindings.for_each(
        [&](const uint64_t& id, const peers::EntityId&) { ranked.emplace_back(uses_.get(id).value_or(0), id); });
    if (ranked.size() <= kTrimKeep) return 0;
    auto nth = ranked.begin() + static_cast<std::ptrdiff_t>(kTrimKeep);
    std::nth_element(ranked.begin(), nth, ranked.end(), std::greater<>());
    size_t removed = 0;
    for (auto it = nth; it != ranked.end(); ++it) {
        const uint64_t id = it->second;
        if (peers.peers->contains(id)) continue;
        if (auto entity = bindings.erase(id)) {
            const uint64_t origin = derive_origin_hash(*entity);
            peers.origin_nodes->erase_if_match(origin, [id](uint64_t n) { return n == id; });
            ++removed;
        }
        uses_.erase(id);
    }
    return removed;
}

// ---- notice rate table ----

bool NoticeRateTable::allow(uint64_t departed, std::optional<uint64_t> excluded, uint64_t now_ns) {
    const MapKey key{departed, excluded ? 1u : 0u, excluded.value_or(0)};
    bool inserted = false;
    const bool send = map_.update_or_insert(
        key,
        [&] {
        inserted = true;
        return now_ns;
        },
        [&](uint64_t& last) {
        if (inserted) return true;
        // The gap is defined only when time did not run backwards.
        if (now_ns >= last && now_ns - last >= kMinGapNs) {
            last = now_ns;
            return true;
        }
        return false;
    });
    if (send && map_.size() > kPruneAbove) {
        (void)map_.retain(
            [now_ns](const MapKey&, uint64_t& last) { return !(now_ns >= last && now_ns - last >= kMinGapNs); });
    }
    return send;
}

// ---- hand-overs to a session not yet heard ----

SessionHandOvers::Verdict SessionHandOvers::begin(uint64_t peer, uint64_t session_id, bool heard) {
    std::lock_guard lock(mu_);
    auto it = sessions_.find(peer);
    if (it != sessions_.end() && it->second.session_id == session_id) {
        if (it->second.heard) return Verdict::Skip;
        it->second.heard = heard;
        return Verdict::Again;
    }
    // A newer session of the peer replaces the record of the older: it needs its own hand-over.
    if (it == sessions_.end() && sessions_.size() >= kCapacity) sessions_.erase(sessions_.begin());
    sessions_.insert_or_assign(peer, Record{session_id, heard});
    return Verdict::First;
}

size_t SessionHandOvers::size() const {
    std::lock_guard lock(mu_);
    return sessions_.size();
}

}  // namespace qel::zere::control

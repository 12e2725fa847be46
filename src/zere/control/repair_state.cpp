#include "zere/control/repair_state.hpp"

#include <algorithm>

#include "base/xxh3.hpp"

namespace qel::zere::control {

// ---- recent announcements ----

uint64_t content_fingerprint(const capability::CapabilityAnnouncement& a) {
    capability::CapabilityAnnouncement content = a;
    content.version = 0;
    content.timestamp_ns = 0;
    content.signature.reset();
    content.hop_count = 0;
    content.seen_at.reset();
    return xxh3_64(content.signed_payload());
}

bool RecentAnnouncements::note(uint64_t origin, uint64_t version, uint64_t sender, uint64_t now_ns,
                               uint64_t fingerprint) {
    std::lock_guard lock(mu_);
    if (auto it = contents_.find(origin); it != contents_.end() && it->second == fingerprint) {
        for (Item& i : items_)
            if (i.entry.origin == origin && i.entry.version < version) i.entry.version = version;
        return false;
    }
    if (!contents_.contains(origin) && contents_.size() >= kMaxOrigins) contents_.erase(contents_.begin());
    contents_[origin] = fingerprint;
    std::erase_if(items_, [&](const Item& i) { return i.entry.origin == origin; });
    items_.push_front(Item{announce::RepairEntry{origin, version}, sender, now_ns});
    if (items_.size() > kCapacity) items_.pop_back();
    return true;
}

std::vector<announce::RepairEntry> RecentAnnouncements::between(uint64_t from_ns, uint64_t to_ns, uint64_t peer,
                                                                size_t max) const {
    std::lock_guard lock(mu_);
    std::vector<announce::RepairEntry> out;
    for (const Item& i : items_) {
        if (i.at_ns < from_ns || out.size() >= max) break;
        if (i.at_ns <= to_ns && i.for_peer(peer)) out.push_back(i.entry);
    }
    return out;
}

size_t RecentAnnouncements::size() const {
    std::lock_guard lock(mu_);
    return items_.size();
}

size_t RecentAnnouncements::origins() const {
    std::lock_guard lock(mu_);
    return contents_.size();
}

// ---- the repair's own state ----

void AnnouncementRepair::configure(uint64_t heartbeat_ns) noexcept {
    // A configured period of zero counts as one second, as every node loop's does.
    const uint64_t beat = heartbeat_ns == 0 ? 1'000'000'000ULL : heartbeat_ns;
    const uint64_t window = beat > UINT64_MAX / kWindowBeats ? UINT64_MAX : beat * kWindowBeats;
    window_ns_.store(window, std::memory_order_relaxed);
}

void AnnouncementRepair::install_own(OwnAnnouncement own) {
    own_.store(std::make_shared<const OwnAnnouncement>(std::move(own)), std::memory_order_release);
}

std::optional<AnnouncementRepair::OwnVersion> AnnouncementRepair::own_version(uint64_t now_ns) {
    const auto own = this->own();
    if (!own || !own->version) return std::nullopt;
    const std::optional<uint64_t> version = own->version();
    if (!version) return std::nullopt;
    {
        std::lock_guard lock(mu_);
        if (own_seen_ && own_seen_->version == *version) return own_seen_;
    }
    // A new version: its content is read outside the lock (it writes the announcement out).
    const std::optional<uint64_t> fingerprint = own->fingerprint ? own->fingerprint() : std::nullopt;
    std::lock_guard lock(mu_);
    if (own_seen_ && own_seen_->version == *version) return own_seen_;
    const bool same = own_seen_ && fingerprint && own_seen_->fingerprint == *fingerprint;
    const uint64_t changed = same ? own_seen_->changed_ns : (now_ns == 0 ? 1 : now_ns);
    own_seen_ = OwnVersion{*version, changed, fingerprint.value_or(0)};
    return own_seen_;
}

AnnouncementRepair::Peer& AnnouncementRepair::peer_entry(uint64_t peer) {
    if (auto it = peers_.find(peer); it != peers_.end()) return it->second;
    if (peers_.size() >= kMaxPeers) peers_.erase(peers_.begin());
    return peers_[peer];
}

AnnouncementRepair::Beat AnnouncementRepair::beat(uint64_t peer, uint64_t session_id, uint64_t now_ns,
                                                  uint64_t offer_to_ns, uint64_t own_change_ns) {
    std::lock_guard lock(mu_);
    Peer& p = peer_entry(peer);
    if (p.session_id != session_id) p = Peer{.session_id = session_id};
    if (p.beats < UINT32_MAX) ++p.beats;
    Beat b;
    b.on_session = p.beats;
    b.digest_due = p.digest_ns == 0 || now_ns < p.digest_ns || now_ns - p.digest_ns >= gap_ns();
    if (!b.digest_due) return b;
    p.digest_ns = now_ns == 0 ? 1 : now_ns;
    b.offered_after_ns = p.offered_to_ns;
    p.offered_to_ns = std::max(p.offered_to_ns, offer_to_ns);
    // Once a session (its greeting may have been lost), then once after each change that has had
    // half an interval to arrive as a relay or a greeting.
    b.tell_own =
        own_change_ns != 0 && own_change_ns != p.own_told_ns && (p.own_told_ns == 0 || own_change_ns <= offer_to_ns);
    if (b.tell_own) p.own_told_ns = own_change_ns;
    return b;
}

bool AnnouncementRepair::own_answer_due(uint64_t peer, uint64_t now_ns) {
    std::lock_guard lock(mu_);
    Peer& p = peer_entry(peer);
    if (p.own_answer_ns != 0 && now_ns >= p.own_answer_ns && now_ns - p.own_answer_ns < gap_ns()) return false;
    p.own_answer_ns = now_ns == 0 ? 1 : now_ns;
    return true;
}

void AnnouncementRepair::wanted(uint64_t peer, std::vector<announce::RepairEntry> entries, uint64_t now_ns) {
    if (entries.size() > announce::kMaxRepairEntries) entries.resize(announce::kMaxRepairEntries);
    std::lock_guard lock(mu_);
    Peer& p = peer_entry(peer);
    p.wanted = std::move(entries);
    p.wanted_ns = now_ns;
    p.want_rounds = 0;
}

std::vector<announce::RepairEntry> AnnouncementRepair::want_again(
    uint64_t peer, uint64_t now_ns, const std::function<bool(const announce::RepairEntry&)>& lacking) {
    std::vector<announce::RepairEntry> out;
    {
        std::lock_guard lock(mu_);
        auto it = peers_.find(peer);
        if (it == peers_.end() || it->second.wanted.empty()) return out;
        Peer& p = it->second;
        if (now_ns >= p.wanted_ns && now_ns - p.wanted_ns < gap_ns()) return out;
        out = std::move(p.wanted);
        p.wanted.clear();
        if (p.want_rounds >= kWantRounds) return {};
        ++p.want_rounds;
        p.wanted_ns = now_ns;
    }
    // The index and the seen table are read outside the lock.
    std::erase_if(out, [&](const announce::RepairEntry& e) { return !lacking(e); });
    if (out.empty()) return out;
    std::lock_guard lock(mu_);
    if (auto it = peers_.find(peer); it != peers_.end() && it->second.wanted.empty()) it->second.wanted = out;
    return out;
}

size_t AnnouncementRepair::peers() const {
    std::lock_guard lock(mu_);
    return peers_.size();
}

}  // namespace qel::zere::control

#include "zere/control/repair_state.hpp"

#include <algorithm>

namespace qel::zere::control {

// ---- recent announcements ----

void RecentAnnouncements::note(uint64_t origin, uint64_t version, uint64_t sender, uint64_t now_ns) {
    std::lock_guard lock(mu_);
    std::erase_if(items_, [&](const Item& i) { return i.entry.origin == origin; });
    items_.push_front(Item{announce::RepairEntry{origin, version}, sender, now_ns});
    if (items_.size() > kCapacity) items_.pop_back();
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

bool RecentAnnouncements::any_between(uint64_t from_ns, uint64_t to_ns, uint64_t peer) const {
    std::lock_guard lock(mu_);
    for (const Item& i : items_) {
        if (i.at_ns < from_ns) return false;
        if (i.at_ns <= to_ns && i.for_peer(peer)) return true;
    }
    return false;
}

size_t RecentAnnouncements::size() const {
    std::lock_guard lock(mu_);
    return items_.size();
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
    std::lock_guard lock(mu_);
    if (!own_seen_ || own_seen_->version != *version) own_seen_ = OwnVersion{*version, now_ns};
    return own_seen_;
}

AnnouncementRepair::Peer& AnnouncementRepair::peer_entry(uint64_t peer) {
    if (auto it = peers_.find(peer); it != peers_.end()) return it->second;
    if (peers_.size() >= kMaxPeers) peers_.erase(peers_.begin());
    return peers_[peer];
}

AnnouncementRepair::Beat AnnouncementRepair::beat(uint64_t peer, uint64_t session_id, uint64_t now_ns) {
    std::lock_guard lock(mu_);
    Peer& p = peer_entry(peer);
    if (p.session_id != session_id) {
        p.session_id = session_id;
        p.beats = 0;
    }
    if (p.beats < UINT32_MAX) ++p.beats;
    Beat b;
    b.on_session = p.beats;
    b.digest_due = p.digest_ns == 0 || now_ns < p.digest_ns || now_ns - p.digest_ns >= gap_ns();
    if (b.digest_due) p.digest_ns = now_ns == 0 ? 1 : now_ns;
    return b;
}

bool AnnouncementRepair::own_answer_due(uint64_t peer, uint64_t now_ns) {
    std::lock_guard lock(mu_);
    Peer& p = peer_entry(peer);
    if (p.own_answer_ns != 0 && now_ns >= p.own_answer_ns && now_ns - p.own_answer_ns < gap_ns()) return false;
    p.own_answer_ns = now_ns == 0 ? 1 : now_ns;
    return true;
}

size_t AnnouncementRepair::peers() const {
    std::lock_guard lock(mu_);
    return peers_.size();
}

}  // namespace qel::zere::control

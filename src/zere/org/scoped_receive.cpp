#include "zere/org/scoped_receive.hpp"

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <sodium.h>

#include "base/hex.hpp"
#include "base/le_bytes.hpp"
#include "base/saturating.hpp"
#include "zere/authority/grant.hpp"
#include "zere/capability/tags.hpp"
#include "zere/identity/node_id.hpp"
#include "zere/peers/peers.hpp"

namespace qel::zere::org {

// ---- replay cache --------------------------------------------------------------------------------

void OrgScopedReplayCache::erase(std::map<ScopedReplayKey, Value>::iterator it) {
    by_expiry_.erase({it->second.expires_at, it->first});
    auto p = per_peer_.find(it->second.from_node);
    if (p != per_peer_.end()) {
        const size_t before = p->second.size();
        p->second.erase(it->second.ticket);
        by_size_.erase({before, p->first});
        if (p->second.empty())
            per_peer_.erase(p);
        else
            by_size_.insert({p->second.size(), p->first});
    }
    entries_.erase(it);
}

void OrgScopedReplayCache::purge(uint64_t now_secs) {
    while (!by_expiry_.empty() && by_expiry_.begin()->first <= now_secs) {
        auto it = entries_.find(by_expiry_.begin()->second);
        if (it == entries_.end()) {
            by_expiry_.erase(by_expiry_.begin());
            continue;
        }
        erase(it);
    }
}

bool OrgScopedReplayCache::evict_oldest_of(uint64_t node_id) {
    auto p = per_peer_.find(node_id);
    if (p == per_peer_.end() || p->second.empty()) return false;
    auto it = entries_.find(p->second.begin()->second);
    if (it == entries_.end()) return false;
    erase(it);
    evictions_.fetch_add(1, std::memory_order_relaxed);
    return true;
}

OrgScopedReplayCache::Verdict OrgScopedReplayCache::admit(const ScopedReplayKey& key, uint64_t from_node, uint8_t hop,
                                                          uint64_t now_secs) {
    std::lock_guard lock(mu_);
    purge(now_secs);
    if (auto it = entries_.find(key); it != entries_.end()) {
        if (hop < it->second.hop) {
            it->second.hop = hop;
            return Verdict::Reseen;
        }
        return Verdict::Duplicate;
    }
    auto p = per_peer_.find(from_node);
    const size_t mine = p == per_peer_.end() ? 0 : p->second.size();
    bool room = true;
    if (mine >= kPerPeer) {
        room = evict_oldest_of(from_node);
    } else if (entries_.size() >= kCapacity) {
        const size_t peers = per_peer_.size() + (mine == 0 ? 1 : 0);
        const size_t fair = std::max<size_t>(1, kCapacity / peers);
        room = evict_oldest_of(mine >= fair || by_size_.empty() ? from_node : by_size_.rbegin()->second);
    }
    if (!room) {
        refused_.fetch_add(1, std::memory_order_relaxed);
        return Verdict::Refused;
    }
    const uint64_t expires = saturating_add(now_secs, kLifetimeSecs);
    const uint64_t ticket = next_ticket_++;
    entries_.emplace(key, Value{expires, from_node, hop, ticket});
    by_expiry_.insert({expires, key});
    Order& order = per_peer_[from_node];
    if (!order.empty()) by_size_.erase({order.size(), from_node});
    order.emplace(ticket, key);
    by_size_.insert({order.size(), from_node});
    return Verdict::New;
}

void OrgScopedReplayCache::forget(const ScopedReplayKey& key) {
    std::lock_guard lock(mu_);
    if (auto it = entries_.find(key); it != entries_.end()) erase(it);
}

size_t OrgScopedReplayCache::size() const {
    std::lock_guard lock(mu_);
    return entries_.size();
}

size_t OrgScopedReplayCache::peer_count(uint64_t node_id) const {
    std::lock_guard lock(mu_);
    auto it = per_peer_.find(node_id);
    return it == per_peer_.end() ? 0 : it->second.size();
}

// ---- flooding ------------------------------------------------------------------------------------

namespace {

// Takes the flood out of the book when it ends (finished or aborted); an evicted flood is gone already.
struct FloodInFlight {
    std::shared_ptr<PeerFlood::Book> book;
    uint64_t peer = 0;
    uint64_t id = 0;
    ~FloodInFlight() {
        if (!book) return;
        rt::JoinHandle<void> own;
        std::lock_guard lock(book->mu);
        (void)book->remove(peer, id, &own);
        own.detach();
    }
};

rt::Task<void> scoped_flood_task(node::SubprotocolSendContext send, node::NodeShutdown shutdown, uint64_t except_node,
                                 Bytes event, std::shared_ptr<PeerFlood::Book> book, uint64_t flood_id) {
    FloodInFlight guard{std::move(book), except_node, flood_id};
    std::vector<uint64_t> peers;
    send.peers->peers->for_each([&](const uint64_t& id, const auto&) {
        if (id != except_node) peers.push_back(id);
    });
    for (uint64_t peer : peers) {
        if (shutdown.is_set()) co_return;
        auto sent = co_await node::send_subprotocol(send, peer, kScopedSubprotocol, event);
        (void)sent;  // best effort: a peer that cannot be reached gets the next copy from another
    }
}

}  // namespace

bool PeerFlood::Book::remove(uint64_t peer, uint64_t id, rt::JoinHandle<void>* out) {
    auto p = by_peer.find(peer);
    if (p == by_peer.end()) return false;
    auto& tasks = p->second;
    auto it = std::find_if(tasks.begin(), tasks.end(), [id](const Task& t) { return t.id == id; });
    if (it == tasks.end()) return false;
    if (out) *out = std::move(it->handle);
    by_size.erase({tasks.size(), peer});
    tasks.erase(it);
    if (tasks.empty())
        by_peer.erase(p);
    else
        by_size.insert({tasks.size(), peer});
    --total;
    return true;
}

PeerFlood::PeerFlood(rt::RuntimeHandle runtime, node::SubprotocolSendContext send, node::NodeShutdown shutdown)
    : runtime_(std::move(runtime)), send_(std::move(send)), shutdown_(std::move(shutdown)) {}

uint64_t PeerFlood::in_flight() const {
    std::lock_guard lock(book_->mu);
    return book_->total;
}

uint64_t PeerFlood::in_flight_of(uint64_t node_id) const {
    std::lock_guard lock(book_->mu);
    auto it = book_->by_peer.find(node_id);
    return it == book_->by_peer.end() ? 0 : it->second.size();
}

std::optional<uint64_t> PeerFlood::Book::take(uint64_t peer, size_t cap, rt::JoinHandle<void>* evicted) {
    std::lock_guard lock(mu);
    if (total >= cap) {
        auto mine = by_peer.find(peer);
        const size_t held = mine == by_peer.end() ? 0 : mine->second.size();
        const size_t peers = by_peer.size() + (held == 0 ? 1 : 0);
        const size_t fair = std::max<size_t>(1, cap / peers);
        if (held >= fair || by_size.empty()) return std::nullopt;
        const uint64_t largest = by_size.rbegin()->second;
        const uint64_t oldest = by_peer.at(largest).front().id;
        (void)remove(largest, oldest, evicted);
        evictions.fetch_add(1, std::memory_order_relaxed);
    }
    const uint64_t id = next_id++;
    auto& tasks = by_peer[peer];
    if (!tasks.empty()) by_size.erase({tasks.size(), peer});
    tasks.push_back(Task{id, {}});
    by_size.insert({tasks.size(), peer});
    ++total;
    return id;
}

bool PeerFlood::Book::file(uint64_t peer, uint64_t id, rt::JoinHandle<void>& handle) {
    std::lock_guard lock(mu);
    auto p = by_peer.find(peer);
    if (p == by_peer.end()) return false;
    for (auto& t : p->second)
        if (t.id == id) {
            t.handle = std::move(handle);
            return true;
        }
    return false;
}

bool PeerFlood::flood(uint64_t except_node, Bytes event) {
    if (shutdown_.is_set() || !runtime_ || !send_.peers) return false;
    rt::JoinHandle<void> evicted;
    const auto id = book_->take(except_node, kMaxFloodTasks, &evicted);
    if (!id) return false;
    // Outside the book's lock: the aborted flood's guard takes it.
    evicted.abort();
    auto handle = rt::spawn(runtime_, scoped_flood_task(send_, shutdown_, except_node, std::move(event), book_, *id));
    // A flood that finished (or was evicted) before its handle was filed runs on unobserved.
    if (!book_->file(except_node, *id, handle)) handle.detach();
    return true;
}

// ---- per-event checks ----------------------------------------------------------------------------

namespace {

constexpr size_t kScopedEventHeader = 2;                             // message type, hop count
constexpr size_t kScopedCiphertextLenAt = kScopedEventHeader + 325;  // the record's n field

uint16_t scoped_read_u16(std::span<const uint8_t> b, size_t at) { return le::get<uint16_t>(b, at); }

bool scoped_is_zero(const Id32& id) {
    return std::all_of(id.begin(), id.end(), [](uint8_t b) { return b == 0; });
}

uint32_t scoped_floor_of(const authority::FloorSnapshot* floors, const Id32& org, const Id32& member) {
    if (!floors) return 0;
    auto it = floors->find(authority::FloorKey{org, member});
    return it == floors->end() ? 0 : it->second;
}

}  // namespace

std::optional<CheckedScopedRecord> check_scoped_event(std::span<const uint8_t> event, uint64_t from_node,
                                                      uint64_t now_secs) {
    if (from_node == 0) return std::nullopt;
    if (event.size() < 3 || event[0] != kScopedEventType || event.size() < kScopedEventMin ||
        event.size() > kScopedEventMax || event[2] != kScopedRecordFormat)
        return std::nullopt;
    const size_t n = scoped_read_u16(event, kScopedCiphertextLenAt);
    if (n < kScopedTagLen || event.size() != kScopedEventMin + n) return std::nullopt;
    const auto record_bytes = event.subspan(kScopedEventHeader);
    auto record = ScopedAnnouncement::decode(record_bytes);
    if (!record || !verify_scoped_announcement_encoded(record_bytes)) return std::nullopt;
    const uint8_t hop = event[1];
    if (hop == 0 && derive_node_id(std::span<const uint8_t, 32>(record->entity_id)) != from_node) return std::nullopt;
    if (now_secs >= saturating_add(record->expires_at, kScopedFreshnessSkewSecs)) return std::nullopt;
    return CheckedScopedRecord{std::move(*record), hop};
}

bool OrgKeyPoints::is_valid(const Id32& key) {
    {
        std::lock_guard lock(mu_);
        if (std::find(valid_.begin(), valid_.end(), key) != valid_.end()) return true;
    }
    if (!is_valid_ed25519_point(std::span<const uint8_t, 32>(key))) return false;
    std::lock_guard lock(mu_);
    if (std::find(valid_.begin(), valid_.end(), key) != valid_.end()) return true;
    if (valid_.size() >= kCapacity) valid_.clear();
    valid_.push_back(key);
    return true;
}

size_t OrgKeyPoints::size() const {
    std::lock_guard lock(mu_);
    return valid_.size();
}

bool verify_scoped_owner_cert(const OwnerCert& cert, const Id32& entity_id, const Id32& expected_org, uint64_t now_secs,
                              uint64_t skew_secs, const authority::FloorSnapshot* floors, OrgKeyPoints* org_keys) {
    if (cert.member != entity_id || cert.org != expected_org) return false;
    // check_at covers the skew cap, the window (order and length), the org key, the org signature and
    // the time.
    const uint8_t verdict = org_keys ? cert.check_at(now_secs, skew_secs, org_keys->is_valid(cert.org))
                                     : cert.check_at(now_secs, skew_secs);
    if (verdict != authority::kOrgCertValid) return false;
    return cert.generation >= scoped_floor_of(floors, cert.org, cert.member);
}

// ---- the receiver --------------------------------------------------------------------------------

OrgScopedReceiver::OrgScopedReceiver(OrgScopedReceiveParts parts) : parts_(std::move(parts)) {}

bool OrgScopedReceiver::reject() {
    counters_->rejected.fetch_add(1, std::memory_order_relaxed);
    return false;
}

void OrgScopedReceiver::note_undecodable_body(const ScopedAnnouncement& rec, CapabilityBodyError error,
                                              uint64_t now_secs) {
    const uint64_t total = counters_->undecodable_bodies.fetch_add(1, std::memory_order_relaxed) + 1;
    // One line per kBodyLogGapSecs at most, whatever a peer sends; the counter has every one.
    {
        std::lock_guard lock(body_log_mu_);
        if (body_logged_ && now_secs < saturating_add(body_logged_at_, kBodyLogGapSecs)) return;
        body_logged_ = true;
        body_logged_at_ = now_secs;
    }
    const std::string line =
        fmt::format("org-scoped announcement refused: capability body of entity {} version {}: {} ({} so far)\n",
                    hex_encode(rec.entity_id), rec.version, to_string(error), total);
    std::fwrite(line.data(), 1, line.size(), stderr);
}

void OrgScopedReceiver::handle_event(std::span<const uint8_t> event, uint64_t from_node) {
    const uint64_t now = parts_.clock->wall_secs();
    auto checked = check_scoped_event(event, from_node, now);
    if (!checked) {
        counters_->dropped.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    const ScopedAnnouncement& rec = checked->record;
    const ScopedReplayKey key{rec.entity_id, rec.grant_id, rec.audience_id, rec.version};
    const auto verdict = replay_.admit(key, from_node, checked->hop, now);
    if (verdict == OrgScopedReplayCache::Verdict::Refused) {
        counters_->replay_refused.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    if (verdict == OrgScopedReplayCache::Verdict::Duplicate) return;

    // Flood before applying, for new and re-seen records alike: relaying never waits on reading.
    if (checked->hop < kMaxScopedHop && parts_.flood) {
        std::vector<uint8_t> copy(event.begin(), event.end());
        copy[1] = static_cast<uint8_t>(checked->hop + 1);
        if (parts_.flood->flood(from_node, Bytes(std::move(copy))))
            counters_->flooded.fetch_add(1, std::memory_order_relaxed);
        else
            counters_->flood_refused.fetch_add(1, std::memory_order_relaxed);
    }
    if (verdict != OrgScopedReplayCache::Verdict::New) return;
    if (!readable_now(rec)) {
        unread_.keep(rec, from_node);
        return;
    }
    if (apply(rec)) replay_.forget(key);
}

bool OrgScopedReceiver::readable_now(const ScopedAnnouncement& rec) const {
    auto authority = parts_.installed_authority ? parts_.installed_authority->load(std::memory_order_acquire) : nullptr;
    if (!authority) return false;
    if (scoped_is_zero(rec.grant_id)) return true;
    if (!parts_.grant_audiences) return false;
    auto entry = parts_.grant_audiences->find(rec.grant_id);
    return entry && entry->record.audience_id == rec.audience_id;
}

void OrgScopedReceiver::retry_unread() {
    for (auto& kept : unread_.take_all(parts_.clock->wall_secs())) {
        const ScopedAnnouncement& rec = kept.record;
        if (!readable_now(rec)) {
            unread_.keep(rec, kept.from_node);
            continue;
        }
        if (apply(rec)) replay_.forget(ScopedReplayKey{rec.entity_id, rec.grant_id, rec.audience_id, rec.version});
    }
}

// ---- records not readable yet ---------------------------------------------------------------------

void UnreadScopedRecords::evict_oldest(std::optional<uint64_t> from_node) {
    auto oldest = entries_.end();
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
        if (from_node && it->second.kept.from_node != *from_node) continue;
        if (oldest == entries_.end() || it->second.ticket < oldest->second.ticket) oldest = it;
    }
    if (oldest == entries_.end()) return;
    entries_.erase(oldest);
    evictions_.fetch_add(1, std::memory_order_relaxed);
}

void UnreadScopedRecords::keep(const ScopedAnnouncement& record, uint64_t from_node) {
    std::lock_guard lock(mu_);
    const Key key{record.entity_id, record.grant_id, record.audience_id};
    if (auto it = entries_.find(key); it != entries_.end()) {
        if (it->second.kept.record.version > record.version) return;  // a newer one is kept already
        entries_.erase(it);
    }
    const auto held = static_cast<size_t>(std::count_if(
        entries_.begin(), entries_.end(), [&](const auto& kv) { return kv.second.kept.from_node == from_node; }));
    if (held >= kPerPeer) evict_oldest(from_node);
    if (entries_.size() >= kCapacity) evict_oldest(std::nullopt);
    entries_.emplace(key, Entry{Kept{record, from_node}, next_ticket_++});
}

std::vector<UnreadScopedRecords::Kept> UnreadScopedRecords::take_all(uint64_t now_secs) {
    std::map<Key, Entry> taken;
    {
        std::lock_guard lock(mu_);
        taken.swap(entries_);
    }
    std::vector<std::pair<uint64_t, Kept>> ordered;
    for (auto& [key, e] : taken)
        if (now_secs < saturating_add(e.kept.record.expires_at, kScopedFreshnessSkewSecs))
            ordered.emplace_back(e.ticket, std::move(e.kept));
    std::sort(ordered.begin(), ordered.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<Kept> out;
    out.reserve(ordered.size());
    for (auto& [ticket, kept] : ordered) out.push_back(std::move(kept));
    return out;
}

size_t UnreadScopedRecords::size() const {
    std::lock_guard lock(mu_);
    return entries_.size();
}

namespace {

// Back to the runtime's queue first: spawned from a worker, a task begins on the spawning thread, inside
// the listener, where the installation may hold locks of its own.
rt::Task<void> retry_unread_task(std::weak_ptr<OrgScopedReceiver> receiver) {
    co_await boost::asio::post(co_await boost::asio::this_coro::executor, boost::asio::use_awaitable);
    if (auto r = receiver.lock()) r->retry_unread();
}

}  // namespace

void retry_unread_on_audience_change(const std::shared_ptr<OrgScopedReceiver>& receiver, rt::RuntimeHandle runtime) {
    if (!receiver->parts().grant_audiences) return;
    // Not in the caller's turn (the task goes back to the queue first): an installation may hold locks
    // of its own while it registers.
    receiver->parts().grant_audiences->set_change_listener(
        [weak = std::weak_ptr<OrgScopedReceiver>(receiver), runtime = std::move(runtime)] {
        rt::spawn(runtime, retry_unread_task(weak)).detach();
    });
}

rt::Task<void> unread_retry_loop(node::NodeShutdown shutdown, rt::watch::Receiver<uint64_t> authority_generation,
                                 std::weak_ptr<OrgScopedReceiver> receiver) {
    (void)authority_generation.borrow_and_update();
    if (auto r = receiver.lock()) r->retry_unread();
    for (;;) {
        if (shutdown.is_set()) co_return;
        auto woke = co_await shutdown.race(authority_generation.changed());
        if (!woke || !*woke) co_return;  // shutdown, or the generation's sender is gone
        (void)authority_generation.borrow_and_update();
        auto r = receiver.lock();
        if (!r) co_return;
        r->retry_unread();
    }
}

bool OrgScopedReceiver::apply(const ScopedAnnouncement& rec) {
    const uint64_t now = parts_.clock->wall_secs();
    // 1-2: the authority and its revocation state, as snapshots.
    auto authority = parts_.installed_authority ? parts_.installed_authority->load(std::memory_order_acquire) : nullptr;
    if (!authority) return false;
    const auto core = authority->revocation_state();
    std::shared_ptr<const authority::FloorSnapshot> floors;
    uint64_t core_generation = 0;
    if (core) {
        core_generation = core->generation();
        if (core->exhausted()) return false;
        floors = core->snapshot();
    }
    const Id32& owner_org = authority->owner_org();
    const uint64_t skew = authority->membership().verification_skew_secs;
    if (authority->membership().owner_cert.generation < scoped_floor_of(floors.get(), owner_org, parts_.own_entity_id))
        return reject();

    // 3: the audience.
    const bool owner = scoped_is_zero(rec.grant_id);
    std::shared_ptr<const GrantAudienceRegistry::Map> grants;
    std::shared_ptr<const GrantAudienceEntry> entry;
    if (!owner) {
        if (!parts_.grant_audiences) return false;
        grants = parts_.grant_audiences->snapshot();
        auto it = grants->find(rec.grant_id);
        if (it == grants->end() || it->second->record.audience_id != rec.audience_id) return false;
        entry = it->second;
    }

    // 4-5: the audience's own conditions.
    if (owner) {
        if (rec.org_id != owner_org || rec.audience_id != authority->owner_audience().audience_id) return reject();
    } else {
        const ProviderGrant& g = entry->grant;
        if (entry->record.grant_id != g.grant_id || !g.binding) return reject();
        if (entry->record.audience_id != g.binding->audience_id) return reject();
        if (audience_commitment(std::span<const uint8_t, 32>(entry->record.secret)) != g.binding->commitment)
            return reject();
        if (rec.audience_id != entry->record.audience_id || rec.grant_id != g.grant_id) return reject();
        // check_at runs the grant's own checks (window, fields, issuer key, signature) before the time.
        if (g.check_at(now, skew) != authority::kOrgCertValid) return reject();
        if (g.grantee_org != owner_org || !g.has_right(kRightDiscover)) return reject();
        if (rec.org_id != g.issuer_org) return reject();
        const bool covered =
            g.target_kind == GrantTargetKind::AnyNodeOwnedBy ? g.target == g.issuer_org : g.target == rec.entity_id;
        if (!covered) return reject();
    }

    // 6-7: the announcer's certificate and the record's freshness.
    const Id32& expected_org = owner ? owner_org : entry->grant.issuer_org;
    if (!verify_scoped_owner_cert(rec.owner_cert, rec.entity_id, expected_org, now, skew, floors.get(), &org_keys_))
        return reject();
    uint64_t expiry = std::min(rec.expires_at, rec.owner_cert.not_after);
    if (!owner) expiry = std::min(expiry, entry->grant.not_after);
    if (now >= saturating_add(expiry, skew)) return reject();

    // 8: open.
    std::array<uint8_t, 32> key{};
    key = owner ? authority->owner_audience().audience_secret : entry->record.secret;
    auto body = open_scoped_announcement(rec, std::span<const uint8_t, 32>(key));
    sodium_memzero(key.data(), key.size());
    if (!body) return reject();

    // 9: the capabilities.
    std::vector<OrgCapabilityId> ids;
    if (owner) {
        // A body that does not read is refused: filed as an empty set, it would silently withdraw the
        // announcer's capabilities.
        auto caps = read_capability_body(*body);
        if (!caps) {
            note_undecodable_body(rec, caps.error(), now);
            return reject();
        }
        for (const auto& text : caps->tags)
            if (auto tag = capability::Tag::parse(text)) ids.push_back(org_capability_id(tag->to_string()));
        std::sort(ids.begin(), ids.end());
        ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    } else {
        auto caps = decode_capability_body(*body);
        if (!caps || caps->tags.size() != 1 || !caps->metadata.empty()) return reject();
        if (encode_capability_body(caps->tags) != *body) return reject();
        const Id32 id = org_capability_id(caps->tags.front());
        if (id != entry->grant.capability_id) return reject();
        ids.push_back(id);
    }

    // 10: nothing checked above may have been superseded meanwhile.
    std::lock_guard apply(apply_lock_);
    {
        auto now_authority = parts_.installed_authority->load(std::memory_order_acquire);
        const bool same_authority = now_authority == authority && !authority->closed();
        const auto now_core = authority->revocation_state();
        const bool same_store = now_core == core;
        const bool same_state = same_store && (!core || (core->generation() == core_generation && !core->exhausted()));
        const bool same_grants = owner || (parts_.grant_audiences && parts_.grant_audiences->snapshot() == grants);
        if (!same_authority || !same_state || !same_grants) {
            counters_->superseded.fetch_add(1, std::memory_order_relaxed);
            // A state that can no longer advance will not admit the record later either.
            return !(same_store && core && core->exhausted());
        }
    }

    // 11-14: the index update, published under the publish lock.
    OrgIndexEntry e;
    e.audience = owner ? OrgAudienceKey{kOwnerAudienceKind, rec.org_id, rec.audience_id}
                       : OrgAudienceKey{kGrantAudienceKind, rec.grant_id, rec.audience_id};
    e.entity_id = rec.entity_id;
    e.body = std::move(*body);
    e.version = rec.version;
    e.expires_at = expiry;
    e.cert_generation = rec.owner_cert.generation;
    e.org_id = rec.org_id;
    e.capability_ids = std::move(ids);
    auto installed_grant = [&grants, this](const Id32& grant_id) {
        auto snap = grants ? grants : (parts_.grant_audiences ? parts_.grant_audiences->snapshot() : nullptr);
        return snap && snap->contains(grant_id);
    };
    OrgIndexOutcome outcome;
    {
        std::unique_lock publish(parts_.generation->publish_lock());
        uint64_t before = 0, after = 0;
        {
            std::lock_guard index(parts_.index->index_mutex());
            before = parts_.index->main_generation();
            outcome = parts_.index->upsert(std::move(e), now, installed_grant);
            after = parts_.index->main_generation();
        }
        parts_.generation->publish(before, after);
    }
    switch (outcome) {
        case OrgIndexOutcome::Inserted: counters_->inserted.fetch_add(1, std::memory_order_relaxed); break;
        case OrgIndexOutcome::Replaced: counters_->replaced.fetch_add(1, std::memory_order_relaxed); break;
        case OrgIndexOutcome::Stale: counters_->stale.fetch_add(1, std::memory_order_relaxed); break;
        case OrgIndexOutcome::TooManyCapabilities:
            counters_->too_many_capabilities.fetch_add(1, std::memory_order_relaxed);
            break;
        case OrgIndexOutcome::Full: counters_->full.fetch_add(1, std::memory_order_relaxed); break;
    }
    return outcome == OrgIndexOutcome::Full;
}

}  // namespace qel::zere::org

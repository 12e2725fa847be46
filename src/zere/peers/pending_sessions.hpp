#pragma once
// What keeps a handshake message 1 that someone captured and sends again from breaking a live session.
//
// Message 1 of the mesh handshake carries no time and the responder keeps no state between messages,
// so a copy replayed later (without the pre-shared key) still reads; the session it yields is one
// nobody can use, since its keys need the initiator's ephemeral secret. Two rules follow:
//   - SeenEphemerals: the initiator ephemerals (the first 32 bytes of message 1, sent in clear) of the
//     message 1s this node answered recently. A repeat is refused before any Diffie-Hellman. Bounded:
//     the oldest of `kCapacity` entries goes first.
//   - PendingSessions: a handshake for a peer that already has a session does not replace it. The new
//     session waits here, keyed by its session id, until a packet under its keys arrives (the
//     initiator proving it holds them); only then is it installed (`promote`). Entries that are never
//     proven expire. Bounded in all and per peer: at the peer's share the peer's oldest entry goes
//     (others' claims never block a peer's own re-handshake); at the table's cap a refusal is counted.
//   - A proven session for a peer whose session is alive does not replace it at once either: anyone
//     holding the mesh key can make a handshake under any id. It is held as the peer's candidate
//     while the old session is probed, and replaces it only when the old one answers nothing (a
//     restarted peer lost the old keys); an answer keeps the old session and drops the candidate
//     (`claims_refused`). One candidate per peer, the newest. A candidate is installed at once
//     (`install_now`) when what its initiator sends on it meanwhile proves a later life of the peer:
//     an announcement its entity signed after everything this node holds of the peer, naming a new
//     static key (connect/announce.hpp, AnnouncementPush::proves_later_life).
//   - The peer's own word installs a held-aside session at once, parked or candidate (`vouch`): its
//     session-moved notice, which comes on the session this node holds for it and names the new one
//     (connect/session_moved.hpp).

#include <array>
#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "zere/wire/session.hpp"

namespace qel::zere::peers {

using Ephemeral = std::array<uint8_t, 32>;

class SeenEphemerals {
public:
    static constexpr size_t kCapacity = 16384;

    bool contains(const Ephemeral& e) const {
        std::lock_guard lock(mu_);
        return set_.contains(e);
    }
    // Records `e`; false when it was already there.
    bool insert(const Ephemeral& e) {
        std::lock_guard lock(mu_);
        if (!set_.insert(e).second) return false;
        order_.push_back(e);
        if (order_.size() > kCapacity) {
            set_.erase(order_.front());
            order_.pop_front();
        }
        return true;
    }
    size_t size() const {
        std::lock_guard lock(mu_);
        return set_.size();
    }

private:
    struct Hash {
        size_t operator()(const Ephemeral& e) const noexcept {
            // Ephemeral public keys are uniformly random: their first bytes are a hash already.
            size_t h = 0;
            for (size_t i = 0; i < sizeof h; ++i) h = (h << 8) | e[i];
            return h;
        }
    };
    mutable std::mutex mu_;
    std::unordered_set<Ephemeral, Hash> set_;
    std::deque<Ephemeral> order_;
};

class PendingSessions {
public:
    static constexpr size_t kMaxTotal = 1024;
    static constexpr size_t kMaxPerPeer = 4;

    struct Entry {
        uint64_t peer = 0;
        // Built from the handshake's keys; used only to check the proving packet.
        std::shared_ptr<Session> session;
        // Installs the session for real (the responder's installer with everything it needs). Given
        // the id of the peer's session on which the peer vouched for it (its session-moved notice,
        // connect/session_moved.hpp), over that session at once; otherwise as a proven claim.
        std::function<void(std::optional<uint64_t> vouched_on)> promote;
        uint64_t expires_ns = 0;  // node clock, monotonic
    };

    // Parks `entry` under its session id. Expired entries go first; false (and counted) when the
    // table or the peer's share of it is full.
    bool add(uint64_t session_id, Entry entry, uint64_t now_ns) {
        std::lock_guard lock(mu_);
        expire_locked(now_ns);
        size_t of_peer = 0;
        auto oldest = entries_.end();
        for (auto it = entries_.begin(); it != entries_.end(); ++it) {
            if (it->second.peer != entry.peer) continue;
            ++of_peer;
            if (oldest == entries_.end() || it->second.expires_ns < oldest->second.expires_ns) oldest = it;
        }
        if (of_peer >= kMaxPerPeer) {
            entries_.erase(oldest);
            superseded_.fetch_add(1, std::memory_order_relaxed);
        } else if (entries_.size() >= kMaxTotal) {
            refused_.fetch_add(1, std::memory_order_relaxed);
            return false;
        }
        entries_[session_id] = std::move(entry);
        return true;
    }

    // What a candidate holds while its peer's live session is probed: the session, to read what its
    // initiator sends meanwhile, and what installs it at once over the live one (true when it did).
    struct Candidacy {
        std::shared_ptr<Session> session;
        std::function<bool()> install_now;
    };

    // Makes `session_id` the candidate to displace `peer`'s live session (replacing an earlier one);
    // false when the table of candidates is full.
    bool begin_displacing(uint64_t peer, uint64_t session_id, Candidacy candidacy = {}) {
        std::lock_guard lock(mu_);
        auto it = candidates_.find(peer);
        if (it == candidates_.end() && candidates_.size() >= kMaxTotal) {
            refused_.fetch_add(1, std::memory_order_relaxed);
            return false;
        }
        if (it != candidates_.end()) candidate_peers_.erase(it->second.session_id);
        candidates_[peer] = Candidate{session_id, std::move(candidacy)};
        candidate_peers_[session_id] = peer;
        return true;
    }
    bool is_candidate(uint64_t peer, uint64_t session_id) const {
        std::lock_guard lock(mu_);
        auto it = candidates_.find(peer);
        return it != candidates_.end() && it->second.session_id == session_id;
    }
    // The peer and session of the candidate `session_id`, if it is one.
    struct CandidateSession {
        uint64_t peer = 0;
        std::shared_ptr<Session> session;
    };
    std::optional<CandidateSession> candidate_session(uint64_t session_id) const {
        std::lock_guard lock(mu_);
        auto by_id = candidate_peers_.find(session_id);
        if (by_id == candidate_peers_.end()) return std::nullopt;
        auto it = candidates_.find(by_id->second);
        if (it == candidates_.end() || !it->second.candidacy.session) return std::nullopt;
        return CandidateSession{by_id->second, it->second.candidacy.session};
    }
    // Ends the candidacy of `session_id` by installing it now (its claim proven otherwise than by the
    // old session's silence); false when it is no longer the candidate or the install did not happen.
    bool install_now(uint64_t peer, uint64_t session_id) {
        std::function<bool()> install;
        {
            std::lock_guard lock(mu_);
            auto it = candidates_.find(peer);
            if (it == candidates_.end() || it->second.session_id != session_id) return false;
            install = std::move(it->second.candidacy.install_now);
            candidate_peers_.erase(session_id);
            candidates_.erase(it);
        }
        if (!install || !install()) return false;
        installed_early_.fetch_add(1, std::memory_order_relaxed);
        return true;
    }
    // Ends the candidacy of `session_id` (no-op when a newer one took its place); `refused` when the
    // peer's live session answered.
    void end_displacing(uint64_t peer, uint64_t session_id, bool refused) {
        std::lock_guard lock(mu_);
        if (auto it = candidates_.find(peer); it != candidates_.end() && it->second.session_id == session_id) {
            candidate_peers_.erase(session_id);
            candidates_.erase(it);
        }
        if (refused) claims_refused_.fetch_add(1, std::memory_order_relaxed);
    }

    // The session waiting under `session_id`, unless expired.
    std::shared_ptr<Session> find(uint64_t session_id, uint64_t now_ns) const {
        std::lock_guard lock(mu_);
        auto it = entries_.find(session_id);
        if (it == entries_.end() || it->second.expires_ns <= now_ns) return nullptr;
        return it->second.session;
    }

    // The peer vouched for `session_id` on its session `on_session` (the one it replaces): a candidate
    // of the peer is installed at once, a parked entry of the peer is taken (with the peer's other
    // entries) and promoted as vouched. False when `session_id` is neither of the peer's.
    bool vouch(uint64_t peer, uint64_t session_id, uint64_t on_session) {
        std::function<void(std::optional<uint64_t>)> promote;
        {
            std::lock_guard lock(mu_);
            auto c = candidates_.find(peer);
            if (c == candidates_.end() || c->second.session_id != session_id) {
                auto it = entries_.find(session_id);
                if (it == entries_.end() || it->second.peer != peer) return false;
                promote = take_locked(it);
            }
        }
        if (!promote) return install_now(peer, session_id);
        promote(on_session);
        return true;
    }

    // Removes the entry of `session_id` (the proof came) and every other pending entry of its peer
    // (they are superseded), and returns its promotion.
    std::function<void(std::optional<uint64_t>)> take(uint64_t session_id) {
        std::lock_guard lock(mu_);
        auto it = entries_.find(session_id);
        if (it == entries_.end()) return {};
        return take_locked(it);
    }

    size_t size() const {
        std::lock_guard lock(mu_);
        return entries_.size();
    }
    uint64_t refused() const noexcept { return refused_.load(std::memory_order_relaxed); }
    // Entries that gave their place to a newer one of the same peer.
    uint64_t superseded() const noexcept { return superseded_.load(std::memory_order_relaxed); }
    // Proven sessions dropped because the peer's live session answered.
    uint64_t claims_refused() const noexcept { return claims_refused_.load(std::memory_order_relaxed); }
    // Candidates installed before the probe of the old session ended (install_now).
    uint64_t installed_early() const noexcept { return installed_early_.load(std::memory_order_relaxed); }

private:
    // The promotion of the entry at `it`, with every pending entry of its peer removed.
    std::function<void(std::optional<uint64_t>)> take_locked(std::unordered_map<uint64_t, Entry>::iterator it) {
        auto promote = std::move(it->second.promote);
        const uint64_t peer = it->second.peer;
        std::erase_if(entries_, [peer](const auto& kv) { return kv.second.peer == peer; });
        return promote;
    }

    void expire_locked(uint64_t now_ns) {
        std::erase_if(entries_, [now_ns](const auto& kv) { return kv.second.expires_ns <= now_ns; });
    }

    mutable std::mutex mu_;
    std::unordered_map<uint64_t, Entry> entries_;
    struct Candidate {
        uint64_t session_id = 0;
        Candidacy candidacy;
    };
    std::unordered_map<uint64_t, Candidate> candidates_;      // peer -> its candidate
    std::unordered_map<uint64_t, uint64_t> candidate_peers_;  // candidate session id -> peer
    std::atomic<uint64_t> refused_{0};
    std::atomic<uint64_t> superseded_{0};
    std::atomic<uint64_t> claims_refused_{0};
    std::atomic<uint64_t> installed_early_{0};
};

}  // namespace qel::zere::peers

#include "zere/peers/peer_lives.hpp"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "zere/peers/session_trace.hpp"

namespace qel::zere::peers {

std::string PeerLives::failure_text(uint64_t peer, std::string_view cause) {
    return fmt::format("peer {:#x} failed: {}", peer, cause);
}

void PeerLives::listen(std::weak_ptr<const void> owner, Listener listener) {
    std::lock_guard lock(mu_);
    listeners_.add(std::move(owner), std::move(listener));
}

void PeerLives::count_locked() {
    failed_count_.store(failed_held_, std::memory_order_release);
    marked_count_.store(records_.size(), std::memory_order_release);
}

void PeerLives::erase_locked(std::unordered_map<uint64_t, Record>::iterator it) {
    if (it->second.failure) --failed_held_;
    if (it->second.state == PeerState::Suspected) --suspected_held_;
    records_.erase(it);
    count_locked();
}

OwnedListeners<PeerLives::BackListener>::Live PeerLives::clear_locked(
    std::unordered_map<uint64_t, Record>::iterator it) {
    const bool was_failed = it->second.failure.has_value();
    erase_locked(it);
    return was_failed ? back_listeners_.live() : OwnedListeners<BackListener>::Live{};
}

bool PeerLives::clears_locked(const Record& r, uint64_t since_ns, uint64_t session_id, bool proves_id) const {
    // A suspicion is silence only: traffic on any session of the peer ends it. A failure is cleared
    // only where the claim rule allows (above).
    if (!r.failure) return r.since_ns <= since_ns;
    if (r.failure->at_ns > since_ns) return false;
    const bool same_session = session_id != 0 && r.failure->session_id == session_id;
    return proves_id || same_session;
}

bool PeerLives::fail(uint64_t peer, uint64_t session_id, std::string_view cause, uint64_t now_ns,
                     uint64_t silent_since_wall_ns, bool proven) {
    PeerFailureRecord record{peer,   session_id,        failure_text(peer, cause), now_ns, silent_since_wall_ns,
                             proven, std::string(cause)};
    OwnedListeners<Listener>::Live live;
    {
        std::lock_guard lock(mu_);
        auto found = records_.find(peer);
        if (found != records_.end() && found->second.failure) return false;
        bool keep = true;
        if (failed_held_ >= kMaxFailed) {
            // Unproven before proven, then the oldest.
            auto victim = records_.end();
            for (auto it = records_.begin(); it != records_.end(); ++it) {
                if (!it->second.failure) continue;
                if (victim == records_.end() ||
                    std::pair(it->second.failure->proven, it->second.failure->at_ns) <
                        std::pair(victim->second.failure->proven, victim->second.failure->at_ns))
                    victim = it;
            }
            keep = proven || !victim->second.failure->proven;
            if (keep) erase_locked(victim);
        }
        found = records_.find(peer);
        if (keep) {
            if (found == records_.end()) found = records_.emplace(peer, Record{}).first;
            if (found->second.state == PeerState::Suspected) --suspected_held_;
            found->second.state = PeerState::Failed;
            found->second.failure = record;
            ++failed_held_;
        } else if (found != records_.end()) {
            // Not held for failed (the table is full of proven failures): its suspicion goes too, so
            // nothing says it is alive and suspected when its waits ended at a failure.
            erase_locked(found);
        }
        count_locked();
        live = listeners_.live();
    }
    failures_.fetch_add(1, std::memory_order_relaxed);
    session_trace("fail peer={:x} sid={:x} cause={}", peer, session_id, cause);
    OwnedListeners<Listener>::call(live, record);
    return true;
}

void PeerLives::suspect(uint64_t peer, uint64_t session_id, uint64_t now_ns) {
    std::lock_guard lock(mu_);
    auto found = records_.find(peer);
    if (found != records_.end()) {
        // Failed or evicted stay so; a suspicion of another session is of the newer one.
        if (found->second.state == PeerState::Suspected) found->second.session_id = session_id;
        return;
    }
    if (suspected_held_ >= kMaxSuspected) {
        suspicions_refused_.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    records_.emplace(peer, Record{PeerState::Suspected, session_id, now_ns, std::nullopt});
    ++suspected_held_;
    count_locked();
}

void PeerLives::evicted(uint64_t peer) {
    OwnedListeners<EvictionListener>::Live live;
    {
        std::lock_guard lock(mu_);
        if (auto found = records_.find(peer); found != records_.end()) {
            if (found->second.failure)
                found->second.state = PeerState::Evicted;
            else
                erase_locked(found);
        }
        live = eviction_listeners_.live();
    }
    OwnedListeners<EvictionListener>::call(live, peer);
}

PeerState PeerLives::state_of(uint64_t peer) const {
    if (marked_count_.load(std::memory_order_acquire) == 0) return PeerState::Alive;
    std::lock_guard lock(mu_);
    auto it = records_.find(peer);
    return it == records_.end() ? PeerState::Alive : it->second.state;
}

void PeerLives::listen_evictions(std::weak_ptr<const void> owner, EvictionListener listener) {
    std::lock_guard lock(mu_);
    eviction_listeners_.add(std::move(owner), std::move(listener));
}

void PeerLives::listen_back(std::weak_ptr<const void> owner, BackListener listener) {
    std::lock_guard lock(mu_);
    back_listeners_.add(std::move(owner), std::move(listener));
}

void PeerLives::installed(uint64_t peer, bool proves_id) {
    OwnedListeners<BackListener>::Live live;
    {
        std::lock_guard lock(mu_);
        if (proves_id)
            if (auto it = records_.find(peer); it != records_.end()) erase_locked(it);
        live = back_listeners_.live();
    }
    OwnedListeners<BackListener>::call(live, peer);
}

bool PeerLives::remind(uint64_t peer) {
    if (failed_count_.load(std::memory_order_acquire) == 0) return false;
    std::optional<PeerFailureRecord> record;
    OwnedListeners<Listener>::Live live;
    {
        std::lock_guard lock(mu_);
        auto it = records_.find(peer);
        if (it == records_.end() || !it->second.failure) return false;
        record = it->second.failure;
        live = listeners_.live();
    }
    OwnedListeners<Listener>::call(live, *record);
    return true;
}

std::optional<std::string> PeerLives::failure_of(uint64_t peer) const {
    if (auto r = record_of(peer)) return std::move(r->text);
    return std::nullopt;
}

std::optional<PeerFailureRecord> PeerLives::record_of(uint64_t peer) const {
    if (failed_count_.load(std::memory_order_acquire) == 0) return std::nullopt;
    std::lock_guard lock(mu_);
    auto it = records_.find(peer);
    if (it == records_.end()) return std::nullopt;
    return it->second.failure;
}

void PeerLives::heard(uint64_t peer, bool tell) {
    if (marked_count_.load(std::memory_order_acquire) == 0) return;
    OwnedListeners<BackListener>::Live live;
    {
        std::lock_guard lock(mu_);
        auto it = records_.find(peer);
        if (it == records_.end()) return;
        if (tell)
            live = clear_locked(it);
        else
            erase_locked(it);
    }
    OwnedListeners<BackListener>::call(live, peer);
}

void PeerLives::heard_on(uint64_t peer, uint64_t session_id, bool proves_id) {
    heard_since(peer, UINT64_MAX, session_id, proves_id);
}

void PeerLives::heard_since(uint64_t peer, uint64_t since_ns, uint64_t session_id, bool proves_id) {
    if (marked_count_.load(std::memory_order_acquire) == 0) return;
    OwnedListeners<BackListener>::Live live;
    {
        std::lock_guard lock(mu_);
        auto it = records_.find(peer);
        if (it == records_.end() || !clears_locked(it->second, since_ns, session_id, proves_id)) return;
        live = clear_locked(it);
    }
    OwnedListeners<BackListener>::call(live, peer);
}

bool PeerLives::signed_after(uint64_t peer, uint64_t signed_wall_ns) {
    if (failed_count_.load(std::memory_order_acquire) == 0) return false;
    OwnedListeners<BackListener>::Live live;
    {
        std::lock_guard lock(mu_);
        auto it = records_.find(peer);
        if (it == records_.end() || !it->second.failure) return false;
        const PeerFailureRecord& f = *it->second.failure;
        if (f.silent_since_wall_ns == 0 || signed_wall_ns <= f.silent_since_wall_ns) return false;
        live = clear_locked(it);
    }
    OwnedListeners<BackListener>::call(live, peer);
    return true;
}

PeerLives::Interest::Interest(std::shared_ptr<PeerLives> board, uint64_t peer) : board_(std::move(board)), peer_(peer) {
    if (!board_) return;
    {
        std::lock_guard lock(board_->interest_mu_);
        ++board_->interest_[peer_];
    }
    board_->wait_begun();
}

PeerLives::Interest& PeerLives::Interest::operator=(Interest&& o) noexcept {
    if (this != &o) {
        release();
        board_ = std::move(o.board_);
        peer_ = o.peer_;
    }
    return *this;
}

void PeerLives::Interest::release() noexcept {
    if (!board_) return;
    {
        std::lock_guard lock(board_->interest_mu_);
        auto it = board_->interest_.find(peer_);
        if (it != board_->interest_.end() && --it->second == 0) board_->interest_.erase(it);
    }
    board_.reset();
}

void PeerLives::add_waited_source(std::weak_ptr<const void> owner, WaitedSource source) {
    std::lock_guard lock(interest_mu_);
    sources_.add(std::move(owner), std::move(source));
}

std::vector<uint64_t> PeerLives::waited_on() const {
    std::vector<uint64_t> out;
    OwnedListeners<WaitedSource>::Live live;
    {
        std::lock_guard lock(interest_mu_);
        out.reserve(interest_.size());
        for (const auto& [peer, n] : interest_) out.push_back(peer);
        live = sources_.live();
    }
    OwnedListeners<WaitedSource>::call(live, out);
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
}

void PeerLives::wait_begun() {
    // Pairs with the fence in probe_sleeps: either the probe's look at the waits finds this one, or
    // this load finds the probe asleep.
    std::atomic_thread_fence(std::memory_order_seq_cst);
    if (!probe_asleep_.load(std::memory_order_relaxed) || !probe_asleep_.exchange(false, std::memory_order_acq_rel))
        return;
    std::shared_ptr<const std::function<void()>> waker;
    {
        std::lock_guard lock(interest_mu_);
        waker = probe_waker_;
    }
    if (waker && *waker) (*waker)();
}

void PeerLives::set_probe_waker(std::function<void()> waker) {
    std::lock_guard lock(interest_mu_);
    probe_waker_ = std::make_shared<const std::function<void()>>(std::move(waker));
}

bool PeerLives::probe_sleeps() {
    probe_asleep_.store(true, std::memory_order_relaxed);
    std::atomic_thread_fence(std::memory_order_seq_cst);
    if (waited_on().empty()) return true;
    probe_asleep_.store(false, std::memory_order_relaxed);
    return false;
}

std::optional<AdapterError> PeerLives::error_of(uint64_t peer) const {
    if (auto r = record_of(peer)) return r->error();
    return std::nullopt;
}

}  // namespace qel::zere::peers

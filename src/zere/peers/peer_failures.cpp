#include "zere/peers/peer_failures.hpp"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

namespace qel::zere::peers {

std::string PeerFailures::failure_text(uint64_t peer, std::string_view cause) {
    return fmt::format("peer {:#x} failed: {}", peer, cause);
}

void PeerFailures::listen(std::weak_ptr<const void> owner, Listener listener) {
    std::lock_guard lock(mu_);
    std::erase_if(listeners_, [](const Entry& e) { return e.owner.expired(); });
    listeners_.push_back(Entry{std::move(owner), std::make_shared<const Listener>(std::move(listener))});
}

bool PeerFailures::fail(uint64_t peer, uint64_t session_id, std::string_view cause, uint64_t now_ns,
                        uint64_t silent_since_wall_ns, bool proven) {
    PeerFailure record{peer,   session_id,        failure_text(peer, cause), now_ns, silent_since_wall_ns,
                       proven, std::string(cause)};
    std::vector<std::pair<std::shared_ptr<const void>, std::shared_ptr<const Listener>>> live;
    {
        std::lock_guard lock(mu_);
        if (failed_.contains(peer)) return false;
        bool keep = true;
        if (failed_.size() >= kMaxFailed) {
            // Unproven before proven, then the oldest.
            auto victim = std::min_element(failed_.begin(), failed_.end(), [](const auto& a, const auto& b) {
                return std::pair(a.second.proven, a.second.at_ns) < std::pair(b.second.proven, b.second.at_ns);
            });
            keep = proven || !victim->second.proven;
            if (keep) failed_.erase(victim);
        }
        if (keep) failed_.emplace(peer, record);
        failed_count_.store(failed_.size(), std::memory_order_release);
        for (const Entry& e : listeners_)
            if (auto o = e.owner.lock()) live.emplace_back(std::move(o), e.fn);
    }
    failures_.fetch_add(1, std::memory_order_relaxed);
    for (const auto& [owner, fn] : live) (*fn)(record);
    return true;
}

bool PeerFailures::remind(uint64_t peer) {
    if (failed_count_.load(std::memory_order_acquire) == 0) return false;
    std::optional<PeerFailure> record;
    std::vector<std::pair<std::shared_ptr<const void>, std::shared_ptr<const Listener>>> live;
    {
        std::lock_guard lock(mu_);
        auto it = failed_.find(peer);
        if (it == failed_.end()) return false;
        record = it->second;
        for (const Entry& e : listeners_)
            if (auto o = e.owner.lock()) live.emplace_back(std::move(o), e.fn);
    }
    for (const auto& [owner, fn] : live) (*fn)(*record);
    return true;
}

std::optional<std::string> PeerFailures::failure_of(uint64_t peer) const {
    if (failed_count_.load(std::memory_order_acquire) == 0) return std::nullopt;
    std::lock_guard lock(mu_);
    auto it = failed_.find(peer);
    if (it == failed_.end()) return std::nullopt;
    return it->second.text;
}

std::optional<PeerFailure> PeerFailures::record_of(uint64_t peer) const {
    if (failed_count_.load(std::memory_order_acquire) == 0) return std::nullopt;
    std::lock_guard lock(mu_);
    auto it = failed_.find(peer);
    if (it == failed_.end()) return std::nullopt;
    return it->second;
}

void PeerFailures::heard(uint64_t peer) {
    if (failed_count_.load(std::memory_order_acquire) == 0) return;
    std::lock_guard lock(mu_);
    if (failed_.erase(peer) != 0) failed_count_.store(failed_.size(), std::memory_order_release);
}

void PeerFailures::heard_on(uint64_t peer, uint64_t session_id, bool proves_id) {
    heard_since(peer, UINT64_MAX, session_id, proves_id);
}

void PeerFailures::heard_since(uint64_t peer, uint64_t since_ns, uint64_t session_id, bool proves_id) {
    if (failed_count_.load(std::memory_order_acquire) == 0) return;
    std::lock_guard lock(mu_);
    auto it = failed_.find(peer);
    if (it == failed_.end() || it->second.at_ns > since_ns) return;
    const bool same_session = session_id != 0 && it->second.session_id == session_id;
    if (!proves_id && !same_session) return;
    failed_.erase(it);
    failed_count_.store(failed_.size(), std::memory_order_release);
}

bool PeerFailures::signed_after(uint64_t peer, uint64_t signed_wall_ns) {
    if (failed_count_.load(std::memory_order_acquire) == 0) return false;
    std::lock_guard lock(mu_);
    auto it = failed_.find(peer);
    if (it == failed_.end() || it->second.silent_since_wall_ns == 0 ||
        signed_wall_ns <= it->second.silent_since_wall_ns)
        return false;
    failed_.erase(it);
    failed_count_.store(failed_.size(), std::memory_order_release);
    return true;
}

PeerFailures::Interest::Interest(std::shared_ptr<PeerFailures> board, uint64_t peer)
    : board_(std::move(board)), peer_(peer) {
    if (!board_) return;
    std::lock_guard lock(board_->interest_mu_);
    ++board_->interest_[peer_];
}

PeerFailures::Interest& PeerFailures::Interest::operator=(Interest&& o) noexcept {
    if (this != &o) {
        release();
        board_ = std::move(o.board_);
        peer_ = o.peer_;
    }
    return *this;
}

void PeerFailures::Interest::release() noexcept {
    if (!board_) return;
    {
        std::lock_guard lock(board_->interest_mu_);
        auto it = board_->interest_.find(peer_);
        if (it != board_->interest_.end() && --it->second == 0) board_->interest_.erase(it);
    }
    board_.reset();
}

void PeerFailures::add_waited_source(std::weak_ptr<const void> owner, WaitedSource source) {
    std::lock_guard lock(interest_mu_);
    std::erase_if(sources_, [](const Source& s) { return s.owner.expired(); });
    sources_.push_back(Source{std::move(owner), std::make_shared<const WaitedSource>(std::move(source))});
}

std::vector<uint64_t> PeerFailures::waited_on() const {
    std::vector<uint64_t> out;
    std::vector<std::pair<std::shared_ptr<const void>, std::shared_ptr<const WaitedSource>>> live;
    {
        std::lock_guard lock(interest_mu_);
        out.reserve(interest_.size());
        for (const auto& [peer, n] : interest_) out.push_back(peer);
        for (const Source& s : sources_)
            if (auto o = s.owner.lock()) live.emplace_back(std::move(o), s.fn);
    }
    for (const auto& [owner, fn] : live) (*fn)(out);
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
}

std::optional<AdapterError> PeerFailures::error_of(uint64_t peer) const {
    if (failed_count_.load(std::memory_order_acquire) == 0) return std::nullopt;
    std::lock_guard lock(mu_);
    auto it = failed_.find(peer);
    if (it == failed_.end()) return std::nullopt;
    return it->second.error();
}

}  // namespace qel::zere::peers

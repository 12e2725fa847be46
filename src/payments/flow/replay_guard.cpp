#include "payments/flow/replay_guard.hpp"

#include <cstring>
#include <functional>

namespace qel::payments::flow {

namespace {
uint64_t guard_add_sat(uint64_t a, uint64_t b) noexcept { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }
uint64_t guard_id_word(const zere::EntityId& id) noexcept {
    uint64_t w;
    std::memcpy(&w, id.data(), sizeof w);  // a public key: its bytes are already uniform
    return w;
}
}  // namespace

std::size_t QuoteReplayGuard::KeyHash::operator()(const Key& k) const noexcept {
    return static_cast<std::size_t>(guard_id_word(k.caller) ^
                                    (std::hash<std::string>{}(k.nonce) * 0x9E3779B97F4A7C15ULL));
}

std::size_t QuoteReplayGuard::IdHash::operator()(const zere::EntityId& id) const noexcept {
    return static_cast<std::size_t>(guard_id_word(id));
}

QuoteReplayGuard::QuoteReplayGuard(uint64_t capacity)
    : capacity_(capacity), caller_share_(capacity / 16 == 0 ? 1 : capacity / 16), prune_threshold_(step()) {}

uint64_t QuoteReplayGuard::caller_count(const zere::EntityId& caller) const {
    auto it = caller_counts_.find(caller);
    return it == caller_counts_.end() ? 0 : it->second.count;
}

uint64_t QuoteReplayGuard::caller_lapse_ns(const zere::EntityId& caller, uint64_t now_ns) const {
    auto it = caller_counts_.find(caller);
    uint64_t at = it == caller_counts_.end() ? now_ns : it->second.earliest;
    if (at < next_share_prune_ns_) at = next_share_prune_ns_;
    return at > now_ns ? at : guard_add_sat(now_ns, 1);
}

uint64_t QuoteReplayGuard::guard_lapse_ns(uint64_t now_ns) const {
    return earliest_expiry_ > now_ns ? earliest_expiry_ : guard_add_sat(now_ns, 1);
}

std::optional<GuardRefusal> QuoteReplayGuard::reserve(const zere::EntityId& caller, std::string_view nonce,
                                                      uint64_t expires_at_ns, uint64_t now_ns) {
    if (nonce.size() > kMaxNonceBytes) return GuardRefusal::NonceTooLong;
    if (entries_.size() >= prune_threshold_ && now_ns >= earliest_expiry_) prune(now_ns);
    Key key{caller, std::string(nonce)};
    auto it = entries_.find(key);
    if (it != entries_.end() && now_ns < it->second) return GuardRefusal::NonceReused;
    if (entries_.size() >= capacity_) {
        if (now_ns < earliest_expiry_) return GuardRefusal::GuardFull;
        prune(now_ns);
        if (entries_.size() >= capacity_) return GuardRefusal::GuardFull;
        it = entries_.find(key);
    }
    if (caller_count(caller) >= caller_share_) {
        // One of the caller's entries may have expired: prune (at most once a second here, so that
        // refused requests cannot make every call walk the whole guard) and look again.
        const auto row = caller_counts_.find(caller);
        if (now_ns < row->second.earliest || now_ns < next_share_prune_ns_) return GuardRefusal::CallerShareExhausted;
        next_share_prune_ns_ = guard_add_sat(now_ns, kSharePruneGapNs);
        prune(now_ns);
        if (caller_count(caller) >= caller_share_) return GuardRefusal::CallerShareExhausted;
        it = entries_.find(key);
    }
    // An expired entry of the same key still counts for its caller; it is overwritten below.
    const bool existing = it != entries_.end();
    const uint64_t expiry = guard_add_sat(expires_at_ns, kClockToleranceNs);
    if (existing) {
        it->second = expiry;
    } else {
        entries_.emplace(std::move(key), expiry);
        ++caller_counts_[caller].count;
    }
    auto& row = caller_counts_[caller];
    if (expiry < row.earliest) row.earliest = expiry;
    if (expiry < earliest_expiry_) earliest_expiry_ = expiry;
    return std::nullopt;
}

void QuoteReplayGuard::release(const zere::EntityId& caller, std::string_view nonce) {
    auto it = entries_.find(Key{caller, std::string(nonce)});
    if (it == entries_.end()) return;
    entries_.erase(it);
    auto c = caller_counts_.find(caller);
    if (c != caller_counts_.end() && --c->second.count == 0) caller_counts_.erase(c);
}

void QuoteReplayGuard::prune(uint64_t now_ns) {
    std::erase_if(entries_, [now_ns](const auto& e) { return e.second <= now_ns; });
    caller_counts_.clear();
    earliest_expiry_ = UINT64_MAX;
    for (const auto& [k, expiry] : entries_) {
        auto& row = caller_counts_[k.caller];
        ++row.count;
        if (expiry < row.earliest) row.earliest = expiry;
        if (expiry < earliest_expiry_) earliest_expiry_ = expiry;
    }
    const uint64_t next = guard_add_sat(entries_.size(), step());
    prune_threshold_ = next < capacity_ ? next : capacity_;
}

}  // namespace qel::payments::flow

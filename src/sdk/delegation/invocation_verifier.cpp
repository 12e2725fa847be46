#include "sdk/delegation/invocation_verifier.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>

#include <fmt/format.h>

#include "base/le_bytes.hpp"
#include "base/xxh3.hpp"

namespace qel::sdk::delegation {

std::vector<uint8_t> invoke_signing_bytes(std::span<const uint8_t> capability_id, std::span<const uint8_t> arguments,
                                          uint64_t timestamp, uint64_t nonce) {
    std::vector<uint8_t> out(kInvokeDomain.begin(), kInvokeDomain.end());
    out.reserve(kInvokeDomain.size() + 8 + capability_id.size() + arguments.size() + 16);
    le::put<uint32_t>(out, static_cast<uint32_t>(capability_id.size()));
    out.insert(out.end(), capability_id.begin(), capability_id.end());
    le::put<uint32_t>(out, static_cast<uint32_t>(arguments.size()));
    out.insert(out.end(), arguments.begin(), arguments.end());
    le::put<uint64_t>(out, timestamp);
    le::put<uint64_t>(out, nonce);
    return out;
}

std::array<uint8_t, DelegationSignatureEnvelope::kSize> DelegationSignatureEnvelope::to_bytes() const noexcept {
    std::array<uint8_t, kSize> out{};
    le::put64(out.data(), timestamp);
    le::put64(out.data() + 8, nonce);
    std::copy(signature.begin(), signature.end(), out.begin() + 16);
    return out;
}

std::optional<DelegationSignatureEnvelope> DelegationSignatureEnvelope::from_bytes(
    std::span<const uint8_t> bytes) noexcept {
    if (bytes.size() != kSize) return std::nullopt;
    DelegationSignatureEnvelope e;
    e.timestamp = le::get64(bytes.data());
    e.nonce = le::get64(bytes.data() + 8);
    e.signature = le::take<64>(bytes, 16);
    return e;
}

DelegationSignatureEnvelope DelegationSignatureEnvelope::sign(const zere::EntityKeypair& signer,
                                                              std::span<const uint8_t> capability_id,
                                                              std::span<const uint8_t> arguments, uint64_t timestamp,
                                                              uint64_t nonce) {
    DelegationSignatureEnvelope e;
    e.timestamp = timestamp;
    e.nonce = nonce;
    e.signature = signer.sign(invoke_signing_bytes(capability_id, arguments, timestamp, nonce));
    return e;
}

std::string InvocationError::to_string() const {
    switch (kind) {
        case Kind::MalformedChain: return "malformed delegation chain";
        case Kind::MalformedEnvelope: return "malformed delegation signature envelope";
        case Kind::StaleTimestamp: return "delegation signature timestamp outside the accepted window";
        case Kind::BadLeafSignature: return "delegation signature does not verify against the chain leaf";
        case Kind::Replay: return "delegation nonce already seen (replay)";
        case Kind::ChainRejected: return fmt::format("delegation chain does not verify: {}", token_error_name(token));
    }
    return {};
}

std::size_t InvocationVerifier::KeyHash::operator()(const Key& k) const noexcept {
    uint8_t b[40];
    std::copy(k.leaf.begin(), k.leaf.end(), b);
    le::put64(b + 32, k.nonce);
    return static_cast<std::size_t>(xxh3_64(std::span<const uint8_t>(b, sizeof b)));
}

namespace {

uint64_t saturating_add(uint64_t a, uint64_t b) noexcept { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }

std::unexpected<InvocationError> refuse(InvocationError::Kind kind, TokenError token = TokenError::invalid_format) {
    return std::unexpected(InvocationError{kind, token});
}

}  // namespace

std::size_t InvocationVerifier::LinkHash::operator()(const LinkBytes& b) const noexcept {
    return static_cast<std::size_t>(xxh3_64(std::span<const uint8_t>(b.data(), b.size())));
}

bool InvocationVerifier::links_known(const DelegationChain& chain) const {
    std::lock_guard lock(links_mu_);
    for (const auto& l : chain.links())
        if (!known_links_.contains(l.to_bytes())) return false;
    return true;
}

void InvocationVerifier::remember_links(const DelegationChain& chain) {
    std::lock_guard lock(links_mu_);
    for (const auto& l : chain.links()) {
        const LinkBytes b = l.to_bytes();
        if (!known_links_.insert(b).second) continue;
        known_order_.push_back(b);
        if (known_order_.size() > kKnownLinks) {
            known_links_.erase(known_order_.front());
            known_order_.pop_front();
        }
    }
}

void InvocationVerifier::reload_revocations() {
    if (!cfg_.revocation_store_path) return;
    std::optional<FileStamp> stamp;  // nothing when the file cannot even be looked at
    struct stat st {};
    if (::stat(cfg_.revocation_store_path->c_str(), &st) == 0) {
        stamp = FileStamp{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino),
                          static_cast<uint64_t>(st.st_size),
                          static_cast<int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec, true};
    } else if (errno == ENOENT || errno == ENOTDIR) {
        stamp = FileStamp{};
    }
    if (stamp) {
        std::lock_guard lock(revocations_mu_);
        if (revocations_seen_ == stamp) return;
    }
    auto floors = revocation_store::load(*cfg_.revocation_store_path);
    if (!floors) {
        const std::string line = fmt::format("qel wrap: revocation store unreadable ({}); keeping last-known floors\n",
                                             floors.error().to_string());
        std::fputs(line.c_str(), stderr);
        return;
    }
    cfg_.registry.merge(*floors);
    // Read after the stamp was taken: a change in between is read again at the next call.
    std::lock_guard lock(revocations_mu_);
    revocations_seen_ = stamp;
}

bool InvocationVerifier::admit_nonce(const EntityId& leaf, uint64_t nonce, uint64_t now) {
    const uint64_t expiry =
        saturating_add(saturating_add(now, saturating_add(cfg_.envelope_skew_seconds, cfg_.envelope_skew_seconds)), 1);
    std::lock_guard lock(mu_);
    // Entries leave in expiry order: only those that are due are touched.
    while (!expiries_.empty() && expiries_.top().at <= now) {
        const Expiry& e = expiries_.top();
        auto it = replay_.find(e.key);
        if (it != replay_.end() && it->second == e.at) replay_.erase(it);
        expiries_.pop();
    }
    const Key key{leaf, nonce};
    if (replay_.contains(key)) return false;
    if (replay_.size() >= kReplayCacheLimit) return false;
    replay_.emplace(key, expiry);
    expiries_.push(Expiry{expiry, key});
    return true;
}

std::size_t InvocationVerifier::replay_entries() const {
    std::lock_guard lock(mu_);
    return replay_.size();
}

Result<EntityId, InvocationError> InvocationVerifier::verify(std::span<const uint8_t> capability_id,
                                                             std::span<const uint8_t> arguments,
                                                             std::span<const uint8_t> chain_bytes,
                                                             std::span<const uint8_t> envelope_bytes) {
    return verify_at(zere::unix_now_secs(), capability_id, arguments, chain_bytes, envelope_bytes);
}

Result<EntityId, InvocationError> InvocationVerifier::verify_at(uint64_t now, std::span<const uint8_t> capability_id,
                                                                std::span<const uint8_t> arguments,
                                                                std::span<const uint8_t> chain_bytes,
                                                                std::span<const uint8_t> envelope_bytes) {
    using Kind = InvocationError::Kind;
    auto chain = DelegationChain::from_bytes(chain_bytes);
    if (!chain) return refuse(Kind::MalformedChain);
    auto envelope = DelegationSignatureEnvelope::from_bytes(envelope_bytes);
    if (!envelope) return refuse(Kind::MalformedEnvelope);
    const uint64_t skew = cfg_.envelope_skew_seconds;
    const uint64_t earliest = now > skew ? now - skew : 0;
    if (envelope->timestamp < earliest || envelope->timestamp > saturating_add(now, skew))
        return refuse(Kind::StaleTimestamp);
    const EntityId leaf = chain->leaf();
    const auto signed_bytes = invoke_signing_bytes(capability_id, arguments, envelope->timestamp, envelope->nonce);
    if (!zere::verify_ed25519(leaf, signed_bytes, envelope->signature)) return refuse(Kind::BadLeafSignature);
    reload_revocations();
    const bool known = links_known(*chain);
    if (auto v = chain->verify_at(now, leaf, cfg_.root, cfg_.registry, cfg_.chain_skew_seconds, known); !v)
        return refuse(Kind::ChainRejected, v.error());
    // Every check passed, the signatures included: they need not be checked again.
    if (!known) remember_links(*chain);
    if (!admit_nonce(leaf, envelope->nonce, now)) return refuse(Kind::Replay);
    if (cfg_.on_verified && *cfg_.on_verified)
        (*cfg_.on_verified)(std::vector<uint8_t>(capability_id.begin(), capability_id.end()), cfg_.root, leaf);
    return leaf;
}

}  // namespace qel::sdk::delegation

#include "zereos/verifier.hpp"

#include <algorithm>
#include <cstring>

#include "base/hex.hpp"
#include "base/le_bytes.hpp"
#include "crypto/blake3.hpp"
#include "zere/identity/entity_keypair.hpp"

namespace qel::zereos {

namespace {

uint64_t add_sat(uint64_t a, uint64_t b) noexcept { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }

}  // namespace

// ---- errors ------------------------------------------------------------------------------------------

const char* AdminVerifyError::kind_text() const noexcept {
    switch (kind) {
        case Kind::NotAuthorized: return "not_authorized";
        case Kind::SignatureInvalid: return "signature_invalid";
        case Kind::InsufficientSignatures: return "insufficient_signatures";
        case Kind::EnvelopeExpired: return "envelope_expired";
        case Kind::EnvelopeFromFuture: return "envelope_from_future";
        case Kind::SimulationRequired: return "simulation_required";
        case Kind::IceCooldownActive: return "ice_cooldown_active";
        case Kind::Replayed: return "replayed";
    }
    return "";
}

AuditOutcome AdminVerifyError::outcome() const {
    return AuditOutcome{AuditOutcome::Kind::Rejected, kind_text(), message};
}

AdminVerifyError AdminVerifyError::not_authorized(uint64_t operator_id) {
    return {Kind::NotAuthorized,
            "operator " + std::to_string(operator_id) + " is not registered in the cluster's operator policy"};
}

AdminVerifyError AdminVerifyError::unsigned_refused() {
    return {Kind::NotAuthorized, "unsigned admin command refused: this runtime requires operator signatures"};
}

AdminVerifyError AdminVerifyError::bad_length(uint64_t operator_id, size_t length) {
    return {Kind::SignatureInvalid, "operator " + std::to_string(operator_id) +
                                        " signature invalid: signature is not 64 bytes (got " + std::to_string(length) +
                                        ")"};
}

AdminVerifyError AdminVerifyError::bad_signature(uint64_t operator_id) {
    return {Kind::SignatureInvalid,
            "operator " + std::to_string(operator_id) +
                " signature invalid: signature failed verification against the registered public key"};
}

AdminVerifyError AdminVerifyError::insufficient(size_t got, size_t required) {
    return {Kind::InsufficientSignatures,
            "insufficient signatures: got " + std::to_string(got) + ", required " + std::to_string(required)};
}

AdminVerifyError AdminVerifyError::expired(uint64_t issued_at_ms, uint64_t now_ms, uint64_t window_ms) {
    return {Kind::EnvelopeExpired, "signed envelope expired — issued " + std::to_string(issued_at_ms) +
                                       " ms, verified at " + std::to_string(now_ms) + " ms, max age " +
                                       std::to_string(window_ms) + " ms"};
}

AdminVerifyError AdminVerifyError::from_future(uint64_t issued_at_ms, uint64_t now_ms, uint64_t skew_ms) {
    return {Kind::EnvelopeFromFuture, "signed envelope is from the future — issued " + std::to_string(issued_at_ms) +
                                          " ms, verified at " + std::to_string(now_ms) + " ms, future-skew tolerance " +
                                          std::to_string(skew_ms) + " ms"};
}

AdminVerifyError AdminVerifyError::simulation_required() {
    return {Kind::SimulationRequired,
            "ICE commit rejected: simulate() must precede commit() (blast-radius hash is the simulation-required "
            "sentinel)"};
}

AdminVerifyError AdminVerifyError::cooldown(std::optional<uint64_t> target, uint64_t until_ms, uint64_t now_ms) {
    const std::string t = target ? "Some(" + std::to_string(*target) + ")" : "None";
    return {Kind::IceCooldownActive, "ICE cooldown active: target " + t + " blocked until " + std::to_string(until_ms) +
                                         " ms (verifier observed " + std::to_string(now_ms) + " ms)"};
}

AdminVerifyError AdminVerifyError::replayed(const std::array<uint8_t, 32>& digest) {
    return {Kind::Replayed, "signed command replayed — payload " + hex_encode(digest) + " was already accepted"};
}

// ---- registry ----------------------------------------------------------------------------------------

Result<void, AdminVerifyError> OperatorRegistry::verify(const OperatorSignature& sig,
                                                        std::span<const uint8_t> payload) const {
    auto it = keys_.find(sig.operator_id);
    if (it == keys_.end()) return std::unexpected(AdminVerifyError::not_authorized(sig.operator_id));
    if (sig.signature.size() != 64)
        return std::unexpected(AdminVerifyError::bad_length(sig.operator_id, sig.signature.size()));
    if (!zere::verify_ed25519(it->second, payload, sig.signature))
        return std::unexpected(AdminVerifyError::bad_signature(sig.operator_id));
    return {};
}

Result<size_t, AdminVerifyError> OperatorRegistry::verify_bundle(std::span<const OperatorSignature> sigs,
                                                                 std::span<const uint8_t> payload,
                                                                 size_t threshold) const {
    // A bundle larger than any policy needs is refused before a single (costly) check.
    if (sigs.size() > std::max(kMaxBundleFloor, threshold))
        return std::unexpected(AdminVerifyError::insufficient(sigs.size(), threshold));
    // At most max(64, threshold) ids: a sorted small vector beats a set here.
    std::vector<uint64_t> signers;
    signers.reserve(sigs.size());
    for (const auto& s : sigs) {
        if (auto r = verify(s, payload); !r) return std::unexpected(std::move(r.error()));
        signers.push_back(s.operator_id);
    }
    std::sort(signers.begin(), signers.end());
    const size_t distinct = static_cast<size_t>(std::unique(signers.begin(), signers.end()) - signers.begin());
    if (distinct < threshold) return std::unexpected(AdminVerifyError::insufficient(distinct, threshold));
    return distinct;
}

// ---- policy ------------------------------------------------------------------------------------------

OperatorPolicy OperatorPolicy::unenforced(uint64_t freshness_window_ms, uint64_t future_skew_ms) {
    OperatorPolicy p;
    p.freshness_window_ms = freshness_window_ms;
    p.future_skew_ms = future_skew_ms;
    p.enforced = false;
    return p;
}

OperatorPolicy OperatorPolicy::with_threshold(OperatorRegistry registry, size_t threshold) {
    OperatorPolicy p;
    p.registry = std::move(registry);
    p.threshold = threshold;
    return p;
}

OperatorPolicy OperatorPolicy::with_freshness(OperatorRegistry registry, size_t threshold, uint64_t freshness_window_ms,
                                              uint64_t future_skew_ms) {
    OperatorPolicy p = with_threshold(std::move(registry), threshold);
    p.freshness_window_ms = freshness_window_ms;
    p.future_skew_ms = future_skew_ms;
    return p;
}

OperatorPolicy OperatorPolicy::with_full_policy(OperatorRegistry registry, size_t threshold,
                                                uint64_t freshness_window_ms, uint64_t future_skew_ms,
                                                uint64_t ice_cooldown_ms) {
    OperatorPolicy p = with_freshness(std::move(registry), threshold, freshness_window_ms, future_skew_ms);
    p.ice_cooldown_ms = ice_cooldown_ms;
    return p;
}

CooldownClass cooldown_class(const AdminEvent& action) noexcept {
    using K = CooldownClass::Kind;
    if (const auto* f = std::get_if<admin::FlushAvoidLists>(&action))
        return f->scope == admin::FlushAvoidLists::Scope::Global ? CooldownClass{K::ClusterWide, 0}
                                                                 : CooldownClass{K::PerNode, f->node};
    if (const auto* e = std::get_if<admin::ForceEvictReplica>(&action)) return {K::PerNode, e->victim};
    if (const auto* c = std::get_if<admin::ForceCutover>(&action)) return {K::PerNode, c->target};
    if (std::holds_alternative<admin::FreezeCluster>(action) ||
        std::holds_alternative<admin::ForceRestartDaemon>(action) ||
        std::holds_alternative<admin::KillMigration>(action))
        return {K::ClusterWide, 0};
    return {K::None, 0};  // ThawCluster
}

// ---- verifier ----------------------------------------------------------------------------------------

namespace {

OperatorPolicy normalised(OperatorPolicy p) {
    if (p.threshold == 0) p.threshold = 1;
    return p;
}

}  // namespace

AdminVerifier::AdminVerifier(OperatorPolicy policy) : policy_(normalised(std::move(policy))) {}

size_t AdminVerifier::DigestHash::operator()(const Digest& d) const noexcept {
    size_t h;
    std::memcpy(&h, d.data(), sizeof h);  // a BLAKE3 digest: any eight bytes are uniform
    return h;
}

Result<void, AdminVerifyError> AdminVerifier::check_freshness(uint64_t issued_at_ms, uint64_t now_ms) const {
    if (issued_at_ms > now_ms) {
        if (issued_at_ms - now_ms > policy_.future_skew_ms)
            return std::unexpected(AdminVerifyError::from_future(issued_at_ms, now_ms, policy_.future_skew_ms));
    } else if (now_ms - issued_at_ms > policy_.freshness_window_ms) {
        return std::unexpected(AdminVerifyError::expired(issued_at_ms, now_ms, policy_.freshness_window_ms));
    }
    return {};
}

Result<void, AdminVerifyError> AdminVerifier::check_cooldown(const CooldownClass& c, uint64_t now_ms) const {
    std::lock_guard lock(cooldown_mutex_);
    switch (c.kind) {
        case CooldownClass::Kind::None: break;
        case CooldownClass::Kind::ClusterWide:
            if (cluster_until_ && now_ms < *cluster_until_)
                return std::unexpected(AdminVerifyError::cooldown(std::nullopt, *cluster_until_, now_ms));
            break;
        case CooldownClass::Kind::PerNode:
            if (auto it = node_until_.find(c.node); it != node_until_.end() && now_ms < it->second)
                return std::unexpected(AdminVerifyError::cooldown(c.node, it->second, now_ms));
            break;
    }
    return {};
}

void AdminVerifier::record_cooldown(const CooldownClass& c, uint64_t until_ms, uint64_t now_ms) {
    std::lock_guard lock(cooldown_mutex_);
    if (c.kind == CooldownClass::Kind::ClusterWide)
        cluster_until_ = until_ms;
    else if (c.kind == CooldownClass::Kind::PerNode)
        node_until_[c.node] = until_ms;
    std::erase_if(node_until_, [&](const auto& kv) { return kv.second <= now_ms; });
    if (cluster_until_ && *cluster_until_ <= now_ms) cluster_until_.reset();
}

AdminVerifier::Digest AdminVerifier::admin_digest(uint64_t operator_id, std::span<const uint8_t> payload) const {
    uint8_t id[8];
    le::put64(id, operator_id);
    return crypto::Blake3Hasher().update(std::span<const uint8_t>(id)).update(payload).finalize();
}

AdminVerifier::Digest AdminVerifier::ice_digest(std::span<const uint8_t> payload) const {
    return crypto::Blake3Hasher().update(payload).finalize();
}

Result<void, AdminVerifyError> AdminVerifier::check_replay(const Digest& d) const {
    std::lock_guard lock(replay_mutex_);
    if (accepted_.contains(d)) return std::unexpected(AdminVerifyError::replayed(d));
    return {};
}

void AdminVerifier::remember(const Digest& d, uint64_t issued_at_ms, uint64_t now_ms) {
    std::lock_guard lock(replay_mutex_);
    // A payload stamped this long ago fails freshness on its own (with room for the clock to step back
    // by the skew), so its digest need not be kept.
    const uint64_t keep = add_sat(policy_.freshness_window_ms, policy_.future_skew_ms);
    while (!by_stamp_.empty() && add_sat(by_stamp_.begin()->first, keep) < now_ms) {
        accepted_.erase(by_stamp_.begin()->second);
        by_stamp_.erase(by_stamp_.begin());
    }
    if (add_sat(issued_at_ms, keep) >= now_ms && accepted_.insert(d).second) by_stamp_.emplace(issued_at_ms, d);
}

AuditOutcome AdminVerifier::passed() const {
    return AuditOutcome{policy_.enforced ? AuditOutcome::Kind::Accepted : AuditOutcome::Kind::Unverified, {}, {}};
}

AdminVerifier::Memory AdminVerifier::memory() const {
    Memory m;
    {
        std::lock_guard lock(replay_mutex_);
        m.digests.assign(by_stamp_.begin(), by_stamp_.end());
    }
    std::lock_guard lock(cooldown_mutex_);
    m.cluster_until_ms = cluster_until_;
    m.node_until_ms.assign(node_until_.begin(), node_until_.end());
    return m;
}

void AdminVerifier::load_memory(const Memory& m, uint64_t now_ms) {
    for (const auto& [stamp, d] : m.digests) remember(d, stamp, now_ms);
    std::lock_guard lock(cooldown_mutex_);
    if (m.cluster_until_ms && *m.cluster_until_ms > now_ms)
        cluster_until_ = std::max(cluster_until_.value_or(0), *m.cluster_until_ms);
    for (const auto& [node, until] : m.node_until_ms)
        if (until > now_ms) node_until_[node] = std::max(node_until_[node], until);
}

size_t AdminVerifier::remembered() const {
    std::lock_guard lock(replay_mutex_);
    return accepted_.size();
}

Result<void, AdminVerifyError> AdminVerifier::check_signed(const ev::SignedAdminCommand& cmd, uint64_t now_ms) {
    if (auto r = check_freshness(cmd.issued_at_ms, now_ms); !r) return r;
    const std::vector<uint8_t> payload = admin_signing_payload(cmd.event, cmd.issued_at_ms);
    if (policy_.enforced)
        if (auto r = policy_.registry.verify(cmd.signature, payload); !r) return r;
    const Digest d = admin_digest(cmd.signature.operator_id, payload);
    if (auto r = check_replay(d); !r) return r;
    remember(d, cmd.issued_at_ms, now_ms);
    return {};
}

Result<void, AdminVerifyError> AdminVerifier::check_ice(const ev::IceCommit& commit, uint64_t now_ms) {
    // An ordinary kind carried as an ICE commit has no ICE payload anyone could have signed.
    if (commit.action.index() < kFirstIceKind)
        return std::unexpected(AdminVerifyError::insufficient(0, policy_.threshold));
    const std::vector<uint8_t> payload = ice_signing_payload(commit.action, commit.issued_at_ms, commit.blast_hash);
    if (!policy_.enforced) {
        // Whose signatures these are nobody can say here; the stamp and the payload still can be held.
        if (auto r = check_freshness(commit.issued_at_ms, now_ms); !r) return r;
        const Digest d = ice_digest(payload);
        if (auto r = check_replay(d); !r) return r;
        remember(d, commit.issued_at_ms, now_ms);
        return {};
    }
    if (commit.blast_hash == kSimulationSentinel) return std::unexpected(AdminVerifyError::simulation_required());
    if (auto r = check_freshness(commit.issued_at_ms, now_ms); !r) return r;
    const CooldownClass cls = cooldown_class(commit.action);
    if (auto r = check_cooldown(cls, now_ms); !r) return r;
    if (auto r = policy_.registry.verify_bundle(commit.signatures, payload, policy_.threshold); !r)
        return std::unexpected(std::move(r.error()));
    const Digest d = ice_digest(payload);
    if (auto r = check_replay(d); !r) return r;
    record_cooldown(cls, add_sat(now_ms, policy_.ice_cooldown_ms), now_ms);
    remember(d, commit.issued_at_ms, now_ms);
    return {};
}

AuditOutcome AdminVerifier::verify_signed(const ev::SignedAdminCommand& cmd, uint64_t now_ms) {
    auto r = check_signed(cmd, now_ms);
    return r ? passed() : r.error().outcome();
}

AuditOutcome AdminVerifier::verify_ice(const ev::IceCommit& commit, uint64_t now_ms) {
    auto r = check_ice(commit, now_ms);
    return r ? passed() : r.error().outcome();
}

AuditOutcome AdminVerifier::verify_unsigned(const AdminEvent&, uint64_t) {
    if (!policy_.enforced) return AuditOutcome{AuditOutcome::Kind::Unverified, {}, {}};
    return AdminVerifyError::unsigned_refused().outcome();
}

void AdminVerifier::restore_signed(const ev::SignedAdminCommand& cmd, uint64_t now_ms) {
    const std::vector<uint8_t> payload = admin_signing_payload(cmd.event, cmd.issued_at_ms);
    remember(admin_digest(cmd.signature.operator_id, payload), cmd.issued_at_ms, now_ms);
}

void AdminVerifier::restore_ice(const ev::IceCommit& commit, uint64_t committed_at_ms, uint64_t now_ms, bool cooldown) {
    if (commit.action.index() < kFirstIceKind) return;
    const std::vector<uint8_t> payload = ice_signing_payload(commit.action, commit.issued_at_ms, commit.blast_hash);
    const uint64_t until = add_sat(committed_at_ms, policy_.ice_cooldown_ms);
    if (cooldown && policy_.enforced && until > now_ms) {
        const CooldownClass cls = cooldown_class(commit.action);
        std::lock_guard lock(cooldown_mutex_);
        if (cls.kind == CooldownClass::Kind::ClusterWide)
            cluster_until_ = std::max(cluster_until_.value_or(0), until);
        else if (cls.kind == CooldownClass::Kind::PerNode)
            node_until_[cls.node] = std::max(node_until_[cls.node], until);
    }
    remember(ice_digest(payload), commit.issued_at_ms, now_ms);
}

void AdminVerifier::restore(const AdminAuditRecord& record, const CommandProvenance& p, uint64_t now_ms) {
    if (record.outcome.kind == AuditOutcome::Kind::Rejected || !p.issued_at_ms) return;
    if (p.blast_hash) {
        const ev::IceCommit commit{p.signatures, record.event, *p.blast_hash, *p.issued_at_ms};
        restore_ice(commit, record.committed_at_ms, now_ms, record.outcome.kind == AuditOutcome::Kind::Accepted);
    } else if (p.signatures.size() == 1) {
        restore_signed(ev::SignedAdminCommand{record.event, p.signatures.front(), *p.issued_at_ms}, now_ms);
    }
}

}  // namespace qel::zereos

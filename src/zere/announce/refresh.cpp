#include "zere/announce/refresh.hpp"

#include "zere/announce/owner_cert.hpp"
#include "zere/folds/capability_ingest.hpp"
#include "zere/wire/subprotocol.hpp"

namespace qel::zere::announce {

AnnounceInputs capture_announce_inputs(const AnnounceComponent& c) {
    AnnounceInputs in;
    in.owner = c.installed_authority->load(std::memory_order_acquire);
    // The revocation state is the installed authority's; a closed authority or an exhausted state
    // can no longer be relied on.
    if (in.owner && in.owner->revocation_state()) {
        const auto& core = in.owner->revocation_state();
        in.revocation = core;
        if (in.owner->closed() || core->exhausted()) {
            in.kind = 2;
        } else {
            in.kind = 1;
            in.revision = core->generation();
        }
    }
    in.epoch = c.authority_epoch->load(std::memory_order_acquire);
    return in;
}

std::size_t largest_form_bytes(CapabilityAnnouncement a) {
    a.version = UINT64_MAX;
    a.timestamp_ns = UINT64_MAX;
    a.ttl_secs = UINT32_MAX;
    a.hop_count = UINT8_MAX;
    a.signature = Signature{};
    // The widest address a relay may name as where it saw this node.
    std::array<uint8_t, 16> ip{};
    ip.fill(0xff);
    a.seen_at = SocketAddr::v6(ip, UINT16_MAX, 0, UINT32_MAX);
    return a.to_json().size();
}

void self_index(const AnnounceComponent& c, const CapabilityAnnouncement& announcement) {
    // Refusals (an equal or older version) leave the newer entry in place.
    (void)capability::ingest_announcement(*c.index, announcement);
}

namespace {

bool same_cert(const std::optional<authority::OwnerCert>& a, const std::optional<authority::OwnerCert>& b) {
    if (a.has_value() != b.has_value()) return false;
    return !a || *a == *b;
}

bool stable(const AnnounceInputs& before, const AnnounceInputs& after) {
    if (before.kind == 2 || after.kind == 2) return false;
    if (before.kind != after.kind) return false;
    if (before.epoch != after.epoch || before.epoch == UINT64_MAX) return false;
    if (before.owner != after.owner) return false;
    if (before.kind == 1 && (before.revocation != after.revocation || before.revision != after.revision)) return false;
    return true;
}

// The rebuild with a changed own certificate, under the announce lock.
rt::Task<void> rebuild_with_cert(std::shared_ptr<AnnounceComponent> c, std::optional<authority::OwnerCert> cert) {
    auto guard = co_await acquire_announce_lock(c->lock, c->clock);
    if (!guard) co_return;
    auto stored = c->local->load(std::memory_order_acquire);
    if (!stored || same_cert(stored->announcement.owner_cert, cert)) co_return;  // someone else rebuilt it
    CapabilityAnnouncement copy = stored->announcement;
    copy.owner_cert = cert;
    // A certificate that would make the stored set outgrow one message is left to the full announce,
    // which reports it and announces what fits.
    if (largest_form_bytes(copy) > kMaxSubprotocolMessage) co_return;
    copy.version = c->version->fetch_add(1, std::memory_order_acq_rel) + 1;
    copy.timestamp_ns = c->clock->wall_ns();
    const bool was_signed = stored->announcement.signature.has_value();
    if (was_signed) copy.sign(*c->identity);
    self_index(*c, copy);
    auto rebuilt = std::make_shared<LocalAnnouncement>();
    rebuilt->announcement = std::move(copy);
    rebuilt->service_generation = stored->service_generation;
    c->local->store(std::move(rebuilt), std::memory_order_release);
}

}  // namespace

rt::Task<std::optional<RefreshedAnnouncement>> refresh_local_announcement(std::shared_ptr<AnnounceComponent> c,
                                                                          uint64_t now_secs) {
    for (int attempt = 0; attempt < kMaxRefreshAttempts; ++attempt) {
        auto stored = c->local->load(std::memory_order_acquire);
        if (!stored) co_return std::nullopt;
        if (stored->service_generation != c->served->generation()) co_return std::nullopt;
        const AnnounceInputs before = capture_announce_inputs(*c);
        auto cert = load_verified_owner_cert(*c, now_secs);
        if (!same_cert(cert, stored->announcement.owner_cert)) {
            co_await rebuild_with_cert(c, std::move(cert));
            continue;
        }
        std::string json = stored->announcement.to_json();
        const bool owner_ok = !stored->owner_record_used ||
                              stored->owner_record_used == c->installed_authority->load(std::memory_order_acquire);
        // Grant frames stay current while the grant set they were sealed from is the published one.
        const bool grants_ok =
            !stored->grants_used ||
            (c->provider_grants && stored->grants_used == std::shared_ptr<const void>(c->provider_grants->snapshot()));
        const AnnounceInputs after = capture_announce_inputs(*c);
        const bool is_stable = stable(before, after);
        const bool current = stored->service_generation == c->served->generation() && owner_ok && grants_ok;
        if (!current) co_return std::nullopt;
        if (is_stable) {
            RefreshedAnnouncement out;
            out.json = std::move(json);
            out.scoped_frames = stored->scoped_frames;
            out.service_generation = stored->service_generation;
            co_return out;
        }
        // Unstable but current: the owner state moved while we looked; look again.
    }
    co_return std::nullopt;
}

}  // namespace qel::zere::announce

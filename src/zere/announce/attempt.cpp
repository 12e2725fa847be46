#include "zere/announce/attempt.hpp"

#include <fmt/format.h>
#include <algorithm>
#include <cstdio>
#include <string_view>

#include "zere/announce/completion.hpp"
#include "zere/announce/delivery.hpp"
#include "zere/announce/owner_cert.hpp"
#include "zere/announce/refresh.hpp"
#include "zere/org/scoped_producers.hpp"
#include "zere/wire/subprotocol.hpp"

namespace qel::zere::announce {

namespace {

uint32_t ttl_secs_of(const Duration& ttl) { return static_cast<uint32_t>(std::min<uint64_t>(ttl.secs, UINT32_MAX)); }

bool self_handle_set(const AnnounceComponent& c) { return c.self_handle && c.self_handle->get().has_value(); }

// Delivers `refreshed` and records its service generation as announced.
rt::Task<void> deliver_and_record(std::shared_ptr<AnnounceComponent> c, RefreshedAnnouncement refreshed) {
    const uint64_t generation = refreshed.service_generation;
    auto shared = std::make_shared<const RefreshedAnnouncement>(std::move(refreshed));
    co_await deliver_announcement(c->send, shared);
    std::lock_guard lock(*c->state_mu);
    c->state->highest_service_generation = std::max(c->state->highest_service_generation, generation);
}

// `deadline` is the monotonic instant the delay ends, fixed when the task was scheduled.
rt::Task<void> announce_task(std::shared_ptr<AnnounceComponent> c, uint64_t deadline, uint64_t ticket,
                             std::weak_ptr<node::ReannounceTarget> node) {
    const bool waited = co_await c->shutdown.sleep_until(*c->clock, deadline);
    if (!waited || c->shutdown.is_set()) co_return;
    auto alive = node.lock();
    if (!alive) co_return;
    uint64_t n = 0;
    std::optional<uint64_t> previous;
    {
        std::lock_guard lock(*c->state_mu);
        AnnounceState& s = *c->state;
        if (!s.pending || s.ticket != ticket) co_return;
        s.pending = false;
        n = ++s.announce_count;
        previous = s.last_announce_ns;
        s.last_announce_ns = c->clock->monotonic_ns();
    }
    auto refreshed = co_await refresh_local_announcement(c, c->clock->wall_secs());
    if (refreshed) {
        co_await deliver_and_record(c, std::move(*refreshed));
        co_return;
    }
    {
        std::lock_guard lock(*c->state_mu);
        if (c->state->announce_count == n) c->state->last_announce_ns = previous;
    }
    AnnounceRequest request;
    request.bypass_interval = true;
    auto result = co_await announce_with_retry(c, std::move(request));
    (void)result;
}

struct ScopedFrames {
    std::vector<std::vector<uint8_t>> frames;
    std::shared_ptr<authority::NodeAuthority> owner;  // set when a frame was sealed under it
    std::shared_ptr<const void> grants;               // the grant snapshot the grant frames came from
};

// Only for an installed authority whose own certificate verified; the owner frame carries the
// services served to the same organisation, the grant frames those served to grant holders.
ScopedFrames seal_scoped_frames(const AnnounceComponent& c, const authority::OwnerCert& cert, uint64_t version,
                                uint64_t now_secs, uint64_t ttl_secs) {
    ScopedFrames out;
    auto owner = c.installed_authority ? c.installed_authority->load(std::memory_order_acquire) : nullptr;
    if (!owner) return out;
    const auto key = org::OwnerSealKey::from_authority(*owner);
    const auto same_org = c.served->names_with_scope(ServiceScope::OwnerOrg);
    if (!same_org.empty()) {
        out.frames = org::seal_owner_scoped_announcement(*c.identity, key, cert, same_org, version, now_secs, ttl_secs);
        out.owner = owner;
    }
    const auto granted = c.served->names_with_scope(ServiceScope::ProviderGrant);
    if (!granted.empty() && c.provider_grants) {
        auto grants = c.provider_grants->snapshot();
        auto more =
            org::seal_grant_scoped_announcements(*c.identity, key, cert, *grants, granted, version, now_secs, ttl_secs);
        for (auto& f : more) out.frames.push_back(std::move(f));
        out.owner = owner;
        out.grants = std::move(grants);
    }
    return out;
}

}  // namespace

AdapterError announce_lock_timeout_error() {
    return AdapterError::connection(fmt::format(
        "announce: the announce lock was not obtainable within {}s; refusing rather than blocking an exported call "
        "indefinitely",
        std::chrono::duration_cast<std::chrono::seconds>(kAnnounceLockWait).count()));
}

CapabilitySet base_capabilities(const AnnounceComponent& c) {
    std::shared_lock lock(c.base->mu);
    return c.base->set ? *c.base->set : CapabilitySet{};
}

namespace {

constexpr std::string_view kOversizePrefix = "announcement of ";
constexpr std::string_view kOversizeMiddle = " bytes exceeds the largest of ";

// The largest-form size of the announcement of a completed set.
std::size_t set_bytes(const AnnounceComponent& c, CapabilitySet set, std::optional<SocketAddr> reflex,
                      std::optional<authority::OwnerCert> cert) {
    CapabilityAnnouncement a;
    a.node_id = c.node_id;
    a.entity_id = c.identity->entity_id();
    a.reflex_addr = std::move(reflex);
    a.owner_cert = std::move(cert);
    a.capabilities = std::move(set);
    return largest_form_bytes(std::move(a));
}

// The size of the public announcement of `working` once completed as an attempt completes it.
std::size_t projected_bytes_of(const AnnounceComponent& c, CapabilitySet working,
                               const std::vector<std::string>& also_served) {
    for (const auto& name : also_served)
        if (auto tag = capability::Tag::parse("qrpc:" + name)) working.add_tag(std::move(*tag));
    (void)complete_services_tools_features(c, working);
    const std::optional<SocketAddr> reflex = complete_nat(c, working);
    return set_bytes(c, std::move(working), reflex, load_verified_owner_cert(c, c.clock->wall_secs()));
}

// The last fitting set without the services let go since it was made: it may stand in for a set that
// grew, never announce a service the node no longer serves.
CapabilitySet without_unserved(const AnnounceComponent& c, CapabilitySet set) {
    const auto served = c.served->names_with_scope(ServiceScope::Public);
    for (auto it = set.tags.begin(); it != set.tags.end();) {
        const std::string text = it->to_string();
        const bool gone = text.starts_with("qrpc:") &&
                          std::find(served.begin(), served.end(), std::string_view(text).substr(5)) == served.end();
        it = gone ? set.tags.erase(it) : std::next(it);
    }
    return set;
}

AdapterError oversize_error(std::size_t bytes) {
    return AdapterError::fatal(fmt::format("{}{}{}{} bytes; announce fewer or shorter tags, models or tools",
                                           kOversizePrefix, bytes, kOversizeMiddle, kMaxSubprotocolMessage));
}

// A caller's set whose announcement would not fit one message is refused before it becomes the base
// set: a peer could never receive it, while the node would still find itself.
std::optional<AdapterError> oversized_refusal(const AnnounceComponent& c, const CapabilitySet& set) {
    const std::size_t bytes = projected_bytes_of(c, set, {});
    if (bytes <= kMaxSubprotocolMessage) return std::nullopt;
    return oversize_error(bytes);
}

// Counts an oversized completion and writes one line about it, at most every kLogGapSecs.
void report_oversize(const AnnounceComponent& c, std::size_t bytes, std::optional<std::size_t> kept_bytes) {
    OversizeReport& r = *c.oversize;
    r.last_bytes.store(bytes, std::memory_order_relaxed);
    if (kept_bytes) {
        r.kept_last_fit.fetch_add(1, std::memory_order_relaxed);
        r.last_kept_bytes.store(*kept_bytes, std::memory_order_relaxed);
    } else {
        r.refused.fetch_add(1, std::memory_order_relaxed);
    }
    const uint64_t now_secs = c.clock->wall_secs();
    {
        std::lock_guard lock(r.log_mu);
        if (r.logged_at_secs && now_secs < *r.logged_at_secs + OversizeReport::kLogGapSecs) return;
        r.logged_at_secs = now_secs;
    }
    const std::string line =
        kept_bytes ? fmt::format(
                         "announce: node {:016x}: announcement of {} bytes exceeds the largest of {} bytes; "
                         "the last set that fits ({} bytes) is announced instead\n",
                         c.node_id, bytes, kMaxSubprotocolMessage, *kept_bytes)
                   : fmt::format(
                         "announce: node {:016x}: announcement of {} bytes exceeds the largest of {} bytes; "
                         "nothing is announced\n",
                         c.node_id, bytes, kMaxSubprotocolMessage);
    std::fwrite(line.data(), 1, line.size(), stderr);
}

}  // namespace

bool is_oversized_announcement(const AdapterError& error) {
    const std::string_view m = error.message;
    return m.starts_with(kOversizePrefix) && m.find(kOversizeMiddle) != std::string_view::npos;
}

std::size_t projected_announcement_bytes(const AnnounceComponent& c, const std::vector<std::string>& also_served) {
    return projected_bytes_of(c, base_capabilities(c), also_served);
}

std::optional<std::string> service_announcement_refusal(const AnnounceComponent& c, const std::string& service) {
    const std::size_t bytes = projected_announcement_bytes(c, {service});
    if (bytes <= kMaxSubprotocolMessage) return std::nullopt;
    return fmt::format(
        "serving `{}` would make this node's capability announcement {} bytes, over the largest of {} bytes a "
        "peer can receive; serve it under a shorter name, or announce fewer or shorter tags, models or tools",
        service, bytes, kMaxSubprotocolMessage);
}

void spawn_announce_task(const std::shared_ptr<AnnounceComponent>& c, uint64_t delay_ns, uint64_t ticket) {
    auto handle = c->self_handle ? c->self_handle->get() : std::nullopt;
    if (!handle) {
        std::lock_guard lock(*c->state_mu);
        c->state->pending = false;
        return;
    }
    const uint64_t deadline =
        rt::NodeClock::deadline_after(c->clock->monotonic_ns(), std::chrono::nanoseconds(delay_ns));
    rt::spawn(c->runtime, announce_task(c, deadline, ticket, *handle)).detach();
}

namespace {

// The set one attempt announces, with what completed it.
struct AttemptSet {
    CapabilitySet working;
    std::optional<SocketAddr> reflex;
    std::optional<authority::OwnerCert> cert;
    uint64_t now_secs = 0;
    uint64_t service_generation = 0;
    // Set when the completed set outgrew one message and the last fitting set stands in for it.
    std::optional<AdapterError> oversized;
};

// Steps 2-6: the base set (or the caller's) completed with services, tools, feature tag, NAT and
// owner certificate, and sized in the largest form it can take. A caller's set that does not fit is
// refused before it becomes the base set; a re-announce that outgrew the limit announces the last set
// that fitted instead (peers keep a current announcement of this node), and reports it.
Result<AttemptSet, AdapterError> complete_attempt_set(const AnnounceComponent& c, AnnounceRequest& request) {
    AttemptSet out;
    const bool caller_set = request.capabilities.has_value();
    out.working = caller_set ? *request.capabilities : base_capabilities(c);
    out.service_generation = complete_services_tools_features(c, out.working);
    out.reflex = complete_nat(c, out.working);
    out.now_secs = c.clock->wall_secs();
    out.cert = load_verified_owner_cert(c, out.now_secs);
    if (const std::size_t bytes = set_bytes(c, out.working, out.reflex, out.cert); bytes > kMaxSubprotocolMessage) {
        out.oversized = oversize_error(bytes);
        const bool keep =
            !caller_set && c.last_fit->has_value() &&
            set_bytes(c, (*c.last_fit)->set, (*c.last_fit)->reflex_addr, out.cert) <= kMaxSubprotocolMessage;
        if (!caller_set)
            report_oversize(c, bytes, keep ? std::optional<std::size_t>((*c.last_fit)->bytes) : std::nullopt);
        if (!keep) return std::unexpected(std::move(*out.oversized));
        out.working = without_unserved(c, (*c.last_fit)->set);
        out.reflex = (*c.last_fit)->reflex_addr;
    } else {
        *c.last_fit = LastFittingSet{out.working, out.reflex, bytes};
    }
    if (caller_set) {
        std::unique_lock lock(c.base->mu);
        c.base->set = std::move(*request.capabilities);
    }
    return out;
}

// Steps 7-11: the next version, the local capabilities, the signed public announcement, the self-index
// variant with the services served only to the organisation or grant holders (and their sealed frames:
// one for the organisation's own audience, one per usable grant audience), the self-index, the store.
void sign_and_store(const AnnounceComponent& c, AttemptSet set, const Duration& ttl) {
    const uint64_t version = c.version->fetch_add(1, std::memory_order_acq_rel) + 1;
    c.local_capabilities->replace(set.working);
    CapabilityAnnouncement announcement;
    announcement.node_id = c.node_id;
    announcement.entity_id = c.identity->entity_id();
    announcement.version = version;
    announcement.timestamp_ns = c.clock->wall_ns();
    announcement.ttl_secs = ttl_secs_of(ttl);
    announcement.reflex_addr = set.reflex;
    announcement.owner_cert = set.cert;
    announcement.hop_count = 0;
    auto scoped = scoped_capabilities(c, set.working);
    ScopedFrames frames;
    if (set.cert) frames = seal_scoped_frames(c, *set.cert, version, set.now_secs, ttl.secs);
    announcement.capabilities = std::move(set.working);
    announcement.sign(*c.identity);
    CapabilityAnnouncement self_entry;
    if (scoped) {
        self_entry = announcement;
        self_entry.capabilities = std::move(*scoped);
        self_entry.timestamp_ns = c.clock->wall_ns();
        self_entry.sign(*c.identity);
    }
    self_index(c, scoped ? self_entry : announcement);
    auto record = std::make_shared<LocalAnnouncement>();
    record->announcement = std::move(announcement);
    record->service_generation = set.service_generation;
    record->scoped_frames = std::move(frames.frames);
    record->owner_record_used = std::move(frames.owner);
    record->grants_used = std::move(frames.grants);
    c.local->store(std::move(record), std::memory_order_release);
}

// What step 12 decided: send now (with the count and the previous pacing instant to restore should the
// send find the store stale), or the attempt is deferred.
struct PacingTurn {
    bool send_now = false;
    uint64_t count = 0;
    std::optional<uint64_t> previous;
};

// Step 12: a first announcement, a new service generation, a bypass or an elapsed interval sends now;
// otherwise one deferred task (at most) sends when the interval ends.
PacingTurn take_pacing_turn(const std::shared_ptr<AnnounceComponent>& c, const AnnounceRequest& request,
                            uint64_t service_generation) {
    const uint64_t now = c->clock->monotonic_ns();
    const uint64_t interval_ns = c->settings.min_announce_interval.as_nanos_saturating();
    std::unique_lock lock(*c->state_mu);
    AnnounceState& s = *c->state;
    const uint64_t elapsed = s.last_announce_ns && now > *s.last_announce_ns ? now - *s.last_announce_ns : 0;
    const bool send_now = !s.last_announce_ns || service_generation > s.highest_service_generation ||
                          request.bypass_interval || elapsed >= interval_ns;
    if (!send_now) {
        if (s.pending || !self_handle_set(*c)) return {};
        s.pending = true;
        const uint64_t ticket = ++s.ticket;
        lock.unlock();
        spawn_announce_task(c, interval_ns - elapsed, ticket);
        return {};
    }
    PacingTurn turn{true, ++s.announce_count, s.last_announce_ns};
    if (request.paced) s.last_announce_ns = now;
    return turn;
}

}  // namespace

rt::Task<AnnounceResult> announce_once(std::shared_ptr<AnnounceComponent> c, AnnounceRequest request) {
    // 1. The lock.
    auto guard = co_await acquire_announce_lock(c->lock, c->clock);
    if (!guard) co_return std::unexpected(announce_lock_timeout_error());
    // 2-6. The completed set, sized.
    auto set = complete_attempt_set(*c, request);
    if (!set) co_return std::unexpected(std::move(set.error()));
    // What the announce reports once it stored (and maybe sent) the last fitting set: the oversize.
    const std::optional<AdapterError> oversized = set->oversized;
    auto finish = [&oversized](AnnounceOutcome outcome) -> AnnounceResult {
        if (oversized) return std::unexpected(*oversized);
        return outcome;
    };
    const uint64_t service_generation = set->service_generation;
    // 7-11. Version, signature, self-index, store.
    sign_and_store(*c, std::move(*set), request.ttl);
    // 12. Pacing.
    const PacingTurn turn = take_pacing_turn(c, request, service_generation);
    if (!turn.send_now) co_return finish(AnnounceOutcome::Deferred);
    guard->release();
    // 13. Send what is stored, unless it went stale meanwhile.
    auto refreshed = co_await refresh_local_announcement(c, c->clock->wall_secs());
    if (!refreshed) {
        std::lock_guard lock(*c->state_mu);
        if (c->state->announce_count == turn.count) c->state->last_announce_ns = turn.previous;
        co_return AnnounceOutcome::Stale;
    }
    co_await deliver_and_record(c, std::move(*refreshed));
    co_return finish(AnnounceOutcome::Sent);
}

rt::Task<AnnounceResult> announce_with_retry(std::shared_ptr<AnnounceComponent> c, AnnounceRequest request) {
    AnnounceRequest next = std::move(request);
    for (int attempt = 0; attempt < kMaxAnnounceAttempts; ++attempt) {
        AnnounceRequest current = std::move(next);
        next = AnnounceRequest{current.ttl, std::nullopt, true, current.paced};
        auto result = co_await announce_once(c, std::move(current));
        if (!result || *result != AnnounceOutcome::Stale) co_return result;
    }
    co_return AnnounceOutcome::Stale;
}

rt::Task<AnnounceResult> announce_capabilities(std::shared_ptr<AnnounceComponent> c, CapabilitySet capabilities) {
    if (auto refused = oversized_refusal(*c, capabilities)) co_return std::unexpected(std::move(*refused));
    AnnounceRequest request{kDefaultAnnounceTtl, std::move(capabilities), false};
    auto result = co_await announce_with_retry(std::move(c), std::move(request));
    co_return result;
}

rt::Task<AnnounceResult> reannounce_capabilities(std::shared_ptr<AnnounceComponent> c) {
    AnnounceRequest request{kDefaultAnnounceTtl, std::nullopt, false};
    auto result = co_await announce_with_retry(std::move(c), std::move(request));
    co_return result;
}

rt::Task<AnnounceResult> announce_capabilities_now(std::shared_ptr<AnnounceComponent> c) {
    AnnounceRequest request{kDefaultAnnounceTtl, std::nullopt, true};
    auto result = co_await announce_with_retry(std::move(c), std::move(request));
    co_return result;
}

rt::Task<void> renew_announcement(std::shared_ptr<AnnounceComponent> c) {
    if (!c || c->shutdown.is_set()) co_return;
    (void)co_await announce_capabilities_now(std::move(c));
}

rt::Task<AnnounceResult> announce_with_ttl(std::shared_ptr<AnnounceComponent> c, Duration ttl,
                                           std::optional<CapabilitySet> capabilities) {
    if (capabilities)
        if (auto refused = oversized_refusal(*c, *capabilities)) co_return std::unexpected(std::move(*refused));
    AnnounceRequest request{ttl, std::move(capabilities), false};
    auto result = co_await announce_with_retry(std::move(c), std::move(request));
    co_return result;
}

}  // namespace qel::zere::announce

#pragma once
// Grant audiences: the audience secret an issuing organisation hands out of band for a provider grant,
// the checks that admit it (install_grant_audience), the provider-side and consumer-side
// installations into a node's grant-audience registry, and the registry itself.
//
// The registry is keyed by grant id and published as an immutable snapshot, so the sealing and
// receiving sides read it without holding its lock. Registering the very same grant again changes
// nothing; another grant under a stored id is refused (9); it holds at most 1024 audiences (10, after
// dropping entries expired more than 300 s ago); every change takes the next value of a 64-bit
// audience generation, which the new entry keeps as its consumer grant identity, and a saturated
// generation refuses further registrations (11).

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/result.hpp"
#include "zere/authority/grant.hpp"

namespace qel::zere::org {

// An audience secret record: the grant it belongs to, the audience id and the 32-byte key. Key
// material: every copy is wiped when it goes.
struct AudienceSecret {
    Id32 grant_id{};
    Id32 audience_id{};
    std::array<uint8_t, 32> secret{};

    AudienceSecret() = default;
    AudienceSecret(const AudienceSecret&) = default;
    AudienceSecret& operator=(const AudienceSecret&) = default;
    ~AudienceSecret() { wipe(); }
    void wipe() noexcept;
};

// True when the record names the grant, the grant has a discovery binding for the record's audience
// id, and the binding's commitment is that of the record's secret.
bool audience_secret_matches_grant(const AudienceSecret& record, const ProviderGrant& grant) noexcept;

// Why an audience was not installed; the value is the code the bindings report.
enum class AudienceInstallRefusal : uint8_t {
    NoAuthority = 0,
    GrantInvalid = 1,
    GrantNotCurrent = 2,
    NoDiscoverRight = 3,
    NoDiscoveryBinding = 4,
    SecretMismatch = 5,
    IssuerNotOwner = 6,
    TargetNotCovered = 7,
    GranteeNotOwner = 8,
    GrantIdConflict = 9,
    RegistryFull = 10,
    IdentityExhausted = 11,
};
std::string audience_install_message(uint8_t code);
inline std::string to_string(AudienceInstallRefusal r) { return audience_install_message(static_cast<uint8_t>(r)); }

struct GrantAudienceEntry {
    AudienceSecret record;
    ProviderGrant grant;
    uint64_t consumer_identity = 0;  // the audience generation that registered it
};

// Checks (grant structure and signature, time with the skew, DISCOVER, binding, secret against the
// grant) and builds the entry. On success the caller's secret moves into the entry; on every refusal
// it is wiped. Codes 1 to 5.
Result<GrantAudienceEntry, AudienceInstallRefusal> install_grant_audience(AudienceSecret& record,
                                                                          const ProviderGrant& grant, uint64_t now_secs,
                                                                          uint64_t skew_secs);

class GrantAudienceRegistry {
public:
    static constexpr size_t kMaxAudiences = 1024;
    static constexpr uint64_t kStaleAfterSecs = 300;
    using Map = std::map<Id32, std::shared_ptr<const GrantAudienceEntry>>;

    // `generation`: the starting audience generation (tests start near the top to reach 11).
    explicit GrantAudienceRegistry(uint64_t generation = 0);

    // True when the entry was added, false when this very grant was already registered (nothing
    // changes and the offered secret is wiped). Refusals 9, 10, 11 are counted and wipe the secret.
    Result<bool, AudienceInstallRefusal> register_audience(GrantAudienceEntry entry, uint64_t now_secs);
    // Removes the audience of a grant id; true when one was there.
    bool remove(const Id32& grant_id);

    std::shared_ptr<const Map> snapshot() const { return current_.load(); }
    std::shared_ptr<const GrantAudienceEntry> find(const Id32& grant_id) const;
    size_t size() const { return snapshot()->size(); }
    uint64_t generation() const;
    uint64_t refusals() const noexcept { return refusals_.load(std::memory_order_relaxed); }
    // The one function told, outside the registry's lock, after each audience added or removed (the
    // scoped receiver opens what it kept for a new audience); a later call replaces it.
    void set_change_listener(std::function<void()> listener);

private:
    void changed() const;
    Result<bool, AudienceInstallRefusal> register_locked(GrantAudienceEntry entry, uint64_t now_secs);

    std::atomic<std::shared_ptr<const std::function<void()>>> listener_;
    mutable std::mutex lock_;  // serialises writers; readers load the snapshot
    std::atomic<std::shared_ptr<const Map>> current_;
    uint64_t generation_;
    std::atomic<uint64_t> refusals_{0};
};

// What the node-side installations know of the installed node authority.
struct AudienceInstallContext {
    Id32 owner_org{};
    Id32 entity_id{};
    uint64_t skew_secs = 0;
};

// Provider side: the grant this node's organisation issued, so that granted services can be sealed
// for its audience. No authority (0), install_grant_audience (1-5), issuer is not the owner org (6),
// the target does not cover this node (7), then the registry (9-11). True when the registry changed.
Result<bool, AudienceInstallRefusal> install_provider_grant_audience(GrantAudienceRegistry& registry,
                                                                     const std::optional<AudienceInstallContext>& ctx,
                                                                     const ProviderGrant& grant, AudienceSecret& secret,
                                                                     uint64_t now_secs);
// Consumer side: a grant issued to this node's organisation, so that granted announcements can be
// opened. No authority (0), install_grant_audience (1-5), grantee is not the owner org (8), then the
// registry (9-11). True when the registry changed.
Result<bool, AudienceInstallRefusal> install_consumer_grant_audience(GrantAudienceRegistry& registry,
                                                                     const std::optional<AudienceInstallContext>& ctx,
                                                                     const ProviderGrant& grant, AudienceSecret& secret,
                                                                     uint64_t now_secs);

}  // namespace qel::zere::org

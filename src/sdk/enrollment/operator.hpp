#pragma once
// The operator side of enrollment: invites minted and kept in memory, approval of join requests into
// root -> device grants (the invite the only authorization, each redeemed once), renewal of enrolled
// devices' grants, and the two typed services "qel.zere.enroll" and "qel.zere.renew" whose requests
// and replies are the message bytes. No mutex is held while signing or on files.

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

#include "base/result.hpp"
#include "sdk/delegation/chain.hpp"
#include "sdk/delegation/revocation.hpp"
#include "sdk/enrollment/device_registry.hpp"
#include "sdk/enrollment/invite.hpp"
#include "sdk/enrollment/messages.hpp"
#include "zere/identity/identity.hpp"
#include "zere/rpc/serve_loop/core.hpp"

namespace qel::zere::node {
class ZereNode;
}

namespace qel::sdk::enrollment {

inline constexpr std::size_t kInviteLedgerCapacity = 4096;
inline constexpr std::string_view kEnrollService = "qel.zere.enroll";
inline constexpr std::string_view kRenewService = "qel.zere.renew";

struct OperatorError {
    enum class Kind : uint8_t { NoOutstandingInvite, Denied, ZeroRevocationFloor, Enrollment, Registry, Revocation };
    Kind kind = Kind::NoOutstandingInvite;
    EnrollmentError enrollment;
    RegistryError registry;
    delegation::RevocationStoreError revocation;

    std::string to_string() const;
    // The reject code of a join outcome for this error.
    uint16_t reject_code() const;
};

class OperatorEnrollment {
public:
    OperatorEnrollment(zere::Identity root, std::filesystem::path registry_path, std::filesystem::path revocation_path);
    // Both files in the default folder; nothing without a home.
    static std::shared_ptr<OperatorEnrollment> with_default_paths(zere::Identity root);

    const zere::Identity& root() const noexcept { return root_; }
    std::string root_fingerprint() const;

    // A fresh single-use invite, recorded as outstanding.
    InviteToken mint(std::string rendezvous, uint64_t ttl_seconds);

    // The device's one-link grant, or why not.
    Result<delegation::DelegationChain, OperatorError> approve(const JoinRequest& request, uint64_t now,
                                                               uint64_t grant_ttl, uint8_t grant_depth);
    // Request bytes in, outcome bytes out; never fails (every problem is a rejected outcome).
    std::vector<uint8_t> handle_join_request(std::span<const uint8_t> request, uint64_t grant_ttl, uint8_t grant_depth);
    std::vector<uint8_t> handle_renewal_request(std::span<const uint8_t> request, uint64_t grant_ttl,
                                                uint8_t grant_depth);
    std::vector<uint8_t> handle_renewal_request_at(uint64_t now, std::span<const uint8_t> request, uint64_t grant_ttl,
                                                   uint8_t grant_depth);

    // The device's floor raised to at least 1, then its record stamped revoked.
    Result<void, OperatorError> revoke(const EntityId& device, uint64_t now);
    Result<bool, OperatorError> forget(const EntityId& device);
    Result<std::vector<DeviceRecord>, OperatorError> devices() const;
    // The record to store for a device joining now, revoked_at set when the device is revoked already.
    Result<DeviceRecord, OperatorError> carry_revocation_state(DeviceRecord record) const;

    // The invites still outstanding at `now`; those expired by then are dropped for good.
    std::vector<InviteToken> pending_invites(uint64_t now);
    std::size_t outstanding_invites() const;
    std::size_t ledger_entries() const;

private:
    friend struct OperatorProbe;  // tests: fills the ledger without signing thousands of grants
    using Nonce = std::array<uint8_t, 16>;
    struct NonceHash {
        std::size_t operator()(const Nonce& n) const noexcept;
    };

    zere::Identity root_;
    std::filesystem::path registry_path_, revocation_path_;
    mutable std::mutex invites_mu_;
    std::unordered_map<Nonce, InviteToken, NonceHash> invites_;
    mutable std::mutex ledger_mu_;
    std::unordered_map<Nonce, uint64_t, NonceHash> ledger_;
};

// The two typed services over the operator; dropping the handles unregisters them.
Result<std::vector<zere::rpc::serve::ServeHandle>, std::string> serve_enrollment(
    std::shared_ptr<zere::node::ZereNode> node, std::shared_ptr<OperatorEnrollment> op, uint64_t grant_ttl,
    uint8_t grant_depth, bool pretty_json = false);

}  // namespace qel::sdk::enrollment

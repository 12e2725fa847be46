#pragma once
// Subnet control facts and the node's subnet authority state.
//
// A control fact is a record signed by one root key of a configured subnet authority: a subnet
// descriptor, a gateway advertisement, an export policy or a revocation floor. Wire form (integers
// little-endian, no length prefix: the transport frames the fact), a 74-byte header
//
//   0   1  kind: 1 descriptor, 2 gateway advertisement, 3 export policy, 4 revocation floor
//   1   1  version, 1
//   2  32  authority id
//  34   4  subnet (SubnetId)
//  38   4  topology epoch
//  42  32  issuer key (the ed25519 key that signed)
//
// then by kind (offsets from the start of the fact), and a 64-byte signature at the end:
//
//   descriptor (154 bytes):         74 sequence u64, 82 descriptor data (8 bytes), 90 signature
//   gateway advertisement (202):    74 advertisement data (40 bytes), 114 sequence, 122 not_before,
//                                   130 not_after, 138 signature
//   export policy (163 + 8n):       74 n (0 to 16), 75 n entries u64, then sequence, not_before,
//                                   not_after, signature
//   revocation floor (158):         74 floor u32, 78 sequence, 86 signer data (8 bytes), 94 signature
//
// The signature covers the kind's domain tag followed by the fact from offset 1 up to the signature:
// "qel.subnet.descriptor.v1" (113 bytes signed), "qel.subnet.gateway-ad.v1" (161),
// "qel.subnet.export-policy.v1" (125 + 8n), "qel.subnet.floor.v1" (112). Windows are in whole seconds
// since the Unix epoch and must have not_before < not_after.
//
// Applying a fact checks, in order and before any table is touched: the format and window order, the
// authority (configured, with roots), the issuer (one of its roots), the signature, and for gateway
// advertisements and export policies the window with 60 s of tolerance either side. A descriptor,
// advertisement or policy then replaces the stored one of its (authority, topology epoch, subnet) key
// only when its sequence is larger. A floor is stored when its key has none (a first floor of 0 is
// stored but counts as not applied) or when both its sequence and its floor are larger than the
// stored ones; an applied floor raises the authority's revocation epoch and evicts the peers attached
// under that authority at an older epoch.
//
// Every table is bounded (in all and per authority); a fact refused for room is counted and reported as
// not applied.

#include <array>
#include <atomic>
#include <compare>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <variant>
#include <vector>

#include "base/keyed_hash.hpp"
#include "base/result.hpp"
#include "base/sharded_map.hpp"
#include "zere/node/config.hpp"
#include "zere/subnet/errors.hpp"
#include "zere/subnet/id.hpp"

namespace qel::zere::subnet {

using AuthorityId = std::array<uint8_t, 32>;
using PublicKey = std::array<uint8_t, 32>;
using FactSignature = std::array<uint8_t, 64>;
// One configured authority: its id, its root keys in configuration order and the longest window a
// subnet grant of it may have.
using SubnetAuthority = node::SubnetAuthorityConfig;

enum class ControlFactKind : uint8_t {
    Descriptor = 1,
    GatewayAdvertisement = 2,
    ExportPolicy = 3,
    RevocationFloor = 4
};
// "descriptor", "gateway_advertisement", "export_policy", "revocation_floor".
std::string_view control_fact_kind_name(ControlFactKind kind) noexcept;

inline constexpr size_t kFactHeaderLen = 74;
inline constexpr size_t kDescriptorLen = 154;
inline constexpr size_t kGatewayAdvertisementLen = 202;
inline constexpr size_t kExportPolicyBaseLen = 163;  // + 8 per entry
inline constexpr size_t kMaxExportPolicyEntries = 16;
inline constexpr size_t kRevocationFloorLen = 158;
// Tolerance on the windows of gateway advertisements and export policies, either side.
inline constexpr uint64_t kFactSkewSecs = 60;

// The key of every fact table: compared field by field in this order.
struct SubnetScopeKey {
    AuthorityId authority{};
    uint32_t topology_epoch = 0;
    SubnetId subnet;

    friend auto operator<=>(const SubnetScopeKey&, const SubnetScopeKey&) = default;
    friend bool operator==(const SubnetScopeKey&, const SubnetScopeKey&) = default;
};

// What every fact carries in its header (kind and version are implied by the record type).
struct FactHeader {
    AuthorityId authority{};
    SubnetId subnet;
    uint32_t topology_epoch = 0;
    PublicKey issuer{};

    SubnetScopeKey key() const noexcept { return SubnetScopeKey{authority, topology_epoch, subnet}; }
    friend bool operator==(const FactHeader&, const FactHeader&) = default;
};

struct SubnetDescriptor {
    FactHeader header;
    uint64_t sequence = 0;
    std::array<uint8_t, 8> data{};
    FactSignature signature{};
    friend bool operator==(const SubnetDescriptor&, const SubnetDescriptor&) = default;
};

struct GatewayAdvertisement {
    FactHeader header;
    std::array<uint8_t, 40> data{};
    uint64_t sequence = 0;
    uint64_t not_before = 0;
    uint64_t not_after = 0;
    FactSignature signature{};
    friend bool operator==(const GatewayAdvertisement&, const GatewayAdvertisement&) = default;
};

struct ExportPolicy {
    FactHeader header;
    std::vector<uint64_t> entries;  // in received order, at most 16
    uint64_t sequence = 0;
    uint64_t not_before = 0;
    uint64_t not_after = 0;
    FactSignature signature{};
    friend bool operator==(const ExportPolicy&, const ExportPolicy&) = default;
};

struct RevocationFloor {
    FactHeader header;
    uint32_t floor = 0;  // the lowest grant generation still valid under the key
    uint64_t sequence = 0;
    std::array<uint8_t, 8> signer_data{};
    FactSignature signature{};
    friend bool operator==(const RevocationFloor&, const RevocationFloor&) = default;
};

using ControlFact = std::variant<SubnetDescriptor, GatewayAdvertisement, ExportPolicy, RevocationFloor>;

ControlFactKind kind_of(const ControlFact& fact) noexcept;
const FactHeader& header_of(const ControlFact& fact) noexcept;

// Decodes a fact and checks its window order. Errors: invalid_format (empty, kind outside 1 to 4,
// version other than 1, wrong length, more than 16 policy entries), invalid_validity_window
// (not_before >= not_after).
Result<ControlFact, SubnetError> decode_control_fact(std::span<const uint8_t> bytes);
// The wire form, signature included (more than 16 policy entries are not encodable: the first 16 go).
std::vector<uint8_t> encode_control_fact(const ControlFact& fact);
// What the signature covers: the kind's domain tag, then the wire form from the version up to the
// signature.
std::vector<uint8_t> control_fact_signed_bytes(const ControlFact& fact);

// Room in the fact and floor tables.
struct FactTableLimits {
    size_t max_entries = 65536;                // per table
    size_t max_entries_per_authority = 16384;  // per table and authority
};

// A table of one fact kind: (authority, topology epoch, subnet) -> the fact, sharded, bounded.
template <class V>
class FactTable {
public:
    struct KeyHash {
        KeyedHash<std::array<uint8_t, 40>> inner;
        size_t operator()(const SubnetScopeKey& k) const noexcept;
    };
    using Map = ShardedMap<SubnetScopeKey, V, KeyHash>;

    FactTable(FactTableLimits limits, size_t authority_count);

    std::optional<V> get(const SubnetScopeKey& key) const { return map_.get(key); }
    size_t size() const noexcept { return count_.load(std::memory_order_relaxed); }
    // Facts not stored because the table, or the authority's part of it, was full.
    uint64_t refused() const noexcept { return refused_.load(std::memory_order_relaxed); }

    Map& map() noexcept { return map_; }
    // Takes room for one new entry of the authority at `authority_index`; false (and counted) when
    // there is none.
    bool reserve(size_t authority_index) noexcept;

private:
    Map map_;
    FactTableLimits limits_;
    std::atomic<size_t> count_{0};
    std::unique_ptr<std::atomic<size_t>[]> per_authority_;
    size_t authority_count_;
    std::atomic<uint64_t> refused_{0};
};

struct FloorEntry {
    uint64_t sequence = 0;
    uint32_t floor = 0;
    friend bool operator==(const FloorEntry&, const FloorEntry&) = default;
};

// The node's peer attachments: peer node id -> the authority it is attached under and that authority's
// revocation epoch when it was attached. A raised floor removes the ones made under an older epoch.
struct PeerAttachment {
    AuthorityId authority{};
    uint64_t revocation_epoch = 0;
    friend bool operator==(const PeerAttachment&, const PeerAttachment&) = default;
};
class PeerAttachmentTable : public ShardedMap<uint64_t, PeerAttachment, KeyedHash<uint64_t>> {};

// The floors and revocation epochs of a node.
class SubnetFloors {
public:
    explicit SubnetFloors(size_t authority_count, FactTableLimits limits = {}) : floors_(limits, authority_count) {}

    std::optional<FloorEntry> floor(const SubnetScopeKey& key) const { return floors_.get(key); }
    // How often the authority's floors were raised (0 when never).
    uint64_t revocation_epoch(const AuthorityId& authority) const { return epochs_.get(authority).value_or(0); }
    uint64_t refused() const noexcept { return floors_.refused(); }

private:
    friend class SubnetAuth;
    FactTable<FloorEntry> floors_;
    ShardedMap<AuthorityId, uint64_t, KeyedHash<AuthorityId>> epochs_;
};

struct ControlFactOutcome {
    ControlFactKind kind = ControlFactKind::Descriptor;
    // False for an authenticated fact that changed nothing (stale, repeated, or refused for room).
    bool applied = false;
    friend bool operator==(const ControlFactOutcome&, const ControlFactOutcome&) = default;
};

// The node's authenticated descriptors, gateway advertisements and export policies.
class SubnetAuth {
public:
    explicit SubnetAuth(size_t authority_count, FactTableLimits limits = {})
        : descriptors_(limits, authority_count),
          gateways_(limits, authority_count),
          export_policies_(limits, authority_count) {}

    std::optional<SubnetDescriptor> descriptor(const SubnetScopeKey& key) const { return descriptors_.get(key); }
    std::optional<GatewayAdvertisement> gateway_advertisement(const SubnetScopeKey& key) const {
        return gateways_.get(key);
    }
    std::optional<ExportPolicy> export_policy(const SubnetScopeKey& key) const { return export_policies_.get(key); }
    // Facts of the three kinds not stored for want of room.
    uint64_t refused() const noexcept {
        return descriptors_.refused() + gateways_.refused() + export_policies_.refused();
    }

    // Authenticates `fact` against `authorities` and records it (see the top of this file). `now_secs`
    // is the node's wall clock in whole seconds since the Unix epoch. Nothing changes on an error.
    static Result<ControlFactOutcome, SubnetError> apply_control_fact(std::span<const uint8_t> fact,
                                                                      std::span<const SubnetAuthority> authorities,
                                                                      SubnetAuth& auth, SubnetFloors& floors,
                                                                      PeerAttachmentTable& attachments,
                                                                      uint64_t now_secs);

private:
    FactTable<SubnetDescriptor> descriptors_;
    FactTable<GatewayAdvertisement> gateways_;
    FactTable<ExportPolicy> export_policies_;
};

// The checks node construction makes on its authority list, in list order, per authority: an id given
// before (duplicate_authority), no roots (empty_authority_roots), a root given twice
// (duplicate_authority_root), a grant lifetime of 0 (zero_grant_lifetime).
Result<void, SubnetError> validate_authorities(std::span<const SubnetAuthority> authorities);

}  // namespace qel::zere::subnet

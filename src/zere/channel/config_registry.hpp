#pragma once
// The channel configuration registry and the subnet export table.
//
// A publishing node may register a configuration per channel: who may subscribe and publish
// (capability filters, permission tokens and their trust roots), how far the channel is visible in
// the subnet hierarchy, and delivery preferences. Configurations are registered under an exact channel
// name or under a name prefix; a lookup takes the exact entry when there is one and otherwise the entry
// of the longest registered prefix (a plain byte prefix, not a segment prefix).
//
// The subnet export table lists, per channel hash, the subnets an "exported" channel reaches, with the
// allowed and denied counters of every visibility decision made while the table exists.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/keyed_hash.hpp"
#include "base/sharded_map.hpp"
#include "zere/identity/entity_keypair.hpp"
#include "zere/node/channel_name.hpp"

namespace qel::zere::capability {
// The capability filter of the capability layer; the registry only stores it.
struct CapabilityFilter;
}  // namespace qel::zere::capability

namespace qel::zere::channel {

// Four subnet levels packed big-endian in 32 bits, level 0 in the top byte (as the node config has it).
using SubnetId = uint32_t;

enum class ChannelVisibility : uint8_t { SubnetLocal = 0, ParentVisible = 1, Exported = 2, Global = 3 };

// "subnet-local", "parent-visible", "exported", "global".
std::string_view to_string(ChannelVisibility v) noexcept;
// A visibility byte outside 0-3 is refused (never read as global).
std::optional<ChannelVisibility> visibility_from_byte(uint8_t b) noexcept;

// Who may join a queue group of a channel.
enum class QueueGroupAuth : uint8_t {
    AnyAdmitted = 0,  // anyone the channel admits
    Nobody = 1,       // a Subscribe that names a queue group is refused
    GroupToken = 2,   // the chain must verify for the group's own hash (XXH3-64 of "C#Q")
};

using CapabilityFilterRef = std::shared_ptr<const capability::CapabilityFilter>;

// One channel's configuration. Copies share the name and the (immutable) filters and own their
// root list.
struct ChannelConfig {
    explicit ChannelConfig(ChannelId channel_id) : id(std::move(channel_id)) {}

    ChannelId id;  // a prefix entry carries a representative name
    ChannelVisibility visibility = ChannelVisibility::Global;
    bool reliable = false;
    // Subscribers (and publishers) must present a chain that verifies; with no roots this refuses all.
    bool require_token = false;
    // Entities whose signature may root a presented chain; non-empty turns token checks on.
    std::vector<EntityId> token_roots;
    uint8_t priority = 0;
    std::optional<uint32_t> max_rate_pps;
    CapabilityFilterRef publish_caps;    // null: unset
    CapabilityFilterRef subscribe_caps;  // null: unset
    // Prefix entries only: the rest of the name after the prefix must be the subscriber's origin hash
    // as 16 lower-case hexadecimal digits.
    bool origin_suffix_bound = false;
    QueueGroupAuth queue_group_auth = QueueGroupAuth::AnyAdmitted;

    // Token enforcement is on when either flag says so.
    bool tokens_enforced() const noexcept { return require_token || !token_roots.empty(); }
};

// A resolved configuration and, when it came from a prefix entry, that prefix.
struct ResolvedConfig {
    ChannelConfig config;
    std::optional<std::string> prefix;
};

class ChannelConfigRegistry {
public:
    ChannelConfigRegistry() = default;
    ChannelConfigRegistry(const ChannelConfigRegistry&) = delete;
    ChannelConfigRegistry& operator=(const ChannelConfigRegistry&) = delete;

    // Registers (or replaces) the configuration of its exact channel name and indexes the name under
    // its hash and its hint.
    void insert(ChannelConfig config);
    // Registers (or replaces) a configuration under a name prefix (the RPC layer's reply prefixes).
    void insert_prefix(std::string prefix, ChannelConfig config);
    // The same, only where nothing is registered under the key yet (a configuration registered first,
    // by the application, wins). True when inserted.
    bool insert_if_absent(ChannelConfig config);
    bool insert_prefix_if_absent(std::string prefix, ChannelConfig config);

    // Copies of one entry: the exact map's, or the prefix map's.
    std::optional<ChannelConfig> get_exact(std::string_view name) const;
    std::optional<ChannelConfig> get_prefix(std::string_view prefix) const;
    // The configuration that applies: the exact entry, else the longest registered prefix's.
    std::optional<ChannelConfig> get(std::string_view name) const;
    // The same, reporting the prefix the configuration was found under.
    std::optional<ResolvedConfig> resolve_with_prefix(std::string_view name) const;
    // The longest key of the prefix map that `name` starts with (bytewise); the empty prefix matches all.
    std::optional<std::string> longest_prefix_match(std::string_view name) const;

    // The registered names with this hash / hint (no duplicates).
    std::vector<std::string> names_by_hash(uint64_t hash) const;
    std::vector<std::string> names_by_hint(uint16_t hint) const;

    size_t exact_count() const { return exact_.size(); }
    size_t prefix_count() const { return prefixes_.size(); }

private:
    ShardedMap<std::string, ChannelConfig, KeyedHash<std::string>> exact_;
    ShardedMap<uint64_t, std::vector<std::string>, KeyedHash<uint64_t>> names_by_hash_;
    ShardedMap<uint16_t, std::vector<std::string>, KeyedHash<uint16_t>> names_by_hint_;
    ShardedMap<std::string, ChannelConfig, KeyedHash<std::string>> prefixes_;
    // The keys of prefixes_, replaced whole under registration_lock_ when one is added (none is ever
    // removed): the longest-prefix search reads them without a lock.
    std::atomic<std::shared_ptr<const std::vector<std::string>>> prefix_keys_{
        std::make_shared<const std::vector<std::string>>()};
    void add_prefix_key_locked(const std::string& prefix);
    std::mutex registration_lock_;
};

// Channel hash -> the subnets the channel is exported to, with the visibility decision counters.
class SubnetExportTable {
public:
    void set_targets(uint64_t channel_hash, std::vector<SubnetId> targets);
    // A copy of the channel's targets; none when the channel has no entry.
    std::optional<std::vector<SubnetId>> targets_for(uint64_t channel_hash) const;

    void count(bool allowed) noexcept { (allowed ? allowed_ : denied_).fetch_add(1, std::memory_order_relaxed); }
    uint64_t allowed() const noexcept { return allowed_.load(std::memory_order_relaxed); }
    uint64_t denied() const noexcept { return denied_.load(std::memory_order_relaxed); }

private:
    ShardedMap<uint64_t, std::vector<SubnetId>, KeyedHash<uint64_t>> targets_;
    std::atomic<uint64_t> allowed_{0};
    std::atomic<uint64_t> denied_{0};
};

// Whether a peer in `peer_subnet` (none: the peer has no entry) may see a channel of `visibility`
// published by a node in `own_subnet`. `exports` is the node's export table (null: no gateway), which
// counts the decision. An exported channel without an export table is refused uncounted.
bool visibility_allows(ChannelVisibility visibility, SubnetId own_subnet, std::optional<SubnetId> peer_subnet,
                       uint64_t channel_hash, SubnetExportTable* exports);

}  // namespace qel::zere::channel

#include "compute/groups/fork.hpp"

#include <algorithm>
#include <cstring>

#include <fmt/format.h>
#include <sodium.h>

#include "base/xxh3.hpp"

namespace qel::compute::groups {

uint64_t lineage_hash(uint64_t parent_origin, uint64_t fork_seq) noexcept {
    uint8_t buf[20];
    for (int i = 0; i < 8; ++i) buf[i] = static_cast<uint8_t>(parent_origin >> (8 * i));
    for (int i = 0; i < 8; ++i) buf[8 + i] = static_cast<uint8_t>(fork_seq >> (8 * i));
    std::memcpy(buf + 16, "fork", 4);
    return xxh3_64(std::span<const uint8_t>(buf, sizeof buf));
}

ForkPoint ForkRecord::fork_point() const {
    // The marker's 16 reserved bytes stand where the head's horizon word and sequence are; the lineage
    // hash is the head's parent, so a fork's first link names its lineage.
    uint64_t horizon = 0, sequence = 0;
    for (int i = 0; i < 8; ++i) horizon |= static_cast<uint64_t>(marker_reserved[i]) << (8 * i);
    for (int i = 0; i < 8; ++i) sequence |= static_cast<uint64_t>(marker_reserved[8 + i]) << (8 * i);
    return ForkPoint{Bytes(), marker_origin, CausalLink{marker_origin, horizon, sequence, marker_lineage}};
}

ForkGroup::ForkGroup(std::shared_ptr<DaemonRuntime> runtime, std::string kind, uint64_t parent_origin,
                     uint64_t fork_seq, zere::balance::LbStrategy strategy, DaemonHostConfig config)
    : runtime_(std::move(runtime)), kind_(std::move(kind)), parent_origin_(parent_origin), fork_seq_(fork_seq),
      lineage_(lineage_hash(parent_origin, fork_seq)), config_(config), members_(strategy) {}

ForkGroup::~ForkGroup() {
    for (auto& r : records_) sodium_memzero(r.identity_seed.data(), r.identity_seed.size());
}

Result<void, GroupError> ForkGroup::create_fork(uint8_t index, const DaemonFactory& factory,
                                                const zere::capability::CapabilityFilter& requirements,
                                                std::unordered_set<uint64_t>& excluded) {
    auto kp = zere::EntityKeypair::generate();
    auto node = place_with_spread(requirements, *runtime_->placement_view(), excluded);
    if (!node) return std::unexpected(GroupError::placement_failed(node.error()));
    excluded.insert(*node);
    ForkRecord rec;
    rec.original_origin = parent_origin_;
    rec.forked_origin = kp.origin_hash();
    rec.fork_seq = fork_seq_;
    rec.marker_origin = kp.origin_hash();
    rec.marker_lineage = lineage_;
    auto seed = kp.secret_bytes();
    std::copy(seed.begin(), seed.end(), rec.identity_seed.begin());
    rec.index = index;
    const EntityId id = kp.entity_id();
    const uint64_t origin = kp.origin_hash();
    auto host = DaemonHost::from_fork(factory(), std::move(kp), rec.fork_point(), config_);
    if (!host) return std::unexpected(GroupError::registry_failed(host.error().to_string()));
    if (auto r = runtime_->registry()->register_host(std::move(*host)); !r)
        return std::unexpected(GroupError::registry_failed(r.error().to_string()));
    members_.insert(GroupMember{id, origin, *node, index, true});
    records_.push_back(rec);
    sodium_memzero(rec.identity_seed.data(), rec.identity_seed.size());
    return {};
}

Result<std::shared_ptr<ForkGroup>, GroupError> ForkGroup::fork(std::shared_ptr<DaemonRuntime> runtime, std::string kind,
                                                               uint64_t parent_origin, uint64_t fork_seq,
                                                               uint8_t fork_count, zere::balance::LbStrategy strategy,
                                                               DaemonHostConfig config) {
    if (auto r = require_ready(*runtime); !r) return std::unexpected(r.error());
    auto factory = group_factory(*runtime, kind);
    if (!factory) return std::unexpected(factory.error());
    if (fork_count == 0) return std::unexpected(GroupError::invalid_config("fork_count must be > 0"));
    std::shared_ptr<ForkGroup> group(
        new ForkGroup(std::move(runtime), std::move(kind), parent_origin, fork_seq, strategy, config));
    auto requirements = probe_requirements(**factory);
    std::unordered_set<uint64_t> excluded;
    std::lock_guard lock(group->mu_);
    for (unsigned i = 0; i < fork_count; ++i)
        if (auto r = group->create_fork(static_cast<uint8_t>(i), **factory, requirements, excluded); !r)
            return std::unexpected(r.error());
    return group;
}

Result<void, GroupError> ForkGroup::scale_to(uint8_t n) {
    auto factory = group_factory(*runtime_, kind_);
    if (!factory) return std::unexpected(factory.error());
    std::lock_guard lock(mu_);
    if (n == 0) return std::unexpected(GroupError::invalid_config("fork_count must be > 0"));
    const size_t current = std::min<size_t>(members_.size(), 255);
    if (current < n) {
        auto requirements = probe_requirements(**factory);
        std::unordered_set<uint64_t> excluded;
        for (const auto& m : members_.members()) excluded.insert(m.node_id);
        for (size_t i = current; i < n; ++i)
            if (auto r = create_fork(static_cast<uint8_t>(i), **factory, requirements, excluded); !r)
                return std::unexpected(r.error());
    } else {
        while (members_.size() > n) {
            if (auto m = members_.pop_member()) (void)runtime_->registry()->unregister(m->origin_hash);
            if (!records_.empty()) {
                sodium_memzero(records_.back().identity_seed.data(), 32);
                records_.pop_back();
            }
        }
    }
    return {};
}

Result<uint64_t, GroupError> ForkGroup::route_event(const zere::balance::RoutingRequest& request) {
    std::lock_guard lock(mu_);
    auto origin = members_.route(request);
    if (!origin) return std::unexpected(GroupError::no_healthy_member());
    return *origin;
}

Result<std::vector<uint8_t>, GroupError> ForkGroup::on_node_failure(uint64_t failed_node) {
    auto factory = group_factory(*runtime_, kind_);
    if (!factory) return std::unexpected(factory.error());
    std::lock_guard lock(mu_);
    auto requirements = probe_requirements(**factory);
    std::unordered_set<uint64_t> excluded{failed_node};
    std::vector<uint8_t> recreated;
    for (uint8_t i : members_.indices_on_node(failed_node)) {
        members_.mark_failed(i);
        if (i >= records_.size()) continue;
        const ForkRecord& rec = records_[i];
        auto kp = zere::EntityKeypair::from_seed(rec.identity_seed);
        auto node = place_with_spread(requirements, *runtime_->placement_view(), excluded);
        if (!node) continue;
        const EntityId id = kp.entity_id();
        auto host = DaemonHost::from_fork((**factory)(), std::move(kp), rec.fork_point(), config_);
        if (!host) return std::unexpected(GroupError::registry_failed(host.error().to_string()));
        runtime_->registry()->register_or_replace(std::move(*host));
        members_.replace_member(i, *node, id);
        excluded.insert(*node);
        recreated.push_back(i);
    }
    return recreated;
}

void ForkGroup::on_node_recovery(uint64_t recovered_node) {
    std::lock_guard lock(mu_);
    for (const auto& m : std::vector<GroupMember>(members_.members()))
        if (m.node_id == recovered_node && !m.healthy && runtime_->registry()->contains(m.origin_hash))
            members_.mark_healthy(m.index);
}

bool ForkGroup::verify_lineage() const {
    std::lock_guard lock(mu_);
    return lineage_holds(records_);
}

bool lineage_holds(std::span<const ForkRecord> records) noexcept {
    for (const auto& r : records) {
        if (r.marker_lineage != lineage_hash(r.original_origin, r.fork_seq)) return false;
        if (r.forked_origin == r.original_origin) return false;
        if (r.marker_origin != r.forked_origin) return false;
        if (std::any_of(r.marker_reserved.begin() + 8, r.marker_reserved.end(), [](uint8_t b) { return b != 0; }))
            return false;
    }
    return true;
}

GroupHealth ForkGroup::health() const {
    std::lock_guard lock(mu_);
    return members_.health();
}

std::vector<GroupMember> ForkGroup::members() const {
    std::lock_guard lock(mu_);
    return members_.members();
}

std::vector<ForkRecord> ForkGroup::fork_records() const {
    std::lock_guard lock(mu_);
    auto out = records_;
    for (auto& r : out) r.identity_seed.fill(0);  // the seeds stay inside the group
    return out;
}

uint8_t ForkGroup::fork_count() const {
    std::lock_guard lock(mu_);
    return static_cast<uint8_t>(std::min<size_t>(members_.size(), 255));
}

uint8_t ForkGroup::healthy_count() const {
    std::lock_guard lock(mu_);
    return static_cast<uint8_t>(std::min<size_t>(members_.healthy_count(), 255));
}

std::string ForkGroup::describe() const {
    const uint8_t n = fork_count();
    const uint8_t h = healthy_count();
    return fmt::format("ForkGroup(parent={:#x}, fork_seq={}, forks={}, healthy={})", parent_origin_, fork_seq_, n, h);
}

}  // namespace qel::compute::groups

#include "compute/groups/fork.hpp"

#include <algorithm>
#include <cstring>

#include <fmt/format.h>
#include <sodium.h>

#include "base/le_bytes.hpp"
#include "base/xxh3.hpp"

namespace qel::compute::groups {

uint64_t lineage_hash(uint64_t parent_origin, uint64_t fork_seq) noexcept {
    uint8_t buf[20];
    le::put64(buf, parent_origin);
    le::put64(buf + 8, fork_seq);
    constexpr uint8_t kTag[4] = {'f', 'o', 'r', 'k'};  // the tag's four bytes, no terminator
    std::memcpy(buf + 16, kTag, sizeof kTag);
    return xxh3_64(std::span<const uint8_t>(buf, sizeof buf));
}

ForkPoint ForkRecord::fork_point() const {
    // The marker's 16 reserved bytes stand where the head's horizon word and sequence are; the lineage
    // hash is the head's parent, so a fork's first link names its lineage.
    const uint64_t horizon = le::get<uint64_t>(marker_reserved, 0), sequence = le::get<uint64_t>(marker_reserved, 8);
    return ForkPoint{Bytes(), marker_origin, CausalLink{marker_origin, horizon, sequence, marker_lineage}};
}

ForkGroup::ForkGroup(std::shared_ptr<DaemonRuntime> runtime, std::string kind, uint64_t parent_origin,
                     uint64_t fork_seq, balance::LbStrategy strategy, DaemonHostConfig config)
    : MemberGroup(std::move(runtime), std::move(kind), strategy, config),
      parent_origin_(parent_origin),
      fork_seq_(fork_seq),
      lineage_(lineage_hash(parent_origin, fork_seq)) {}

ForkGroup::~ForkGroup() {
    for (auto& r : records_) sodium_memzero(r.identity_seed.data(), r.identity_seed.size());
}

Result<void, GroupError> ForkGroup::create_member(uint8_t index, const DaemonFactory& factory,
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
    auto host = DaemonHost::from_fork(factory(), kp, rec.fork_point(), config_);
    if (!host) return std::unexpected(GroupError::registry_failed(host.error().to_string()));
    if (auto r = runtime_->registry()->register_host(std::move(*host)); !r)
        return std::unexpected(GroupError::registry_failed(r.error().to_string()));
    members_.insert(GroupMember{id, origin, *node, index, true});
    records_.push_back(rec);
    sodium_memzero(rec.identity_seed.data(), rec.identity_seed.size());
    return {};
}

std::optional<zere::EntityKeypair> ForkGroup::identity_of(uint8_t index) const {
    if (index >= records_.size()) return std::nullopt;
    return zere::EntityKeypair::from_seed(records_[index].identity_seed);
}

Result<DaemonHost, GroupError> ForkGroup::rebuild_host(uint8_t index, const DaemonFactory& factory,
                                                       zere::EntityKeypair keypair) const {
    auto host = DaemonHost::from_fork(factory(), keypair, records_[index].fork_point(), config_);
    if (!host) return std::unexpected(GroupError::registry_failed(host.error().to_string()));
    return std::move(*host);
}

void ForkGroup::member_popped() {
    if (records_.empty()) return;
    sodium_memzero(records_.back().identity_seed.data(), 32);
    records_.pop_back();
}

Result<std::shared_ptr<ForkGroup>, GroupError> ForkGroup::fork(std::shared_ptr<DaemonRuntime> runtime, std::string kind,
                                                               uint64_t parent_origin, uint64_t fork_seq,
                                                               uint8_t fork_count, balance::LbStrategy strategy,
                                                               DaemonHostConfig config) {
    auto factory = checked_group_factory(*runtime, kind, fork_count, "fork_count must be > 0");
    if (!factory) return std::unexpected(factory.error());
    std::shared_ptr<ForkGroup> group(
        new ForkGroup(std::move(runtime), std::move(kind), parent_origin, fork_seq, strategy, config));
    if (auto r = populate(group, fork_count, **factory); !r) return std::unexpected(r.error());
    return group;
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

std::vector<ForkRecord> ForkGroup::fork_records() const {
    std::lock_guard lock(mu_);
    auto out = records_;
    for (auto& r : out) r.identity_seed.fill(0);  // the seeds stay inside the group
    return out;
}

std::string ForkGroup::describe() const {
    const uint8_t n = fork_count();
    const uint8_t h = healthy_count();
    return fmt::format("ForkGroup(parent={:#x}, fork_seq={}, forks={}, healthy={})", parent_origin_, fork_seq_, n, h);
}

}  // namespace qel::compute::groups

#pragma once
// ForkGroup: N daemons forked from one parent daemon (parent_origin) at a fork sequence. Each fork has a
// fresh identity and a record tying it to the parent through the lineage hash XXH3-64(parent_origin LE
// ‖ fork_seq LE ‖ "fork"). A fork's chain starts at the marker {empty payload, origin, head {origin,
// reserved 16 bytes (zero), lineage}}. Routing, scaling and node failure (also fed from the node's
// liveness) work as for replica groups; a re-created fork is rebuilt from its record's seed and keeps
// its origin hash.

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "compute/groups/members.hpp"
#include "compute/runtime.hpp"

namespace qel::compute::groups {

uint64_t lineage_hash(uint64_t parent_origin, uint64_t fork_seq) noexcept;

struct ForkRecord {
    std::optional<uint64_t> from_snapshot_seq;  // absent for records made by the group
    uint64_t original_origin = 0;
    uint64_t forked_origin = 0;
    uint64_t fork_seq = 0;
    uint64_t marker_origin = 0;
    std::array<uint8_t, 16> marker_reserved{};
    uint64_t marker_lineage = 0;
    std::array<uint8_t, 32> identity_seed{};  // key material: never shown
    uint8_t index = 0;

    // The fork point the fork's host continues from.
    ForkPoint fork_point() const;
};

// The lineage check of verify_lineage over any records: the lineage hash recomputes from the original
// origin and fork sequence, the fork's origin differs from the parent's, the marker names the fork, and
// the second 8 reserved bytes are zero.
bool lineage_holds(std::span<const ForkRecord> records) noexcept;

class ForkGroup final : public MemberGroup {
public:
    static Result<std::shared_ptr<ForkGroup>, GroupError> fork(std::shared_ptr<DaemonRuntime> runtime, std::string kind,
                                                               uint64_t parent_origin, uint64_t fork_seq,
                                                               uint8_t fork_count, balance::LbStrategy strategy,
                                                               DaemonHostConfig config = {});
    ~ForkGroup() override;

    Result<void, GroupError> scale_to(uint8_t n) { return scale(n, "fork_count must be > 0"); }
    // Every record's lineage, origins and reserved bytes check out (true for none).
    bool verify_lineage() const;

    std::vector<ForkRecord> fork_records() const;
    uint64_t parent_origin() const noexcept { return parent_origin_; }
    uint64_t fork_seq() const noexcept { return fork_seq_; }
    uint8_t fork_count() const { return member_count(); }
    // "ForkGroup(parent=0x.., fork_seq=s, forks=n, healthy=h)"
    std::string describe() const;

private:
    ForkGroup(std::shared_ptr<DaemonRuntime> runtime, std::string kind, uint64_t parent_origin, uint64_t fork_seq,
              balance::LbStrategy strategy, DaemonHostConfig config);
    Result<void, GroupError> create_member(uint8_t index, const DaemonFactory& factory,
                                           const zere::capability::CapabilityFilter& requirements,
                                           std::unordered_set<uint64_t>& excluded) override;
    // A re-created fork is rebuilt from its record's seed (a member without a record is not).
    std::optional<zere::EntityKeypair> identity_of(uint8_t index) const override;
    Result<DaemonHost, GroupError> rebuild_host(uint8_t index, const DaemonFactory& factory,
                                                zere::EntityKeypair keypair) const override;
    void member_popped() override;

    const uint64_t parent_origin_;
    const uint64_t fork_seq_;
    const uint64_t lineage_;
    std::vector<ForkRecord> records_;  // under the group's lock, one per member
};

}  // namespace qel::compute::groups

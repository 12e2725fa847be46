#pragma once
// StandbyGroup: one active member and warm standbys of one daemon kind, all registered in the same
// runtime. Callers deliver to active_origin() through the runtime; the group's tap copies every event
// the runtime delivered successfully to the active daemon into a buffer. sync_standbys restores the
// active snapshot into every standby; promotion (explicit, or on the active member's node failing)
// picks the best-synced healthy standby, replays the buffered events its sync does not cover, and moves
// the tap to it. The replay is keyed by arrival order at the group, not by the events' own sequence
// numbers, which count the producer's chain and say nothing about what the standby's sync covered.
// The buffer holds every event since the last full sync, across promotions: a promoted member carries
// the tail it replayed, so a second failover before the next sync replays it again to the next member.
// Reaching kMaxBufferedEvents or kMaxBufferedBytes forces a sync; if that sync fails the tail is kept up
// to four times the bound, and past that promotion is refused (the standbys would lack events that
// were acknowledged) until a sync succeeds.
// Members of a failed node are re-created with their identities. On a mesh node (a runtime with a
// migration link) the failures of the members' nodes arrive by themselves, from the node's liveness.

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "compute/groups/members.hpp"
#include "compute/runtime.hpp"

namespace qel::compute::groups {

struct StandbyMember {
    enum class Role : uint8_t { Active, Standby };
    std::optional<std::chrono::steady_clock::time_point> last_synced_at;
    uint64_t synced_through = 0;
    // The group's arrival count of buffered events when this member was last synced: the buffered events
    // after it are the ones its state lacks.
    uint64_t synced_arrival = 0;
    std::array<uint8_t, 32> member_seed{};  // key material: never shown
    Role role = Role::Standby;
    uint8_t index = 0;
};

class StandbyGroup {
public:
    static constexpr size_t kMaxBufferedEvents = 4096;
    static constexpr size_t kMaxBufferedBytes = size_t{64} << 20;

    // member_count >= 2 ("standby group requires at least 2 members"); member 0 is active.
    static Result<std::shared_ptr<StandbyGroup>, GroupError> spawn(std::shared_ptr<DaemonRuntime> runtime,
                                                                   std::string kind, uint8_t member_count,
                                                                   const GroupSeed& group_seed,
                                                                   DaemonHostConfig config = {});
    ~StandbyGroup();

    // The new active member's origin.
    Result<uint64_t, GroupError> promote();
    // The sequence the standbys were synced through.
    Result<uint64_t, GroupError> sync_standbys();
    // The new active origin when the active member was on the node, else nothing.
    Result<std::optional<uint64_t>, GroupError> on_node_failure(uint64_t failed_node);
    void on_node_recovery(uint64_t recovered_node);

    std::optional<StandbyMember::Role> member_role(uint8_t index) const;
    std::optional<uint64_t> synced_through(uint8_t index) const;
    GroupHealth health() const;
    std::vector<GroupMember> members() const;
    uint32_t group_id() const noexcept { return group_id_; }
    uint8_t active_index() const;
    uint8_t member_count() const;
    uint8_t standby_count() const;
    uint64_t active_origin() const;
    bool active_healthy() const;
    size_t buffered_event_count() const;
    // "StandbyGroup(group_id=0x.., active_index=i, members=n, buffered=b)"
    std::string describe() const;

private:
    struct State {
        std::mutex mu;
        std::vector<StandbyMember> members;
        // Buffered events with their arrival number (1, 2, ... over the group's life).
        std::vector<std::pair<uint64_t, CausalEvent>> buffer;
        uint64_t arrivals = 0;
        size_t buffered_bytes = 0;
        // Events acknowledged to callers that no standby holds and the buffer could not keep.
        uint64_t dropped = 0;
        // Bound at spawn, for the sync the tap forces; under `mu`.
        std::shared_ptr<DaemonRegistry> registry;
        GroupMembers table{balance::LbStrategy::RoundRobin};
        uint8_t active_index = 0;
    };

    StandbyGroup(std::shared_ptr<DaemonRuntime> runtime, std::string kind, uint32_t group_id, DaemonHostConfig config);
    // The standby to promote (healthy, best synced), or nothing. Under the state mutex.
    std::optional<uint8_t> choose_locked(const State& s) const;
    // Promotion steps 1-5 under the state mutex.
    void promote_locked(State& s, uint8_t n);
    // Restores the active member's snapshot into every standby; under the state mutex.
    static Result<uint64_t, GroupError> sync_locked(State& s);
    // Called by the tap with the state mutex held, after an event was buffered.
    static void bound_buffer_locked(State& s);
    // The tap: appends each delivered event to the group's buffer while the group exists.
    static EventCallback tap_for(const std::weak_ptr<State>& weak_state);
    void move_tap(uint64_t origin);

    const std::shared_ptr<DaemonRuntime> runtime_;
    const std::string kind_;
    const uint32_t group_id_;
    const DaemonHostConfig config_;
    std::shared_ptr<State> state_;
    ObserverSlot tap_;
    std::unique_ptr<MemberNodeWatch> watch_;  // set once, right after the members
};

}  // namespace qel::compute::groups

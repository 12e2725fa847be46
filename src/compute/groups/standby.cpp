#include "compute/groups/standby.hpp"

#include <algorithm>

#include <fmt/format.h>
#include <sodium.h>

namespace qel::compute::groups {

EventCallback StandbyGroup::tap_for(const std::weak_ptr<State>& weak_state) {
    return [weak_state](const CausalEvent& e) {
        auto s = weak_state.lock();
        if (!s) return;
        std::lock_guard lock(s->mu);
        ++s->arrivals;
        if (s->dropped > 0 || s->buffer.size() >= 4 * kMaxBufferedEvents ||
            s->buffered_bytes + e.payload.size() > 4 * kMaxBufferedBytes) {
            ++s->dropped;  // promotion is refused until a sync covers it
        } else {
            s->buffer.emplace_back(s->arrivals, CausalEvent{e.link, Bytes::copy_from(e.payload.span()), e.received_at});
            s->buffered_bytes += e.payload.size();
        }
        bound_buffer_locked(*s);
    };
}

void StandbyGroup::bound_buffer_locked(State& s) {
    if (s.dropped == 0 && s.buffer.size() < kMaxBufferedEvents && s.buffered_bytes < kMaxBufferedBytes) return;
    // A failed forced sync keeps the tail; the next event tries again.
    (void)sync_locked(s);
}

StandbyGroup::StandbyGroup(std::shared_ptr<DaemonRuntime> runtime, std::string kind, uint32_t group_id,
                           DaemonHostConfig config)
    : runtime_(std::move(runtime)),
      kind_(std::move(kind)),
      group_id_(group_id),
      config_(config),
      state_(std::make_shared<State>()) {}

StandbyGroup::~StandbyGroup() {
    {
        std::lock_guard lock(tap_.mutex);
        tap_.subscription.reset();
    }
    std::lock_guard lock(state_->mu);
    for (auto& m : state_->members) sodium_memzero(m.member_seed.data(), m.member_seed.size());
}

void StandbyGroup::move_tap(uint64_t origin) {
    rebind_event_observer(tap_, *runtime_->observers(), origin, tap_for(std::weak_ptr<State>(state_)));
}

Result<std::shared_ptr<StandbyGroup>, GroupError> StandbyGroup::spawn(std::shared_ptr<DaemonRuntime> runtime,
                                                                      std::string kind, uint8_t member_count,
                                                                      const GroupSeed& group_seed,
                                                                      DaemonHostConfig config) {
    if (auto r = require_ready(*runtime); !r) return std::unexpected(r.error());
    auto factory = group_factory(*runtime, kind);
    if (!factory) return std::unexpected(factory.error());
    if (member_count < 2)
        return std::unexpected(GroupError::invalid_config("standby group requires at least 2 members"));
    std::shared_ptr<StandbyGroup> group(new StandbyGroup(runtime, std::move(kind), group_id_of(group_seed), config));
    group->state_->registry = runtime->registry();
    auto requirements = probe_requirements(**factory);
    std::unordered_set<uint64_t> excluded;
    {
        State& s = *group->state_;
        std::lock_guard lock(s.mu);
        for (unsigned i = 0; i < member_count; ++i) {
            const auto index = static_cast<uint8_t>(i);
            auto seed = derive_member_seed(group_seed, index);
            auto kp = zere::EntityKeypair::from_seed(seed);
            // A failed spawn takes back the members it registered.
            const auto undo = [&] {
                sodium_memzero(seed.data(), seed.size());
                for (const auto& made : s.table.members()) (void)runtime->registry()->unregister(made.origin_hash);
            };
            auto node = place_with_spread(requirements, *runtime->placement_view(), excluded);
            if (!node) {
                undo();
                return std::unexpected(GroupError::placement_failed(node.error()));
            }
            excluded.insert(*node);
            const EntityId id = kp.entity_id();
            const uint64_t origin = kp.origin_hash();
            if (auto r = runtime->registry()->register_host(DaemonHost((**factory)(), kp, config)); !r) {
                undo();
                return std::unexpected(GroupError::registry_failed(r.error().to_string()));
            }
            s.table.insert(GroupMember{id, origin, *node, index, true});
            StandbyMember m;
            m.member_seed = seed;
            m.role = index == 0 ? StandbyMember::Role::Active : StandbyMember::Role::Standby;
            m.index = index;
            s.members.push_back(m);
            sodium_memzero(seed.data(), seed.size());
        }
    }
    group->move_tap(group->state_->table.members()[0].origin_hash);
    std::weak_ptr<StandbyGroup> weak = group;
    group->watch_ = std::make_unique<MemberNodeWatch>(*group->runtime_, [weak](uint64_t node) {
        auto g = weak.lock();
        if (g && has_member_on(g->members(), node)) (void)g->on_node_failure(node);
    });
    group->watch_->track(group->members());
    return group;
}

std::optional<uint8_t> StandbyGroup::choose_locked(const State& s) const {
    std::optional<uint8_t> best_synced, best_any;
    uint64_t best_synced_seq = 0, best_any_seq = 0;
    for (const auto& m : s.members) {
        if (m.role != StandbyMember::Role::Standby || m.index == s.active_index) continue;
        if (m.index >= s.table.size() || !s.table.members()[m.index].healthy) continue;
        // ">=": on a tie the later index wins
        if (!best_any || m.synced_through >= best_any_seq) {
            best_any = m.index;
            best_any_seq = m.synced_through;
        }
        if (m.last_synced_at && (!best_synced || m.synced_through >= best_synced_seq)) {
            best_synced = m.index;
            best_synced_seq = m.synced_through;
        }
    }
    return best_synced ? best_synced : best_any;
}

void StandbyGroup::promote_locked(State& s, uint8_t n) {
    s.table.mark_failed(s.active_index);
    // The member stepping down has processed every event delivered so far.
    s.members[s.active_index].synced_arrival = s.arrivals;
    s.members[s.active_index].role = StandbyMember::Role::Standby;
    s.active_index = n;
    s.members[n].role = StandbyMember::Role::Active;
    const uint64_t origin = s.table.members()[n].origin_hash;
    const uint64_t covered = s.members[n].synced_arrival;
    // Straight to the registry: the replay is not observed, so it never re-enters the buffer. The
    // buffer itself stays until the next sync: the standbys still lack these events, and a second
    // failover must replay them again.
    for (const auto& [arrival, e] : s.buffer)
        if (arrival > covered) (void)runtime_->registry()->deliver(origin, e);
    s.members[n].synced_arrival = s.arrivals;
    if (auto snap = runtime_->registry()->snapshot(origin); snap && *snap)
        s.members[n].synced_through = (*snap)->through_seq;
}

namespace {

GroupError tail_lost(uint64_t dropped) {
    return GroupError::registry_failed(
        fmt::format("standby buffer overflowed: {} delivered events reached no standby and could not be kept; "
                    "promotion would lose them (sync_standbys() succeeds first)",
                    dropped));
}

}  // namespace

Result<uint64_t, GroupError> StandbyGroup::promote() {
    if (auto f = group_factory(*runtime_, kind_); !f) return std::unexpected(f.error());
    uint64_t origin = 0;
    {
        State& s = *state_;
        std::lock_guard lock(s.mu);
        if (s.dropped > 0) return std::unexpected(tail_lost(s.dropped));
        auto n = choose_locked(s);
        if (!n) return std::unexpected(GroupError::no_healthy_member());
        promote_locked(s, *n);
        origin = s.table.members()[*n].origin_hash;
    }
    move_tap(origin);
    return origin;
}

Result<uint64_t, GroupError> StandbyGroup::sync_standbys() {
    std::lock_guard lock(state_->mu);
    return sync_locked(*state_);
}

Result<uint64_t, GroupError> StandbyGroup::sync_locked(State& s) {
    const uint64_t active = s.table.members()[s.active_index].origin_hash;
    auto snap = s.registry->snapshot(active);
    if (!snap) return std::unexpected(GroupError::registry_failed(snap.error().to_string()));
    if (!*snap) return std::unexpected(GroupError::registry_failed("active daemon is stateless"));
    const StateSnapshot& snapshot = **snap;
    const auto now = std::chrono::steady_clock::now();
    std::optional<std::string> failure;
    std::vector<uint8_t> restored;
    for (const auto& m : s.members) {
        if (m.role != StandbyMember::Role::Standby) continue;
        const uint64_t origin = s.table.members()[m.index].origin_hash;
        auto r = s.registry->with_host(origin, [&](DaemonHost& h) { return h.sync_from(snapshot); });
        if (!r) {
            failure = r.error().to_string();
            break;
        }
        if (!*r) {
            failure = r->error().to_string();
            break;
        }
        restored.push_back(m.index);
    }
    for (uint8_t i : restored) {
        s.members[i].synced_through = snapshot.through_seq;
        s.members[i].synced_arrival = s.arrivals;
        s.members[i].last_synced_at = now;
    }
    s.members[s.active_index].synced_through = snapshot.through_seq;
    s.members[s.active_index].synced_arrival = s.arrivals;
    if (failure) return std::unexpected(GroupError::registry_failed(*failure));
    s.buffer.clear();
    s.buffered_bytes = 0;
    s.dropped = 0;
    return snapshot.through_seq;
}

Result<std::optional<uint64_t>, GroupError> StandbyGroup::on_node_failure(uint64_t failed_node) {
    auto factory = group_factory(*runtime_, kind_);
    if (!factory) return std::unexpected(factory.error());
    std::optional<uint64_t> new_active;
    {
        State& s = *state_;
        std::lock_guard lock(s.mu);
        auto affected = s.table.indices_on_node(failed_node);
        const bool active_hit = std::find(affected.begin(), affected.end(), s.active_index) != affected.end();
        for (uint8_t i : affected) s.table.mark_failed(i);
        if (active_hit) {
            if (s.dropped > 0) return std::unexpected(tail_lost(s.dropped));
            auto n = choose_locked(s);
            if (!n) return std::unexpected(GroupError::no_healthy_member());
            promote_locked(s, *n);
            new_active = s.table.members()[*n].origin_hash;
        }
        auto requirements = probe_requirements(**factory);
        std::unordered_set<uint64_t> excluded{failed_node};
        for (uint8_t i : affected) {
            if (i == s.active_index) continue;
            auto kp = zere::EntityKeypair::from_seed(s.members[i].member_seed);
            auto node = place_with_spread(requirements, *runtime_->placement_view(), excluded);
            if (!node) continue;  // stays unhealthy on its old node
            const EntityId id = kp.entity_id();
            runtime_->registry()->register_or_replace(DaemonHost((**factory)(), kp, config_));
            s.table.replace_member(i, *node, id);
            s.members[i].synced_through = 0;
            s.members[i].synced_arrival = 0;  // a fresh daemon: the whole buffer is missing from it
            s.members[i].last_synced_at.reset();
            excluded.insert(*node);
        }
        if (watch_) watch_->track(s.table.members());
    }
    if (new_active) move_tap(*new_active);
    return new_active;
}

void StandbyGroup::on_node_recovery(uint64_t recovered_node) {
    State& s = *state_;
    std::lock_guard lock(s.mu);
    recover_members(s.table, *runtime_->registry(), recovered_node);
}

std::optional<StandbyMember::Role> StandbyGroup::member_role(uint8_t index) const {
    std::lock_guard lock(state_->mu);
    if (index >= state_->members.size()) return std::nullopt;
    return state_->members[index].role;
}

std::optional<uint64_t> StandbyGroup::synced_through(uint8_t index) const {
    std::lock_guard lock(state_->mu);
    if (index >= state_->members.size()) return std::nullopt;
    return state_->members[index].synced_through;
}

GroupHealth StandbyGroup::health() const {
    std::lock_guard lock(state_->mu);
    return state_->table.health();
}

std::vector<GroupMember> StandbyGroup::members() const {
    std::lock_guard lock(state_->mu);
    return state_->table.members();
}

uint8_t StandbyGroup::active_index() const {
    std::lock_guard lock(state_->mu);
    return state_->active_index;
}

uint8_t StandbyGroup::member_count() const {
    std::lock_guard lock(state_->mu);
    return static_cast<uint8_t>(std::min<size_t>(state_->table.size(), 255));
}

uint8_t StandbyGroup::standby_count() const {
    const uint8_t n = member_count();
    return n == 0 ? 0 : static_cast<uint8_t>(n - 1);
}

uint64_t StandbyGroup::active_origin() const {
    std::lock_guard lock(state_->mu);
    return state_->table.members()[state_->active_index].origin_hash;
}

bool StandbyGroup::active_healthy() const {
    std::lock_guard lock(state_->mu);
    return state_->table.members()[state_->active_index].healthy;
}

size_t StandbyGroup::buffered_event_count() const {
    std::lock_guard lock(state_->mu);
    return state_->buffer.size();
}

std::string StandbyGroup::describe() const {
    std::lock_guard lock(state_->mu);
    return fmt::format("StandbyGroup(group_id={:#x}, active_index={}, members={}, buffered={})", group_id_,
                       state_->active_index, std::min<size_t>(state_->table.size(), 255), state_->buffer.size());
}

}  // namespace qel::compute::groups

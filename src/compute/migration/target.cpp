#include "compute/migration/target.hpp"

#include <fmt/format.h>

#include "compute/migration/vocab.hpp"

namespace qel::compute::migration {

MigrationTarget::MigrationTarget(std::shared_ptr<DaemonRegistry> registry,
                                 std::shared_ptr<MigrationExpectations> expectations,
                                 std::shared_ptr<rt::NodeClock> clock)
    : registry_(std::move(registry)), expectations_(std::move(expectations)), clock_(std::move(clock)) {}

void MigrationTarget::set_outputs_hook(OutputsHook hook) {
    std::lock_guard lock(hook_mutex_);
    outputs_hook_ = std::move(hook);
}

void MigrationTarget::emit(uint64_t origin, std::vector<CausalEvent> outputs) {
    if (outputs.empty()) return;
    OutputsHook hook;
    {
        std::lock_guard lock(hook_mutex_);
        hook = outputs_hook_;
    }
    if (hook) hook(origin, std::move(outputs));
}

std::shared_ptr<MigrationTarget::Cell> MigrationTarget::cell(uint64_t origin) const {
    auto c = entries_.get(origin);
    return c ? *c : nullptr;
}

std::optional<uint64_t> MigrationTarget::reply_node_of(uint64_t origin) const {
    if (auto c = cell(origin)) {
        std::lock_guard lock(c->mutex);
        return c->entry.reply_node;
    }
    if (auto a = activated_.get(origin)) return a->reply_node;
    return std::nullopt;
}

std::optional<TargetState> MigrationTarget::state_of(uint64_t origin) const {
    if (auto c = cell(origin)) {
        std::lock_guard lock(c->mutex);
        return c->entry.state;
    }
    if (activated_.contains(origin)) return TargetState::Active;
    return std::nullopt;
}

Result<void, MigrationError> MigrationTarget::restore_target(uint64_t origin, std::unique_ptr<ZereDaemon> daemon,
                                                             zere::EntityKeypair keypair, StateSnapshot snapshot,
                                                             DaemonHostConfig config, uint64_t reply_node) {
    if (entries_.contains(origin)) return std::unexpected(already_migrating(origin));
    if (keypair.origin_hash() != origin)
        return std::unexpected(state_failed(
            fmt::format("keypair origin {:#x} does not match daemon {:#x}", keypair.origin_hash(), origin)));
    const uint64_t through = snapshot.through_seq;
    if (auto r = restore_host(*registry_, std::move(daemon), std::move(keypair), snapshot, config); !r)
        return std::unexpected(state_failed(daemon_error_text(r.error())));
    auto c = std::make_shared<Cell>();
    c->entry.restored_at = clock_->monotonic_ns();
    c->entry.daemon_origin = origin;
    c->entry.reply_node = reply_node;
    c->entry.cursor = through;
    c->entry.state = TargetState::Restored;
    if (!entries_.try_emplace(origin, std::move(c))) {
        (void)registry_unregister(*registry_, origin);
        return std::unexpected(already_migrating(origin));
    }
    // A daemon received again after an earlier activation here starts a new record of it.
    (void)activated_.erase(origin);
    return {};
}

Result<std::vector<CausalEvent>, DaemonError> MigrationTarget::deliver_one(uint64_t origin, const CausalEvent& event) {
    CausalEvent e = event;
    auto r = deliver_locked(*registry_, origin, e, {});
    if (!r) return std::unexpected(r.error());
    return std::move(**r);
}

Result<void, MigrationError> MigrationTarget::replay_pending(TargetEntry& entry, bool with_local) {
    std::vector<CausalEvent> outputs;
    auto drain = [&](std::deque<CausalEvent>& q, std::deque<TicketHold>* tickets) -> Result<void, MigrationError> {
        while (!q.empty()) {
            auto r = deliver_one(entry.daemon_origin, q.front());
            if (!r) return std::unexpected(state_failed(daemon_error_text(r.error())));
            entry.pending_bytes -= std::min<uint64_t>(entry.pending_bytes, q.front().payload.size());
            q.pop_front();
            if (tickets && !tickets->empty()) {
                tickets->front().decide(DeliveryTicket::Fate::Applied);
                tickets->pop_front();
            }
            for (auto& o : *r) {
                entry.cursor = o.link.sequence;
                outputs.push_back(std::move(o));
            }
        }
        return {};
    };
    auto r = drain(entry.pending, nullptr);
    if (r && with_local) r = drain(entry.local, &entry.local_tickets);
    emit(entry.daemon_origin, std::move(outputs));
    return r;
}

Result<uint64_t, MigrationError> MigrationTarget::buffered_events(uint64_t origin, std::vector<CausalEvent> events) {
    auto c = cell(origin);
    if (!c) {
        if (!activated_.contains(origin)) return std::unexpected(daemon_not_found(origin));
        // Migrated events that come after the activation (the source's cutover flush racing the
        // activation) still belong to the daemon: applied in their order.
        std::vector<CausalEvent> outputs;
        uint64_t cursor = 0;
        for (auto& e : events) {
            auto r = deliver_one(origin, e);
            if (!r) {
                emit(origin, std::move(outputs));
                return std::unexpected(state_failed(daemon_error_text(r.error())));
            }
            for (auto& o : *r) outputs.push_back(std::move(o));
        }
        emit(origin, std::move(outputs));
        auto head = head_link(origin);
        cursor = head ? head->sequence : 0;
        return cursor;
    }
    std::lock_guard lock(c->mutex);
    TargetEntry& t = c->entry;
    if (t.state == TargetState::Active) return t.cursor;
    // After the orchestrator's replay request, an empty list is the source closing its hand-over.
    if (events.empty() && t.state == TargetState::Replaying) t.handed_over = true;
    t.state = TargetState::Replaying;
    std::optional<MigrationError> full;
    for (auto& e : events) {
        const uint64_t count = t.pending.size() + t.local.size();
        const uint64_t len = e.payload.size();
        const uint64_t sum = t.pending_bytes > UINT64_MAX - len ? UINT64_MAX : t.pending_bytes + len;
        if (count > kTargetPendingMaxEvents - 1 || sum > kTargetPendingMaxBytes) {
            full = buffer_full(count, t.pending_bytes);
            break;
        }
        t.pending_bytes = sum;
        t.pending.push_back(std::move(e));
    }
    // Migrated events apply at once; local ones wait for the activation.
    auto r = replay_pending(t, false);
    if (full) return std::unexpected(*full);
    if (!r) return std::unexpected(r.error());
    return t.cursor;
}

Result<uint64_t, MigrationError> MigrationTarget::activate(uint64_t origin) {
    auto c = cell(origin);
    if (!c) {
        if (auto a = activated_.get(origin)) return a->cursor;
        return std::unexpected(daemon_not_found(origin));
    }
    uint64_t cursor = 0, reply = 0;
    {
        std::lock_guard lock(c->mutex);
        if (auto r = replay_pending(c->entry, true); !r) return std::unexpected(r.error());
        c->entry.state = TargetState::Active;
        cursor = c->entry.cursor;
        reply = c->entry.reply_node;
    }
    activated_.insert_or_assign(origin, ActivatedEntry{reply, cursor, clock_->monotonic_ns()});
    (void)entries_.erase(origin);
    // A spawn claim under the same origin is not this migration's to drop.
    if (expectations_->expectation(origin)) expectations_->take(origin);
    return cursor;
}

void MigrationTarget::clear_target_state(uint64_t origin) {
    const bool had_entry = entries_.erase(origin).has_value();
    const bool had_activated = activated_.erase(origin).has_value();
    if (had_entry || had_activated) (void)registry_unregister(*registry_, origin);
}

std::vector<uint64_t> MigrationTarget::entries_replying_to(uint64_t node) const {
    std::vector<uint64_t> out;
    entries_.for_each([&](uint64_t o, const std::shared_ptr<Cell>& c) {
        std::lock_guard lock(c->mutex);
        if (c->entry.reply_node == node) out.push_back(o);
    });
    return out;
}

std::set<uint64_t> MigrationTarget::reply_nodes() const {
    std::set<uint64_t> out;
    entries_.for_each([&](uint64_t, const std::shared_ptr<Cell>& c) {
        std::lock_guard lock(c->mutex);
        out.insert(c->entry.reply_node);
    });
    return out;
}

Result<CausalLink, MigrationError> MigrationTarget::head_link(uint64_t origin) const {
    auto h = head_locked(*registry_, origin);
    if (!h)
        return std::unexpected(
            state_failed(fmt::format("host_head_link({:#x}): {}", origin, daemon_error_debug(h.error()))));
    return *h;
}

std::optional<Result<std::shared_ptr<DeliveryTicket>, MigrationError>> MigrationTarget::queue_local(uint64_t origin,
                                                                                                    CausalEvent event) {
    using Queued = Result<std::shared_ptr<DeliveryTicket>, MigrationError>;
    auto c = cell(origin);
    if (!c) return std::nullopt;
    std::lock_guard lock(c->mutex);
    TargetEntry& t = c->entry;
    if (t.state == TargetState::Active) return std::nullopt;
    const uint64_t count = t.pending.size() + t.local.size();
    const uint64_t len = event.payload.size();
    if (count > kTargetPendingMaxEvents - 1 || t.pending_bytes + len > kTargetPendingMaxBytes)
        return Queued(std::unexpected(buffer_full(count, t.pending_bytes)));
    t.pending_bytes += len;
    t.local.push_back(std::move(event));
    auto ticket = std::make_shared<DeliveryTicket>();
    t.local_tickets.emplace_back(ticket);
    return Queued(std::move(ticket));
}

std::optional<uint64_t> MigrationTarget::cursor_of(uint64_t origin) const {
    if (auto c = cell(origin)) {
        std::lock_guard lock(c->mutex);
        return c->entry.cursor;
    }
    if (auto a = activated_.get(origin)) return a->cursor;
    return std::nullopt;
}

bool MigrationTarget::handed_over(uint64_t origin) const {
    auto c = cell(origin);
    if (!c) return false;
    std::lock_guard lock(c->mutex);
    return c->entry.handed_over;
}

}  // namespace qel::compute::migration

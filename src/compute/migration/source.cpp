#include "compute/migration/source.hpp"

#include <fmt/format.h>

#include "compute/migration/vocab.hpp"

namespace qel::compute::migration {

MigrationSource::MigrationSource(std::shared_ptr<DaemonRegistry> registry, std::shared_ptr<rt::NodeClock> clock)
    : registry_(std::move(registry)), clock_(std::move(clock)) {}

void MigrationSource::set_outputs_hook(OutputsHook hook) {
    std::lock_guard lock(hook_mutex_);
    outputs_hook_ = std::move(hook);
}

std::shared_ptr<MigrationSource::Cell> MigrationSource::cell(uint64_t origin) const {
    auto c = entries_.get(origin);
    return c ? *c : nullptr;
}

Result<StateSnapshot, MigrationError> MigrationSource::take_snapshot(uint64_t o, uint64_t target_node,
                                                                     uint64_t reply_node) {
    if (!registry_contains(*registry_, o)) return std::unexpected(daemon_not_found(o));
    if (entries_.contains(o)) return std::unexpected(already_migrating(o));
    {
        std::lock_guard lock(in_progress_mutex_);
        if (!in_progress_.insert(o).second) return std::unexpected(already_migrating(o));
    }
    struct Unmark {
        MigrationSource* s;
        uint64_t o;
        ~Unmark() {
            std::lock_guard lock(s->in_progress_mutex_);
            s->in_progress_.erase(o);
        }
    } unmark{this, o};

    bool raced = false;
    // The entry goes in under the host's mutex with the snapshot: a delivery after this snapshot finds it.
    auto snap = snapshot_locked(*registry_, o, [&](const StateSnapshot& s) {
        auto c = std::make_shared<Cell>();
        c->entry.daemon_origin = o;
        c->entry.target_node = target_node;
        c->entry.reply_node = reply_node;
        c->entry.snapshot = s;
        c->entry.through_seq = s.through_seq;
        c->entry.phase = MigrationPhase::Snapshot;
        c->entry.created_at = clock_->monotonic_ns();
        raced = !entries_.try_emplace(o, std::move(c));
    });
    if (!snap) return std::unexpected(state_failed(daemon_error_text(snap.error())));
    if (!*snap) return std::unexpected(state_failed("daemon is stateless or snapshot failed"));
    if (raced) return std::unexpected(already_migrating(o));
    (void)moved_.erase(o);
    return std::move(**snap);
}

std::optional<uint64_t> MigrationSource::reply_node_of(uint64_t o) const {
    auto c = cell(o);
    if (!c) return std::nullopt;
    std::lock_guard lock(c->mutex);
    return c->entry.reply_node;
}

std::optional<uint64_t> MigrationSource::target_of(uint64_t o) const {
    auto c = cell(o);
    if (!c) return std::nullopt;
    std::lock_guard lock(c->mutex);
    return c->entry.target_node;
}

void MigrationSource::remove(uint64_t o) {
    auto c = entries_.erase(o);
    if (!c) return;
    std::vector<CausalEvent> events;
    std::vector<TicketHold> tickets;
    {
        std::lock_guard lock((*c)->mutex);
        SourceEntry& s = (*c)->entry;
        // Handed-over events came first; nothing is buffered after the cutover.
        events = std::move(s.handed_events);
        tickets = std::move(s.handed_tickets);
        for (auto& e : s.buffered_events) events.push_back(std::move(e));
        for (auto& t : s.buffered_tickets) tickets.push_back(std::move(t));
        s.buffered_events.clear();
        s.buffered_tickets.clear();
        s.buffered_bytes = 0;
    }
    (void)moved_.erase(o);
    if (events.empty()) return;
    // The migration did not happen: what was held back goes to the daemon here, in arrival order, and
    // each producer learns what became of its event.
    std::vector<CausalEvent> outputs;
    for (size_t i = 0; i < events.size(); ++i) {
        auto r = deliver_locked(*registry_, o, events[i], {});
        if (r && *r) {
            for (auto& out : **r) outputs.push_back(std::move(out));
            if (i < tickets.size()) tickets[i].decide(DeliveryTicket::Fate::Applied);
        } else if (i < tickets.size()) {
            tickets[i].decide(DeliveryTicket::Fate::Refused,
                              state_failed(r ? "daemon is gone" : daemon_error_text(r.error())));
        }
    }
    OutputsHook hook;
    {
        std::lock_guard lock(hook_mutex_);
        hook = outputs_hook_;
    }
    if (hook && !outputs.empty()) hook(o, std::move(outputs));
}

Result<void, MigrationError> MigrationSource::finish(uint64_t o) {
    auto c = cell(o);
    if (!c) return {};
    std::vector<TicketHold> tickets;
    {
        std::lock_guard lock(c->mutex);
        if (c->entry.phase != MigrationPhase::Cutover)
            return std::unexpected(wrong_phase(MigrationPhase::Cutover, c->entry.phase));
        tickets = std::move(c->entry.handed_tickets);
    }
    (void)registry_unregister(*registry_, o);
    (void)entries_.erase(o);
    for (auto& t : tickets) t.decide(DeliveryTicket::Fate::Handed);
    return {};
}

std::optional<std::vector<CausalEvent>> MigrationSource::mark_cutover(uint64_t o) {
    auto c = cell(o);
    if (!c) return std::nullopt;
    std::lock_guard lock(c->mutex);
    SourceEntry& s = c->entry;
    if (s.phase == MigrationPhase::Cutover) return std::nullopt;
    s.phase = MigrationPhase::Cutover;
    s.buffered_bytes = 0;
    // From here the daemon is answered as moved (the entry refuses deliveries in Cutover as well).
    moved_.insert_or_assign(o, Moved{s.target_node, clock_->monotonic_ns() + kMovedAnswerNs});
    s.handed_events = std::exchange(s.buffered_events, {});
    s.handed_tickets = std::exchange(s.buffered_tickets, {});
    return s.handed_events;
}

std::optional<MigrationPhase> MigrationSource::phase_of(uint64_t o) const {
    auto c = cell(o);
    if (!c) return std::nullopt;
    std::lock_guard lock(c->mutex);
    return c->entry.phase;
}

bool MigrationSource::orphan(uint64_t o) {
    auto c = cell(o);
    if (!c) return false;
    std::lock_guard lock(c->mutex);
    if (c->entry.phase != MigrationPhase::Cutover) return false;
    c->entry.orphaned = true;
    return true;
}

std::optional<uint64_t> MigrationSource::moved_to(uint64_t o) const {
    auto m = moved_.get(o);
    if (!m) return std::nullopt;
    if (clock_->monotonic_ns() >= m->until) return std::nullopt;
    return m->target;
}

Result<SourceDelivery, MigrationError> MigrationSource::deliver(uint64_t o, CausalEvent event,
                                                                std::optional<DaemonError>* daemon_error) {
    std::optional<MigrationError> refusal;
    std::shared_ptr<DeliveryTicket> ticket;
    auto divert = [&](CausalEvent& e) -> bool {
        auto c = cell(o);
        if (!c) {
            // The cutover finished after this delivery found the daemon registered (the hand-over
            // drops the daemon and the entry without its mutex): the state went with the snapshot,
            // so the event is answered as moved instead of being applied here and lost.
            if (auto to = moved_to(o)) {
                refusal = state_failed(fmt::format("daemon {:#x} moved to node {:#x}", o, *to));
                return true;
            }
            return false;
        }
        std::lock_guard lock(c->mutex);
        SourceEntry& s = c->entry;
        if (s.phase == MigrationPhase::Cutover) {
            refusal = state_failed(fmt::format("daemon {:#x} moved to node {:#x}", o, s.target_node));
            return true;
        }
        if (e.payload.size() > kSourceBufferMaxPayload) {
            refusal = state_failed(fmt::format("buffered event payload {} exceeds per-event cap {}", e.payload.size(),
                                               kSourceBufferMaxPayload));
            return true;
        }
        if (s.buffered_events.size() >= kSourceBufferMaxEvents ||
            s.buffered_bytes + e.payload.size() > kSourceBufferMaxBytes) {
            refusal = buffer_full(s.buffered_events.size(), s.buffered_bytes);
            return true;
        }
        s.buffered_bytes += e.payload.size();
        s.buffered_events.push_back(std::move(e));
        ticket = std::make_shared<DeliveryTicket>();
        s.buffered_tickets.emplace_back(ticket);
        return true;
    };
    if (auto to = moved_to(o); to && !entries_.contains(o))
        return std::unexpected(state_failed(fmt::format("daemon {:#x} moved to node {:#x}", o, *to)));
    auto r = deliver_locked(*registry_, o, event, divert);
    if (refusal) return std::unexpected(*refusal);
    if (!r) {
        // The daemon left this node between the look and the delivery: say where it went.
        if (auto to = moved_to(o))
            return std::unexpected(state_failed(fmt::format("daemon {:#x} moved to node {:#x}", o, *to)));
        if (daemon_error) *daemon_error = r.error();
        return std::unexpected(state_failed(daemon_error_text(r.error())));
    }
    if (!*r) return SourceDelivery{SourceDelivery::Kind::Buffered, {}, std::move(ticket)};
    return SourceDelivery{SourceDelivery::Kind::Delivered, std::move(**r), nullptr};
}

std::vector<MigrationSource::Expired> MigrationSource::expire(uint64_t now) {
    std::vector<Expired> due;
    entries_.for_each([&](uint64_t o, const std::shared_ptr<Cell>& c) {
        std::lock_guard lock(c->mutex);
        const SourceEntry& s = c->entry;
        if (s.phase == MigrationPhase::Snapshot && now >= s.created_at && now - s.created_at >= kSourceEntryTimeoutNs)
            due.push_back({o, s.reply_node, s.target_node});
    });
    for (const auto& d : due) remove(d.daemon_origin);
    // Moved answers end after their 300 s.
    (void)moved_.retain([&](const uint64_t&, Moved& m) { return now < m.until; });
    return due;
}

std::vector<MigrationSource::Expired> MigrationSource::entries_for_target(uint64_t node) const {
    std::vector<Expired> out;
    entries_.for_each([&](uint64_t o, const std::shared_ptr<Cell>& c) {
        std::lock_guard lock(c->mutex);
        if (c->entry.target_node == node) out.push_back({o, c->entry.reply_node, c->entry.target_node});
    });
    return out;
}

std::vector<MigrationSource::Expired> MigrationSource::entries_for_reply(uint64_t node) const {
    std::vector<Expired> out;
    entries_.for_each([&](uint64_t o, const std::shared_ptr<Cell>& c) {
        std::lock_guard lock(c->mutex);
        if (c->entry.reply_node == node) out.push_back({o, c->entry.reply_node, c->entry.target_node});
    });
    return out;
}

std::vector<MigrationSource::Expired> MigrationSource::orphaned_entries() const {
    std::vector<Expired> out;
    entries_.for_each([&](uint64_t o, const std::shared_ptr<Cell>& c) {
        std::lock_guard lock(c->mutex);
        if (c->entry.orphaned) out.push_back({o, c->entry.reply_node, c->entry.target_node});
    });
    return out;
}

std::set<uint64_t> MigrationSource::nodes() const {
    std::set<uint64_t> out;
    entries_.for_each([&](uint64_t, const std::shared_ptr<Cell>& c) {
        std::lock_guard lock(c->mutex);
        out.insert(c->entry.reply_node);
        out.insert(c->entry.target_node);
    });
    return out;
}

std::vector<std::vector<CausalEvent>> split_for_messages(std::vector<CausalEvent> events) {
    std::vector<std::vector<CausalEvent>> out;
    size_t size = 13;
    for (auto& e : events) {
        const size_t add = 44 + e.payload.size();
        if (out.empty() || size + add > kBufferedEventsMessageBytes) {
            out.emplace_back();
            size = 13;
        }
        size += add;
        out.back().push_back(std::move(e));
    }
    return out;
}

}  // namespace qel::compute::migration

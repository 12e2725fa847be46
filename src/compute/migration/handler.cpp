#include "compute/migration/handler.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "compute/migration/vocab.hpp"

namespace qel::compute::migration {

bool OrchestratorPolicy::admits(uint64_t sender, uint64_t local) const {
    if (sender == local) return true;
    switch (kind) {
        case Kind::LocalOnly: return false;
        case Kind::Any: return true;
        case Kind::AllowList: return allowed.contains(sender);
    }
    return false;
}

MigrationHandler::MigrationHandler(Parts parts)
    : local_node_(parts.local_node),
      registry_(std::move(parts.registry)),
      clock_(parts.clock ? std::move(parts.clock) : rt::system_node_clock()),
      policy_(std::move(parts.policy)),
      hooks_(std::move(parts.hooks)),
      expectations_(parts.expectations ? std::move(parts.expectations) : std::make_shared<MigrationExpectations>()),
      source_(std::make_shared<MigrationSource>(registry_, clock_)),
      target_(std::make_shared<MigrationTarget>(registry_, expectations_, clock_)),
      orchestrator_(std::make_shared<MigrationOrchestrator>(local_node_, registry_, source_, clock_)),
      reassembly_(clock_, parts.reassembly_node_cap_bytes) {}

Result<OutgoingList, MigrationError> MigrationHandler::handle_migration_message(uint64_t sender,
                                                                                std::span<const uint8_t> payload) {
    auto m = MigrationMessage::from_bytes(payload);
    if (!m) return std::unexpected(m.error());
    return handle(sender, std::move(*m));
}

Result<OutgoingList, MigrationError> MigrationHandler::handle(uint64_t sender, MigrationMessage message) {
    auto r = dispatch(sender, std::move(message));
    if (!r && r.error().kind == MigrationError::Kind::WrongPeer) refused_peers_.fetch_add(1, std::memory_order_relaxed);
    return r;
}

Result<OutgoingList, MigrationError> MigrationHandler::dispatch(uint64_t sender, MigrationMessage message) {
    return std::visit(
        [&](auto&& m) -> Result<OutgoingList, MigrationError> {
            using T = std::decay_t<decltype(m)>;
            if constexpr (std::is_same_v<T, TakeSnapshot>)
                return on_take_snapshot(sender, m);
            else if constexpr (std::is_same_v<T, SnapshotReady>)
                return on_snapshot_ready(sender, std::move(m));
            else if constexpr (std::is_same_v<T, RestoreComplete>)
                return on_restore_complete(sender, m);
            else if constexpr (std::is_same_v<T, ReplayComplete>)
                return on_replay_complete(sender, m);
            else if constexpr (std::is_same_v<T, CutoverNotify>)
                return on_cutover_notify(sender, m);
            else if constexpr (std::is_same_v<T, CleanupComplete>)
                return on_cleanup_complete(sender, m);
            else if constexpr (std::is_same_v<T, MigrationFailed>)
                return on_failed(sender, m);
            else if constexpr (std::is_same_v<T, BufferedEvents>)
                return on_buffered(sender, std::move(m));
            else if constexpr (std::is_same_v<T, ActivateTarget>)
                return on_activate_target(sender, m);
            else
                return on_activate_ack(sender, m);
        },
        std::move(message.kind));
}

// ---- source -------------------------------------------------------------------------------------

Result<OutgoingList, MigrationError> MigrationHandler::on_take_snapshot(uint64_t sender, const TakeSnapshot& m) {
    const uint64_t o = m.daemon_origin;
    OutgoingList out;
    if (!policy_.admits(sender, local_node_)) {
        refused_peers_.fetch_add(1, std::memory_order_relaxed);
        out.push_back(
            {MigrationFailed{
                 o, reason_state_failed(fmt::format(
                        "migration refused: node {:#x} is not an authorized orchestrator for this node", sender))},
             sender});
        return out;
    }
    auto snap = source_->take_snapshot(o, m.target_node, sender);
    if (!snap) return std::unexpected(snap.error());

    auto give_up = [&](std::string text) {
        source_->remove(o);
        out.push_back({MigrationFailed{o, reason_state_failed(std::move(text))}, sender});
        return out;
    };
    if (hooks_.identity && !snapshot_has_envelope(*snap) && hooks_.peer_static_key) {
        if (auto key = hooks_.peer_static_key(m.target_node)) {
            auto kp = registry_keypair_of(*registry_, o);
            if (!kp) kp = registry_keypair_of(*registry_, o);
            if (kp) {
                if (auto sealed = seal_snapshot_identity(*snap, *kp, *key); !sealed) {
                    const std::string inner = error_text(state_failed(
                        fmt::format("identity envelope seal failed for daemon {:#x}: {}", o, sealed.error())));
                    return give_up(fmt::format("identity envelope seal failed: {}", inner));
                }
            }
        }
    }
    auto encoded = encode_snapshot(*snap);
    if (!encoded) return give_up(fmt::format("snapshot serialization failed: {}", encoded.error()));
    // A snapshot above one reassembly set's bound can never complete at the target: refused here.
    if (encoded->size() > kMaxPendingSnapshotBytes)
        return give_up(error_text(snapshot_too_large(encoded->size(), kMaxPendingSnapshotBytes)));
    auto chunks = chunk_snapshot(o, std::move(*encoded), snap->through_seq);
    if (!chunks) {
        source_->remove(o);
        return std::unexpected(chunks.error());
    }
    const uint64_t dest = source_->reply_node_of(o).value_or(sender);
    out.reserve(chunks->size());
    for (auto& c : *chunks) out.push_back({std::move(c), dest});
    return out;
}

Result<OutgoingList, MigrationError> MigrationHandler::on_cutover_notify(uint64_t sender, const CutoverNotify& m) {
    const uint64_t o = m.daemon_origin;
    OutgoingList out;
    const auto reply = source_->reply_node_of(o);
    auto rec = orchestrator_->cell(o);
    // No source or orchestrator state here: the source asking the target how it settled.
    if (!reply && !rec) return settlement_answer(sender, o);
    if (reply && *reply != sender) return std::unexpected(wrong_peer(o, sender, *reply));
    if (reply && source_->phase_of(o) == MigrationPhase::Snapshot) {
        // The hand-over: the held events, then an empty BufferedEvents that closes it, the way the
        // activation will come (through a remote orchestrator, which passes them on, else straight
        // to the target). The daemon stays here, frozen, until the target confirms.
        const uint64_t via = *reply == local_node_ ? source_->target_of(o).value_or(m.target_node) : *reply;
        if (auto events = source_->mark_cutover(o); events) {
            if (!events->empty())
                for (auto& group : split_for_messages(std::move(*events)))
                    out.push_back({BufferedEvents{o, std::move(group)}, via});
            out.push_back({BufferedEvents{o, {}}, via});
        }
        return out;
    }
    // The cutover announced again: the target replayed the closed hand-over, so it holds everything.
    if (rec) {
        std::lock_guard lock(rec->mutex);
        rec->record.step(MigrationPhase::Cutover, MigrationPhase::Complete, clock_->monotonic_ns());
        rec->record.last_step = 5;
    }
    const uint64_t dest = reply.value_or(sender);
    if (reply) {
        if (hooks_.on_cutover) hooks_.on_cutover(o);
        (void)source_->finish(o);
    }
    out.push_back({CleanupComplete{o}, dest});
    return out;
}

Result<OutgoingList, MigrationError> MigrationHandler::settlement_answer(uint64_t sender, uint64_t o) {
    OutgoingList out;
    // Read-only (the asker is not known here when a third node orchestrates): the target holds the
    // closed hand-over, so it is the daemon's home; it activates on ActivateTarget or once it sees its
    // orchestrator fail.
    if (target_->is_activated(o) || target_->handed_over(o)) {
        out.push_back({ActivateAck{o, target_->cursor_of(o).value_or(0)}, sender});
        return out;
    }
    if (target_->has_entry(o)) return out;  // not settled yet: asked again
    if (!has_migration_state(o)) {
        out.push_back({MigrationFailed{o, reason_state_failed("no migration of this daemon here")}, sender});
        return out;
    }
    return std::unexpected(daemon_not_found(o));
}

bool MigrationHandler::has_migration_state(uint64_t o) const {
    if (target_->has_entry(o) || target_->is_activated(o) || source_->has_entry(o) || orchestrator_->cell(o))
        return true;
    std::lock_guard lock(reassembly_from_mutex_);
    return reassembly_from_.contains(o);
}

// ---- orchestrator -------------------------------------------------------------------------------

Result<OutgoingList, MigrationError> MigrationHandler::start_migration(uint64_t o, uint64_t source_node,
                                                                       uint64_t target_node) {
    auto first = orchestrator_->start_migration(o, source_node, target_node);
    if (!first) return std::unexpected(first.error());
    OutgoingList out;
    out.reserve(first->size());
    for (auto& msg : *first) {
        const uint64_t dest = msg.as<TakeSnapshot>() ? source_node : target_node;
        out.push_back({std::move(msg), dest});
    }
    return out;
}

Result<OutgoingList, MigrationError> MigrationHandler::abort(uint64_t o, MigrationFailureReason reason) {
    auto rec = orchestrator_->record_of(o);
    // Its waiter learns why the record went (a cancel, a deadline), rather than finding it gone.
    if (rec && hooks_.failure_observer) hooks_.failure_observer(o, reason);
    auto failed = orchestrator_->abort(o, reason);
    if (!failed) return std::unexpected(failed.error());
    OutgoingList out;
    if (!rec) return out;
    out.push_back({*failed, rec->source_node});
    if (rec->target_node != rec->source_node) out.push_back({*failed, rec->target_node});
    return out;
}

Result<OutgoingList, MigrationError> MigrationHandler::on_snapshot_ready(uint64_t sender, SnapshotReady m) {
    const uint64_t o = m.daemon_origin;
    auto rec = orchestrator_->cell(o);
    if (rec) {
        uint64_t expected = 0;
        {
            std::lock_guard lock(rec->mutex);
            expected = rec->record.source_node;
        }
        if (sender != expected) return std::unexpected(wrong_peer(o, sender, expected));
    } else if (auto reply = target_->reply_node_of(o)) {
        if (sender != *reply) return std::unexpected(wrong_peer(o, sender, *reply));
    } else if (auto named = expected_node(o)) {
        if (sender != *named) return std::unexpected(wrong_peer(o, sender, *named));
    }

    if (rec) {
        // The orchestrator's step: chunk 0 is checked and moves the record to Transfer.
        auto step = [&]() -> Result<void, MigrationError> {
            if (m.chunk_index != 0) return {};
            auto checked = check_first_chunk(m);
            if (!checked) return std::unexpected(checked.error());
            std::lock_guard lock(rec->mutex);
            MigrationRecord& r = rec->record;
            if (r.phase == MigrationPhase::Snapshot) {
                if (*checked) {
                    if (auto k = r.record_snapshot(std::move(**checked), clock_->monotonic_ns()); !k)
                        return std::unexpected(k.error());
                } else {
                    r.step(MigrationPhase::Snapshot, MigrationPhase::Transfer, clock_->monotonic_ns());
                }
            }
            r.last_step = std::max<uint8_t>(r.last_step, 1);
            return {};
        };
        uint64_t target_node = 0;
        {
            std::lock_guard lock(rec->mutex);
            target_node = rec->record.target_node;
        }
        auto stepped = step();
        if (target_node != local_node_) {
            if (!stepped) return std::unexpected(stepped.error());
            OutgoingList out;
            out.push_back({std::move(m), target_node, rec});
            return out;
        }
    }
    return target_snapshot(sender, std::move(m));
}

Result<OutgoingList, MigrationError> MigrationHandler::on_restore_complete(uint64_t sender, const RestoreComplete& m) {
    const uint64_t o = m.daemon_origin;
    auto rec = orchestrator_->cell(o);
    if (!rec) return std::unexpected(daemon_not_found(o));
    {
        std::lock_guard lock(rec->mutex);
        MigrationRecord& r = rec->record;
        if (sender != r.target_node) return std::unexpected(wrong_peer(o, sender, r.target_node));
        const uint64_t now = clock_->monotonic_ns();
        r.step(MigrationPhase::Transfer, MigrationPhase::Restore, now);
        r.step(MigrationPhase::Restore, MigrationPhase::Replay, now);
        r.last_step = 2;
    }
    OutgoingList out;
    out.push_back({BufferedEvents{o, {}}, sender});
    return out;
}

Result<OutgoingList, MigrationError> MigrationHandler::on_replay_complete(uint64_t sender, const ReplayComplete& m) {
    const uint64_t o = m.daemon_origin;
    auto rec = orchestrator_->cell(o);
    if (!rec) return std::unexpected(daemon_not_found(o));
    uint64_t source = 0, target = 0;
    {
        std::lock_guard lock(rec->mutex);
        MigrationRecord& r = rec->record;
        if (sender != r.target_node) return std::unexpected(wrong_peer(o, sender, r.target_node));
        r.target_head = m.target_head;
        // A report in Cutover answers the source's closing flush: the CutoverNotify below makes the
        // source let go.
        if (r.phase == MigrationPhase::Cutover) r.handed_over = true;
        r.step(MigrationPhase::Replay, MigrationPhase::Cutover, clock_->monotonic_ns());
        r.last_step = 4;
        source = r.source_node;
        target = r.target_node;
    }
    OutgoingList out;
    out.push_back({CutoverNotify{o, target}, source});
    return out;
}

Result<OutgoingList, MigrationError> MigrationHandler::on_cleanup_complete(uint64_t sender, const CleanupComplete& m) {
    const uint64_t o = m.daemon_origin;
    auto rec = orchestrator_->cell(o);
    if (!rec) return std::unexpected(daemon_not_found(o));
    uint64_t target = 0;
    bool target_failed = false;
    {
        std::lock_guard lock(rec->mutex);
        MigrationRecord& r = rec->record;
        if (sender != r.source_node) return std::unexpected(wrong_peer(o, sender, r.source_node));
        r.step(MigrationPhase::Cutover, MigrationPhase::Complete, clock_->monotonic_ns());
        r.last_step = 5;
        target = r.target_node;
        target_failed = r.target_failed;
    }
    if (target_failed) return settle_on_failed_target(o, target, {});
    OutgoingList out;
    out.push_back({ActivateTarget{o}, target});
    return out;
}

OutgoingList MigrationHandler::settle_on_failed_target(uint64_t o, uint64_t target, std::string_view cause) {
    if (hooks_.failure_observer)
        hooks_.failure_observer(
            o, reason_state_failed(fmt::format("migration of daemon {:#x} failed after the hand-over: the target "
                                               "node {:#x} failed{}{}{}; the daemon stays on its target",
                                               o, target, cause.empty() ? "" : " (", cause, cause.empty() ? "" : ")")));
    (void)orchestrator_->remove(o);
    OutgoingList out;
    out.push_back({ActivateTarget{o}, target});
    return out;
}

Result<OutgoingList, MigrationError> MigrationHandler::on_activate_ack(uint64_t sender, const ActivateAck& m) {
    const uint64_t o = m.daemon_origin;
    // The target's answer to a source whose orchestrator failed after the cutover: it took over.
    if (source_->phase_of(o) == MigrationPhase::Cutover && source_->target_of(o) == sender) {
        const uint64_t reply = source_->reply_node_of(o).value_or(sender);
        if (hooks_.on_cutover) hooks_.on_cutover(o);
        (void)source_->finish(o);
        OutgoingList out;
        if (reply != local_node_ && reply != sender) out.push_back({CleanupComplete{o}, reply});
        return out;
    }
    auto rec = orchestrator_->cell(o);
    if (!rec) return std::unexpected(daemon_not_found(o));
    {
        std::lock_guard lock(rec->mutex);
        if (sender != rec->record.target_node) return std::unexpected(wrong_peer(o, sender, rec->record.target_node));
    }
    if (hooks_.completion_observer) hooks_.completion_observer(o);
    (void)orchestrator_->remove(o);
    return OutgoingList{};
}

Result<OutgoingList, MigrationError> MigrationHandler::on_failed(uint64_t sender, const MigrationFailed& m) {
    const uint64_t o = m.daemon_origin;
    auto rec = orchestrator_->record_of(o);
    std::vector<uint64_t> known;
    if (rec) {
        known.push_back(rec->source_node);
        known.push_back(rec->target_node);
    }
    if (auto r = source_->reply_node_of(o)) known.push_back(*r);
    if (auto r = target_->reply_node_of(o)) known.push_back(*r);
    // The source also hears from its target (the settlement after a failed orchestrator), and a
    // half-received snapshot only from the node delivering it or the one this node expects.
    if (auto t = source_->target_of(o)) known.push_back(*t);
    {
        std::lock_guard lock(reassembly_from_mutex_);
        if (auto it = reassembly_from_.find(o); it != reassembly_from_.end()) known.push_back(it->second);
    }
    if (auto n = expected_node(o)) known.push_back(*n);
    if (!known.empty() && std::find(known.begin(), known.end(), sender) == known.end())
        return std::unexpected(wrong_peer(o, sender, known.front()));
    if (hooks_.failure_observer) hooks_.failure_observer(o, m.reason);

    OutgoingList out;
    // The orchestrator passes a failure on to the other party, so that a source does not hold its
    // deliveries back (nor a target its restored copy) until a time-out. A target that gave up is
    // told as well: the chunks this node forwarded to it before reading its notice (a cut-off
    // orchestrator let go again reads a backlog of the source's chunks first) reach it afterwards and
    // open a fresh half-received snapshot, which the failure queued behind them drops again.
    if (rec) {
        for (uint64_t n : {rec->source_node, rec->target_node}) {
            if (n == local_node_) continue;
            if (n == sender && n != rec->target_node) continue;
            if (std::any_of(out.begin(), out.end(), [&](const Outgoing& x) { return x.destination == n; })) continue;
            out.push_back({MigrationFailed{o, m.reason}, n});
        }
    }
    source_->remove(o);
    target_->clear_target_state(o);
    (void)orchestrator_->abort(o, m.reason);
    forget_reassembly(o);
    return out;
}

// ---- target -------------------------------------------------------------------------------------

bool MigrationHandler::is_expected(uint64_t o) const {
    // Any expectation of an incoming daemon takes a snapshot; when it names a node, only from that node
    // (on_snapshot_ready checks the sender). A target that holds the identity already should name the
    // source: a migration it starts itself does, and the registration can.
    return expectations_->lookup(o, [](const MigrationExpectation& e) { return !e.local; }).value_or(false);
}

std::optional<uint64_t> MigrationHandler::expected_node(uint64_t o) const {
    auto n = expectations_->lookup(
        o, [](const MigrationExpectation& e) { return e.local ? std::nullopt : e.expected_node; });
    return n ? *n : std::nullopt;
}

uint64_t MigrationHandler::target_reply(uint64_t o, uint64_t fallback) const {
    if (auto r = target_->reply_node_of(o)) return *r;
    return fallback;
}

void MigrationHandler::forget_reassembly(uint64_t o) {
    reassembly_.remove(o);
    std::lock_guard lock(reassembly_from_mutex_);
    reassembly_from_.erase(o);
}

OutgoingList MigrationHandler::reject(uint64_t o, MigrationFailureReason reason, uint64_t to) {
    forget_reassembly(o);
    target_->clear_target_state(o);
    OutgoingList out;
    out.push_back({MigrationFailed{o, reason}, to});
    // With the orchestrator here, it learns at once as well.
    if (to != local_node_ && orchestrator_->cell(o))
        out.push_back({MigrationFailed{o, std::move(reason)}, local_node_});
    return out;
}

Result<OutgoingList, MigrationError> MigrationHandler::target_snapshot(uint64_t sender, SnapshotReady m) {
    const uint64_t o = m.daemon_origin;
    // With the orchestrator on this node, the target's replies go to it.
    const bool local_orchestrator = orchestrator_->cell(o) != nullptr;
    const uint64_t reply_to = local_orchestrator ? local_node_ : sender;

    // Chunks are taken in only for a daemon this node expects, restored, or orchestrates; anything else
    // is refused before it can occupy memory.
    if (!local_orchestrator && !is_expected(o) && !target_->has_entry(o) && !target_->is_activated(o)) {
        refused_unexpected_.fetch_add(1, std::memory_order_relaxed);
        if (m.chunk_index != 0) return OutgoingList{};
        OutgoingList out;
        out.push_back({MigrationFailed{o, make_reason(1)}, sender});
        return out;
    }

    const uint64_t seq_through = m.seq_through;
    auto taken = reassembly_.accept_chunk(o, std::move(m.snapshot_bytes), m.seq_through, m.chunk_index, m.total_chunks);
    if (!taken) return std::unexpected(state_failed(taken.error().to_string()));
    {
        std::lock_guard lock(reassembly_from_mutex_);
        if (*taken)
            reassembly_from_.erase(o);
        else
            reassembly_from_[o] = sender;
    }
    if (!*taken) return OutgoingList{};

    auto snap = decode_snapshot(**taken);
    if (!snap) return reject(o, reason_state_failed("failed to parse snapshot bytes on target"), sender);

    if (!target_->has_entry(o)) {
        if (hooks_.readiness_gate && !hooks_.readiness_gate()) return reject(o, make_reason(0), sender);
        struct Built {
            std::unique_ptr<ZereDaemon> daemon;
            std::optional<zere::EntityKeypair> keypair;
            DaemonHostConfig config;
        };
        // A spawn claim of this node is no expectation.
        auto built = expectations_->lookup(o, [&](const MigrationExpectation& e) -> std::shared_ptr<Built> {
            if (e.local || !e.factory || !*e.factory) return nullptr;
            return std::make_shared<Built>(Built{(*e.factory)(), e.keypair, e.config});
        });
        if (!built || !*built || !(*built)->daemon) return reject(o, make_reason(1), sender);

        std::optional<zere::EntityKeypair> keypair;
        std::optional<std::string> identity_error;
        if (hooks_.identity && snapshot_has_envelope(*snap)) {
            auto opened = hooks_.identity->unseal_snapshot(*snap);
            if (!opened)
                identity_error = opened.error();
            else if (!*opened)
                identity_error =
                    "identity envelope present on snapshot but `unseal_snapshot` returned Ok(None) — refusing to fall "
                    "back "
                    "to the pre-provisioned keypair; a present envelope mandates envelope-sourced identity transport";
            else
                keypair = std::move(**opened);
        } else if ((*built)->keypair) {
            keypair = (*built)->keypair;
        } else {
            identity_error =
                "placeholder factory registered but snapshot has no identity envelope (and no local fallback keypair "
                "available)";
        }
        if (identity_error)
            return reject(o, reason_state_failed(fmt::format("identity envelope open failed: {}", *identity_error)),
                          sender);

        auto restored = target_->restore_target(o, std::move((*built)->daemon), *keypair, std::move(*snap),
                                                (*built)->config, reply_to);
        if (!restored)
            return reject(
                o, reason_state_failed(fmt::format("restore_snapshot failed: {}", error_debug(restored.error()))),
                sender);
        if (hooks_.on_restored) hooks_.on_restored(o);
    }
    OutgoingList out;
    out.push_back({RestoreComplete{o, seq_through}, target_reply(o, reply_to)});
    return out;
}

Result<OutgoingList, MigrationError> MigrationHandler::on_buffered(uint64_t sender, BufferedEvents m) {
    const uint64_t o = m.daemon_origin;
    std::optional<uint64_t> record_source;
    if (auto rec = orchestrator_->record_of(o)) {
        // An orchestrator between source and target passes the source's held events on.
        if (rec->target_node != local_node_) {
            if (sender != rec->source_node) return std::unexpected(wrong_peer(o, sender, rec->source_node));
            OutgoingList out;
            out.push_back({std::move(m), rec->target_node});
            return out;
        }
        record_source = rec->source_node;
    }
    if (!target_->has_entry(o) && !target_->is_activated(o)) return std::unexpected(daemon_not_found(o));
    // Events for the daemon come from the node that delivered it (or, with the orchestrator here, from
    // the source), never from anyone else.
    if (auto reply = target_->reply_node_of(o); reply && *reply != sender && record_source != sender)
        return std::unexpected(wrong_peer(o, sender, *reply));
    // The orchestrator's empty list asks for the replay report; the source's cutover flush is applied
    // without one (a report per flushed message would only repeat the cutover round for each).
    const bool report = m.events.empty() || target_->state_of(o) == TargetState::Restored;
    auto seq = target_->buffered_events(o, std::move(m.events));
    if (!seq) return std::unexpected(seq.error());
    OutgoingList out;
    if (!report) return out;
    auto head = target_->head_link(o);
    if (!head) return std::unexpected(head.error());
    out.push_back({ReplayComplete{o, *seq, *head}, target_reply(o, sender)});
    return out;
}

Result<OutgoingList, MigrationError> MigrationHandler::on_activate_target(uint64_t sender, const ActivateTarget& m) {
    const uint64_t o = m.daemon_origin;
    if (auto r = target_->reply_node_of(o); r && *r != sender) return std::unexpected(wrong_peer(o, sender, *r));
    const bool restored_here = target_->has_entry(o);
    auto seq = target_->activate(o);
    if (!seq) return std::unexpected(seq.error());
    // A daemon that left this node earlier and came back is this node's again.
    if (restored_here) source_->forget_moved(o);
    OutgoingList out;
    out.push_back({ActivateAck{o, *seq}, target_reply(o, sender)});
    return out;
}

Result<std::vector<MigrationMessage>, MigrationHandler::SealRefusal> MigrationHandler::seal_migration_snapshot(
    std::vector<MigrationMessage> chunks, uint64_t target_node) {
    const auto refuse = [](std::string text) { return std::unexpected(SealRefusal{state_failed(std::move(text))}); };
    std::vector<const SnapshotReady*> parts;
    for (const auto& c : chunks)
        if (auto* r = c.as<SnapshotReady>()) parts.push_back(r);
    if (parts.empty()) return refuse("failed to decode local snapshot for envelope sealing");
    std::sort(parts.begin(), parts.end(), [](auto* a, auto* b) { return a->chunk_index < b->chunk_index; });
    const uint64_t o = parts.front()->daemon_origin;
    const uint64_t seq_through = parts.front()->seq_through;
    std::vector<uint8_t> joined;
    for (auto* p : parts) joined.insert(joined.end(), p->snapshot_bytes.begin(), p->snapshot_bytes.end());
    auto snap = decode_snapshot(Bytes(std::move(joined)));
    if (!snap) return refuse("failed to decode local snapshot for envelope sealing");
    if (snapshot_has_envelope(*snap)) return chunks;
    std::optional<std::array<uint8_t, 32>> key;
    if (hooks_.peer_static_key) key = hooks_.peer_static_key(target_node);
    if (!key || std::all_of(key->begin(), key->end(), [](uint8_t b) { return b == 0; }))
        return refuse(fmt::format(
            "identity transport requested but peer X25519 static for {:#x} is unknown (e.g. NKpsk0-responder side) — "
            "cannot seal envelope; use `transport_identity: false` to proceed unsealed",
            target_node));
    auto kp = registry_keypair_of(*registry_, o);
    if (!kp)
        return refuse(
            fmt::format("identity transport requested but daemon {:#x} has no local keypair to seal with", o));
    if (auto sealed = seal_snapshot_identity(*snap, *kp, *key); !sealed)
        return refuse(fmt::format("identity envelope seal failed for daemon {:#x}: {}", o, sealed.error()));
    auto encoded = encode_snapshot(*snap);
    if (!encoded) return refuse(encoded.error());
    auto again = chunk_snapshot(o, std::move(*encoded), seq_through);
    if (!again)
        return std::unexpected(
            SealRefusal{state_failed(fmt::format("rechunk after seal failed: {}", error_text(again.error()))), true});
    std::vector<MigrationMessage> out;
    for (auto& c : *again) out.emplace_back(std::move(c));
    return out;
}

// ---- deliveries, time and liveness --------------------------------------------------------------

Result<std::vector<CausalEvent>, MigrationError> MigrationHandler::deliver(uint64_t o, CausalEvent event,
                                                                           std::optional<DaemonError>* daemon_error,
                                                                           std::shared_ptr<DeliveryTicket>* ticket) {
    if (target_->has_entry(o)) {
        if (auto queued = target_->queue_local(o, event)) {
            if (!*queued) return std::unexpected(queued->error());
            if (ticket) *ticket = std::move(**queued);
            return std::vector<CausalEvent>{};
        }
    }
    auto r = source_->deliver(o, std::move(event), daemon_error);
    if (!r) return std::unexpected(r.error());
    if (ticket) *ticket = std::move(r->ticket);
    return std::move(r->outputs);
}

OutgoingList MigrationHandler::tick() {
    OutgoingList out;
    for (const auto& e : source_->expire(clock_->monotonic_ns())) {
        const MigrationFailureReason reason =
            reason_state_failed("no cutover within 300 s; the daemon stays on its source");
        out.push_back({MigrationFailed{e.daemon_origin, reason}, e.reply_node});
        if (e.target_node != e.reply_node) out.push_back({MigrationFailed{e.daemon_origin, reason}, e.target_node});
    }
    // A half-received snapshot whose chunks stopped 300 s ago cannot complete any more (its sender
    // gave up on it, and nobody told this node): dropped, and its sender told.
    for (uint64_t o : reassembly_.expire()) {
        std::optional<uint64_t> from;
        {
            std::lock_guard lock(reassembly_from_mutex_);
            if (auto it = reassembly_from_.find(o); it != reassembly_from_.end()) {
                from = it->second;
                reassembly_from_.erase(it);
            }
        }
        const MigrationFailureReason reason = reason_state_failed("snapshot chunks stopped for 300 s");
        if (hooks_.failure_observer) hooks_.failure_observer(o, reason);
        if (from && *from != local_node_) out.push_back({MigrationFailed{o, reason}, *from});
    }
    // A source frozen after its cutover whose orchestrator failed asks its target how it settled,
    // until the target answers (it decides as soon as it sees the orchestrator fail).
    for (const auto& e : source_->orphaned_entries())
        out.push_back({CutoverNotify{e.daemon_origin, e.target_node}, e.target_node});
    return out;
}

OutgoingList MigrationHandler::on_node_failure(uint64_t node, std::string_view cause) {
    OutgoingList out;
    if (node == local_node_) return out;
    const MigrationFailureReason lost =
        reason_state_failed(fmt::format("node {:#x} failed during the migration", node));
    auto tell = [&](uint64_t o, uint64_t to) {
        if (to != node) out.push_back({MigrationFailed{o, lost}, to});
    };
    // An abort tells both parties, the failed one included: a node that was only cut off (a
    // partition, a stalled process) reads it once the path heals, after whatever was queued to it
    // before (the chunks of a half-sent snapshot), and drops its migration state at once instead of
    // holding it for steps nobody takes any more. A node that is really gone never reads it.
    auto tell_both = [&](uint64_t o, const MigrationRecord& rec) {
        if (rec.source_node != local_node_) out.push_back({MigrationFailed{o, lost}, rec.source_node});
        if (rec.target_node != local_node_ && rec.target_node != rec.source_node)
            out.push_back({MigrationFailed{o, lost}, rec.target_node});
    };
    // Orchestrator: a failed source leaves the target as the only copy once it restored; a failed
    // target ends the migration and the source resumes.
    // The waiter of a record ended here hears why (before the record goes: the observer keeps a failure
    // only for a record that exists), with the phase and the role of the failed node; without that it
    // would take the vanished record for the target's acknowledgement.
    auto end_record = [&](uint64_t o, const MigrationRecord& rec, const char* role) {
        if (hooks_.failure_observer)
            hooks_.failure_observer(
                o, reason_state_failed(fmt::format(
                       "migration of daemon {:#x} failed in phase {}: the {} node {:#x} failed{}{}{}", o,
                       phase_name(rec.phase), role, node, cause.empty() ? "" : " (", cause, cause.empty() ? "" : ")",
                       rec.phase < MigrationPhase::Cutover ? "; undone, the daemon stays on its source" : "")));
        if (orchestrator_->abort(o, lost)) tell_both(o, rec);
    };
    for (uint64_t o : orchestrator_->origins()) {
        auto rec = orchestrator_->record_of(o);
        if (!rec) continue;
        if (rec->source_node == node) {
            if (rec->last_step >= 2 && rec->target_node != node) {
                out.push_back({ActivateTarget{o}, rec->target_node});
            } else {
                end_record(o, *rec, "source");
            }
        } else if (rec->target_node == node) {
            if (rec->last_step >= 5) {
                for (auto& m : settle_on_failed_target(o, node, cause)) out.push_back(std::move(m));
            } else if (rec->handed_over) {
                // The source was told to let go: it does (its CleanupComplete ends the record here)
                // unless it gave the daemon back on its own first (its MigrationFailed does). An abort
                // now could make the target drop the daemon's only copy.
                if (auto cell = orchestrator_->cell(o)) {
                    std::lock_guard lock(cell->mutex);
                    cell->record.target_failed = true;
                }
            } else {
                end_record(o, *rec, "target");
            }
        }
    }
    // Source: a failed target, before or after the cutover, gives the daemon and its held events back
    // here. A failed orchestrator does the same before the cutover; after it, only the target knows
    // whether it holds the closed hand-over, so it is asked.
    for (const auto& e : source_->entries_for_target(node)) {
        source_->remove(e.daemon_origin);
        if (e.reply_node != local_node_) tell(e.daemon_origin, e.reply_node);
    }
    for (const auto& e : source_->entries_for_reply(node)) {
        if (source_->orphan(e.daemon_origin)) {
            out.push_back({CutoverNotify{e.daemon_origin, e.target_node}, e.target_node});
        } else {
            source_->remove(e.daemon_origin);
            // Told as well: an orchestrator that was only cut off for a while ends its record when
            // this reaches it, instead of waiting for steps that nobody takes any more.
            out.push_back({MigrationFailed{e.daemon_origin, lost}, node});
        }
    }
    // Target: with the closed hand-over it is the daemon's home and activates; before that the source
    // still runs the daemon (or resumes it), so what was restored here is discarded.
    for (uint64_t o : target_->entries_replying_to(node)) {
        if (target_->handed_over(o)) {
            // Told as well, with the answer it waits for: an orchestrator that was only cut off may
            // send its ActivateTarget after this node judged it failed and forgot which identity it
            // belongs to, and this node then drops it (and every repeat) unread; the record would stay
            // in its last phase for ever. A source that orchestrates itself takes it as the answer
            // to its question after the cutover, and stops.
            if (auto seq = target_->activate(o)) {
                source_->forget_moved(o);
                out.push_back({ActivateAck{o, *seq}, node});
            }
        } else {
            target_->clear_target_state(o);
            if (hooks_.failure_observer) hooks_.failure_observer(o, lost);
            out.push_back({MigrationFailed{o, lost}, node});
        }
    }
    std::vector<uint64_t> partial;
    {
        std::lock_guard lock(reassembly_from_mutex_);
        for (auto it = reassembly_from_.begin(); it != reassembly_from_.end();) {
            if (it->second == node) {
                partial.push_back(it->first);
                it = reassembly_from_.erase(it);
            } else {
                ++it;
            }
        }
    }
    // A half-received snapshot from a failed node cannot complete: dropped, and the node is told, so
    // that one only cut off ends its part too.
    for (uint64_t o : partial) {
        reassembly_.remove(o);
        if (hooks_.failure_observer) hooks_.failure_observer(o, lost);
        out.push_back({MigrationFailed{o, lost}, node});
    }
    return out;
}

std::set<uint64_t> MigrationHandler::involved_nodes() const {
    std::set<uint64_t> out;
    for (uint64_t o : orchestrator_->origins()) {
        if (auto r = orchestrator_->record_of(o)) {
            out.insert(r->source_node);
            out.insert(r->target_node);
        }
    }
    for (uint64_t n : source_->nodes()) out.insert(n);
    for (uint64_t n : target_->reply_nodes()) out.insert(n);
    {
        std::lock_guard lock(reassembly_from_mutex_);
        for (const auto& [o, n] : reassembly_from_) out.insert(n);
    }
    out.erase(local_node_);
    return out;
}

}  // namespace qel::compute::migration

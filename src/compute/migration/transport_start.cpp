// The start of a migration from this node (its first messages sent and followed) and its abort.

#include <fmt/format.h>

#include <optional>
#include <string>
#include <vector>

#include "compute/migration/transport.hpp"
#include "zere/node/node.hpp"
#include "zere/peers/peer_lives.hpp"
#include "zere/peers/peers.hpp"

namespace qel::compute::migration {

void MigrationTransport::initial_sent(const InitialSend& s, const std::optional<std::string>& error) {
    {
        std::lock_guard lock(starts_mutex_);
        auto it = starts_in_flight_.find(s.origin);
        // A later start of the origin took over; this one's outcome no longer matters.
        if (it == starts_in_flight_.end() || it->second != s.start_id) return;
        starts_in_flight_.erase(it);
        if (!error) return;
        if (!handler_->orchestrator()->phase_of(s.origin)) return;  // the record ended meanwhile
        if (send_failures_.size() >= kMaxKeptSendFailures) send_failures_.erase(send_failures_.begin());
        send_failures_.insert_or_assign(s.origin, state_failed(fmt::format("send_subprotocol failed: {}", *error)));
    }
    counters_.initial_send_failures.fetch_add(1, std::memory_order_relaxed);
    if (s.retry) return;  // a restart's failure leaves the record to its waiter
    const auto e = state_failed(fmt::format("send_subprotocol failed: {}", *error));
    (void)abort(s.origin, reason_state_failed(fmt::format("initial send failed: {}", e.to_string())));
}

std::optional<MigrationError> MigrationTransport::take_send_failure(uint64_t daemon_origin) {
    std::lock_guard lock(starts_mutex_);
    auto it = send_failures_.find(daemon_origin);
    if (it == send_failures_.end()) return std::nullopt;
    auto e = std::move(it->second);
    send_failures_.erase(it);
    return e;
}

Result<void, MigrationError> MigrationTransport::start_migration(uint64_t o, uint64_t source_node, uint64_t target_node,
                                                                 bool transport_identity, bool retry) {
    auto first = handler_->start_migration(o, source_node, target_node);
    if (!first) return std::unexpected(first.error());
    if (transport_identity && source_node == handler_->local_node()) {
        std::vector<MigrationMessage> chunks;
        for (auto& m : *first) chunks.push_back(std::move(m.message));
        auto sealed = handler_->seal_migration_snapshot(std::move(chunks), target_node);
        if (!sealed) {
            const MigrationError& error = sealed.error().error;
            const std::string text = sealed.error().resealed
                                         ? error.text
                                         : fmt::format("envelope seal failed: migration failed: {}", error.to_string());
            (void)handler_->orchestrator()->abort(o, reason_state_failed(text));
            return std::unexpected(error);
        }
        first->clear();
        for (auto& m : *sealed) first->push_back({std::move(m), target_node});
    }
    // The first message decides where the whole list goes: TakeSnapshot to the source, the snapshot's
    // chunks to the target. Anything else would leave a record nobody drives.
    if (first->empty()) {
        (void)handler_->orchestrator()->abort(o, reason_state_failed(retry ? "orchestrator returned no retry messages"
                                                                           : "orchestrator returned no messages"));
        return std::unexpected(state_failed(retry ? "orchestrator returned no migration messages on retry"
                                                  : "orchestrator returned no migration messages"));
    }
    const auto& head = first->front().message;
    const bool take = head.as<TakeSnapshot>() != nullptr;
    if (!take && head.as<SnapshotReady>() == nullptr) {
        const std::string shown = head.debug();
        (void)handler_->orchestrator()->abort(
            o, reason_state_failed(retry ? "unexpected retry message" : "unexpected initial message"));
        return std::unexpected(
            state_failed(retry ? fmt::format("unexpected retry initial message: {}", shown)
                               : fmt::format("orchestrator returned unexpected initial migration message: {}", shown)));
    }
    const uint64_t destination = take ? source_node : target_node;
    // A destination this node has no session with cannot be sent to, and a source or target already
    // known failed would never answer (its failure was reported before this record existed, so nothing
    // would end the record but a phase deadline). A first start gives its record up; a restart keeps
    // it, as it keeps it on any send failure.
    const auto known_failed = [&](uint64_t n) {
        return n != handler_->local_node() && node_->peers()->peer_lives->failure_of(n).has_value();
    };
    std::optional<uint64_t> unavailable;
    if (destination != handler_->local_node() && !node_->peers()->peers->contains(destination))
        unavailable = destination;
    else if (known_failed(source_node))
        unavailable = source_node;
    else if (known_failed(target_node))
        unavailable = target_node;
    if (unavailable) {
        const auto e = MigrationError::target_unavailable(*unavailable);
        if (!retry)
            (void)handler_->orchestrator()->abort(
                o, reason_state_failed(fmt::format("initial send failed: {}", e.to_string())));
        return std::unexpected(e);
    }
    if (destination == handler_->local_node()) {
        for (auto& m : *first) m.destination = destination;
        dispatch(std::move(*first));
        return {};
    }
    // Encoded first: a message that cannot be encoded ends the start before anything leaves.
    std::vector<Bytes> encoded;
    encoded.reserve(first->size());
    for (const auto& m : *first) {
        auto bytes = m.message.to_bytes();
        if (!bytes) {
            const MigrationError e = bytes.error();
            if (!retry) (void)abort(o, reason_state_failed(fmt::format("initial send failed: {}", e.to_string())));
            return std::unexpected(e);
        }
        encoded.emplace_back(std::move(*bytes));
    }
    // Made under this record: an abort that ended it meanwhile has told both peers already, and what
    // is left of the start stays here (see the top of the header).
    auto record = handler_->orchestrator()->cell(o);
    if (!record) return {};
    // Sent in order on the destination's stream, each send followed (see the top of the header).
    InitialSend tag{o, 0, retry, false};
    {
        std::lock_guard lock(starts_mutex_);
        tag.start_id = ++next_start_;
        starts_in_flight_.insert_or_assign(o, tag.start_id);
        if (!retry) send_failures_.erase(o);  // a stale failure of an earlier attempt
    }
    for (size_t i = 0; i < encoded.size(); ++i) {
        tag.last = i + 1 == encoded.size();
        queue_remote(destination, std::move(encoded[i]), tag, false, record);
    }
    // The other party (the target of a TakeSnapshot) may be one this node has no session with.
    look_at_involved();
    return {};
}

Result<void, MigrationError> MigrationTransport::abort(uint64_t o, MigrationFailureReason reason) {
    auto list = handler_->abort(o, std::move(reason));
    if (!list) return std::unexpected(list.error());
    dispatch(std::move(*list));
    return {};
}

}  // namespace qel::compute::migration

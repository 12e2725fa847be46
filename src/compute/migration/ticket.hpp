#pragma once
// DeliveryTicket: the fate of one event the migration layer took in but did not apply at once (held on
// the source for the target, or queued on a target behind the migrated events). Its producer is
// answered only when the fate is known: Handed (the target holds it), Applied (the daemon here applied
// it after all), or Refused (nobody holds it: the producer retries, or follows "moved"). A ticket
// that is dropped undecided reads as Refused, so a waiter never hangs on a table that let go.

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "compute/errors.hpp"

namespace qel::compute::migration {

class DeliveryTicket {
public:
    enum class Fate : uint8_t { Pending, Handed, Applied, Refused };

    void decide(Fate fate, std::optional<MigrationError> error = std::nullopt) {
        {
            std::lock_guard lock(mutex_);
            if (fate_ != Fate::Pending) return;
            fate_ = fate;
            error_ = std::move(error);
        }
        cv_.notify_all();
    }
    Fate fate() const {
        std::lock_guard lock(mutex_);
        return fate_;
    }
    // Blocks until decided; the refusal's error, or nothing when the event is held or applied.
    std::optional<MigrationError> wait() {
        std::unique_lock lock(mutex_);
        cv_.wait(lock, [&] { return fate_ != Fate::Pending; });
        if (fate_ == Fate::Refused) return error_.value_or(MigrationError::state_failed("migration ended"));
        return std::nullopt;
    }

private:
    mutable std::mutex mutex_;
    std::condition_variable cv_;
    Fate fate_ = Fate::Pending;
    std::optional<MigrationError> error_;
};

// Held by a table beside its event: deciding it is the table's job, and one left undecided when the
// table drops it is refused.
class TicketHold {
public:
    TicketHold() = default;
    explicit TicketHold(std::shared_ptr<DeliveryTicket> t) : ticket_(std::move(t)) {}
    TicketHold(TicketHold&&) noexcept = default;
    TicketHold& operator=(TicketHold&& o) noexcept {
        if (this != &o) {
            release();
            ticket_ = std::move(o.ticket_);
        }
        return *this;
    }
    ~TicketHold() { release(); }
    void decide(DeliveryTicket::Fate fate, std::optional<MigrationError> error = std::nullopt) {
        if (ticket_) ticket_->decide(fate, std::move(error));
        ticket_.reset();
    }
    const std::shared_ptr<DeliveryTicket>& ticket() const noexcept { return ticket_; }

private:
    void release() {
        if (ticket_) ticket_->decide(DeliveryTicket::Fate::Refused, MigrationError::state_failed("migration ended"));
        ticket_.reset();
    }
    std::shared_ptr<DeliveryTicket> ticket_;
};

}  // namespace qel::compute::migration

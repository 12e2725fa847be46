#include "zere/channel/penalty_table.hpp"

#include <limits>

#include "runtime/node_clock.hpp"

namespace qel::zere::channel {

PenaltyTable::PenaltyTable(PenaltySettings settings, std::shared_ptr<rt::NodeClock> clock)
    : settings_(settings), clock_(std::move(clock)) {}

bool PenaltyTable::is_blocked(uint64_t peer) {
    if (settings_.threshold == PenaltySettings::kOff) return false;
    const uint64_t now = clock_->monotonic_ns();
    return map_
        .with_mut(
            peer,
            [&](PeerStrikes& s) {
        if (!s.penalty_end_ns) return false;
        if (now >= *s.penalty_end_ns) {
            s = PeerStrikes{};
            return false;
        }
        return true;
            })
        .value_or(false);
}

void PenaltyTable::record_failure(uint64_t peer) {
    if (settings_.threshold == PenaltySettings::kOff) return;
    const uint64_t now = clock_->monotonic_ns();
    map_.update_or_insert(
        peer, [] { return PeerStrikes{}; },
        [&](PeerStrikes& s) {
        const bool in_window =
            s.window_start_ns && (now > *s.window_start_ns ? now - *s.window_start_ns : 0) < settings_.window_ns;
        if (!in_window) {
            s.window_start_ns = now;
            s.strikes = 0;
        }
        if (s.strikes < std::numeric_limits<uint16_t>::max()) ++s.strikes;
        if (s.strikes >= settings_.threshold) {
            const uint64_t max = std::numeric_limits<uint64_t>::max();
            s.penalty_end_ns = now > max - settings_.duration_ns ? max : now + settings_.duration_ns;
        }
        });
}

void PenaltyTable::clear(uint64_t peer) { map_.erase(peer); }

}  // namespace qel::zere::channel

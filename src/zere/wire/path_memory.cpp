#include "zere/wire/path_memory.hpp"

#include <algorithm>

#include "zere/wire/congestion.hpp"

namespace qel::zere {

// ---- the path memory of a session ----

void PathMemory::leave(const SessionCongestion& c) {
    const auto st = c.path_state();  // before this memory's lock: the state's mutex comes first
    if (!st) return;
    std::lock_guard lock(mu_);
    const uint64_t now = now_ns_();
    windows_.push_back(Left{now, *st});
    round_trips_ = Left{now, *st};
    forget_locked(now);
}

void PathMemory::note_round_trips(const PathState& st) {
    std::lock_guard lock(mu_);
    round_trips_ = Left{now_ns_(), st};
}

std::optional<PathState> PathMemory::round_trips_locked() {
    forget_locked(now_ns_());
    if (!round_trips_) return std::nullopt;
    PathState out = round_trips_->state;
    out.cwnd = 0;
    return out;
}

std::optional<PathState> PathMemory::round_trips() {
    std::lock_guard lock(mu_);
    return round_trips_locked();
}

std::optional<PathState> PathMemory::take() {
    std::lock_guard lock(mu_);
    auto out = round_trips_locked();
    if (out && !windows_.empty()) {
        out->cwnd = windows_.back().state.cwnd;
        windows_.pop_back();
    }
    return out;
}

std::optional<double> PathMemory::take_window_left_before(uint64_t age_ns, double above) {
    std::lock_guard lock(mu_);
    const uint64_t now = now_ns_();
    forget_locked(now);
    for (auto it = windows_.rbegin(); it != windows_.rend(); ++it) {
        if (now < it->at_ns || now - it->at_ns < age_ns) continue;
        if (!(it->state.cwnd > above)) continue;
        const double w = it->state.cwnd;
        windows_.erase(std::next(it).base());
        return w;
    }
    return std::nullopt;
}

size_t PathMemory::windows() const {
    std::lock_guard lock(mu_);
    return windows_.size();
}

void PathMemory::forget_locked(uint64_t now) {
    auto aged = [now](const Left& l, uint64_t age) { return now >= l.at_ns && now - l.at_ns >= age; };
    while (!windows_.empty() && (windows_.size() > kMaxWindows || aged(windows_.front(), kWindowAgeNs)))
        windows_.pop_front();
    if (round_trips_ && aged(*round_trips_, kRoundTripAgeNs)) round_trips_.reset();
}

}  // namespace qel::zere

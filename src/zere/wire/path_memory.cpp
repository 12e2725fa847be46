#include "zere/wire/path_memory.hpp"

#include <algorithm>
#include <vector>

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

uint64_t PathMemory::next_running_id() {
    std::lock_guard lock(mu_);
    return next_running_id_++;
}

void PathMemory::note_running(uint64_t id, double cwnd) {
    std::lock_guard lock(mu_);
    const uint64_t now = now_ns_();
    forget_locked(now);
    for (Running& r : running_)
        if (r.id == id) {
            r.at_ns = now;
            r.cwnd = cwnd;
            return;
        }
    if (running_.size() >= kMaxRunning) {
        auto oldest = std::min_element(running_.begin(), running_.end(),
                                       [](const Running& a, const Running& b) { return a.at_ns < b.at_ns; });
        running_.erase(oldest);
    }
    running_.push_back(Running{id, now, cwnd});
}

void PathMemory::forget_running(uint64_t id) {
    std::lock_guard lock(mu_);
    std::erase_if(running_, [id](const Running& r) { return r.id == id; });
}

std::optional<double> PathMemory::largest_running_window(uint64_t except_id) {
    std::lock_guard lock(mu_);
    forget_locked(now_ns_());
    std::optional<double> out;
    for (const Running& r : running_)
        if (r.id != except_id) out = std::max(out.value_or(r.cwnd), r.cwnd);
    return out;
}

size_t PathMemory::running() const {
    std::lock_guard lock(mu_);
    return running_.size();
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
    std::erase_if(running_, [now](const Running& r) { return now >= r.at_ns && now - r.at_ns >= kWindowAgeNs; });
}

}  // namespace qel::zere

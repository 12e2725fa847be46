#include "zere/sensing/continuity.hpp"

#include <algorithm>

namespace qel::zere::sensing {

ContinuityState ContinuityState::make(Instant now, Duration interval, uint32_t multiplier) {
    ContinuityState s;
    s.deadline = add_saturating(now, mul_saturating(interval, multiplier));
    s.interval = interval;
    s.multiplier = multiplier;
    return s;
}

Duration ContinuityState::window(Duration with_interval) const noexcept {
    Duration base = with_interval;
    if (state == kSourced && last) base = std::max(base, last->declared_period);
    return mul_saturating(base, multiplier);
}

void ContinuityState::set_interval(Duration next) {
    if (next == interval) return;
    if (state == kLapsed) {
        interval = next;
        return;
    }
    const Duration old_window = window(interval);
    interval = next;
    const Duration new_window = window(interval);
    if (new_window < old_window) {
        const Duration diff = sub_or_zero(old_window, new_window);
        // Before the clock's origin the deadline stays where it is.
        if (deadline >= diff) deadline = sub_or_zero(deadline, diff);
    } else if (new_window > old_window) {
        deadline = add_saturating(deadline, sub_or_zero(new_window, old_window));
    }
}

std::pair<uint8_t, uint8_t> ContinuityState::observe(Instant now, const ContinuityObservation& obs) {
    uint8_t outcome;
    if (obs.source) {
        state = kSourced;
        deadline = add_saturating(now, mul_saturating(std::max(interval, obs.declared_period), multiplier));
        cause = kCauseNone;
        outcome = kSourced;
    } else if (!last) {
        outcome = state;
    } else if (state == kSourced && obs.epoch != last->epoch) {
        state = kLapsed;
        cause = 1;
        outcome = kLapsed;
    } else if (obs.sample_mark == last->sample_mark) {
        outcome = state;
    } else {
        state = kRefreshed;
        deadline = add_saturating(now, mul_saturating(interval, multiplier));
        cause = 2;
        outcome = kRefreshed;
    }
    last = LastObservation{obs.declared_period, now,          obs.extent, obs.epoch,
                           obs.sample_mark,     obs.sequence, obs.status, outcome};
    return {outcome, obs.status};
}

uint8_t ContinuityState::effective_status() const noexcept {
    if (!last || state == kLapsed) return 2;
    if (state == kSourced) return last->status;
    return last->status == 1 ? 1 : 2;
}

bool ContinuityState::sweep(Instant now) {
    if (state == kLapsed || deadline > now) return false;
    state = kLapsed;
    if (last) last->outcome = kLapsed;
    return true;
}

void ContinuityState::close(uint8_t reason) {
    state = kLapsed;
    cause = reason;
    if (last) last->outcome = kLapsed;
}

ContinuityState& SensingContinuity::entry(const SensingStreamKey& key, Instant now, Duration interval,
                                          uint32_t multiplier) {
    auto it = map_.find(key);
    if (it == map_.end()) it = map_.emplace(key, ContinuityState::make(now, interval, multiplier)).first;
    return it->second;
}

ContinuityState* SensingContinuity::find(const SensingStreamKey& key) {
    auto it = map_.find(key);
    return it == map_.end() ? nullptr : &it->second;
}

std::optional<ContinuityState> SensingContinuity::remove(const SensingStreamKey& key) {
    auto it = map_.find(key);
    if (it == map_.end()) return std::nullopt;
    ContinuityState s = std::move(it->second);
    map_.erase(it);
    return s;
}

namespace {
struct View {
    uint8_t status;
    std::optional<Duration> extent;
    uint64_t mark;
    bool operator==(const View&) const = default;
};
View view_of(const ContinuityState& s) {
    if (!s.last) return {2, std::nullopt, 0};
    return {s.effective_status(), s.last->extent, s.last->sample_mark};
}
}  // namespace

bool SensingContinuity::advance(const SensingStreamKey& key, const ContinuityObservation& obs, Duration interval,
                                uint32_t multiplier, Instant now) {
    ContinuityState& s = entry(key, now, interval, multiplier);
    s.set_interval(interval);
    const View before = view_of(s);
    s.observe(now, obs);
    return !(view_of(s) == before);
}

void SensingContinuity::apply_interval(const SensingStreamKey& key, std::optional<Duration> interval) {
    if (!interval) return;
    if (ContinuityState* s = find(key)) s->set_interval(*interval);
}

bool SensingContinuity::sweep(Instant now) {
    bool changed = false;
    for (auto& [k, s] : map_) {
        const uint8_t before = s.effective_status();
        s.sweep(now);
        changed |= s.effective_status() != before;
    }
    return changed;
}

}  // namespace qel::zere::sensing

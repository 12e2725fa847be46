#include "zere/sensing/interest_table.hpp"

#include <algorithm>

namespace qel::zere::sensing {

namespace {

std::optional<Instant> add_checked_instant(const Instant& a, const Duration& b) noexcept {
    if (a.secs > UINT64_MAX - b.secs) return std::nullopt;
    uint64_t secs = a.secs + b.secs;
    uint32_t nanos = a.nanos + b.nanos;
    if (nanos >= kNanosPerSec) {
        if (secs == UINT64_MAX) return std::nullopt;
        ++secs;
        nanos -= kNanosPerSec;
    }
    return Instant{secs, nanos};
}

// now + interval; a year ahead when that does not fit, now itself when neither does.
Instant due_after(const Instant& now, const Duration& interval) noexcept {
    if (auto t = add_checked_instant(now, interval)) return *t;
    if (auto t = add_checked_instant(now, SensingInterestTable::kOverflowStep)) return *t;
    return now;
}

}  // namespace

SensingInterestTable::SensingInterestTable(uint64_t origin, uint64_t epoch, Duration minimum_period,
                                           uint64_t active_limit)
    : origin_(origin),
      epoch_(epoch),
      minimum_(minimum_period),
      active_limit_(std::clamp<uint64_t>(active_limit, 1, kMaxActive)) {}

bool SensingInterestTable::upsert(const SensingInterest& interest, const Id32& id, Duration period, Instant now) {
    auto it = entries_.find(id);
    const bool active = it != entries_.end() && it->second.stream_name.has_value();
    if (!active && active_ >= active_limit_) return false;
    const uint64_t s = ++stamp_;
    if (it == entries_.end()) it = entries_.emplace(id, ProducerInterestEntry{}).first;
    ProducerInterestEntry& e = it->second;
    e.stream_id = id;
    e.registration_stamp = s;
    if (!active) {
        ++active_;
        e.interval = period;
        e.next_due = now;
    } else if (e.interval != period) {
        // A new interval counts from the last record, never earlier than now.
        e.interval = period;
        e.next_due = e.last_attested ? std::max(now, due_after(*e.last_attested, period)) : now;
    }
    e.stream_name = interest.name;
    if (!e.interest || !(*e.interest == interest)) e.interest = std::make_shared<const SensingInterest>(interest);
    e.signer = interest.owner_root;
    prune();
    return true;
}

OfferOutcome SensingInterestTable::offer(const SensingInterest& interest, Duration period, Instant now) {
    if (period < minimum_) return OfferMinimum{minimum_};
    if (!upsert(interest, interest.digest(), period, now)) return OfferFull{};
    return OfferRegistered{};
}

SensingRecord SensingInterestTable::register_floor(const SensingInterest& interest, Duration period,
                                                   uint64_t sample_mark, Instant now) {
    const Id32 id = interest.digest();
    upsert(interest, id, period, now);
    SensingRecord r;
    r.stream_id = id;
    r.origin = origin_;
    r.epoch = epoch_;
    r.stream_name = interest.name;
    r.sample_mark = sample_mark;
    r.status = 0;
    r.kind = RecordKind{5, 0};
    r.extent = std::nullopt;
    auto it = entries_.find(id);
    r.sequence = it == entries_.end() ? 0 : it->second.attested_count;
    r.declared_period = period;
    r.signer = interest.owner_root;
    return r;
}

std::optional<Instant> SensingInterestTable::next_deadline() const {
    std::optional<Instant> best;
    for (const auto& [id, e] : entries_) {
        if (!e.stream_name) continue;
        if (!best || e.next_due < *best) best = e.next_due;
    }
    return best;
}

std::vector<AttestationSnapshot> SensingInterestTable::take_due(Instant now, uint64_t sample_mark) {
    const uint64_t s = ++stamp_;
    std::vector<AttestationSnapshot> out;
    for (auto& [id, e] : entries_) {
        if (!e.stream_name || e.next_due > now) continue;
        const uint64_t c = e.attested_count++;
        e.attested_stamp = s;
        e.last_attested = now;
        e.next_due = due_after(now, e.interval);
        out.push_back(AttestationSnapshot{*e.stream_name, e.stream_id, e.interval, e.interest, e.signer, origin_,
                                          epoch_, sample_mark, c, s});
    }
    return out;
}

bool SensingInterestTable::remove_if_not_newer(const Id32& stream_id, uint64_t stamp) {
    auto it = entries_.find(stream_id);
    if (it == entries_.end() || !it->second.stream_name || it->second.registration_stamp > stamp) return false;
    it->second.stream_name.reset();
    it->second.interest.reset();
    --active_;
    prune();
    return true;
}

const ProducerInterestEntry* SensingInterestTable::find(const Id32& stream_id) const {
    auto it = entries_.find(stream_id);
    return it == entries_.end() ? nullptr : &it->second;
}

void SensingInterestTable::prune() {
    if (entries_.size() <= kPruneAbove) return;
    // Only retired slots go, those whose last registration lies furthest back first; active entries are
    // bounded by the active limit on their own.
    std::vector<std::pair<uint64_t, Id32>> retired;
    for (const auto& [id, e] : entries_)
        if (!e.stream_name) retired.emplace_back(e.registration_stamp, id);
    const size_t excess = entries_.size() - kPruneTo;
    const size_t n = std::min(excess, retired.size());
    std::partial_sort(retired.begin(), retired.begin() + static_cast<std::ptrdiff_t>(n), retired.end());
    for (size_t i = 0; i < n; ++i) entries_.erase(retired[i].second);
}

}  // namespace qel::zere::sensing

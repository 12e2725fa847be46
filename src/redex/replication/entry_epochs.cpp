#include "redex/replication/entry_epochs.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <optional>

#include <fmt/format.h>

#include "base/le_bytes.hpp"
#include "base/xxh3.hpp"
#include "platform/fs.hpp"

namespace qel::redex::replication {

namespace fs = std::filesystem;

namespace {

bool record_ok(const uint8_t* p) { return xxh3_64(std::span<const uint8_t>(p, 16)) == le::get64(p + 16); }

// The whole record one flipped bit away from the damaged one at `p`, if exactly one is and it fits
// between `prev` and `next` (the neighbours' pairs, when whole).
std::optional<EpochPair> one_bit_away(const uint8_t* p, const std::optional<EpochPair>& prev,
                                      const std::optional<EpochPair>& next) {
    std::optional<EpochPair> found;
    uint8_t rec[kEntryEpochRecordBytes];
    std::memcpy(rec, p, kEntryEpochRecordBytes);
    for (size_t bit = 0; bit < kEntryEpochRecordBytes * 8; ++bit) {
        rec[bit / 8] ^= static_cast<uint8_t>(1u << (bit % 8));
        if (record_ok(rec)) {
            const EpochPair pair{le::get64(rec), le::get64(rec + 8)};
            const bool fits = (!prev || (pair.first_seq > prev->first_seq && pair.epoch > prev->epoch)) &&
                              (!next || (pair.first_seq < next->first_seq && pair.epoch < next->epoch));
            if (fits) {
                if (found) return std::nullopt;
                found = pair;
            }
        }
        rec[bit / 8] ^= static_cast<uint8_t>(1u << (bit % 8));
    }
    return found;
}

}  // namespace

EntryEpochsRead parse_entry_epochs(std::span<const uint8_t> bytes, uint64_t next_seq) {
    EntryEpochsRead r;
    const size_t whole = bytes.size() / kEntryEpochRecordBytes;
    const auto at = [&](size_t i) { return bytes.data() + i * kEntryEpochRecordBytes; };
    const auto pair_at = [&](size_t i) { return EpochPair{le::get64(at(i)), le::get64(at(i) + 8)}; };
    std::optional<uint64_t> gap_from;  // an unvouched range open since a damaged record
    size_t i = 0;
    for (; i < whole; ++i) {
        std::optional<EpochPair> prev;
        if (!r.pairs.empty()) prev = r.pairs.back();
        if (!record_ok(at(i))) {
            // The next whole record, if any, bounds what this one can have been.
            std::optional<EpochPair> next;
            for (size_t j = i + 1; j < whole; ++j)
                if (record_ok(at(j))) {
                    next = pair_at(j);
                    break;
                }
            if (auto fixed = one_bit_away(at(i), prev, next)) {
                r.pairs.push_back(*fixed);
                ++r.corrected;
                continue;
            }
            if (next && prev && (next->first_seq <= prev->first_seq || next->epoch <= prev->epoch)) {
                // The whole record after it does not fit: the list ends here; what it kept still
                // loses the records naming no entry (below).
                r.torn = true;
                break;
            }
            // A whole record (a torn append leaves a partial one, cut below) that no longer reads,
            // with no whole record after it or one that fits: what it said is unknown, so the entries
            // from just past the record before it up to the next whole one (or the log's end) are
            // unvouched for. Dropping it would give them the epoch before it.
            if (!gap_from) gap_from = prev ? prev->first_seq + 1 : 0;
            ++r.skipped;
            continue;
        }
        EpochPair pair = pair_at(i);
        if (prev && (pair.first_seq <= prev->first_seq || pair.epoch <= prev->epoch)) {
            r.out_of_order = true;
            break;
        }
        if (gap_from) {
            if (*gap_from < pair.first_seq) r.unvouched.push_back({*gap_from, pair.first_seq});
            gap_from.reset();
        }
        r.pairs.push_back(pair);
    }
    if (gap_from) r.unvouched.push_back({*gap_from, next_seq});  // a damaged last record: up to the log's end
    if (!r.out_of_order && !r.torn && i * kEntryEpochRecordBytes != bytes.size()) r.torn = true;
    while (!r.pairs.empty() && r.pairs.back().first_seq >= next_seq) {
        r.pairs.pop_back();
        ++r.beyond;
    }
    std::erase_if(r.unvouched, [&](const auto& g) { return g.first >= next_seq || g.first >= g.second; });
    for (auto& g : r.unvouched) g.second = std::min(g.second, next_seq);
    return r;
}

std::vector<uint8_t> encode_entry_epochs(std::span<const EpochPair> pairs) {
    std::vector<uint8_t> out;
    out.reserve(pairs.size() * kEntryEpochRecordBytes);
    for (const auto& p : pairs) {
        const size_t at = out.size();
        le::put(out, p.first_seq);
        le::put(out, p.epoch);
        le::put(out, xxh3_64(std::span<const uint8_t>(out.data() + at, 16)));
    }
    return out;
}

uint64_t epoch_at(std::span<const EpochPair> pairs, uint64_t seq) noexcept {
    auto it = std::upper_bound(pairs.begin(), pairs.end(), seq,
                               [](uint64_t s, const EpochPair& p) { return s < p.first_seq; });
    return it == pairs.begin() ? 0 : std::prev(it)->epoch;
}

namespace {

// The first seq of the range holding `seq` (0 before the first pair).
uint64_t range_start(std::span<const EpochPair> pairs, uint64_t seq) noexcept {
    auto it = std::upper_bound(pairs.begin(), pairs.end(), seq,
                               [](uint64_t s, const EpochPair& p) { return s < p.first_seq; });
    return it == pairs.begin() ? 0 : std::prev(it)->first_seq;
}

}  // namespace

uint64_t agreed_prefix(std::span<const EpochPair> a, uint64_t a_next, std::span<const EpochPair> b, uint64_t b_next,
                       uint64_t b_known_from) noexcept {
    uint64_t top = std::min(a_next, b_next);
    while (top > b_known_from) {
        const uint64_t s = top - 1;
        if (epoch_at(a, s) == epoch_at(b, s)) return top;
        // Both epochs hold unchanged down to the later of the two range starts.
        top = std::max(range_start(a, s), range_start(b, s));
    }
    return 0;
}

Result<EntryEpochs, ReplicationError> EntryEpochs::open(fs::path path, uint64_t next_seq) {
    EntryEpochs e;
    e.path_ = path;
    std::error_code ec;
    if (!fs::exists(path, ec)) return e;
    auto bytes = platform::read_state_file(path, std::size_t{64} << 20);
    if (!bytes)
        return std::unexpected(ReplicationError::state_file(fmt::format("entry epochs: {}", bytes.error().message)));
    auto r = parse_entry_epochs(*bytes, next_seq);
    e.pairs_ = std::move(r.pairs);
    e.unvouched_ = std::move(r.unvouched);
    if (r.corrected > 0 || (e.pairs_.size() + e.unvouched_.size()) * kEntryEpochRecordBytes != bytes->size())
        if (auto w = e.rewrite(); !w) return std::unexpected(w.error());
    return e;
}

Result<void, ReplicationError> EntryEpochs::rewrite() {
    if (!path_) return {};
    // An unvouched range is kept as an unreadable record between the pairs around it, so the next
    // open finds it again.
    std::vector<uint8_t> bytes;
    bytes.reserve((pairs_.size() + unvouched_.size()) * kEntryEpochRecordBytes);
    size_t g = 0;
    for (size_t i = 0; i <= pairs_.size(); ++i) {
        while (g < unvouched_.size() && (i == pairs_.size() || pairs_[i].first_seq >= unvouched_[g].second)) {
            const auto at = bytes.size();
            bytes.resize(at + kEntryEpochRecordBytes, 0xFF);
            ++g;
        }
        if (i == pairs_.size()) break;
        auto one = encode_entry_epochs(std::span<const EpochPair>(&pairs_[i], 1));
        bytes.insert(bytes.end(), one.begin(), one.end());
    }
    auto done = platform::replace_file(*path_, bytes,
                                       {.mode = 0600, .exact_mode = false, .dir_sync = platform::DirSync::BestEffort});
    if (!done)
        return std::unexpected(ReplicationError::state_file(
            fmt::format("entry epochs: write {}: {}", path_->string(), done.error().os.message)));
    return {};
}

Result<void, ReplicationError> EntryEpochs::mark(uint64_t first_seq, uint64_t epoch) {
    bool replaced = false;
    while (!pairs_.empty() && pairs_.back().first_seq >= first_seq) {
        pairs_.pop_back();
        replaced = true;
    }
    if (!pairs_.empty() && pairs_.back().epoch > epoch)
        return std::unexpected(ReplicationError::epoch_order(fmt::format(
            "entry epochs: seq {} of epoch {} after entries of epoch {}", first_seq, epoch, pairs_.back().epoch)));
    const bool same = !pairs_.empty() ? pairs_.back().epoch == epoch : epoch == 0;
    if (same) return replaced ? rewrite() : Result<void, ReplicationError>{};
    pairs_.push_back({first_seq, epoch});
    if (!path_) return {};
    if (replaced) return rewrite();
    auto rec = encode_entry_epochs(std::span<const EpochPair>(&pairs_.back(), 1));
    auto fd = platform::open_regular_checked(*path_, O_WRONLY | O_APPEND | O_CREAT, 0600,
                                             fmt::format("open {}", path_->string()));
    auto fail = [&](const std::string& what) -> Result<void, ReplicationError> {
        pairs_.pop_back();
        return std::unexpected(ReplicationError::state_file(fmt::format("entry epochs: {}", what)));
    };
    if (!fd) return fail(fd.error().message);
    if (auto w = platform::write_all(fd->get(), rec); !w) return fail(w.error().message);
    if (::fdatasync(fd->get()) != 0) return fail(fmt::format("sync {}: errno {}", path_->string(), errno));
    return {};
}

Result<void, ReplicationError> EntryEpochs::truncate(uint64_t seq) {
    const size_t before = pairs_.size(), gaps = unvouched_.size();
    while (!pairs_.empty() && pairs_.back().first_seq >= seq) pairs_.pop_back();
    std::erase_if(unvouched_, [&](const auto& u) { return u.first >= seq; });
    for (auto& u : unvouched_) u.second = std::min(u.second, seq);
    if (pairs_.size() == before && unvouched_.size() == gaps) return {};
    return rewrite();
}

void EntryEpochs::relabel(std::span<const EpochPair> leader_pairs, uint64_t lo, uint64_t hi) {
    // The leader's labels for [lo, hi): its pairs starting there, and the one holding lo.
    std::erase_if(pairs_, [&](const EpochPair& p) { return p.first_seq >= lo && p.first_seq < hi; });
    std::vector<EpochPair> add;
    const uint64_t at_lo = epoch_at(leader_pairs, lo);
    if (at_lo != epoch_at(pairs_, lo)) add.push_back({lo, at_lo});
    for (const auto& p : leader_pairs)
        if (p.first_seq > lo && p.first_seq < hi) add.push_back(p);
    pairs_.insert(std::upper_bound(pairs_.begin(), pairs_.end(), lo,
                                   [](uint64_t s, const EpochPair& p) { return s < p.first_seq; }),
                  add.begin(), add.end());
}

Result<void, ReplicationError> EntryEpochs::vouch(std::span<const EpochPair> leader_pairs, uint64_t verified_next,
                                                  uint64_t known_from) {
    bool changed = false;
    for (auto it = unvouched_.begin(); it != unvouched_.end();) {
        const auto [lo, hi] = *it;
        if (hi > verified_next || lo < known_from) {
            ++it;
            continue;
        }
        relabel(leader_pairs, lo, hi);
        it = unvouched_.erase(it);
        changed = true;
    }
    if (!changed) return {};
    return rewrite();
}

Result<void, ReplicationError> EntryEpochs::vouch_compared(std::span<const EpochPair> leader_pairs, uint64_t lo,
                                                           uint64_t hi, uint64_t known_from) {
    bool changed = false;
    for (auto it = unvouched_.begin(); it != unvouched_.end();) {
        const uint64_t a = std::max(it->first, lo), b = std::min(it->second, hi);
        if (a >= b || a < known_from) {
            ++it;
            continue;
        }
        // Only a range's front is compared (the comparison runs up from below it).
        if (a != it->first) {
            ++it;
            continue;
        }
        relabel(leader_pairs, a, b);
        changed = true;
        if (b < it->second) {
            it->first = b;
            ++it;
        } else {
            it = unvouched_.erase(it);
        }
    }
    if (!changed) return {};
    return rewrite();
}

bool EntryEpochs::vouches(uint64_t seq) const noexcept {
    for (const auto& [lo, hi] : unvouched_)
        if (seq >= lo && seq < hi) return false;
    return true;
}

uint64_t EntryEpochs::check_seq(uint64_t next_seq) const noexcept {
    if (next_seq == 0) return 0;
    uint64_t seq = next_seq - 1;
    for (auto it = unvouched_.rbegin(); it != unvouched_.rend(); ++it)
        if (seq >= it->first && seq < it->second) seq = it->first == 0 ? 0 : it->first - 1;
    return seq;
}

uint64_t EntryEpochs::keep_after_divergence(uint64_t prefix) const noexcept {
    for (const auto& [lo, hi] : unvouched_)
        if (lo <= prefix && prefix <= hi && lo < hi) return hi;
    return prefix;
}

uint64_t EntryEpochs::vouched_prefix(uint64_t prefix) const noexcept {
    for (const auto& [lo, hi] : unvouched_)
        if (lo < prefix) return lo;
    return prefix;
}

}  // namespace qel::redex::replication

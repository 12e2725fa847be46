#include "redex/replication/entry_epochs.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>

#include <fmt/format.h>

#include "base/le_bytes.hpp"
#include "base/xxh3.hpp"
#include "platform/fs.hpp"

namespace qel::redex::replication {

namespace fs = std::filesystem;

EntryEpochsRead parse_entry_epochs(std::span<const uint8_t> bytes, uint64_t next_seq) {
    EntryEpochsRead r;
    size_t at = 0;
    for (; bytes.size() - at >= kEntryEpochRecordBytes; at += kEntryEpochRecordBytes) {
        const uint8_t* p = bytes.data() + at;
        if (xxh3_64(std::span<const uint8_t>(p, 16)) != le::get64(p + 16)) {
            // The list ends here; what it kept still loses the records naming no entry (below).
            r.torn = true;
            break;
        }
        EpochPair pair{le::get64(p), le::get64(p + 8)};
        if (!r.pairs.empty() && (pair.first_seq <= r.pairs.back().first_seq || pair.epoch <= r.pairs.back().epoch)) {
            r.out_of_order = true;
            break;
        }
        r.pairs.push_back(pair);
    }
    if (!r.out_of_order && at != bytes.size()) r.torn = true;
    while (!r.pairs.empty() && r.pairs.back().first_seq >= next_seq) {
        r.pairs.pop_back();
        ++r.beyond;
    }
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

Result<EntryEpochs, std::string> EntryEpochs::open(fs::path path, uint64_t next_seq) {
    EntryEpochs e;
    e.path_ = path;
    std::error_code ec;
    if (!fs::exists(path, ec)) return e;
    auto fd = platform::open_read_only(path);
    if (!fd) return std::unexpected(fmt::format("entry epochs: {}", fd.error().message));
    auto bytes = platform::read_all(fd->get(), fmt::format("read {}", path.string()));
    if (!bytes) return std::unexpected(fmt::format("entry epochs: {}", bytes.error().message));
    auto r = parse_entry_epochs(*bytes, next_seq);
    e.pairs_ = std::move(r.pairs);
    if (e.pairs_.size() * kEntryEpochRecordBytes != bytes->size())
        if (auto w = e.rewrite(); !w) return std::unexpected(w.error());
    return e;
}

Result<void, std::string> EntryEpochs::rewrite() {
    if (!path_) return {};
    auto bytes = encode_entry_epochs(pairs_);
    auto done = platform::replace_file(*path_, bytes,
                                       {.mode = 0600, .exact_mode = false, .dir_sync = platform::DirSync::BestEffort});
    if (!done)
        return std::unexpected(fmt::format("entry epochs: write {}: {}", path_->string(), done.error().os.message));
    return {};
}

Result<void, std::string> EntryEpochs::mark(uint64_t first_seq, uint64_t epoch) {
    bool replaced = false;
    while (!pairs_.empty() && pairs_.back().first_seq >= first_seq) {
        pairs_.pop_back();
        replaced = true;
    }
    if (!pairs_.empty() && pairs_.back().epoch > epoch)
        return std::unexpected(fmt::format("entry epochs: seq {} of epoch {} after entries of epoch {}", first_seq,
                                           epoch, pairs_.back().epoch));
    const bool same = !pairs_.empty() ? pairs_.back().epoch == epoch : epoch == 0;
    if (same) return replaced ? rewrite() : Result<void, std::string>{};
    pairs_.push_back({first_seq, epoch});
    if (!path_) return {};
    if (replaced) return rewrite();
    auto rec = encode_entry_epochs(std::span<const EpochPair>(&pairs_.back(), 1));
    auto fd = platform::open_regular_checked(*path_, O_WRONLY | O_APPEND | O_CREAT, 0600,
                                             fmt::format("open {}", path_->string()));
    auto fail = [&](const std::string& what) -> Result<void, std::string> {
        pairs_.pop_back();
        return std::unexpected(fmt::format("entry epochs: {}", what));
    };
    if (!fd) return fail(fd.error().message);
    if (auto w = platform::write_all(fd->get(), rec); !w) return fail(w.error().message);
    if (::fdatasync(fd->get()) != 0) return fail(fmt::format("sync {}: errno {}", path_->string(), errno));
    return {};
}

Result<void, std::string> EntryEpochs::truncate(uint64_t seq) {
    const size_t before = pairs_.size();
    while (!pairs_.empty() && pairs_.back().first_seq >= seq) pairs_.pop_back();
    if (pairs_.size() == before) return {};
    return rewrite();
}

}  // namespace qel::redex::replication

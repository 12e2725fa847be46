#include "redex/file.hpp"

#include "base/le_bytes.hpp"
#include "base/saturating.hpp"

#include <algorithm>
#include <chrono>
#include <thread>

#include <fmt/format.h>

#include "base/clock.hpp"
#include "base/hex.hpp"
#include "base/xxh3.hpp"
#include "redex/disk/layout.hpp"
#include "redex/disk/segment.hpp"
#include "redex/fsync_task.hpp"

namespace qel::redex {

uint32_t payload_checksum(std::span<const uint8_t> payload) noexcept {
    return static_cast<uint32_t>(xxh3_64(payload)) & kChecksumMask;
}

std::array<uint8_t, 8> RedexIndexEntry::inline_payload() const noexcept {
    std::array<uint8_t, 8> out{};
    le::put32(out.data(), offset);
    le::put32(out.data() + 4, len);
    return out;
}

namespace {

std::span<const uint8_t> as_span(const Bytes& b) { return b.span(); }
std::span<const uint8_t> as_span(std::span<const uint8_t> s) { return s; }

void put_le(std::vector<uint8_t>& out, uint64_t v, int bytes) { le::put_n(out, v, static_cast<size_t>(bytes)); }

void put_idx(std::vector<uint8_t>& out, const RedexIndexEntry& e) {
    const auto rec = disk::encode_idx_record(e);
    out.insert(out.end(), rec.begin(), rec.end());
}

constexpr uint64_t kU32Max = 0xFFFFFFFFull;
}  // namespace

RedexFile::RedexFile(std::string name, RedexFileConfig config, HeapSegment heap, FileContext ctx)
    : name_(std::move(name)), config_(std::move(config)), ctx_(std::move(ctx)), heap_(std::move(heap)) {}

RedexFile::~RedexFile() {
    // Still the channel's writer (the lock goes with the members, after this): leave `idx` and `ts`
    // holding exactly their records, as close does.
    if (disk_ && !is_closed()) disk_->cut_reserve();
    // The fsync task holds the segment and this notifier, never the file: wake it so the task and
    // with it the segment's descriptors go when the file does.
    if (close_notifier_) close_notifier_->fire();
}

std::shared_ptr<RedexFile> RedexFile::create_in_memory(std::string name, RedexFileConfig config, FileContext ctx) {
    const uint64_t reserve = std::min<uint64_t>(config.heap_capacity_hint, 64ull << 20);
    return std::make_shared<RedexFile>(std::move(name), std::move(config), HeapSegment(0, reserve), std::move(ctx));
}

std::shared_ptr<RedexFile> RedexFile::create_in_memory_at_for_test(std::string name, RedexFileConfig config,
                                                                   uint64_t base, uint64_t filled, FileContext ctx) {
    return std::make_shared<RedexFile>(std::move(name), std::move(config),
                                       HeapSegment::with_hole_for_test(base, filled), std::move(ctx));
}

Result<std::shared_ptr<RedexFile>, RedexError> RedexFile::open_persistent(const std::filesystem::path& persistent_dir,
                                                                          std::string name, RedexFileConfig config,
                                                                          FileContext ctx) {
    const uint64_t now = ctx.clock ? ctx.clock->wall_ns() : wall_ns();
    auto rec =
        disk::DiskSegment::open(persistent_dir, name, config.fsync.disk_every_n(), config.fsync.disk_bytes(), now);
    if (!rec) return std::unexpected(rec.error());

    const FsyncTaskKind kind = fsync_task_kind(config.fsync);
    rt::RuntimeHandle runtime = ctx.runtime;
    if (!runtime) {
        if (auto cur = rt::RuntimeHandle::current()) runtime = *cur;
    }
    if (kind != FsyncTaskKind::None && !runtime)
        return std::unexpected(RedexError::io("no runtime to carry the background fsync task"));

    auto file = std::make_shared<RedexFile>(std::move(name), std::move(config), std::move(rec->heap), std::move(ctx));
    // Above every record kept on disk, readable or not (a damaged one stays numbered).
    file->next_seq_.store(std::max(rec->next_seq, rec->last_seq ? *rec->last_seq + 1 : 0), std::memory_order_release);
    // The stored records are read where they lie; only what is appended from now on is held.
    file->index_.assign_stored(std::move(rec->records), rec->holes);
    file->disk_ = std::move(rec->segment);
    file->writer_lock_ = std::make_unique<disk::WriterLock>(std::move(rec->lock));
    file->recovery_checksum_failures_ = rec->checksum_failures;
    file->holes_on_disk_.store(rec->holes.size(), std::memory_order_relaxed);
    // The holes are entries it numbers but cannot serve, until they are written back.
    file->unreadable_floor_ = file->index_.empty() ? file->next_seq() : file->index_.front().seq;
    for (std::size_t j = 0; j < rec->holes.size() && j < rec->hole_seqs.size(); ++j) {
        const uint64_t seq = rec->hole_seqs[j];
        if (seq >= file->next_seq()) continue;
        file->unreadable_[seq] = rec->holes[j];
        file->unreadable_floor_ = std::min(file->unreadable_floor_, seq);
    }
    file->refresh_first_unreadable_locked();
    if (kind != FsyncTaskKind::None) {
        file->close_notifier_ = std::make_shared<CloseSignal>();
        start_fsync_task(runtime, file->config_.fsync, file->disk_, file->close_notifier_,
                         file->ctx_.clock ? file->ctx_.clock : rt::system_node_clock());
    }
    return file;
}

uint64_t RedexFile::now_ns() const { return ctx_.clock ? ctx_.clock->wall_ns() : wall_ns(); }

uint64_t RedexFile::fsync_failures() const noexcept { return disk_ ? disk_->fsync_failures() : 0; }

Result<void, RedexError> RedexFile::await_leadership(const Interrupted& interrupted) const {
    if (!writer_fenced()) return {};
    const std::shared_ptr<const LeaderWait> wait = leader_wait_.load();
    auto refusal = [&]() -> std::optional<RedexError> {
        if (wait && wait->conflict)
            if (std::string text = wait->conflict(); !text.empty())
                return RedexError::list_conflict(fmt::format("replication: {}", text));
        if (!wait || !wait->refused) return std::nullopt;
        std::string text = wait->refused();
        if (text.empty()) return std::nullopt;
        return RedexError::channel(fmt::format("replication: {}", text));
    };
    auto not_leader = [&] {
        return RedexError::not_leader(name_, wait && wait->leader ? wait->leader() : std::nullopt);
    };
    if (auto refused = refusal()) return std::unexpected(std::move(*refused));
    if (!wait || wait->wait_ms == 0 || rt::on_runtime_worker()) return std::unexpected(not_leader());
    // Polled: the fence and the leader live with the replication runtime, which signals neither.
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait->wait_ms);
    for (;;) {
        if (!writer_fenced()) return {};
        if (is_closed()) return std::unexpected(RedexError::closed());
        if (auto refused = refusal()) return std::unexpected(std::move(*refused));
        if (wait->leads_elsewhere && wait->leads_elsewhere()) return std::unexpected(not_leader());
        if (interrupted && interrupted())
            return std::unexpected(
                RedexError::channel(fmt::format("replication: the wait for a leader of '{}' was interrupted", name_)));
        if (std::chrono::steady_clock::now() >= until) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    std::string missing = wait->missing ? wait->missing() : std::string();
    return std::unexpected(
        RedexError::channel(fmt::format("replication: no leader of '{}' elected within {} ms{}{}", name_, wait->wait_ms,
                                        missing.empty() ? "" : ": ", missing)));
}

Result<std::optional<uint64_t>, RedexError> RedexFile::append_replicated(std::span<const Bytes> payloads,
                                                                         uint64_t expected_next) {
    return append_batch_impl(payloads, std::optional<uint64_t>(expected_next));
}

void RedexFile::set_growth_signal(std::shared_ptr<rt::Notify> signal) {
    std::lock_guard g(growth_lock_);
    growth_ = std::move(signal);
    growth_armed_.store(growth_ != nullptr, std::memory_order_release);
}

void RedexFile::signal_growth() {
    if (!growth_armed_.load(std::memory_order_acquire)) return;
    std::shared_ptr<rt::Notify> signal;
    {
        std::lock_guard g(growth_lock_);
        signal = growth_;
    }
    if (signal) signal->notify_one();
}

void RedexFile::set_writer_lease(std::shared_ptr<const rt::NodeClock> clock, uint64_t until_ns) {
    std::lock_guard g(lease_lock_);
    if (lease_clock_ != clock) lease_clock_ = std::move(clock);
    lease_until_.store(until_ns, std::memory_order_release);
}

bool RedexFile::lease_ended() const noexcept {
    std::lock_guard g(lease_lock_);
    return lease_clock_ && lease_clock_->monotonic_ns() >= lease_until_.load(std::memory_order_acquire);
}

Result<uint64_t, RedexError> RedexFile::append(std::span<const uint8_t> payload, const Interrupted& interrupted) {
    auto seq = append_one(payload, interrupted);
    if (seq) signal_growth();
    return seq;
}

Result<uint64_t, RedexError> RedexFile::append_one(std::span<const uint8_t> payload, const Interrupted& interrupted) {
    if (is_closed()) return std::unexpected(RedexError::closed());
    if (auto ok = await_leadership(interrupted); !ok) return std::unexpected(std::move(ok.error()));
    const uint32_t sum = payload_checksum(payload);
    const uint64_t ts = now_ns();
    std::lock_guard lock(state_);
    // Checked again under the lock: a close that released the writer lock meanwhile ends writing.
    if (disk_ && is_closed()) return std::unexpected(RedexError::closed());
    const uint64_t len = payload.size();
    if (saturating_add(heap_.len(), len) > kHeapMax)
        return std::unexpected(RedexError::payload_too_large(len, heap_.room()));
    const uint64_t offset = heap_.end();
    if (offset > kU32Max) return std::unexpected(RedexError::segment_offset_overflow(offset));
    // The last number is never assigned: a range ending after it could not be named.
    // Every writer of the number holds the state lock: a load and a store take it, where a
    // read-modify-write would stall the held lock on a full barrier.
    const uint64_t seq = next_seq_.load(std::memory_order_relaxed);
    if (seq == UINT64_MAX) return std::unexpected(RedexError::sequence_out_of_range(seq, 0, UINT64_MAX));
    next_seq_.store(seq + 1, std::memory_order_release);
    const RedexIndexEntry entry{seq, static_cast<uint32_t>(offset), static_cast<uint32_t>(len), sum};
    if (disk_) {
        if (disk_->poisoned()) {
            next_seq_.store(seq, std::memory_order_release);
            return std::unexpected(RedexError::io(kPoisonedText));
        }
        const auto idx = disk::encode_idx_record(entry);
        uint8_t tsb[8];
        le::put64(tsb, ts);
        if (auto r = disk_->write_entries(payload, idx, tsb); !r) {
            next_seq_.store(seq, std::memory_order_release);
            return std::unexpected(r.error());
        }
        disk_->count_for_fsync(1, len + 28);
    }
    heap_.append(payload);
    index_.push_back(entry, ts);
    if (!subscribers_.empty()) {
        if (auto ev = materialise_locked(entry, false)) deliver_locked(*ev, tail_limit());
    }
    return seq;
}

Result<std::optional<uint64_t>, RedexError> RedexFile::append_batch(std::span<const Bytes> payloads,
                                                                    std::optional<uint64_t> expected_next,
                                                                    const Interrupted& interrupted) {
    if (!is_closed())
        if (auto ok = await_leadership(interrupted); !ok) return std::unexpected(std::move(ok.error()));
    auto first = append_batch_impl(payloads, expected_next);
    if (first && *first) signal_growth();
    return first;
}

Result<std::optional<uint64_t>, RedexError> RedexFile::append_batch(std::span<const std::span<const uint8_t>> payloads,
                                                                    std::optional<uint64_t> expected_next) {
    if (!is_closed())
        if (auto ok = await_leadership(); !ok) return std::unexpected(std::move(ok.error()));
    auto first = append_batch_impl(payloads, expected_next);
    if (first && *first) signal_growth();
    return first;
}

template <class Payloads>
Result<std::optional<uint64_t>, RedexError> RedexFile::append_batch_impl(const Payloads& payloads,
                                                                         std::optional<uint64_t> expected_next) {
    if (is_closed()) return std::unexpected(RedexError::closed());
    if (payloads.empty()) return std::optional<uint64_t>{};
    std::vector<uint32_t> sums;
    sums.reserve(payloads.size());
    uint64_t sum_len = 0;
    for (const auto& p : payloads) {
        sums.push_back(payload_checksum(as_span(p)));
        sum_len = saturating_add(sum_len, as_span(p).size());
    }
    const uint64_t ts = now_ns();
    std::lock_guard lock(state_);
    if (disk_ && is_closed()) return std::unexpected(RedexError::closed());
    const uint64_t cur = next_seq_.load(std::memory_order_acquire);
    if (expected_next && *expected_next != cur) return std::unexpected(RedexError::seq_guard(*expected_next, cur));
    if (saturating_add(heap_.len(), sum_len) > kHeapMax)
        return std::unexpected(RedexError::payload_too_large(sum_len, heap_.room()));
    const uint64_t end = saturating_add(heap_.end(), sum_len);
    if (end > kU32Max) return std::unexpected(RedexError::segment_offset_overflow(end));
    const uint64_t count = payloads.size();
    if (count > UINT64_MAX - cur) return std::unexpected(RedexError::sequence_out_of_range(cur, 0, UINT64_MAX));
    const uint64_t seq0 = cur;
    next_seq_.store(cur + count, std::memory_order_release);
    std::vector<RedexIndexEntry> entries;
    entries.reserve(count);
    uint64_t off = heap_.end();
    for (std::size_t i = 0; i < payloads.size(); ++i) {
        const uint64_t len = as_span(payloads[i]).size();
        entries.push_back({seq0 + i, static_cast<uint32_t>(off), static_cast<uint32_t>(len), sums[i]});
        off += len;
    }
    if (disk_) {
        if (disk_->poisoned()) {
            next_seq_.store(seq0, std::memory_order_release);
            return std::unexpected(RedexError::io(kPoisonedText));
        }
        // The payloads go to `dat` from the caller's buffers, with no staging copy.
        std::vector<iovec> dat;
        dat.reserve(payloads.size());
        for (const auto& p : payloads) {
            const auto s = as_span(p);
            if (!s.empty()) dat.push_back({const_cast<uint8_t*>(s.data()), s.size()});
        }
        std::vector<uint8_t> idx;
        idx.reserve(count * disk::kIdxRecordBytes);
        std::vector<uint8_t> tsb;
        tsb.reserve(count * disk::kTsRecordBytes);
        for (const auto& e : entries) {
            put_idx(idx, e);
            put_le(tsb, ts, 8);
        }
        if (auto r = disk_->write_entries(dat, idx, tsb); !r) {
            next_seq_.store(seq0, std::memory_order_release);
            return std::unexpected(r.error());
        }
        disk_->count_for_fsync(count, sum_len + idx.size() + tsb.size());
    }
    for (const auto& p : payloads) heap_.append(as_span(p));
    index_.append(entries, ts);
    if (!subscribers_.empty()) {
        const uint64_t limit = tail_limit();
        for (const auto& e : entries) {
            if (subscribers_.empty() || e.seq >= limit) break;
            if (auto ev = materialise_locked(e, false)) deliver_locked(*ev, limit);
        }
    }
    return std::optional<uint64_t>(seq0);
}

std::optional<RedexEvent> RedexFile::materialise_locked(const RedexIndexEntry& e, bool verify) {
    if (e.is_inline()) {
        const auto b = e.inline_payload();
        if (verify && payload_checksum(b) != e.checksum()) return std::nullopt;
        return RedexEvent{e, Bytes::copy_from(std::span<const uint8_t>(b))};
    }
    auto slice = heap_.slice(e.offset, e.len);
    if (!slice) return std::nullopt;
    if (verify && payload_checksum(slice->span()) != e.checksum()) return std::nullopt;
    return RedexEvent{e, std::move(*slice)};
}

std::size_t RedexFile::lower_bound_locked(uint64_t seq) const { return index_.lower_bound(seq); }

std::vector<RedexEvent> RedexFile::read_range(uint64_t start, uint64_t end) {
    std::vector<RedexEvent> out;
    if (start >= end) return out;
    std::lock_guard lock(state_);
    const std::size_t a = lower_bound_locked(start);
    const std::size_t b = lower_bound_locked(end);
    out.reserve(b - a);
    for (std::size_t i = a; i < b; ++i) {
        const RedexIndexEntry e = index_[i];
        if (auto ev = materialise_locked(e)) {
            out.push_back(std::move(*ev));
        } else {
            checksum_skips_.fetch_add(1, std::memory_order_relaxed);
            note_unreadable_locked(i, e);
        }
    }
    return out;
}

Result<CatchupResponse, CatchupError> RedexFile::read_since(const CatchupRequest& req, const ChannelId& own_id) {
    std::lock_guard lock(state_);
    const uint64_t first_retained = index_.empty() ? 0 : index_.front().seq;
    if (req.channel_id != own_id)
        return std::unexpected(CatchupError{CatchupError::Kind::ChannelMismatch,
                                            fmt::format("channel mismatch: request {} vs expected {}",
                                                        hex_encode(req.channel_id), hex_encode(own_id))});
    const uint64_t next = next_seq();
    CatchupResponse resp;
    resp.channel_id = own_id;
    resp.first_retained = first_retained;
    resp.nonce = req.nonce;
    if (req.from_seq >= next) {
        resp.first_seq = req.from_seq;
        return resp;
    }
    uint64_t budget = req.max_bytes;
    if (budget == 0 || budget > kCatchupHardCeiling) budget = kCatchupHardCeiling;
    if (req.budget_class == 1) budget = std::min(budget, kCatchupClass1Ceiling);

    // Never past an entry it cannot serve: a response runs without gaps up to the first one.
    uint64_t stop = UINT64_MAX;
    if (auto u = unreadable_.lower_bound(req.from_seq); u != unreadable_.end()) stop = u->first;
    if (stop == req.from_seq)
        return std::unexpected(CatchupError{CatchupError::Kind::ChecksumMismatch,
                                            fmt::format("decode failed: checksum mismatch at seq {}", stop)});
    uint64_t total = 0;
    for (std::size_t i = lower_bound_locked(req.from_seq); i < index_.size(); ++i) {
        const RedexIndexEntry e = index_[i];
        if (e.seq >= stop) break;
        const uint64_t cost = uint64_t(e.len) + 12;
        if (resp.events.empty()) {
            if (cost > kCatchupHardCeiling)
                return std::unexpected(CatchupError{CatchupError::Kind::HardCeiling,
                                                    fmt::format("event at seq {} exceeds hard ceiling ({} bytes > {})",
                                                                e.seq, cost, kCatchupHardCeiling)});
        } else if (total + cost > budget) {
            break;
        }
        auto ev = materialise_locked(e);
        if (!ev) note_unreadable_locked(i, e);
        if (!ev) {
            // A replica must not skip past an entry it could not be given: stop before it, and when
            // it is the first, say why instead of sending the replica to skip ahead.
            if (resp.events.empty())
                return std::unexpected(CatchupError{CatchupError::Kind::ChecksumMismatch,
                                                    fmt::format("decode failed: checksum mismatch at seq {}", e.seq)});
            break;
        }
        total += cost;
        resp.events.push_back(std::move(*ev));
    }
    if (resp.events.empty())
        return std::unexpected(CatchupError{CatchupError::Kind::BelowFirstRetained,
                                            fmt::format("since_seq {} below first retained event", req.from_seq)});
    resp.first_seq = resp.events.front().seq();
    return resp;
}

std::size_t RedexFile::len() {
    std::lock_guard lock(state_);
    return index_.size();
}

uint64_t RedexFile::first_retained_seq() {
    std::lock_guard lock(state_);
    return index_.empty() ? 0 : index_.front().seq;
}

std::vector<uint64_t> RedexFile::timestamps() {
    std::lock_guard lock(state_);
    return index_.timestamps();
}

std::pair<std::size_t, std::size_t> RedexFile::index_residency() {
    std::lock_guard lock(state_);
    return {index_.in_memory(), index_.stored()};
}

std::pair<uint64_t, uint64_t> RedexFile::heap_bounds() {
    std::lock_guard lock(state_);
    return {heap_.base(), heap_.len()};
}

bool RedexFile::flip_heap_byte_for_test(uint64_t offset) {
    std::lock_guard lock(state_);
    return heap_.flip_byte_for_test(offset);
}

void RedexFile::cut_reserve() {
    std::lock_guard lock(state_);
    // A closed file has given up its writer lock: its files may belong to another writer now.
    if (writer_lock_ && writer_lock_->held()) disk_->cut_reserve();
}

// A sync leaves the reserve past the records in place: cutting it would make the next append
// allocate it again. Recovery tells its zeros from records, so a crash after a sync still reads
// back exactly the entries written; close cuts it.
Result<void, RedexError> RedexFile::sync() {
    if (!disk_) return {};
    auto r = disk_->flush();
    if (auto bg = disk_->take_background_failure()) return std::unexpected(*bg);
    return r;
}

rt::Task<Result<void, RedexError>> RedexFile::sync_async() {
    if (!disk_) co_return Result<void, RedexError>{};
    rt::RuntimeHandle runtime = ctx_.runtime;
    if (auto cur = rt::RuntimeHandle::current()) runtime = *cur;
    auto disk = disk_;
    // Named job and task (see the g++ 12 note in runtime/runtime.hpp).
    auto job = [disk] { return disk->flush(); };
    auto flushed = rt::spawn_blocking(runtime, std::move(job));
    auto r = co_await std::move(flushed);
    if (auto bg = disk->take_background_failure()) co_return std::unexpected(*bg);
    co_return r;
}

Result<void, RedexError> RedexFile::close() {
    if (closed_.exchange(true, std::memory_order_acq_rel)) return {};
    std::vector<Subscriber> subs;
    {
        std::lock_guard lock(state_);
        subs.swap(subscribers_);
        for (auto& s : subs) (void)s.sender.try_send(TailItem(std::unexpected(RedexError::closed())));
    }
    subs.clear();
    if (close_notifier_) close_notifier_->fire();
    if (!disk_) return {};
    // No append runs from here on (they see `closed_` under the state lock): the files are left
    // holding exactly their records.
    cut_reserve();
    auto synced = sync();
    {
        // Under the state lock: every append or compaction holding it has finished, and the
        // later ones see `closed_`.
        std::lock_guard lock(state_);
        if (writer_lock_) writer_lock_->release();
    }
    return synced;
}

}  // namespace qel::redex

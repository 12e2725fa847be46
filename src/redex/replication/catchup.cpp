#include "redex/replication/catchup.hpp"

#include <algorithm>
#include <exception>
#include <vector>

#include <fmt/format.h>

namespace qel::redex::replication {

namespace {

ApplyOutcome outcome(ApplyKind k) {
    ApplyOutcome o;
    o.kind = k;
    return o;
}

}  // namespace

ApplyOutcome apply_sync_response(RedexFile& file, const SyncResponse& resp, const ChannelId& expected_channel,
                                 std::optional<uint64_t> verify_seq) {
    if (resp.channel_id != expected_channel) return outcome(ApplyKind::ChannelMismatch);
    std::span<const SyncEntry> entries(resp.entries);
    uint64_t first_seq = resp.first_seq;
    bool verified = false;
    uint64_t compared_to = 0;
    if (verify_seq) {
        // A leader that no longer retains the seq cannot be compared with; it is trusted.
        const bool comparable = resp.first_retained <= *verify_seq;
        if (comparable) {
            auto local = file.read_range(*verify_seq, *verify_seq + 1);
            if (!local.empty()) {
                if (entries.empty() || entries.front().seq != *verify_seq ||
                    !std::ranges::equal(entries.front().payload, local.front().payload)) {
                    ApplyOutcome o = outcome(ApplyKind::Diverged);
                    o.diverged_seq = *verify_seq;
                    return o;
                }
                entries = entries.subspan(1);
                first_seq = *verify_seq + 1;
                compared_to = first_seq;
            }
        }
        verified = true;
        // Entries it holds past the verified one (their labels unvouched for): compared byte for
        // byte. The first that differs is where the logs part; the end of the response leaves the
        // rest to compare on the next request. One of its own it cannot read takes the leader's bytes
        // (what it held there is lost either way; an acknowledged entry is the leader's).
        const uint64_t held_next = file.next_seq();
        if (compared_to != 0 && first_seq < held_next && !entries.empty() && entries.front().seq == first_seq) {
            const uint64_t upto = std::min<uint64_t>(held_next, first_seq + entries.size());
            const auto local = file.read_range(first_seq, upto);
            size_t same = 0, li = 0;
            for (; same < entries.size() && first_seq + same < upto && entries[same].seq == first_seq + same; ++same) {
                const uint64_t s = first_seq + same;
                if (li < local.size() && local[li].seq() == s) {
                    if (!std::ranges::equal(entries[same].payload, local[li].payload)) {
                        ApplyOutcome o = outcome(ApplyKind::Diverged);
                        o.diverged_seq = s;
                        o.compared_to = s;
                        return o;
                    }
                    ++li;
                    continue;
                }
                auto repaired = file.repair_entry(s, entries[same].payload.span());
                if (!repaired || !*repaired) break;
            }
            entries = entries.subspan(same);
            first_seq += same;
            compared_to = first_seq;
            if (first_seq < held_next) {
                ApplyOutcome o = outcome(ApplyKind::Overlap);
                o.compared_to = compared_to;
                return o;
            }
        }
    }
    const uint64_t local_next = file.next_seq();
    const auto done = [&](ApplyKind k) {
        ApplyOutcome o = outcome(k);
        o.verified = verified;
        o.compared_to = compared_to;
        return o;
    };
    if (entries.empty()) {
        if (first_seq >= local_next) {
            ApplyOutcome o = done(ApplyKind::Applied);
            o.next_seq = local_next;
            return o;
        }
        return done(ApplyKind::Overlap);
    }
    if (first_seq != entries.front().seq) return outcome(ApplyKind::StartMismatch);
    for (size_t i = 1; i < entries.size(); ++i)
        if (entries[i].seq != entries[i - 1].seq + 1) return outcome(ApplyKind::Gap);
    if (first_seq < local_next) return done(ApplyKind::Overlap);
    if (first_seq > local_next) {
        ApplyOutcome o = done(ApplyKind::Behind);
        o.skip_to = first_seq;
        return o;
    }
    std::vector<Bytes> payloads;
    payloads.reserve(entries.size());
    for (const auto& e : entries) payloads.push_back(e.payload);
    auto appended = file.append_replicated(std::span<const Bytes>(payloads), first_seq);
    if (!appended) {
        if (appended.error().kind == RedexError::Kind::SeqGuard) {
            ApplyOutcome o = done(ApplyKind::Behind);
            o.skip_to = first_seq;
            return o;
        }
        ApplyOutcome o = outcome(ApplyKind::Error);
        o.error = appended.error().to_string();
        return o;
    }
    if (file.is_persistent()) {
        if (auto synced = file.sync(); !synced) {
            ApplyOutcome o = outcome(ApplyKind::Error);
            o.error = "durable-sync: " + synced.error().to_string();
            return o;
        }
    }
    ApplyOutcome o = done(ApplyKind::Applied);
    o.next_seq = file.next_seq();
    return o;
}

rt::Task<ApplyOutcome> apply_sync_response_async(rt::RuntimeHandle runtime, std::shared_ptr<RedexFile> file,
                                                 std::shared_ptr<const SyncResponse> resp, ChannelId expected_channel,
                                                 std::optional<uint64_t> verify_seq) {
    auto job = [file, resp, expected_channel, verify_seq] {
        return apply_sync_response(*file, *resp, expected_channel, verify_seq);
    };
    try {
        auto pending = rt::spawn_blocking(runtime, std::move(job));
        co_return co_await std::move(pending);
    } catch (const std::exception& e) {
        ApplyOutcome o = outcome(ApplyKind::Error);
        o.error = fmt::format("apply_sync_response_async: blocking worker failed: {}", e.what());
        co_return o;
    } catch (...) {
        ApplyOutcome o = outcome(ApplyKind::Error);
        o.error = "apply_sync_response_async: blocking worker failed: unknown failure";
        co_return o;
    }
}

rt::Task<RepairOutcome> repair_entries_async(rt::RuntimeHandle runtime, std::shared_ptr<RedexFile> file,
                                             std::vector<SyncEntry> entries) {
    auto job = [file, entries = std::move(entries)] {
        RepairOutcome o;
        if (entries.empty()) return o;
        const auto bad = file->unreadable_seqs(entries.front().seq, UINT64_MAX);
        for (const auto& e : entries) {
            if (!std::binary_search(bad.begin(), bad.end(), e.seq)) continue;
            auto r = file->repair_entry(e.seq, e.payload.span());
            if (!r) {
                o.error = r.error().to_string();
                break;
            }
            if (*r) ++o.written;
        }
        return o;
    };
    try {
        auto pending = rt::spawn_blocking(runtime, std::move(job));
        co_return co_await std::move(pending);
    } catch (const std::exception& e) {
        co_return RepairOutcome{0, fmt::format("repair_entries_async: blocking worker failed: {}", e.what())};
    } catch (...) {
        co_return RepairOutcome{0, "repair_entries_async: blocking worker failed: unknown failure"};
    }
}

std::filesystem::path quarantine_root(const std::filesystem::path& channel_dir) {
    return channel_dir.parent_path() / (channel_dir.filename().string() + ".quarantine");
}

std::string quarantine_name(uint64_t first_seq, uint64_t end_seq, uint64_t unix_ms) {
    return fmt::format("{:020}-{:020}-{}", first_seq, end_seq, unix_ms);
}

Result<QuarantineMove, ReplicationError> quarantine_tail(RedexFile& file, uint64_t keep,
                                                         const std::optional<std::filesystem::path>& root,
                                                         uint64_t unix_ms) {
    const uint64_t end = file.next_seq();
    QuarantineMove out;
    if (keep >= end) return out;
    auto moved = file.read_range(keep, end);
    out.moved = moved.size();
    if (!root && !moved.empty()) {
        // Heap-only: the tail is kept in memory, as a channel of its own the holder keeps.
        out.tail.name = quarantine_name(keep, end, unix_ms);
        RedexFileConfig cfg;
        out.tail.file = RedexFile::create_in_memory(out.tail.name, cfg, {});
        std::vector<Bytes> payloads;
        payloads.reserve(moved.size());
        for (auto& ev : moved) payloads.push_back(std::move(ev.payload));
        auto appended = out.tail.file->append_batch(std::span<const Bytes>(payloads));
        if (!appended)
            return std::unexpected(ReplicationError::quarantine("quarantine: " + appended.error().to_string()));
    }
    if (root && !moved.empty()) {
        RedexFileConfig cfg;
        cfg.persistent = true;
        cfg.fsync = FsyncPolicy::never();
        // A name already taken (two moves within one millisecond) gets a counter.
        std::string name = quarantine_name(keep, end, unix_ms);
        std::error_code ec;
        for (int i = 2; std::filesystem::exists(*root / name, ec); ++i)
            name = quarantine_name(keep, end, unix_ms) + "-" + std::to_string(i);
        auto q = RedexFile::open_persistent(*root, name, cfg, {});
        if (!q) return std::unexpected(ReplicationError::quarantine("quarantine: " + q.error().to_string()));
        std::vector<Bytes> payloads;
        payloads.reserve(moved.size());
        for (auto& ev : moved) payloads.push_back(std::move(ev.payload));
        auto appended = (*q)->append_batch(std::span<const Bytes>(payloads));
        if (!appended)
            return std::unexpected(ReplicationError::quarantine("quarantine: " + appended.error().to_string()));
        if (auto closed = (*q)->close(); !closed)
            return std::unexpected(ReplicationError::quarantine("quarantine: " + closed.error().to_string()));
        out.tail.name = name;
    }
    auto cut = file.truncate_from(keep);
    if (!cut) return std::unexpected(ReplicationError::truncate("truncate: " + cut.error().to_string()));
    return out;
}

Result<void, RedexError> skip_replica_to(RedexFile& file, uint64_t target) {
    if (!file.is_persistent()) return file.skip_to(target);
    return file.skip_persistent_to(target);
}

}  // namespace qel::redex::replication

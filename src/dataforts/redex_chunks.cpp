#include "dataforts/redex_chunks.hpp"

#include "base/clock.hpp"
#include "base/invariant.hpp"
#include "crypto/blake3.hpp"
#include "redex/disk/segment.hpp"

namespace qel::dataforts {

namespace {

// Evicted files whose release had to wait for another holder; retried on later evictions.
constexpr size_t kMaxPendingReleases = 1024;

zere::channel::ChannelName chunk_channel(const Hash& hash) {
    auto name = zere::channel::ChannelName::make(chunk_channel_name(hash));
    if (!name) QEL_BUG("hex-formatted name under reserved prefix is always valid");
    return std::move(*name);
}

redex::RedexFileConfig chunk_file_config(bool persistent) {
    redex::RedexFileConfig c;
    c.persistent = persistent;
    c.heap_capacity_hint = 0;  // one payload per file: nothing to reserve
    return c;
}

BlobError open_error(const redex::RedexError& e) {
    return BlobError::backend("zere blob: open chunk file: " + e.to_string());
}
BlobError append_error(const redex::RedexError& e) {
    return BlobError::backend("zere blob: append chunk: " + e.to_string());
}

uint64_t now_ms() { return wall_ns() / 1000000; }

// The first retained record of a file, if it has one that passes its checksum: the chunk's bytes,
// read once (their checksum taken as they are read), the records after it left alone.
std::optional<redex::RedexEvent> first_record(redex::RedexFile& file) {
    if (file.next_seq() == 0) return std::nullopt;
    return file.read_first();
}

}  // namespace

std::string chunk_channel_name(const Hash& hash) { return "dataforts/blob/" + hash_hex(hash); }

void touch_chunk_record(ChunkIndex& index, const Hash& hash, uint64_t size, uint64_t now) {
    index.update_or_insert(
        hash,
        [&] {
        ChunkRecord r;
        r.size = size;
        r.first_seen_ms = now;
        r.last_seen_ms = now;
        return r;
        },
        [&](ChunkRecord& r) {
        r.last_seen_ms = now;
        if (!r.size) r.size = size;
    });
}

RedexChunkStore::RedexChunkStore(std::shared_ptr<redex::Redex> redex, bool persistent)
    : redex_(std::move(redex)), persistent_(persistent), cache_(kChunkFileCacheEntries) {}

std::optional<std::shared_ptr<redex::RedexFile>> RedexChunkStore::cached(const Hash& hash) {
    std::lock_guard lock(cache_mu_);
    if (auto* e = cache_.get(hash)) return e->file;
    return std::nullopt;
}

void RedexChunkStore::remember(const Hash& hash, std::shared_ptr<redex::RedexFile> file, uint64_t bytes) {
    std::vector<Hash> evicted;
    {
        std::lock_guard lock(cache_mu_);
        if (const auto* old = cache_.peek(hash)) cache_bytes_ -= old->bytes;
        if (auto out = cache_.put(hash, CacheEntry{std::move(file), bytes})) {
            cache_bytes_ -= out->second.bytes;
            evicted.push_back(out->first);
        }
        cache_bytes_ += bytes;
        // The byte budget: the entry just used always stays.
        while (cache_bytes_ > kChunkFileCacheBytes && cache_.size() > 1) {
            auto out = cache_.pop_least_recent();
            if (!out) break;
            cache_bytes_ -= out->second.bytes;
            evicted.push_back(out->first);
        }
        std::erase(release_pending_, hash);
    }
    if (!evicted.empty()) release_evicted(std::move(evicted));
}

void RedexChunkStore::release_evicted(std::vector<Hash> evicted) {
    if (!persistent_) return;  // the manager is the storage of in-memory chunks
    std::vector<Hash> retry;
    {
        std::lock_guard lock(cache_mu_);
        retry.swap(release_pending_);
    }
    retry.insert(retry.end(), evicted.begin(), evicted.end());
    std::vector<Hash> still_held;
    for (const Hash& h : retry) {
        if (redex_->release(chunk_channel(h))) continue;
        // Not released: either gone already or held by an operation in flight. Only the latter
        // matters; an entry that was gone is dropped on a later retry when the list is full.
        still_held.push_back(h);
    }
    std::lock_guard lock(cache_mu_);
    for (const Hash& h : still_held) {
        if (cache_.contains(h)) continue;
        if (release_pending_.size() >= kMaxPendingReleases) release_pending_.erase(release_pending_.begin());
        release_pending_.push_back(h);
    }
}

bool RedexChunkStore::already_verified(const Hash& hash, const redex::RedexFile& file,
                                       const redex::RedexIndexEntry& record) {
    std::lock_guard lock(cache_mu_);
    const CacheEntry* e = cache_.peek(hash);
    return e && e->file.get() == &file && e->verified == record;
}

void RedexChunkStore::note_verified(const Hash& hash, const redex::RedexFile& file,
                                    const redex::RedexIndexEntry& record) {
    std::lock_guard lock(cache_mu_);
    // Only with the entry of this very file: a file opened again in the meantime is checked anew.
    if (CacheEntry* e = cache_.get(hash); e && e->file.get() == &file) e->verified = record;
}

BlobResult<std::shared_ptr<redex::RedexFile>> RedexChunkStore::open(const Hash& hash, bool create) {
    if (auto f = cached(hash)) return std::move(*f);
    const auto name = chunk_channel(hash);
    auto opened = create ? redex_->open_file(name, chunk_file_config(persistent_))
                         : redex_->open_existing(name, chunk_file_config(persistent_));
    if (!opened) return fail(open_error(opened.error()));
    std::shared_ptr<redex::RedexFile> file = std::move(*opened);
    if (!file) return file;
    // A chunk file made just now for a put is remembered by the put once its record is in (one turn
    // of the cache's lock per new chunk instead of two: concurrent puts queue on that lock).
    if (create && file->next_seq() == 0) return file;
    uint64_t bytes = 0;
    if (file->next_seq() > 0) bytes = file->heap_bounds().second;
    remember(hash, file, bytes);
    return file;
}

BlobResult<std::shared_ptr<redex::RedexFile>> RedexChunkStore::chunk_file(const Hash& hash) { return open(hash, true); }

BlobResult<std::shared_ptr<redex::RedexFile>> RedexChunkStore::existing_chunk_file(const Hash& hash) {
    return open(hash, false);
}

bool RedexChunkStore::on_disk() const noexcept { return persistent_ && redex_->persistent_dir().has_value(); }

BlobResult<std::shared_ptr<redex::RedexFile>> RedexChunkStore::writable_chunk_file(const Hash& hash) {
    auto file = chunk_file(hash);
    if (file || !on_disk()) return file;
    // Files on disk that cannot be opened (a data file gone): the caller holds the verified bytes, so
    // the chunk's unreadable channel goes and the chunk starts afresh. Nothing readable is removed.
    auto discarded = redex::disk::DiskSegment::discard_unreadable(*redex_->persistent_dir(), chunk_channel_name(hash));
    if (!discarded || !*discarded) return file;
    return chunk_file(hash);
}

rt::Task<BlobResult<Bytes>> RedexChunkStore::fetch_chunk(Hash hash) { return fetch_chunk_into(hash, ChunkPlace{}); }

RedexChunkStore::HeldRead RedexChunkStore::read_held(const Hash& hash, ChunkPlace place) {
    HeldRead read;
    auto file = existing_chunk_file(hash);
    if (!file) {
        // A chunk whose files are on disk but cannot be opened is missing here, as a chunk never
        // stored is: a degraded read rebuilds around it and repair stores it again.
        read.bytes = fail(on_disk() ? chunk_not_found(hash) : file.error());
        return read;
    }
    if (!*file || (**file).next_seq() == 0) {
        read.bytes = fail(chunk_not_found(hash));
        return read;
    }
    const bool placed = place.keep && place.at != nullptr && place.len > 0;
    auto record = placed ? (**file).read_first_into(std::span<uint8_t>(place.at, place.len))
                         : (**file).read_first_into(std::span<uint8_t>());
    if (!record) {
        read.bytes = fail(chunk_not_found(hash));
        return read;
    }
    read.bytes =
        record->payload ? std::move(*record->payload) : Bytes::share(std::move(place.keep), place.at, place.len);
    read.checked = already_verified(hash, **file, record->entry);
    read.file = std::move(*file);
    read.entry = record->entry;
    return read;
}

BlobResult<Bytes> RedexChunkStore::checked_read(const Hash& hash, HeldRead& read, const Hash& actual) {
    if (actual != hash) return fail(BlobError::hash_mismatch(hash, actual));
    note_verified(hash, *read.file, read.entry);
    return std::move(read.bytes);
}

rt::Task<BlobResult<Bytes>> RedexChunkStore::fetch_chunk_into(Hash hash, ChunkPlace place) {
    HeldRead read = read_held(hash, std::move(place));
    if (!read.bytes || read.checked) co_return std::move(read.bytes);
    const Hash actual = co_await hash_bytes_shared(*read.bytes);
    co_return checked_read(hash, read, actual);
}

BlobResult<Bytes> RedexChunkStore::fetch_chunk_into_now(const Hash& hash, ChunkPlace place) {
    HeldRead read = read_held(hash, std::move(place));
    if (!read.bytes || read.checked) return std::move(read.bytes);
    return checked_read(hash, read, crypto::blake3_hash(read.bytes->span()));
}

rt::Task<BlobResult<void>> RedexChunkStore::put_chunk(Hash hash, Bytes bytes) {
    auto mutex = locks_.update_or_insert(
        hash, [] { return std::make_shared<rt::AsyncMutex>(); }, [](std::shared_ptr<rt::AsyncMutex>& m) { return m; });
    BlobResult<void> result;
    {
        rt::MutexGuard guard = co_await mutex->lock();
        auto opened = writable_chunk_file(hash);
        if (!opened) {
            result = fail(opened.error());
        } else {
            std::shared_ptr<redex::RedexFile> file = std::move(*opened);
            bool keep = false;
            size_t superseded = 0;
            if (file->next_seq() > 0) {
                auto existing = first_record(*file);
                if (existing && already_verified(hash, *file, existing->entry)) {
                    keep = true;
                } else if (existing) {
                    keep = co_await hash_bytes_shared(existing->payload) == hash;
                    if (keep) note_verified(hash, *file, existing->entry);
                }
                if (!keep) superseded = file->len();
            }
            if (!keep) {
                auto appended = file->append(bytes.span());
                if (!appended) result = fail(append_error(appended.error()));
                // A damaged first record goes: the verified bytes become the first retained record.
                // One that the file's open already found unreadable (a hole its `idx` still holds)
                // goes the same way, so later opens do not report it as damage again.
                if (result && (superseded > 0 || file->holes_on_disk() > 0)) {
                    if (auto dropped = file->compact_to(superseded); !dropped)
                        result = fail(append_error(dropped.error()));
                }
                // Durable before the caller may name the chunk anywhere.
                if (result && file->is_persistent()) {
                    auto synced = co_await file->sync_async();
                    if (!synced) result = fail(append_error(synced.error()));
                }
                if (result) bytes_written_.fetch_add(bytes.size(), std::memory_order_relaxed);
                // Remembered whether or not the append held: the cache is what releases a file on disk.
                remember(hash, file, file->next_seq() > 0 ? file->heap_bounds().second : 0);
            }
            if (result) touch_chunk_record(index_, hash, bytes.size(), now_ms());
        }
        guard.unlock();
    }
    // The map's entry and ours: nobody else waits for or holds this chunk's lock.
    locks_.erase_if_match(hash, [](const std::shared_ptr<rt::AsyncMutex>& m) { return m.use_count() <= 2; });
    co_return result;
}

BlobResult<bool> RedexChunkStore::has_chunk(const Hash& hash) {
    auto file = existing_chunk_file(hash);
    if (!file) return fail(file.error());
    return *file && (*file)->next_seq() != 0;
}

uint64_t RedexChunkStore::zero_refcount_records() const {
    uint64_t n = 0;
    index_.for_each([&](const Hash&, const ChunkRecord& r) { n += r.refcount == 0 ? 1 : 0; });
    return n;
}

size_t RedexChunkStore::cached_files() const {
    std::lock_guard lock(cache_mu_);
    return cache_.size();
}

uint64_t RedexChunkStore::cached_bytes() const {
    std::lock_guard lock(cache_mu_);
    return cache_bytes_;
}

}  // namespace qel::dataforts

// The mesh blob adapter on a real RedEX manager: the chunk layer (names, creation only by puts,
// damaged records superseded, the open-file cache and its releases), whole-blob store, fetch and
// presence, range reads, counters and their Prometheus text, overflow settings and the local tick,
// and a restart on the same directory.

#include <gtest/gtest.h>

#include <dirent.h>

#include <filesystem>

#include <fmt/format.h>

#include "crypto/blake3.hpp"
#include "dataforts/chunking.hpp"
#include "dataforts/zere_adapter.hpp"
#include "redex/replication/mesh_members.hpp"
#include "splitmix.hpp"
#include "support/temp_dir.hpp"
#include "support/wait.hpp"

namespace qel::dataforts {
namespace {

using test::splitmix_bytes;

Hash h_of(std::span<const uint8_t> b) { return crypto::blake3_hash(b); }

size_t open_fds() {
    size_t n = 0;
    for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) (void)e, ++n;
    return n;
}

size_t files_under(const std::filesystem::path& p) {
    std::error_code ec;
    if (!std::filesystem::exists(p, ec)) return 0;
    size_t n = 0;
    for (auto it = std::filesystem::recursive_directory_iterator(p, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec))
        ++n;
    return n;
}

BlobRef manifest_of(const std::vector<uint8_t>& data) {
    auto cut = chunk_payload_fixed(data);
    std::vector<ManifestChunk> chunks;
    for (const auto& c : cut->chunks) chunks.push_back({c.hash, c.size});
    return *BlobRef::manifest("mesh://m", std::move(chunks), data.size());
}

struct ZereAdapterTest : ::testing::Test {
    std::shared_ptr<rt::Runtime> runtime = *rt::Runtime::create({.worker_threads = 2});
    qel::test::TempDir dir{"qel-zba"};

    template <class T>
    T go(rt::Task<T> t) {
        return *rt::block_on(*runtime, std::move(t));
    }
    std::shared_ptr<ZereBlobAdapter> memory_adapter(ZereBlobAdapterOptions o = {}) {
        mem = redex::Redex::create();
        return ZereBlobAdapter::create(mem, "mesh-a", o);
    }
    std::shared_ptr<ZereBlobAdapter> disk_adapter(ZereBlobAdapterOptions o = {}) {
        disk = redex::Redex::with_persistent_dir(dir.path);
        o.persistent = true;
        return ZereBlobAdapter::create(disk, "mesh-d", o);
    }
    std::shared_ptr<redex::Redex> mem, disk;
};

TEST_F(ZereAdapterTest, ChunkNameAndPutFetchRoundTrip) {
    auto a = memory_adapter();
    const auto data = splitmix_bytes(1000, 1);
    const Hash h = h_of(data);
    EXPECT_EQ(chunk_channel_name(h).size(), 79u);
    EXPECT_EQ(chunk_channel_name(h), "dataforts/blob/" + hash_hex(h));
    ASSERT_TRUE(go(a->put_chunk(h, Bytes::copy_from(data))));
    const auto first = a->chunks().chunk_record(h);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->size, 1000u);
    EXPECT_EQ(first->refcount, 0u);
    EXPECT_FALSE(first->flag);
    // The same put again writes nothing and refreshes the record.
    ASSERT_TRUE(go(a->put_chunk(h, Bytes::copy_from(data))));
    auto file = a->chunks().chunk_file(h);
    ASSERT_TRUE(file);
    EXPECT_EQ((*file)->next_seq(), 1u);
    EXPECT_GE(a->chunks().chunk_record(h)->last_seen_ms, first->last_seen_ms);
    EXPECT_EQ(a->chunks().chunk_record(h)->first_seen_ms, first->first_seen_ms);
    auto back = go(a->fetch_chunk(h));
    ASSERT_TRUE(back);
    EXPECT_TRUE(std::equal(back->begin(), back->end(), data.begin(), data.end()));
    EXPECT_EQ(a->chunks().chunk_lock_count(), 0u);
}

TEST_F(ZereAdapterTest, ConcurrentPutsOfOneChunkWriteOneRecord) {
    auto a = memory_adapter();
    const auto data = splitmix_bytes(300000, 2);
    const Hash h = h_of(data);
    std::vector<rt::JoinHandle<BlobResult<void>>> puts;
    for (int i = 0; i < 8; ++i) puts.push_back(rt::spawn(runtime->handle(), a->put_chunk(h, Bytes::copy_from(data))));
    for (auto& p : puts) {
        auto r = p.join_blocking();
        ASSERT_TRUE(r && *r);
    }
    EXPECT_EQ((*a->chunks().chunk_file(h))->next_seq(), 1u);
    EXPECT_EQ(a->chunks().chunk_lock_count(), 0u);
}

// Reads and probes of unknown hashes create nothing, in memory and on disk.
TEST_F(ZereAdapterTest, UnknownHashesCreateNothing) {
    for (bool persistent : {false, true}) {
        SCOPED_TRACE(persistent);
        auto a = persistent ? disk_adapter() : memory_adapter();
        auto& m = persistent ? *disk : *mem;
        const size_t before = m.open_file_count();
        Hash h{};
        h.fill(0x5a);
        auto f = go(a->fetch_chunk(h));
        ASSERT_FALSE(f);
        EXPECT_EQ(f.error().kind, BlobError::Kind::NotFound);
        EXPECT_EQ(f.error().to_string(), chunk_not_found(h).to_string());
        EXPECT_NE(f.error().to_string().find("zere://" + hash_hex(h)), std::string::npos);
        EXPECT_FALSE(*a->has_chunk(h));
        EXPECT_FALSE(*go(a->exists(BlobRef::small("mesh://x", h, 3))));
        EXPECT_EQ(m.open_file_count(), before);
        EXPECT_EQ(files_under(dir.path), 0u);
        // A later store of that blob works.
        const std::vector<uint8_t> abc = {'a', 'b', 'c'};
        ASSERT_TRUE(go(a->store(BlobRef::small("mesh://x", h_of(abc), 3), Bytes::copy_from(abc))));
        EXPECT_TRUE(*go(a->exists(BlobRef::small("mesh://x", h_of(abc), 3))));
    }
}

// A first record that does not hash to its chunk (same or other length) is superseded by a put of the
// right bytes; reads then see the verified bytes.
TEST_F(ZereAdapterTest, DamagedRecordIsSupersededByPut) {
    for (bool persistent : {false, true}) {
        for (size_t damaged_len : {size_t{64}, size_t{99}}) {
            SCOPED_TRACE(::testing::Message() << persistent << " " << damaged_len);
            auto a = persistent ? disk_adapter() : memory_adapter();
            const auto data = splitmix_bytes(64, 3 + damaged_len);
            const Hash h = h_of(data);
            auto file = a->chunks().chunk_file(h);
            ASSERT_TRUE(file);
            ASSERT_TRUE((*file)->append(splitmix_bytes(damaged_len, 77)));
            auto bad = go(a->fetch_chunk(h));
            ASSERT_FALSE(bad);
            EXPECT_EQ(bad.error().kind, BlobError::Kind::HashMismatch);
            EXPECT_EQ(bad.error().expected, h);
            ASSERT_TRUE(go(a->put_chunk(h, Bytes::copy_from(data))));
            auto good = go(a->fetch_chunk(h));
            ASSERT_TRUE(good) << good.error().to_string();
            EXPECT_EQ(h_of(good->span()), h);
            EXPECT_EQ((*file)->len(), 1u);
            disk.reset();
            mem.reset();
        }
    }
}

// A read that checked a chunk's record skips the hash for that record only: another record taking its
// place (the checked one compacted away, or truncated and written again with the same length), or the
// file opened anew after it left the cache and was rewritten meanwhile, is checked again.
TEST_F(ZereAdapterTest, CheckedRecordIsTrustedOnlyWhileItIsTheOneRead) {
    for (bool persistent : {false, true}) {
        SCOPED_TRACE(persistent);
        auto a = persistent ? disk_adapter() : memory_adapter();
        const auto data = splitmix_bytes(200000, 41);
        const auto bad = splitmix_bytes(data.size(), 42);
        const Hash h = h_of(data);
        const auto expect_mismatch = [&] {
            auto r = go(a->fetch_chunk(h));
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error(), BlobError::hash_mismatch(h, h_of(bad)));
        };
        const auto restore = [&] {
            ASSERT_TRUE(go(a->put_chunk(h, Bytes::copy_from(data))));
            for (int i = 0; i < 2; ++i) {
                auto r = go(a->fetch_chunk(h));
                ASSERT_TRUE(r) << r.error().to_string();
                EXPECT_EQ(h_of(r->span()), h);
            }
        };
        restore();
        auto file = *a->chunks().chunk_file(h);
        ASSERT_TRUE(file->append(bad));
        ASSERT_TRUE(file->compact_to(1));
        expect_mismatch();

        restore();
        file = *a->chunks().chunk_file(h);
        ASSERT_TRUE(file->truncate_from(file->first_retained_seq()));
        ASSERT_TRUE(file->append(bad));
        expect_mismatch();

        restore();
        // 64 other chunks push this one out of the cache; the manager's file is rewritten before the
        // next read opens it again.
        for (int i = 0; i < 64; ++i) {
            const auto other = splitmix_bytes(64, 500 + i);
            ASSERT_TRUE(go(a->put_chunk(h_of(other), Bytes::copy_from(other))));
        }
        auto& m = persistent ? *disk : *mem;
        auto name = zere::channel::ChannelName::make(chunk_channel_name(h));
        redex::RedexFileConfig c;
        c.persistent = persistent;
        c.heap_capacity_hint = 0;
        file = *m.open_file(*name, c);
        ASSERT_TRUE(file->truncate_from(file->first_retained_seq()));
        ASSERT_TRUE(file->append(bad));
        file.reset();
        expect_mismatch();
        restore();
        disk.reset();
        mem.reset();
    }
}

// Only the first retained record counts when another writer appended more.
TEST_F(ZereAdapterTest, SeveralRecordsOnlyFirstCounts) {
    auto a = memory_adapter();
    const auto data = splitmix_bytes(500, 4);
    const Hash h = h_of(data);
    ASSERT_TRUE(go(a->put_chunk(h, Bytes::copy_from(data))));
    ASSERT_TRUE((*a->chunks().chunk_file(h))->append(splitmix_bytes(10, 5)));
    auto back = go(a->fetch_chunk(h));
    ASSERT_TRUE(back);
    EXPECT_EQ(back->size(), 500u);
}

TEST_F(ZereAdapterTest, PersistentOnManagerWithoutDirectoryFails) {
    mem = redex::Redex::create();
    auto a = ZereBlobAdapter::create(mem, "p", {.persistent = true});
    const auto data = splitmix_bytes(10, 6);
    auto put = go(a->put_chunk(h_of(data), Bytes::copy_from(data)));
    ASSERT_FALSE(put);
    EXPECT_EQ(put.error().kind, BlobError::Kind::Backend);
    EXPECT_TRUE(put.error().text.starts_with("zere blob: open chunk file: ")) << put.error().text;
    // Reads of a missing chunk find nothing to open on such a manager.
    EXPECT_EQ(go(a->fetch_chunk(h_of(data))).error().kind, BlobError::Kind::NotFound);
}

// 65 chunks in turn: the cache keeps 64 files; on disk the evicted files leave the manager and read
// back from disk; in memory the manager keeps them.
TEST_F(ZereAdapterTest, FileCacheEvictsAndReleases) {
    for (bool persistent : {false, true}) {
        SCOPED_TRACE(persistent);
        auto a = persistent ? disk_adapter() : memory_adapter();
        auto& m = persistent ? *disk : *mem;
        std::vector<std::vector<uint8_t>> chunks;
        for (int i = 0; i < 65; ++i) {
            chunks.push_back(splitmix_bytes(100, 1000 + i));
            ASSERT_TRUE(go(a->put_chunk(h_of(chunks.back()), Bytes::copy_from(chunks.back()))));
        }
        EXPECT_EQ(a->chunks().cached_files(), 64u);
        EXPECT_EQ(m.open_file_count(), persistent ? 64u : 65u);
        auto first = go(a->fetch_chunk(h_of(chunks[0])));
        ASSERT_TRUE(first) << first.error().to_string();
        EXPECT_EQ(first->size(), 100u);
    }
}

// A chunk whose channel is replicated among three members: the leader's adapter stores it in the file
// as its first open made it (replication and all), and the other members' adapters read it from
// their replicas.
TEST(ZereAdapterReplicated, ChunkStoredOnTheLeaderIsReadOnTheOtherMembers) {
    auto rt = zere::node::test::make_runtime(4);
    redex::test::ScratchDir dirs[3];
    redex::test::MeshMember members[3];
    ASSERT_TRUE(redex::test::start_connected(members, *rt, 0xB8));
    std::vector<uint8_t> data(3000);
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7 + 3);
    const Hash h = h_of(data);
    const BlobRef ref = BlobRef::small("mesh://r", h, data.size());
    redex::test::open_pinned(members, dirs, rt->handle(), chunk_channel_name(h));
    redex::test::MeshMember* leader = nullptr;
    ASSERT_TRUE(qel::test::eventually([&] { return (leader = redex::test::settled_leader(members)) != nullptr; }));
    auto writer = ZereBlobAdapter::create(leader->redex, "mesh-r", {.persistent = true});
    ASSERT_TRUE(rt::block_on(*rt, writer->store(ref, Bytes::copy_from(data))).value());
    EXPECT_EQ(leader->file->next_seq(), 1u);
    for (auto& m : members) {
        if (&m == leader) continue;
        auto reader = ZereBlobAdapter::create(m.redex, "mesh-r", {.persistent = true});
        ASSERT_TRUE(qel::test::eventually([&] { return m.file->next_seq() == 1; }));
        auto got = rt::block_on(*rt, reader->fetch(ref)).value();
        ASSERT_TRUE(got) << got.error().to_string();
        EXPECT_TRUE(std::ranges::equal(got->span(), data));
    }
    redex::test::close_members(members, rt->handle());
}

TEST_F(ZereAdapterTest, BlockingHashEdgeAgrees) {
    for (size_t n : {size_t{131071}, size_t{131072}}) {
        const auto data = splitmix_bytes(n, n);
        auto [h, back] = go(hash_bytes_owned(data));
        EXPECT_EQ(h, h_of(data));
        EXPECT_EQ(back, data);
        EXPECT_EQ(go(hash_bytes_shared(Bytes::copy_from(data))), h_of(data));
    }
}

TEST_F(ZereAdapterTest, SmallStoreFetchAndCounters) {
    auto a = memory_adapter();
    for (size_t n : {size_t{5}, size_t{200000}}) {
        const auto data = splitmix_bytes(n, 9);
        const auto ref = BlobRef::small("mesh://s", h_of(data), n);
        ASSERT_TRUE(go(a->store(ref, Bytes::copy_from(data))));
        ASSERT_TRUE(go(a->store(ref, Bytes::copy_from(data))));
        auto back = go(a->fetch(ref));
        ASSERT_TRUE(back);
        EXPECT_EQ(h_of(back->span()), ref.hash);
    }
    EXPECT_EQ(a->metrics().get(kCellBlobsStored), 4u);
    EXPECT_EQ(a->metrics().get(kCellBytesStored), 2u * (5 + 200000));
    EXPECT_EQ(a->metrics().get(kCellBlobsFetched), 2u);
    // Refusals move no counter.
    const std::vector<uint8_t> four = {1, 2, 3, 4};
    auto wrong_size = go(a->store(BlobRef::small("mesh://s", h_of(four), 5), Bytes::copy_from(four)));
    EXPECT_EQ(wrong_size.error().text, "zere blob: Small size mismatch: declared 5, actual 4");
    Hash other{};
    auto wrong_hash = go(a->store(BlobRef::small("mesh://s", other, 4), Bytes::copy_from(four)));
    EXPECT_EQ(wrong_hash.error(), BlobError::hash_mismatch(other, h_of(four)));
    EXPECT_EQ(a->metrics().get(kCellBlobsStored), 4u);
}

// The C interface's fetch reads locally on the calling thread (`fetch_into_here`): unattached, it
// decides every Small reference of the place's length itself and gives what fetch_into gives, counted
// alike: the chunk written into the place (on its first read, hashed here, and once checked), a
// record of another length, a damaged record, a missing chunk. Another reference is left to
// fetch_into whole.
TEST_F(ZereAdapterTest, FetchHereGivesWhatFetchIntoGives) {
    auto a = memory_adapter();
    const auto data = splitmix_bytes(300000, 61);
    const auto shorter = splitmix_bytes(4000, 62);
    const auto damaged = splitmix_bytes(5000, 63);
    const Hash h = h_of(data);
    ASSERT_TRUE(go(a->put_chunk(h, Bytes::copy_from(data))));
    ASSERT_TRUE(go(a->put_chunk(h_of(shorter), Bytes::copy_from(shorter))));
    ASSERT_TRUE((*a->chunks().chunk_file(h_of(damaged)))->append(splitmix_bytes(damaged.size(), 64)));
    struct Case {
        const char* name;
        BlobRef ref;
        bool here;  // decided by the local read
    };
    const Case cases[] = {
        {"held", BlobRef::small("mesh://h", h, data.size()), true},
        {"other length", BlobRef::small("mesh://h", h_of(shorter), 300000), true},
        {"damaged", BlobRef::small("mesh://h", h_of(damaged), damaged.size()), true},
        {"missing", BlobRef::small("mesh://h", h_of(splitmix_bytes(300000, 65)), 300000), true},
        {"manifest", manifest_of(splitmix_bytes(5 << 20, 66)), false},
    };
    uint64_t fetched = 0;
    for (const auto& c : cases) {
        for (int round = 0; round < 2; ++round) {
            SCOPED_TRACE(::testing::Message() << c.name << " " << round);
            const size_t len = static_cast<size_t>(std::min<uint64_t>(c.ref.size, 1 << 20));
            auto block_here = std::make_shared<std::vector<uint8_t>>(len);
            auto block_into = std::make_shared<std::vector<uint8_t>>(len);
            const ChunkPlace place_here{block_here, block_here->data(), len};
            ZereBlobAdapter::FetchStep step;
            auto here = a->fetch_into_here(c.ref, place_here, step);
            EXPECT_FALSE(step.local_failure);
            if (!c.here) {
                EXPECT_FALSE(here);
                continue;
            }
            ASSERT_TRUE(here);
            auto into = go(a->fetch_into(c.ref, ChunkPlace{block_into, block_into->data(), len}));
            ASSERT_EQ(here->has_value(), into.has_value());
            if (!into) {
                EXPECT_EQ(here->error(), into.error());
                continue;
            }
            fetched += 2;
            EXPECT_TRUE(std::ranges::equal((*here)->span(), into->span()));
            // The content is the place's bytes when the record has the place's length.
            EXPECT_EQ((*here)->data() == block_here->data(), (*here)->size() == len);
        }
    }
    EXPECT_EQ(a->metrics().get(kCellBlobsFetched), fetched);
    EXPECT_EQ(fetched, 8u);
}

// The store of a reference computed from the same bytes: a Small one is kept and counted as store()
// keeps it; a size that does not match and a Manifest go through store()'s checks.
TEST_F(ZereAdapterTest, StoreHashed) {
    auto a = memory_adapter();
    const auto data = splitmix_bytes(3000, 21);
    const BlobRef ref = BlobRef::small("mesh://h", h_of(data), data.size());
    ASSERT_TRUE(go(a->store_hashed(ref, Bytes::copy_from(data))));
    auto back = go(a->fetch(ref));
    ASSERT_TRUE(back);
    EXPECT_EQ(std::vector<uint8_t>(back->span().begin(), back->span().end()), data);
    EXPECT_EQ(a->metrics().get(kCellBlobsStored), 1u);
    EXPECT_EQ(a->metrics().get(kCellBytesStored), 3000u);
    auto wrong_size = go(a->store_hashed(BlobRef::small("mesh://h", h_of(data), 5), Bytes::copy_from(data)));
    ASSERT_FALSE(wrong_size);
    EXPECT_EQ(wrong_size.error().text, "zere blob: Small size mismatch: declared 5, actual 3000");
    const auto big = splitmix_bytes(4194305, 22);
    BlobRef m = manifest_of(big);
    m.chunks[0].hash = Hash{};
    auto bad_manifest = go(a->store_hashed(m, Bytes::copy_from(big)));
    ASSERT_FALSE(bad_manifest);
    EXPECT_EQ(bad_manifest.error().text, "zere blob: chunk 0 hash mismatch");
    EXPECT_EQ(a->metrics().get(kCellBlobsStored), 1u);
}

TEST_F(ZereAdapterTest, ManifestEdges) {
    auto a = memory_adapter();
    const auto big = splitmix_bytes(4194305, 10);
    const BlobRef ref = manifest_of(big);
    ASSERT_EQ(ref.chunks.size(), 2u);
    ASSERT_TRUE(go(a->store(ref, Bytes::copy_from(big))));
    for (const auto& c : ref.chunks) EXPECT_TRUE(*a->has_chunk(c.hash));
    auto back = go(a->fetch(ref));
    ASSERT_TRUE(back);
    EXPECT_EQ(back->size(), big.size());
    EXPECT_EQ(h_of(back->span()), h_of(big));

    struct Case {
        const char* name;
        BlobRef ref;
        size_t len;
        std::string text;
    };
    BlobRef rs = ref;
    rs.encoding = Encoding::default_reed_solomon();
    BlobRef bad_hash = ref;
    bad_hash.chunks[1].hash[0] ^= 1;
    BlobRef bad_size = ref;
    BlobRef fewer = ref;
    fewer.chunks.pop_back();
    const auto exact = splitmix_bytes(4194304, 11);
    BlobRef single = ref;
    single.size = exact.size();
    single.chunks = {{h_of(exact), 4194304}};
    const std::vector<Case> cases = {
        {"rs", rs, big.size(),
         "zere blob: encoding ReedSolomon { k: 10, m: 4 } is reserved for v0.3 and not supported by the v0.2 store "
         "path"},
        {"total", bad_size, big.size() - 1,
         "zere blob: Manifest total_size mismatch: declared 4194305, actual 4194304"},
        {"count", fewer, big.size(), "zere blob: Manifest chunk count mismatch: declared 1, actual 2"},
        {"hash", bad_hash, big.size(), "zere blob: chunk 1 hash mismatch"},
        {"threshold", single, exact.size(),
         "zere blob: Manifest with payload \xe2\x89\xa4 chunk threshold; caller should have produced BlobRef::Small"},
    };
    auto fresh = ZereBlobAdapter::create(redex::Redex::create(), "fresh");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto& payload = c.len == exact.size() && std::string(c.name) == "threshold" ? exact : big;
        auto r = go(fresh->store(c.ref, Bytes::copy_from(std::span(payload).first(std::min(c.len, payload.size())))));
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().text, c.text);
        for (const auto& ch : c.ref.chunks) EXPECT_FALSE(*fresh->has_chunk(ch.hash));
    }
    EXPECT_EQ(fresh->metrics().get(kCellBlobsStored), 0u);

    // Bulk-fetch cap: exactly 256 MiB passes the check (and then misses its chunks), one more is refused.
    BlobRef huge = ref;
    huge.size = kBulkFetchCapBytes + 1;
    EXPECT_EQ(go(a->fetch(huge)).error().text,
              "zere blob: Manifest total_size 268435457 exceeds bulk-fetch cap 268435456; use fetch_range or per-chunk "
              "fetch_chunk for large payloads");
    huge.size = kBulkFetchCapBytes;
    EXPECT_EQ(go(fresh->fetch(huge)).error().kind, BlobError::Kind::NotFound);

    // Empty chunk list: exists, and fetch gives 0 bytes and counts.
    BlobRef empty = ref;
    empty.chunks.clear();
    EXPECT_TRUE(*go(a->exists(empty)));
    const uint64_t fetched = a->metrics().get(kCellBlobsFetched);
    EXPECT_EQ(go(a->fetch(empty))->size(), 0u);
    EXPECT_EQ(a->metrics().get(kCellBlobsFetched), fetched + 1);

    // Trees are refused whole.
    const BlobRef tree = *BlobRef::tree("mesh://t", Encoding::replicated(), ref.chunks[0].hash, 1000, 1);
    EXPECT_EQ(go(a->store(tree, Bytes())).error().text,
              "zere blob: store(BlobRef::Tree, &[u8]) is not supported; use store_stream for Tree blobs");
    EXPECT_EQ(go(a->fetch(tree)).error().text,
              "zere blob: fetch(BlobRef::Tree) is not supported; use fetch_range for Tree blobs");
    // exists of a Tree looks at the root only.
    EXPECT_TRUE(*go(a->exists(tree)));
}

// A missing chunk 3 and a corrupted chunk 7: the fetch reports chunk 3; a wrong-length chunk has its text.
TEST_F(ZereAdapterTest, ManifestFetchFirstFailureInOrder) {
    auto a = memory_adapter();
    const auto data = splitmix_bytes(9 * 4194304 + 10, 12);
    BlobRef ref = manifest_of(data);
    ASSERT_TRUE(go(a->store(ref, Bytes::copy_from(data))));
    BlobRef damaged = ref;
    damaged.chunks[3].hash[0] ^= 0xff;  // names a chunk no one stored
    auto f7 = a->chunks().chunk_file(damaged.chunks[7].hash);
    damaged.chunks[7].hash[1] ^= 0xff;
    auto seven = a->chunks().chunk_file(damaged.chunks[7].hash);
    ASSERT_TRUE(seven);
    ASSERT_TRUE((*seven)->append(splitmix_bytes(4194304, 99)));
    auto r = go(a->fetch(damaged));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), chunk_not_found(damaged.chunks[3].hash));
    BlobRef wrong_len = ref;
    wrong_len.chunks[0].size = 7;
    EXPECT_EQ(go(a->fetch(wrong_len)).error().text,
              "zere blob: chunk " + hash_hex(ref.chunks[0].hash) + " fetched size 4194304 != declared 7");
}

TEST_F(ZereAdapterTest, RangeFetchEdges) {
    auto a = memory_adapter();
    Hash nobody{};
    nobody.fill(7);
    const BlobRef unknown = BlobRef::small("mesh://u", nobody, 100);
    EXPECT_EQ(go(a->fetch_range(unknown, 5, 5))->size(), 0u);
    EXPECT_EQ(go(a->fetch_range(unknown, 10, 4)).error().text, "zere blob: range.start (10) > range.end (4)");
    EXPECT_EQ(go(a->fetch_range(unknown, 0, kRangeCapBytes + 1)).error().text,
              "zere blob: range length 1073741825 exceeds per-call cap 1073741824 (page through smaller slices for "
              "streaming reads)");
    // Exactly 1 GiB passes the cap check (and then meets the Small size check).
    EXPECT_EQ(go(a->fetch_range(unknown, 0, kRangeCapBytes)).error().text,
              "zere blob: range.end 1073741824 exceeds Small size 100");

    const auto small = splitmix_bytes(100, 13);
    const BlobRef sref = BlobRef::small("mesh://s", h_of(small), 100);
    ASSERT_TRUE(go(a->store(sref, Bytes::copy_from(small))));
    EXPECT_EQ(go(a->fetch_range(sref, 0, 100))->size(), 100u);
    auto one = go(a->fetch_range(sref, 40, 41));
    ASSERT_TRUE(one);
    EXPECT_EQ((*one)[0], small[40]);
    EXPECT_EQ(go(a->fetch_range(sref, 0, 101)).error().text, "zere blob: range.end 101 exceeds Small size 100");
    BlobRef overstated = sref;
    overstated.size = 200;
    EXPECT_EQ(go(a->fetch_range(overstated, 50, 150)).error(), BlobError::chunk_too_short(sref.hash, 50, 150, 100));

    const auto ten = splitmix_bytes(size_t{10} * 1048576, 14);
    const BlobRef mref = manifest_of(ten);
    ASSERT_TRUE(go(a->store(mref, Bytes::copy_from(ten))));
    auto across = go(a->fetch_range(mref, 4194304 - 4, 4194304 + 6));
    ASSERT_TRUE(across);
    EXPECT_TRUE(std::equal(across->begin(), across->end(), ten.begin() + 4194304 - 4));
    auto last_chunk = go(a->fetch_range(mref, 8388608, 8388609));
    ASSERT_TRUE(last_chunk);
    EXPECT_EQ((*last_chunk)[0], ten[8388608]);
    EXPECT_EQ(go(a->fetch_range(mref, 0, ten.size() + 1)).error().kind, BlobError::Kind::Decode);
    // Range reads move no counter.
    EXPECT_EQ(a->metrics().get(kCellBlobsFetched), 0u);
}

TEST_F(ZereAdapterTest, ManifestRangeMissingThirdOfFiveChunks) {
    auto a = memory_adapter();
    const auto data = splitmix_bytes(size_t{5} * 4194304, 15);
    BlobRef ref = manifest_of(data);
    ASSERT_TRUE(go(a->store(ref, Bytes::copy_from(data))));
    BlobRef holed = ref;
    holed.chunks[2].hash[5] ^= 1;
    EXPECT_EQ(go(a->fetch_range(holed, 0, data.size())).error(), chunk_not_found(holed.chunks[2].hash));
}

TEST_F(ZereAdapterTest, TreeRangeAndRepairOnAdapterChunks) {
    auto a = memory_adapter({.tree_node_cache_bytes = 1 << 20});
    const auto data = splitmix_bytes(3 * 1048576 + 17, 16);
    ItemsStream stream({Bytes::copy_from(data)});
    auto ref = go(a->store_stream_tree(stream, ChunkingStrategy::fixed(65536), Encoding::default_reed_solomon()));
    ASSERT_TRUE(ref) << ref.error().to_string();
    auto whole = go(a->fetch_range(*ref, 0, data.size()));
    ASSERT_TRUE(whole);
    EXPECT_EQ(h_of(whole->span()), h_of(data));
    auto last = go(a->fetch_range(*ref, data.size() - 1, data.size()));
    EXPECT_EQ((*last)[0], data.back());
    EXPECT_EQ(go(a->fetch_range(*ref, 0, data.size() + 1)).error().text,
              fmt::format("zere blob: range.end {} exceeds Tree total_size {}", data.size() + 1, data.size()));
    EXPECT_GT(a->tree_node_cache()->stats().entries, 0u);
    // Damage the first data chunk: a read rebuilds around it, repair restores it for good.
    const Hash first_chunk = h_of(std::span(data).first(65536));
    auto f = a->chunks().existing_chunk_file(first_chunk);
    ASSERT_TRUE(f && *f);
    ASSERT_TRUE((*f)->compact_to(1));
    EXPECT_EQ(go(a->fetch_chunk(first_chunk)).error().kind, BlobError::Kind::NotFound);
    EXPECT_EQ(h_of(go(a->fetch_range(*ref, 0, data.size()))->span()), h_of(data));
    auto report = go(a->repair_blob(*ref));
    ASSERT_TRUE(report) << report.error().to_string();
    EXPECT_EQ(report->stripes_repaired, 1u);
    EXPECT_EQ(report->chunks_restored, 1u);
    EXPECT_TRUE(go(a->fetch_chunk(first_chunk)));
}

TEST_F(ZereAdapterTest, PrometheusTextFreshAndAfterStores) {
    auto a = memory_adapter();
    const std::string fresh = a->prometheus_text();
    for (const char* line :
         {"# HELP dataforts_blobs_stored_total Successful blob stores.\n# TYPE dataforts_blobs_stored_total counter\n"
          "dataforts_blobs_stored_total{adapter=\"mesh-a\"} 0\n",
          "# TYPE dataforts_blob_disk_used_bytes gauge\n",
          "dataforts_blob_overflow_rejected_total{adapter=\"mesh-a\",reason=\"no_storage_cap\"} 0\n",
          "dataforts_blob_overflow_rejected_total{adapter=\"mesh-a\",reason=\"insufficient_disk\"} 0\n",
          "# HELP dataforts_blob_overflow_active 1 iff the overflow tick is actively shedding (hysteresis high).\n",
          "dataforts_blob_overflow_active{adapter=\"mesh-a\"} 0\n",
          "dataforts_blob_overflow_disk_ratio{adapter=\"mesh-a\"} 0.000\n",
          "dataforts_blob_gc_swept_total{adapter=\"mesh-a\"} 0\n"
          "# HELP dataforts_blob_gc_pending Zero-refcount blobs waiting on retention floor.\n"
          "# TYPE dataforts_blob_gc_pending gauge\ndataforts_blob_gc_pending{adapter=\"mesh-a\"} 0\n"
          "# HELP dataforts_blob_disk_used_bytes"})
        EXPECT_NE(fresh.find(line), std::string::npos) << line;
    EXPECT_FALSE(a->overflow_active());
    const auto data = splitmix_bytes(10, 17);
    ASSERT_TRUE(go(a->store(BlobRef::small("mesh://p", h_of(data), 10), Bytes::copy_from(data))));
    const std::string after = a->prometheus_text();
    EXPECT_NE(after.find("dataforts_blobs_stored_total{adapter=\"mesh-a\"} 1\n"), std::string::npos);
    EXPECT_NE(after.find("dataforts_blob_bytes_stored_total{adapter=\"mesh-a\"} 10\n"), std::string::npos);
    EXPECT_NE(after.find("dataforts_blob_gc_pending{adapter=\"mesh-a\"} 1\n"), std::string::npos);
}

TEST_F(ZereAdapterTest, OverflowSettingsAndLocalTick) {
    OverflowConfig custom{.enabled = false,
                          .high_water_ratio = 0.5,
                          .low_water_ratio = 0.25,
                          .max_pushes_per_tick = 3,
                          .scope = OverflowScope::Region,
                          .tick_interval_ms = 0};
    auto a = memory_adapter({.overflow = custom, .disk_capacity_bytes = 1000});
    EXPECT_EQ(OverflowConfig{}, (OverflowConfig{false, 0.85, 0.70, 16, OverflowScope::Zere, 30000}));
    EXPECT_EQ(a->overflow_config(), custom);
    a->set_overflow_enabled(true);
    auto seen = a->overflow_config();
    EXPECT_TRUE(seen.enabled);
    seen.enabled = false;
    EXPECT_EQ(seen, custom);
    for (auto s : {OverflowScope::Node, OverflowScope::Zone, OverflowScope::Region, OverflowScope::Zere})
        EXPECT_EQ(parse_overflow_scope(overflow_scope_text(s)), s);
    EXPECT_FALSE(parse_overflow_scope("Zere"));
    EXPECT_EQ(overflow_tick_ms(custom), 1000u);

    // 600 of 1000 bytes: above high water -> active; 200 more bytes are still active; below low water
    // it clears.
    BlobMetrics m;
    std::atomic<bool> active{false};
    overflow_tick(a->overflow_config(), 600, 1000, m, active);
    EXPECT_TRUE(active);
    EXPECT_EQ(m.get(kCellDiskRatio), 600u);
    EXPECT_EQ(m.get(kCellHighWaterTriggered), 1u);
    overflow_tick(a->overflow_config(), 400, 1000, m, active);
    EXPECT_TRUE(active);
    EXPECT_EQ(m.get(kCellRejectedNoTarget), 2u);
    overflow_tick(a->overflow_config(), 250, 1000, m, active);
    EXPECT_FALSE(active);
    EXPECT_EQ(m.get(kCellLowWaterCleared), 1u);
    EXPECT_EQ(m.get(kCellActive), 0u);

    // The adapter's own tick counts its chunk bytes.
    const auto data = splitmix_bytes(700, 18);
    ASSERT_TRUE(go(a->put_chunk(h_of(data), Bytes::copy_from(data))));
    a->overflow_tick_now();
    EXPECT_TRUE(a->overflow_active());
    EXPECT_NE(a->prometheus_text().find("dataforts_blob_overflow_disk_ratio{adapter=\"mesh-a\"} 0.700\n"),
              std::string::npos);
    EXPECT_NE(a->prometheus_text().find("dataforts_blob_overflow_active{adapter=\"mesh-a\"} 1\n"), std::string::npos);
}

// Small, a 3-chunk Manifest and an RS (10, 4) tree survive dropping manager and adapter.
TEST_F(ZereAdapterTest, RestartReadsEverythingBack) {
    const auto small = splitmix_bytes(1000, 20);
    const auto flat = splitmix_bytes(2 * 4194304 + 5, 21);
    const auto tree_data = splitmix_bytes(5 * 1048576 + 3, 22);
    const BlobRef sref = BlobRef::small("mesh://s", h_of(small), small.size());
    const BlobRef mref = manifest_of(flat);
    BlobRef tref;
    {
        auto a = disk_adapter();
        ASSERT_TRUE(go(a->store(sref, Bytes::copy_from(small))));
        ASSERT_TRUE(go(a->store(mref, Bytes::copy_from(flat))));
        ItemsStream stream({Bytes::copy_from(tree_data)});
        auto t = go(a->store_stream_tree(stream, ChunkingStrategy::fixed(262144), Encoding::default_reed_solomon()));
        ASSERT_TRUE(t) << t.error().to_string();
        tref = *t;
        disk.reset();
    }
    auto b = disk_adapter();
    EXPECT_EQ(h_of(go(b->fetch(sref))->span()), h_of(small));
    EXPECT_EQ(h_of(go(b->fetch(mref))->span()), h_of(flat));
    auto t = go(b->fetch_range(tref, 0, tree_data.size()));
    ASSERT_TRUE(t) << t.error().to_string();
    EXPECT_EQ(h_of(t->span()), h_of(tree_data));
}

// A tree of several hundred chunk files, far more than the cache's 64, written and read back keeps its
// descriptors within the cache's bound. Small chunks give the file count at a modest size on disk, so that
// the suite's parallel runs do not fill a small disk between them.
TEST_F(ZereAdapterTest, ATreeOfManyMoreFilesThanTheCacheKeepsDescriptorsBounded) {
    auto a = disk_adapter();
    const size_t base = open_fds();
    // The descriptors one open chunk file holds, measured on one chunk.
    const auto probe = splitmix_bytes(1000, 99);
    ASSERT_TRUE(go(a->put_chunk(h_of(probe), Bytes::copy_from(probe))));
    const size_t per_file = open_fds() - base;
    ASSERT_GT(per_file, 0u);
    constexpr uint64_t kTotal = 64ull << 20;
    constexpr size_t kPiece = 4 << 20;
    constexpr uint64_t kPage = 16ull << 20;
    auto [tx, rx] = rt::mpsc::channel<StreamItem>(2);
    auto producer = rt::spawn(runtime->handle(), [](rt::mpsc::Sender<StreamItem> tx) -> rt::Task<void> {
        for (uint64_t off = 0; off < kTotal; off += kPiece) {
            StreamItem item(Bytes(splitmix_bytes(kPiece, off)));
            if (!co_await tx.send(std::move(item))) co_return;
        }
    }(std::move(tx)));
    ChannelStream stream(std::move(rx));
    size_t peak = 0;
    auto ref = go(a->store_stream_tree(stream, ChunkingStrategy::fixed(262144), Encoding::default_reed_solomon()));
    ASSERT_TRUE(ref) << ref.error().to_string();
    (void)producer.join_blocking();
    peak = std::max(peak, open_fds());
    for (uint64_t off = 0; off < kTotal; off += kPage) {
        auto page = go(a->fetch_range(*ref, off, off + kPage));
        ASSERT_TRUE(page) << page.error().to_string();
        const auto first = splitmix_bytes(kPiece, off);
        EXPECT_TRUE(std::equal(first.begin(), first.end(), page->span().begin())) << "page at " << off;
        peak = std::max(peak, open_fds());
    }
    // The premise: the chunk files on disk far outnumber the cache.
    EXPECT_GT(files_under(dir.path), 4 * 64u);
    EXPECT_LE(peak, base + 64 * per_file + 8) << "base " << base << ", per file " << per_file;
    EXPECT_EQ(a->chunks().cached_files(), 64u);
    EXPECT_EQ(disk->open_file_count(), 64u);
}

}  // namespace
}  // namespace qel::dataforts

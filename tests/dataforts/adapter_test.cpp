#include <gtest/gtest.h>

#include <sys/mman.h>

#include <atomic>
#include <map>
#include <thread>

#include "crypto/blake3.hpp"
#include "dataforts/adapter.hpp"
#include "dataforts/registry.hpp"

namespace qel::dataforts::adapter_test {
namespace {

// The least adapter: the four operations every adapter provides, over a map; everything else default.
class MapAdapter final : public BlobAdapter {
public:
    explicit MapAdapter(std::string id) : id_(std::move(id)) {}
    const std::string& id() const override { return id_; }
    rt::Task<BlobResult<void>> store(BlobRef ref, Bytes data) override {
        std::lock_guard lock(mu_);
        blobs_[ref.hash] = std::move(data);
        co_return BlobResult<void>{};
    }
    rt::Task<BlobResult<Bytes>> fetch(BlobRef ref) override {
        std::lock_guard lock(mu_);
        auto it = blobs_.find(ref.hash);
        if (it == blobs_.end()) co_return fail(BlobError::not_found(ref.uri));
        co_return it->second;
    }
    rt::Task<BlobResult<Bytes>> fetch_range(BlobRef ref, uint64_t start, uint64_t end) override {
        auto all = co_await fetch(std::move(ref));
        if (!all) co_return all;
        co_return all->slice(start, end - start);
    }
    rt::Task<BlobResult<bool>> exists(BlobRef ref) override {
        std::lock_guard lock(mu_);
        co_return blobs_.contains(ref.hash);
    }

private:
    std::string id_;
    std::mutex mu_;
    std::map<Hash, Bytes> blobs_;
};

Bytes text(std::string_view s) { return Bytes::copy_from(s); }

BlobRef small_of(const Bytes& b) { return BlobRef::small("mem:x", crypto::blake3_hash(b.span()), b.size()); }

struct AdapterTest : ::testing::Test {
    std::shared_ptr<rt::Runtime> runtime = *rt::Runtime::create({.worker_threads = 2});
    template <class T>
    T run(rt::Task<T> t) {
        return *rt::block_on(*runtime, std::move(t));
    }
    // Every item of a stream, until its end.
    std::vector<StreamItem> drain(BlobStream& s) {
        return run([](BlobStream& s) -> rt::Task<std::vector<StreamItem>> {
            std::vector<StreamItem> out;
            while (auto item = co_await s.next()) out.push_back(std::move(*item));
            co_return out;
        }(s));
    }
};

TEST_F(AdapterTest, DefaultsOfTheOptionalOperations) {
    MapAdapter a("defaults");
    EXPECT_TRUE(a.schemes().empty());
    EXPECT_FALSE(a.extension_query());

    const Bytes payload = text("hello world");
    const BlobRef ref = small_of(payload);
    ASSERT_TRUE(run(a.store(ref, payload)));

    // fetch_stream: the whole blob as one item, then the end; a failing fetch gives no stream at all.
    auto stream = run(a.fetch_stream(ref));
    ASSERT_TRUE(stream);
    auto items = drain(**stream);
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(*items[0], payload.span());
    auto missing = run(a.fetch_stream(small_of(text("absent"))));
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().to_string(), "blob not found: mem:x");

    EXPECT_TRUE(run(a.delete_blob(ref)));
    EXPECT_TRUE(*run(a.exists(ref)));  // the default delete does nothing
    EXPECT_TRUE(run(a.prefetch(ref)));
    EXPECT_TRUE(run(a.list())->empty());

    // stat from the reference alone: declared size; the encoding of chunked kinds only.
    EXPECT_EQ(*run(a.stat(ref)), (BlobStat{std::nullopt, 11, std::nullopt}));
    auto tree = *BlobRef::tree("mem:t", Encoding::reed_solomon(10, 4), Hash{7}, 1u << 30, 2);
    EXPECT_EQ(*run(a.stat(tree)), (BlobStat{std::nullopt, 1u << 30, Encoding::reed_solomon(10, 4)}));
}

TEST_F(AdapterTest, StoreStreamGathersThenStores) {
    MapAdapter a("gather");
    const Bytes whole = text("abcdefghij");
    // A stream longer than its hint is taken whole.
    std::vector<StreamItem> parts{text("abc"), text(""), text("defg"), text("hij")};
    ASSERT_TRUE(run(a.store_stream(small_of(whole), std::make_unique<ItemsStream>(parts), 4)));
    EXPECT_EQ(*run(a.fetch(small_of(whole))), whole.span());

    // An error item ends the store with that error, and nothing is stored.
    std::vector<StreamItem> broken{text("abc"), fail(BlobError::cancelled()), text("def")};
    auto r = run(a.store_stream(small_of(text("abc")), std::make_unique<ItemsStream>(broken), std::nullopt));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), BlobError::cancelled());
    EXPECT_FALSE(*run(a.exists(small_of(text("abc")))));
}

TEST_F(AdapterTest, StoreStreamReservesOnlyForModestHints) {
    struct Case {
        std::optional<uint64_t> hint;
        size_t reserved;
    };
    for (const Case& c : {Case{std::nullopt, 0}, Case{0, 0}, Case{1, 1}, Case{16777216, 16777216}, Case{16777217, 0},
                          Case{uint64_t{1} << 40, 0}}) {
        ItemsStream empty({});
        auto buf = run(collect_stream(empty, c.hint));
        ASSERT_TRUE(buf);
        EXPECT_EQ(buf->capacity(), c.reserved) << (c.hint ? *c.hint : 0);
    }
}

TEST_F(AdapterTest, StoreStreamCap) {
    // The boundary, on a small cap: exactly the cap is taken, one byte more is refused with the count
    // gathered before the offending item.
    {
        ItemsStream s({text("12345"), text("67890")});
        EXPECT_EQ(run(collect_stream(s, std::nullopt, 10))->size(), 10u);
    }
    {
        ItemsStream s({text("12345"), text("67890"), text("x")});
        auto r = run(collect_stream(s, std::nullopt, 10));
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().to_string(), "blob backend error: store_stream: accumulated 10 bytes exceeds 10 cap");
    }
    // The real 16 GiB cap: an item that would pass it is refused before any of it is read (the 16 GiB
    // item is an unbacked read-only mapping, so a copy would fault or exhaust memory).
    const size_t huge = size_t{17179869184};
    void* p = ::mmap(nullptr, huge, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (p == MAP_FAILED) GTEST_SKIP() << "no address space for a 16 GiB mapping";
    std::shared_ptr<void> owner(p, [huge](void* q) { ::munmap(q, huge); });
    Bytes big = Bytes::share(owner, static_cast<const uint8_t*>(p), huge);
    MapAdapter a("cap");
    auto r = run(a.store_stream(small_of(text("x")),
                                std::make_unique<ItemsStream>(std::vector<StreamItem>{text("x"), big}), std::nullopt));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), "blob backend error: store_stream: accumulated 1 bytes exceeds 17179869184 cap");
}

TEST(BlobAdapterRegistry, FirstRegistrationWinsAndHandlesOutliveRemoval) {
    auto first = std::make_shared<MapAdapter>("registry-first-wins");
    auto second = std::make_shared<MapAdapter>("registry-first-wins");
    ASSERT_TRUE(BlobAdapterRegistry::insert(first));
    auto dup = BlobAdapterRegistry::insert(second);
    ASSERT_FALSE(dup);
    EXPECT_EQ(dup.error().to_string(), "blob adapter id already registered: registry-first-wins");
    EXPECT_EQ(second.use_count(), 1);  // the refused handle was released
    EXPECT_EQ(blob_adapter_registry_get("registry-first-wins")->get(), first.get());
    EXPECT_FALSE(blob_adapter_registry_get("Registry-First-Wins"));  // ids are case-sensitive

    auto held = *blob_adapter_registry_get("registry-first-wins");
    first.reset();
    auto removed = BlobAdapterRegistry::remove("registry-first-wins");
    ASSERT_TRUE(removed);
    removed->reset();
    EXPECT_EQ(held->id(), "registry-first-wins");  // still alive through the looked-up handle
    EXPECT_FALSE(blob_adapter_registry_get("registry-first-wins"));
    EXPECT_FALSE(BlobAdapterRegistry::remove("registry-first-wins"));
}

TEST(BlobAdapterRegistry, ConcurrentRegistrationsOfOneIdGiveOneSuccessAndIdsListEachOnce) {
    std::atomic<int> wins{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 50; ++i) {
                auto r = BlobAdapterRegistry::insert(std::make_shared<MapAdapter>("race-" + std::to_string(i)));
                if (r) ++wins;
            }
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(wins.load(), 50);
    int seen = 0;
    for (const auto& id : BlobAdapterRegistry::ids()) seen += id.starts_with("race-");
    EXPECT_EQ(seen, 50);
    for (int i = 0; i < 50; ++i) EXPECT_TRUE(BlobAdapterRegistry::remove("race-" + std::to_string(i)));
}

}  // namespace
}  // namespace qel::dataforts::adapter_test

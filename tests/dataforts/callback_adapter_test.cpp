#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>

#include "crypto/blake3.hpp"
#include "dataforts/callback_adapter.hpp"
#include "dataforts/registry.hpp"

namespace qel::dataforts::callback_adapter_test {
namespace {

// The C side: a map of blobs, scripted statuses and buffers, and a record of every call.
struct Side {
    std::mutex mu;
    std::map<std::string, std::vector<uint8_t>> blobs;  // by hex hash
    int32_t status = 0;                                 // returned by every call when non-zero
    bool script_buffer = false;                         // fetch returns `ptr` and `len` as scripted
    uint8_t* ptr = nullptr;
    size_t len = 0;
    bool exists_writes = true;
    std::vector<std::string> calls;
    std::vector<std::pair<uint8_t*, size_t>> freed;
    std::string last_uri;
    uint64_t last_size = 0;
    bool on_worker = true, in_runtime = false;
    // Holds fetch until released.
    bool gate = false, entered = false;
    std::condition_variable cv;

    void record(const char* op, const char* uri, uint64_t size) {
        std::lock_guard lock(mu);
        calls.push_back(op);
        last_uri = uri;
        last_size = size;
        on_worker = rt::on_runtime_worker();
        in_runtime = rt::in_runtime_context();
    }
};

Side& side(void* ud) { return *static_cast<Side*>(ud); }
std::string hex_of(const uint8_t* h) {
    Hash a;
    std::memcpy(a.data(), h, 32);
    return hash_hex(a);
}

extern "C" int32_t c_store(void* ud, const char* uri, const uint8_t* hash, uint64_t size, const uint8_t* data,
                           size_t len) {
    auto& s = side(ud);
    s.record("store", uri, size);
    if (s.status) return s.status;
    std::lock_guard lock(s.mu);
    s.blobs[hex_of(hash)] = std::vector<uint8_t>(data, data + len);
    return 0;
}

int32_t give(Side& s, const std::vector<uint8_t>* content, uint8_t** out_ptr, size_t* out_len) {
    if (s.script_buffer) {
        *out_ptr = s.ptr;
        *out_len = s.len;
    } else if (content && s.status == 0) {
        *out_ptr = static_cast<uint8_t*>(std::malloc(content->size() + 1));
        if (!content->empty()) std::memcpy(*out_ptr, content->data(), content->size());
        *out_len = content->size();
    }
    return s.status;
}

extern "C" int32_t c_fetch(void* ud, const char* uri, const uint8_t* hash, uint64_t size, uint8_t** out_ptr,
                           size_t* out_len) {
    auto& s = side(ud);
    s.record("fetch", uri, size);
    std::unique_lock lock(s.mu);
    s.entered = true;
    s.cv.notify_all();
    s.cv.wait(lock, [&] { return !s.gate; });
    auto it = s.blobs.find(hex_of(hash));
    if (it == s.blobs.end() && !s.script_buffer && !s.status) return -113;
    return give(s, it == s.blobs.end() ? nullptr : &it->second, out_ptr, out_len);
}

extern "C" int32_t c_fetch_range(void* ud, const char* uri, const uint8_t* hash, uint64_t size, uint64_t start,
                                 uint64_t end, uint8_t** out_ptr, size_t* out_len) {
    auto& s = side(ud);
    s.record("fetch_range", uri, size);
    std::lock_guard lock(s.mu);
    auto it = s.blobs.find(hex_of(hash));
    if (it == s.blobs.end() && !s.script_buffer && !s.status) return -113;
    std::vector<uint8_t> part;
    if (it != s.blobs.end()) part.assign(it->second.begin() + start, it->second.begin() + end);
    return give(s, &part, out_ptr, out_len);
}

extern "C" int32_t c_exists(void* ud, const char* uri, const uint8_t* hash, uint64_t size, int32_t* out) {
    auto& s = side(ud);
    s.record("exists", uri, size);
    std::lock_guard lock(s.mu);
    if (s.exists_writes) *out = s.blobs.contains(hex_of(hash)) ? 7 : 0;
    return s.status;
}

extern "C" void c_free(void* ud, uint8_t* ptr, size_t len) {
    auto& s = side(ud);
    std::lock_guard lock(s.mu);
    s.freed.emplace_back(ptr, len);
    if (!s.script_buffer) std::free(ptr);
}

constexpr BlobCallbackTable kTable{c_store, c_fetch, c_fetch_range, c_exists, c_free};

Bytes text(std::string_view s) { return Bytes::copy_from(s); }
BlobRef ref_of(const Bytes& b, std::string uri = "mesh:any") {
    return BlobRef::small(std::move(uri), crypto::blake3_hash(b.span()), b.size());
}

struct CallbackAdapterTest : ::testing::Test {
    std::shared_ptr<rt::Runtime> runtime = *rt::Runtime::create({.worker_threads = 2});
    Side c;
    std::shared_ptr<CallbackBlobAdapter> adapter = std::make_shared<CallbackBlobAdapter>("cb", kTable, &c);
    template <class T>
    T run(rt::Task<T> t) {
        return *rt::block_on(*runtime, std::move(t));
    }
};

TEST(CallbackTable, EveryFunctionIsRequired) {
    EXPECT_TRUE(CallbackBlobAdapter::table_complete(kTable));
    for (int missing = 0; missing < 5; ++missing) {
        BlobCallbackTable t = kTable;
        void** slots = reinterpret_cast<void**>(&t);
        slots[missing] = nullptr;
        EXPECT_FALSE(CallbackBlobAdapter::table_complete(t)) << missing;
    }
}

TEST_F(CallbackAdapterTest, OperationsReachTheCallbacksOnTheBlockingPool) {
    EXPECT_TRUE(adapter->schemes().empty());
    const Bytes payload = text("callback payload");
    const BlobRef ref = ref_of(payload, "file:///anything");
    ASSERT_TRUE(run(adapter->store(ref, payload)));
    EXPECT_EQ(c.last_uri, "file:///anything");
    EXPECT_EQ(c.last_size, payload.size());
    EXPECT_EQ(c.blobs.at(hash_hex(ref.hash)), payload.to_vector());
    EXPECT_FALSE(c.on_worker);
    EXPECT_TRUE(c.in_runtime);

    EXPECT_EQ(*run(adapter->fetch(ref)), payload.span());
    EXPECT_EQ(*run(adapter->fetch_range(ref, 9, 16)), text("payload").span());
    EXPECT_EQ(c.freed.size(), 2u);            // each returned buffer given back once
    EXPECT_TRUE(*run(adapter->exists(ref)));  // any non-zero answer is present
    EXPECT_FALSE(*run(adapter->exists(ref_of(text("absent")))));
    c.exists_writes = false;
    EXPECT_FALSE(*run(adapter->exists(ref)));  // an untouched answer is absent

    // The defaults call nothing.
    const size_t calls = c.calls.size();
    EXPECT_TRUE(run(adapter->delete_blob(ref)));
    EXPECT_TRUE(run(adapter->prefetch(ref)));
    EXPECT_EQ(run(adapter->stat(ref))->size, payload.size());
    EXPECT_EQ(c.calls.size(), calls);
}

TEST_F(CallbackAdapterTest, StatusTable) {
    struct Case {
        int32_t status;
        std::string text;  // with "<op>" for the operation's name
    };
    const Bytes payload = text("x");
    const BlobRef ref = ref_of(payload);
    for (const Case& k : {Case{-116, "blob scheme not supported: <op>"}, Case{-113, "blob not found: <op>"},
                          Case{-110, "blob ref decode failed: <op>"},
                          Case{-114, "blob backend error: <op>: substrate hash mismatch (caller returned wrong bytes)"},
                          Case{7, "blob backend error: <op>: code 7"}, Case{-1, "blob backend error: <op>: code -1"}}) {
        c.status = k.status;
        auto expect = [&](const std::string& op, const BlobError& e) {
            std::string want = k.text;
            want.replace(want.find("<op>"), 4, op);
            EXPECT_EQ(e.to_string(), want);
        };
        expect("store", run(adapter->store(ref, payload)).error());
        expect("fetch", run(adapter->fetch(ref)).error());
        expect("fetch_range", run(adapter->fetch_range(ref, 0, 1)).error());
        expect("exists", run(adapter->exists(ref)).error());
    }
    // A failed call's buffer is ignored: nothing is given back.
    c.status = 5;
    c.script_buffer = true;
    uint8_t byte = 0;
    c.ptr = &byte;
    c.len = 1;
    EXPECT_FALSE(run(adapter->fetch(ref)));
    EXPECT_TRUE(c.freed.empty());
}

TEST_F(CallbackAdapterTest, ReturnedBuffers) {
    const BlobRef ref = ref_of(text("whatever"));
    c.script_buffer = true;
    // A pointer with length 0: empty content, and the pointer is given back once.
    uint8_t byte = 0;
    c.ptr = &byte;
    c.len = 0;
    EXPECT_TRUE(run(adapter->fetch(ref))->empty());
    ASSERT_EQ(c.freed.size(), 1u);
    EXPECT_EQ(c.freed[0], std::make_pair(&byte, size_t{0}));
    // NULL with a length: refused, nothing given back.
    c.ptr = nullptr;
    c.len = 5;
    EXPECT_EQ(run(adapter->fetch(ref)).error().to_string(),
              "blob backend error: fetch: caller returned null pointer with non-zero len");
    EXPECT_EQ(run(adapter->fetch_range(ref, 0, 5)).error().to_string(),
              "blob backend error: fetch_range: caller returned null pointer with non-zero len");
    EXPECT_EQ(c.freed.size(), 1u);
    // NULL and 0: empty content.
    c.len = 0;
    EXPECT_TRUE(run(adapter->fetch(ref))->empty());
    EXPECT_EQ(c.freed.size(), 1u);
}

// A stated length is held to what was asked for (the reference's size, end - start of a range), since
// the library cannot see how long the buffer really is: a longer one is refused unread and given back.
TEST_F(CallbackAdapterTest, ALengthAboveWhatWasAskedIsRefusedAndGivenBack) {
    const BlobRef ref = ref_of(text("whatever"));  // 8 bytes
    c.script_buffer = true;
    uint8_t buffer[8] = {};
    c.ptr = buffer;
    struct Case {
        size_t len;
        uint64_t start, end;  // end 0: a whole fetch
        std::string error;    // empty: accepted
    };
    for (const Case& k : {
             Case{8, 0, 0, ""},
             Case{9, 0, 0, "blob backend error: fetch: caller returned 9 bytes where at most 8 were asked for"},
             Case{size_t{1} << 62, 0, 0,
                  "blob backend error: fetch: caller returned 4611686018427387904 bytes where at most 8 were asked "
                  "for"},
             Case{3, 2, 5, ""},
             Case{4, 2, 5, "blob backend error: fetch_range: caller returned 4 bytes where at most 3 were asked for"},
             Case{1, 5, 2, "blob backend error: fetch_range: caller returned 1 bytes where at most 0 were asked for"},
         }) {
        c.len = k.len;
        c.freed.clear();
        auto got = k.end ? run(adapter->fetch_range(ref, k.start, k.end)) : run(adapter->fetch(ref));
        if (k.error.empty()) {
            ASSERT_TRUE(got) << k.len;
            EXPECT_EQ(got->size(), k.len);
        } else {
            ASSERT_FALSE(got) << k.len;
            EXPECT_EQ(got.error().to_string(), k.error);
        }
        ASSERT_EQ(c.freed.size(), 1u) << k.len;
        EXPECT_EQ(c.freed[0], std::make_pair(static_cast<uint8_t*>(buffer), k.len));
    }
}

TEST_F(CallbackAdapterTest, RefusedBeforeAnyCall) {
    auto tree = *BlobRef::tree("mesh:t", Encoding::replicated(), Hash{1}, 10, 1);
    const std::string chunked =
        "blob backend error: CallbackBlobAdapter operates on Small blobs only; chunked blobs are dispatched at the "
        "substrate above";
    EXPECT_EQ(run(adapter->fetch(tree)).error().to_string(), chunked);
    EXPECT_EQ(run(adapter->store(tree, text("x"))).error().to_string(), chunked);
    EXPECT_EQ(run(adapter->fetch_range(tree, 0, 1)).error().to_string(), chunked);
    EXPECT_EQ(run(adapter->exists(tree)).error().to_string(), chunked);
    const BlobRef nul = ref_of(text("x"), std::string("abc\0def", 7));
    EXPECT_EQ(run(adapter->fetch(nul)).error().to_string(),
              "blob backend error: uri NUL: nul byte found in provided data at position: 3");
    EXPECT_TRUE(c.calls.empty());
}

TEST_F(CallbackAdapterTest, AFetchInFlightCompletesAfterTheAdapterIsUnregistered) {
    const Bytes payload = text("late");
    const BlobRef ref = ref_of(payload);
    c.blobs[hash_hex(ref.hash)] = payload.to_vector();
    ASSERT_TRUE(BlobAdapterRegistry::insert(adapter));
    auto held = *blob_adapter_registry_get("cb");
    adapter.reset();
    c.gate = true;
    auto fetching = rt::spawn(*runtime, [](std::shared_ptr<BlobAdapter> a, BlobRef r) -> rt::Task<BlobResult<Bytes>> {
        co_return co_await a->fetch(std::move(r));
    }(std::move(held), ref));
    {
        std::unique_lock lock(c.mu);
        c.cv.wait(lock, [&] { return c.entered; });
    }
    ASSERT_TRUE(BlobAdapterRegistry::remove("cb"));
    EXPECT_FALSE(blob_adapter_registry_get("cb"));
    {
        std::lock_guard lock(c.mu);
        c.gate = false;
        c.cv.notify_all();
    }
    auto got = fetching.join_blocking();
    ASSERT_TRUE(got && *got);
    EXPECT_EQ(**got, payload.span());
}

}  // namespace
}  // namespace qel::dataforts::callback_adapter_test

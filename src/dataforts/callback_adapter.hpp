#pragma once
// CallbackBlobAdapter: blob storage supplied by a C program as five functions and one opaque pointer.
// `store`, `fetch`, `fetch_range` and `exists` call the matching function on the runtime's blocking
// pool with the Small reference's URI (NUL-terminated), its 32-byte hash and its size; every other
// operation is the interface's default and calls nothing. Of what C returns the adapter checks only
// that a buffer is no longer than what was asked (the reference's size, or end - start of a range),
// so that it never reads past it: resolving callers verify the content.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "dataforts/adapter.hpp"

namespace qel::dataforts {

// The C caller's table, in this order; every function returns 0 for success except free_buffer.
extern "C" {
typedef int32_t (*BlobCallbackStoreFn)(void* user_data, const char* uri, const uint8_t* hash, uint64_t size,
                                       const uint8_t* data, size_t data_len);
typedef int32_t (*BlobCallbackFetchFn)(void* user_data, const char* uri, const uint8_t* hash, uint64_t size,
                                       uint8_t** out_ptr, size_t* out_len);
typedef int32_t (*BlobCallbackFetchRangeFn)(void* user_data, const char* uri, const uint8_t* hash, uint64_t size,
                                            uint64_t start, uint64_t end, uint8_t** out_ptr, size_t* out_len);
typedef int32_t (*BlobCallbackExistsFn)(void* user_data, const char* uri, const uint8_t* hash, uint64_t size,
                                        int32_t* out_exists);
// Takes back a buffer that fetch or fetch_range returned.
typedef void (*BlobCallbackFreeBufferFn)(void* user_data, uint8_t* ptr, size_t len);
}

struct BlobCallbackTable {
    BlobCallbackStoreFn store;
    BlobCallbackFetchFn fetch;
    BlobCallbackFetchRangeFn fetch_range;
    BlobCallbackExistsFn exists;
    BlobCallbackFreeBufferFn free_buffer;
};

class CallbackBlobAdapter final : public BlobAdapter {
public:
    // All five functions must be present (a registration refuses a table that lacks one).
    static bool table_complete(const BlobCallbackTable& table) noexcept;

    // Copies the five pointers; `user_data` is passed unchanged to every call and never dereferenced or
    // released here: the C caller owns it and keeps it valid while calls can still arrive.
    CallbackBlobAdapter(std::string id, const BlobCallbackTable& table, void* user_data);

    const std::string& id() const override { return id_; }
    rt::Task<BlobResult<void>> store(BlobRef ref, Bytes data) override;
    rt::Task<BlobResult<Bytes>> fetch(BlobRef ref) override;
    rt::Task<BlobResult<Bytes>> fetch_range(BlobRef ref, uint64_t start, uint64_t end) override;
    rt::Task<BlobResult<bool>> exists(BlobRef ref) override;

    struct UserData {
        void* ptr = nullptr;
    };

private:
    std::string id_;
    BlobCallbackTable table_;
    std::shared_ptr<const UserData> user_data_;
};

// The error a non-zero status of C operation `op` stands for.
BlobError callback_status_error(const char* op, int32_t status);

}  // namespace qel::dataforts

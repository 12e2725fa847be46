#pragma once
// What the blob faces share (blob_values.cpp: BlobRef and the three value classes; blob_adapter.cpp:
// ZereBlobAdapter and its awaitable twin; blob_registry.cpp: the adapter registry functions and the
// Python blob store; transfer.cpp: the transfer functions): the Python state of a reference and of an
// adapter, the argument conversions, the blob runtime and the error mapping.

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/bytes.hpp"
#include "boundary/common.hpp"
#include "boundary/registry.hpp"
#include "boundary/runtimes.hpp"
#include "dataforts/blob_ref.hpp"
#include "dataforts/errors.hpp"
#include "runtime/runtime.hpp"

namespace qel::dataforts {
class ZereBlobAdapter;
}

namespace qel::py {

struct BlobRefObject {
    dataforts::BlobRef ref;
};

// Encoding: "replicated", or "reed_solomon" with k and m.
struct EncodingObject {
    std::string kind;
    std::optional<uint8_t> k, m;
};

// The core adapter as the Python objects hold it (ZereBlobAdapter and its awaitable twins share one).
// An adapter attached to a node holds the node's sockets (its transfer link), which must go before
// the runtime that drives them: each attach keeps that mesh's runtime here, released after the adapter.
class BlobAdapterCore {
public:
    explicit BlobAdapterCore(std::shared_ptr<dataforts::ZereBlobAdapter> a) : adapter_(std::move(a)) {}
    BlobAdapterCore(const BlobAdapterCore&) = delete;
    BlobAdapterCore& operator=(const BlobAdapterCore&) = delete;
    ~BlobAdapterCore();
    const std::shared_ptr<dataforts::ZereBlobAdapter>& adapter() const noexcept { return adapter_; }
    // With the interpreter lock held.
    void keep_runtime(std::shared_ptr<RuntimeGuard> guard);

private:
    std::shared_ptr<dataforts::ZereBlobAdapter> adapter_;
    std::vector<std::shared_ptr<RuntimeGuard>> runtimes_;  // under the interpreter lock
};

struct ZereBlobAdapterObject {
    std::string adapter_id;
    std::shared_ptr<BlobAdapterCore> hold;
    const std::shared_ptr<dataforts::ZereBlobAdapter>& core() const noexcept { return hold->adapter(); }
};

// The runtime every blocking blob call waits on: one per process, a worker per processor, made on
// first use and kept until the process ends. CortexError when it cannot be built.
rt::RuntimeHandle blob_runtime();

// BlobError with the store error's display text.
[[noreturn]] void raise_blob_error(const dataforts::BlobError& e);

// A BlobRef argument (an instance of BlobRef or a subclass): a copy of its value.
dataforts::BlobRef blob_ref_arg(pyb::handle h, const char* name);
// A new BlobRef object over `ref`.
pyb::object wrap_blob_ref(dataforts::BlobRef ref);
// A bytes argument (bytes or a subclass), copied into an owned buffer.
Bytes copy_bytes_arg(pyb::handle h, const char* name);
// A ZereBlobAdapter argument: its core adapter, or the holder the Python objects share.
std::shared_ptr<dataforts::ZereBlobAdapter> blob_adapter_arg(pyb::handle h, const char* name);
std::shared_ptr<BlobAdapterCore> blob_adapter_hold_arg(pyb::handle h, const char* name);
pyb::bytes py_bytes(std::span<const uint8_t> s);

void register_blob_values(Registrar& r);    // BlobRef, BandwidthClass, ChunkingStrategy, Encoding
void register_blob_adapters(Registrar& r);  // ZereBlobAdapter, AsyncZereBlobAdapter
void register_blob_functions(Registrar& r);  // the ten registry, publish and resolve functions
void register_transfer_functions(Registrar& r);  // the five blob and directory transfer functions

}  // namespace qel::py

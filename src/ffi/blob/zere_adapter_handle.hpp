#pragma once
// The mesh blob adapter's handle block: one shared ZereBlobAdapter behind the kind tag, the in-flight
// counter and the closed flag. The transfer exports take it to serve the adapter to peers.

#include <memory>

#include "dataforts/zere_adapter.hpp"
#include "ffi/handle_kind.hpp"

struct ZereBlobAdapterHandle final
    : qel::ffi::TaggedHandle<qel::ffi::HandleKind::ZereBlobAdapter, std::shared_ptr<qel::dataforts::ZereBlobAdapter>> {
    using TaggedHandle::TaggedHandle;
};

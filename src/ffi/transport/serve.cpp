// Serving a mesh blob adapter to a node's peers: installs a blob-transfer engine over the adapter's
// chunks (replacing any engine before it), through which the node answers peers' requests and the
// adapter reads chunks it lacks. Synchronous: it enters no runtime, so any thread may call it.
#include <cstdint>
#include <memory>

#include "dataforts/zere_adapter.hpp"
#include "ffi/blob/zere_adapter_handle.hpp"
#include "ffi/zere/handle.hpp"
#include "qel.h"

extern "C" {

QEL_EXPORT int32_t qel_serve_blob_transfer(ZereHandle* zere, ZereBlobAdapterHandle* adapter) {
    using namespace qel::ffi;
    if (!zere::is_mesh_handle(zere) || !has_kind(adapter, ZereBlobAdapterHandle::kKind))
        return QEL_TRANSFER_NULL_POINTER;
    std::shared_ptr<qel::zere::node::ZereNode> node;
    {
        auto call = zere::enter(zere);
        if (!call) return QEL_TRANSFER_CLOSED;
        node = zere->node;
    }
    std::shared_ptr<qel::dataforts::ZereBlobAdapter> blobs;
    {
        auto call = admit_tagged(adapter);
        if (!call) return QEL_TRANSFER_CLOSED;
        blobs = *adapter->state;
    }
    try {
        blobs->attach(*node);
        return QEL_TRANSFER_OK;
    } catch (...) {
        return QEL_TRANSFER_FAULT;
    }
}

}  // extern "C"

// The blob adapter registry from C: file-system and callback adapters registered under an id, removal
// and look-up. None of these exports enters a runtime, so any thread may call them.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "dataforts/callback_adapter.hpp"
#include "dataforts/fs_adapter.hpp"
#include "dataforts/registry.hpp"
#include "ffi/blob/codes.hpp"
#include "qel.h"

namespace {

using qel::ffi::blob::blob_text;

int32_t insert(std::shared_ptr<qel::dataforts::BlobAdapter> adapter) {
    return qel::dataforts::BlobAdapterRegistry::insert(std::move(adapter)) ? QEL_BLOB_OK : QEL_BLOB_DUPLICATE_ID;
}

}  // namespace

extern "C" {

QEL_EXPORT int32_t qel_blob_register_fs_adapter(const char* adapter_id, const char* root) {
    auto id = blob_text(adapter_id);
    if (!id) return QEL_BLOB_INVALID_TEXT;
    auto dir = blob_text(root);
    if (!dir) return QEL_BLOB_INVALID_TEXT;
    return insert(std::make_shared<qel::dataforts::FileSystemAdapter>(std::move(*id), std::filesystem::path(*dir)));
}

QEL_EXPORT int32_t qel_blob_unregister_adapter(const char* adapter_id) {
    auto id = blob_text(adapter_id);
    if (!id) return QEL_BLOB_INVALID_TEXT;
    return qel::dataforts::BlobAdapterRegistry::remove(*id) ? 1 : 0;
}

QEL_EXPORT int32_t qel_blob_adapter_registered(const char* adapter_id) {
    auto id = blob_text(adapter_id);
    if (!id) return QEL_BLOB_INVALID_TEXT;
    return qel::dataforts::blob_adapter_registry_get(*id) ? 1 : 0;
}

QEL_EXPORT int32_t qel_blob_register_callback_adapter(const char* adapter_id, const QelBlobCallbacks* callbacks,
                                                      void* user_data) {
    if (callbacks == nullptr) return QEL_BLOB_NULL_POINTER;
    auto id = blob_text(adapter_id);
    if (!id) return QEL_BLOB_INVALID_TEXT;
    const qel::dataforts::BlobCallbackTable table{callbacks->store, callbacks->fetch, callbacks->fetch_range,
                                                  callbacks->exists, callbacks->free_buffer};
    if (!qel::dataforts::CallbackBlobAdapter::table_complete(table)) return QEL_BLOB_BACKEND;
    return insert(std::make_shared<qel::dataforts::CallbackBlobAdapter>(std::move(*id), table, user_data));
}

}  // extern "C"

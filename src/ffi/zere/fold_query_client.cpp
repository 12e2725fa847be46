// The fold-query client exports: qel_fold_query_client_new, _free, _set_deadline, _set_ttl,
// _invalidate_cache, _invalidate_target, _query_latest, _query_summarize_now and
// qel_fold_query_last_error_detail. Query failures are status values written through out_code (see
// qel.h), the failure's text is kept on the handle.
#include <chrono>
#include <string>

#include "ffi/zere/handle.hpp"
#include "ffi/zere/remote_client.hpp"
#include "zere/rpc/client/fold_query_client.hpp"
#include "zere/rpc/client/zere_rpc.hpp"

using qel::zere::folds::FoldQueryClient;
using qel::zere::folds::FoldQueryClientError;

struct FoldQueryClientHandle
    : qel::ffi::zere::RemoteClientHandle<qel::ffi::HandleKind::FoldQueryClient, FoldQueryClient> {};

namespace qel::ffi::zere {
namespace {

int32_t code_of(const FoldQueryClientError& e) noexcept {
    switch (e.kind) {
        case FoldQueryClientError::Kind::Rpc: return QEL_FOLD_QUERY_RPC;
        case FoldQueryClientError::Kind::Codec:
        case FoldQueryClientError::Kind::ServerDecode: return QEL_FOLD_QUERY_CODEC;
        case FoldQueryClientError::Kind::UnknownKind: return QEL_FOLD_QUERY_UNKNOWN_KIND;
    }
    return QEL_FOLD_QUERY_CODEC;
}

char* run_query(FoldQueryClientHandle* client, uint64_t target, uint16_t kind, int32_t* out_code, bool summarize_now) {
    if (out_code == nullptr) return nullptr;
    return guarded<char*>(nullptr, [&]() -> char* {
        if (!FoldQueryClientHandle::is_client(client)) {
            *out_code = QEL_FOLD_QUERY_INVALID_ARGUMENT;
            return nullptr;
        }
        auto held = client->snapshot();
        if (!held) {
            *out_code = QEL_FOLD_QUERY_INVALID_ARGUMENT;
            return nullptr;
        }
        auto r = summarize_now ? run_blocking(held->client.query_summarize_now(target, kind))
                               : run_blocking(held->client.query_latest(target, kind));
        if (!r) {
            client->record_failure(r.error().to_string());
            *out_code = code_of(r.error());
            return nullptr;
        }
        *out_code = QEL_FOLD_QUERY_OK;
        return heap_c_string(qel::zere::folds::summaries_to_json(*r));
    });
}

}  // namespace
}  // namespace qel::ffi::zere

using namespace qel::ffi;
using namespace qel::ffi::zere;

extern "C" {

QEL_EXPORT FoldQueryClientHandle* qel_fold_query_client_new(ZereHandle* zere) {
    return new_remote_client<FoldQueryClientHandle>(zere);
}

QEL_EXPORT void qel_fold_query_client_free(FoldQueryClientHandle* client) {
    if (!FoldQueryClientHandle::is_client(client)) return;
    client->release();
}

QEL_EXPORT void qel_fold_query_client_set_deadline(FoldQueryClientHandle* client, uint64_t millis) {
    if (!FoldQueryClientHandle::is_client(client)) return;
    guarded<int>(0, [&] {
        const auto deadline =
            millis == 0 ? std::chrono::nanoseconds(qel::zere::folds::kFoldQueryDefaultDeadline) : millis_of(millis);
        client->update([deadline](FoldQueryClient& c) { c.with_deadline(deadline); });
        return 0;
    });
}

QEL_EXPORT void qel_fold_query_client_set_ttl(FoldQueryClientHandle* client, uint64_t millis) {
    if (!FoldQueryClientHandle::is_client(client)) return;
    guarded<int>(0, [&] {
        client->update([millis](FoldQueryClient& c) { c.with_ttl(millis_of(millis)); });
        return 0;
    });
}

QEL_EXPORT void qel_fold_query_client_invalidate_cache(FoldQueryClientHandle* client) {
    if (!FoldQueryClientHandle::is_client(client)) return;
    guarded<int>(0, [&] {
        if (auto held = client->snapshot()) held->client.invalidate_cache();
        return 0;
    });
}

QEL_EXPORT void qel_fold_query_client_invalidate_target(FoldQueryClientHandle* client, uint64_t target_node_id) {
    if (!FoldQueryClientHandle::is_client(client)) return;
    guarded<int>(0, [&] {
        if (auto held = client->snapshot()) held->client.invalidate_target(target_node_id);
        return 0;
    });
}

QEL_EXPORT char* qel_fold_query_client_query_latest(FoldQueryClientHandle* client, uint64_t target_node_id,
                                                    uint16_t kind, int32_t* out_code) {
    return run_query(client, target_node_id, kind, out_code, false);
}

QEL_EXPORT char* qel_fold_query_client_query_summarize_now(FoldQueryClientHandle* client, uint64_t target_node_id,
                                                           uint16_t kind, int32_t* out_code) {
    return run_query(client, target_node_id, kind, out_code, true);
}

QEL_EXPORT char* qel_fold_query_last_error_detail(FoldQueryClientHandle* client) {
    if (!FoldQueryClientHandle::is_client(client)) return nullptr;
    return guarded<char*>(nullptr, [&] { return client->last_error_copy(); });
}

}  // extern "C"

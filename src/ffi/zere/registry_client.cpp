// The registry-client exports: qel_registry_client_new, _set_deadline, _list, _spawn, _unregister,
// _free and qel_registry_last_error_detail. Failures are kind codes written through out_code (see
// qel.h), the failure's text is kept on the handle.
#include <chrono>
#include <string>
#include <vector>

#include "ffi/zere/handle.hpp"
#include "ffi/zere/remote_client.hpp"
#include "zere/aggregator/registry_client.hpp"
#include "zere/rpc/client/zere_rpc.hpp"

using qel::zere::aggregator::RegistryClient;
using qel::zere::aggregator::RegistryClientError;
using qel::zere::aggregator::RegistryError;
using qel::zere::aggregator::RegistryGroupSummary;

struct RegistryClientHandle : qel::ffi::zere::RemoteClientHandle<qel::ffi::HandleKind::RegistryClient, RegistryClient> {
};

namespace qel::ffi::zere {
namespace {

constexpr int32_t kInvalidArgument = QEL_REGISTRY_INVALID_ARGUMENT;

void put(int32_t* out_code, int32_t code) noexcept {
    if (out_code != nullptr) *out_code = code;
}

bool valid_name(const char* text) noexcept { return text != nullptr && utf8_text(text).has_value(); }

int32_t code_of(const RegistryClientError& e) noexcept {
    switch (e.kind) {
        case RegistryClientError::Kind::Rpc: return QEL_REGISTRY_RPC;
        case RegistryClientError::Kind::Codec: return QEL_REGISTRY_CODEC;
        case RegistryClientError::Kind::Server: break;
    }
    switch (e.server.kind) {
        case RegistryError::Kind::DecodeFailed: return QEL_REGISTRY_CODEC;
        case RegistryError::Kind::UnknownTemplate: return QEL_REGISTRY_UNKNOWN_TEMPLATE;
        case RegistryError::Kind::DuplicateGroupName: return QEL_REGISTRY_DUPLICATE_GROUP_NAME;
        case RegistryError::Kind::SpawnRejected: return QEL_REGISTRY_SPAWN_REJECTED;
        case RegistryError::Kind::SpawnNotSupported: return QEL_REGISTRY_SPAWN_NOT_SUPPORTED;
        case RegistryError::Kind::UnknownGroup: return QEL_REGISTRY_UNKNOWN_GROUP;
        case RegistryError::Kind::ScaleRejected: return QEL_REGISTRY_SCALE_REJECTED;
        case RegistryError::Kind::ScaleNotSupported: return QEL_REGISTRY_SCALE_NOT_SUPPORTED;
        case RegistryError::Kind::Unauthorized: return QEL_REGISTRY_UNAUTHORIZED;
    }
    return QEL_REGISTRY_CODEC;
}

// Records the failure's text and returns its code.
int32_t fail(RegistryClientHandle* client, const RegistryClientError& e) {
    client->record_failure(e.to_string());
    return code_of(e);
}

std::chrono::nanoseconds deadline_of(uint64_t millis) noexcept {
    if (millis == 0) return qel::zere::aggregator::kRegistryDefaultDeadline;
    return millis_of(millis);
}

}  // namespace
}  // namespace qel::ffi::zere

using namespace qel::ffi;
using namespace qel::ffi::zere;

extern "C" {

QEL_EXPORT RegistryClientHandle* qel_registry_client_new(ZereHandle* zere) {
    return new_remote_client<RegistryClientHandle>(zere);
}

QEL_EXPORT void qel_registry_client_set_deadline(RegistryClientHandle* client, uint64_t millis) {
    if (!RegistryClientHandle::is_client(client)) return;
    guarded<int>(0, [&] {
        client->update([millis](RegistryClient& c) { c.with_deadline(deadline_of(millis)); });
        return 0;
    });
}

QEL_EXPORT char* qel_registry_client_list(RegistryClientHandle* client, uint64_t target_node_id, int32_t* out_code) {
    if (out_code == nullptr) return nullptr;
    return guarded<char*>(nullptr, [&]() -> char* {
        if (!RegistryClientHandle::is_client(client)) {
            *out_code = kInvalidArgument;
            return nullptr;
        }
        auto held = client->snapshot();
        if (!held) {
            *out_code = kInvalidArgument;
            return nullptr;
        }
        auto r = run_blocking(held->client.list(target_node_id));
        if (!r) {
            *out_code = fail(client, r.error());
            return nullptr;
        }
        std::string json = "[";
        for (size_t i = 0; i < r->size(); ++i) {
            if (i) json.push_back(',');
            json += (*r)[i].view_json();
        }
        json.push_back(']');
        *out_code = QEL_REGISTRY_OK;
        return heap_c_string(json);
    });
}

QEL_EXPORT char* qel_registry_client_spawn(RegistryClientHandle* client, uint64_t target_node_id,
                                           const char* template_name, const char* group_name, uint8_t replica_count,
                                           int32_t* out_code) {
    return guarded<char*>(nullptr, [&]() -> char* {
        if (!valid_name(template_name) || !valid_name(group_name) || !RegistryClientHandle::is_client(client)) {
            put(out_code, kInvalidArgument);
            return nullptr;
        }
        std::string template_text(template_name);
        std::string group_text(group_name);
        auto held = client->snapshot();
        if (!held) {
            put(out_code, kInvalidArgument);
            return nullptr;
        }
        auto r = run_blocking(
            held->client.spawn(target_node_id, std::move(template_text), std::move(group_text), replica_count));
        if (!r) {
            put(out_code, fail(client, r.error()));
            return nullptr;
        }
        put(out_code, QEL_REGISTRY_OK);
        return heap_c_string(r->view_json());
    });
}

QEL_EXPORT int32_t qel_registry_client_unregister(RegistryClientHandle* client, uint64_t target_node_id,
                                                  const char* group_name, int32_t* out_code) {
    return guarded<int32_t>(-1, [&]() -> int32_t {
        if (!RegistryClientHandle::is_client(client) || !valid_name(group_name)) {
            put(out_code, kInvalidArgument);
            return -1;
        }
        std::string group_text(group_name);
        auto held = client->snapshot();
        if (!held) {
            put(out_code, kInvalidArgument);
            return -1;
        }
        auto r = run_blocking(held->client.unregister(target_node_id, std::move(group_text)));
        if (!r) {
            put(out_code, fail(client, r.error()));
            return -1;
        }
        put(out_code, QEL_REGISTRY_OK);
        return *r ? 1 : 0;
    });
}

QEL_EXPORT void qel_registry_client_free(RegistryClientHandle* client) {
    if (!RegistryClientHandle::is_client(client)) return;
    client->release();
}

QEL_EXPORT char* qel_registry_last_error_detail(RegistryClientHandle* client) {
    if (!RegistryClientHandle::is_client(client)) return nullptr;
    return guarded<char*>(nullptr, [&] { return client->last_error_copy(); });
}

}  // extern "C"

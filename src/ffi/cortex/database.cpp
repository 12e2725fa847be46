// The combined database: open (plain or from a snapshot bundle), the model accessors, close, free and
// the snapshot bundle. The configuration (and the bundle) are read before the manager handle is
// entered; the opens block on the cortex runtime, everything else runs on the calling thread.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <span>
#include <string_view>
#include <utility>

#include "ffi/cortex/handles.hpp"
#include "ffi/cortex/records.hpp"
#include "ffi/redex/handles.hpp"
#include "qel.h"

using qel::ffi::admit_tagged;
using qel::ffi::guarded;
using qel::ffi::has_kind;
using qel::ffi::kHandleClosed;
using qel::ffi::kInternal;
using qel::ffi::kMalformed;
using qel::ffi::kNullPointer;
using qel::ffi::kOk;
namespace fc = qel::ffi::cortex;

namespace {

int32_t open_db(RedexHandle* redex, const char* config_json, std::optional<std::span<const uint8_t>> bundle_bytes,
                QelDbHandle** out_db) {
    auto config = fc::read_qeldb_config(std::string_view(config_json));
    if (!config) return static_cast<int32_t>(config.error());
    std::optional<qel::cortex::QelDbSnapshotBundle> bundle;
    if (bundle_bytes) {
        if (bundle_bytes->size() > static_cast<size_t>(INT64_MAX)) return kMalformed;
        auto decoded = qel::cortex::decode_qeldb_bundle(*bundle_bytes);
        if (!decoded) return fc::kDatabase;
        bundle = std::move(*decoded);
    }
    auto call = admit_tagged(redex);
    if (!call) return kHandleClosed;
    std::shared_ptr<qel::redex::Redex> manager = *redex->state;
    auto opened = fc::block_on(qel::cortex::QelDb::open_from_snapshot(manager, *config, std::move(bundle)));
    if (!opened || !*opened) return fc::kDatabase;
    *out_db = qel::ffi::new_tagged<QelDbHandle>(fc::DbSlot{std::move(manager), std::move(**opened)});
    return kOk;
}

template <class Handle, class Pick>
int32_t take_model(QelDbHandle* db, Handle** out, Pick&& pick) {
    if (!has_kind(db, QelDbHandle::kKind) || out == nullptr) return kNullPointer;
    *out = nullptr;
    return guarded<int32_t>(kInternal, [&]() -> int32_t {
        auto call = admit_tagged(db);
        if (!call) return kHandleClosed;
        auto slot = pick(*db->state);
        if (!slot) return fc::kDatabase;
        *out = qel::ffi::new_tagged<Handle>(std::move(*slot));
        return kOk;
    });
}

}  // namespace

extern "C" {

QEL_EXPORT int32_t qel_qeldb_open(RedexHandle* redex, const char* config_json, QelDbHandle** out_db) {
    if (!has_kind(redex, RedexHandle::kKind) || out_db == nullptr) return kNullPointer;
    *out_db = nullptr;
    if (config_json == nullptr) return kNullPointer;
    return guarded<int32_t>(kInternal, [&] { return open_db(redex, config_json, std::nullopt, out_db); });
}

QEL_EXPORT int32_t qel_qeldb_open_from_snapshot(RedexHandle* redex, const char* config_json, const uint8_t* bundle,
                                                size_t bundle_len, QelDbHandle** out_db) {
    if (!has_kind(redex, RedexHandle::kKind) || out_db == nullptr) return kNullPointer;
    *out_db = nullptr;
    if (bundle == nullptr && bundle_len != 0) return kNullPointer;
    if (config_json == nullptr) return kNullPointer;
    return guarded<int32_t>(kInternal, [&] {
        std::optional<std::span<const uint8_t>> bytes;
        if (bundle_len != 0) bytes.emplace(bundle, bundle_len);
        return open_db(redex, config_json, bytes, out_db);
    });
}

QEL_EXPORT int32_t qel_qeldb_tasks(QelDbHandle* db, TasksAdapterHandle** out_adapter) {
    return take_model(db, out_adapter, [](const fc::DbSlot& s) {
        std::optional<fc::AdapterSlot<qel::cortex::TasksAdapter>> slot;
        if (s.db.tasks()) slot.emplace(fc::AdapterSlot<qel::cortex::TasksAdapter>{*s.db.tasks(), s.tasks_counters});
        return slot;
    });
}

QEL_EXPORT int32_t qel_qeldb_memories(QelDbHandle* db, MemoriesAdapterHandle** out_adapter) {
    return take_model(db, out_adapter, [](const fc::DbSlot& s) {
        std::optional<fc::AdapterSlot<qel::cortex::MemoriesAdapter>> slot;
        if (s.db.memories())
            slot.emplace(fc::AdapterSlot<qel::cortex::MemoriesAdapter>{*s.db.memories(), s.memories_counters});
        return slot;
    });
}

QEL_EXPORT int32_t qel_qeldb_close(QelDbHandle* db) {
    if (!has_kind(db, QelDbHandle::kKind)) return kNullPointer;
    return guarded<int32_t>(kInternal, [&]() -> int32_t {
        auto call = admit_tagged(db);
        if (!call) return kHandleClosed;
        db->state->db.close();
        return kOk;
    });
}

QEL_EXPORT void qel_qeldb_free(QelDbHandle* db) { qel::ffi::release_tagged(db); }

QEL_EXPORT int32_t qel_qeldb_snapshot(QelDbHandle* db, uint8_t** out_bundle, size_t* out_len) {
    if (!has_kind(db, QelDbHandle::kKind) || out_bundle == nullptr || out_len == nullptr) return kNullPointer;
    *out_bundle = nullptr;
    *out_len = 0;
    return guarded<int32_t>(fc::kDatabase, [&]() -> int32_t {
        auto call = admit_tagged(db);
        if (!call) return kHandleClosed;
        const std::vector<uint8_t> bytes = qel::cortex::encode_qeldb_bundle(db->state->db.snapshot());
        auto* buf = static_cast<uint8_t*>(std::malloc(bytes.empty() ? 1 : bytes.size()));
        if (buf == nullptr) return fc::kDatabase;
        std::memcpy(buf, bytes.data(), bytes.size());
        *out_bundle = buf;
        *out_len = bytes.size();
        return kOk;
    });
}

QEL_EXPORT void qel_qeldb_free_bundle(uint8_t* bundle, size_t len) {
    if (bundle == nullptr || len == 0) return;
    std::free(bundle);
}

}  // extern "C"

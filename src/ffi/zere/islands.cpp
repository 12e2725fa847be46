// Islands: qel_zere_match_islands (on the calling thread), qel_zere_claim_island, qel_zere_reserve_island,
// qel_zere_release_island and qel_zere_publish_island_topology (each waits on the mesh runtime).
// A refused criteria text or island record is -140.
#include <algorithm>

#include "ffi/zere/handle.hpp"
#include "ffi/zere/island_records.hpp"
#include "zere/folds/folds.hpp"
#include "zere/islands/component.hpp"
#include "zere/islands/matching.hpp"
#include "zere/islands/publish.hpp"

using namespace qel;
using namespace qel::ffi;
using namespace qel::ffi::zere;
namespace isl = qel::zere::islands;

namespace {

inline constexpr int32_t kIslandRecordJson = QEL_ERR_ZERE_ISLAND_JSON;

// The criteria text as IslandCriteria, or -2 / -140.
int32_t island_criteria(const char* criteria_json, isl::IslandCriteria& out) {
    auto text = utf8_text(criteria_json);
    if (!text) return kInvalidUtf8;
    return gang_criteria_from(*text, out) ? kOk : kIslandRecordJson;
}

std::vector<uint64_t> island_match_on(const qel::zere::node::ZereNode& node, const isl::IslandCriteria& criteria) {
    return isl::match_islands(*node.folds()->capability_index, *node.folds()->topology_fold,
                              *node.islands()->excluded_hosts, criteria);
}

int32_t island_match(ZereHandle* zere, const char* criteria_json, uint64_t* out_ids, uint64_t capacity,
                     uint64_t* out_count) {
    auto call = enter(zere);
    if (!call) return kHandleClosed;
    isl::IslandCriteria criteria;
    if (const int32_t rc = island_criteria(criteria_json, criteria); rc != kOk) return rc;
    const auto ids = island_match_on(*zere->node, criteria);
    if (out_ids != nullptr) std::copy_n(ids.begin(), std::min<uint64_t>(capacity, ids.size()), out_ids);
    *out_count = ids.size();
    return kOk;
}

// A reservation outcome or failure as (status, outcome): connection-kind failures -111, others -114;
// a run ended by the node's shutdown or the handle's free is -111 (no connection to work with).
template <class T>
int32_t island_status(const std::optional<Result<T, AdapterError>>& ran) {
    if (!ran) return kConnection;
    if (!*ran) return adapter_error_code(ran->error());
    return kOk;
}

int32_t island_claim(ZereHandle* zere, const char* criteria_json, uint64_t until_unix_us, int32_t* out_claimed,
                     uint64_t* out_island) {
    auto call = enter(zere);
    if (!call) return kHandleClosed;
    isl::IslandCriteria criteria;
    if (const int32_t rc = island_criteria(criteria_json, criteria); rc != kOk) return rc;
    mesh_runtime();
    if (stopped(zere)) return kConnection;
    auto ctx = isl::IslandContext::from_node(*zere->node);
    auto ran = run_until_stopped(zere, isl::claim_island(std::move(ctx), std::move(criteria), until_unix_us));
    if (const int32_t rc = island_status(ran); rc != kOk) return rc;
    if (const auto& won = **ran) {
        *out_claimed = 1;
        *out_island = *won;
    }
    return kOk;
}

int32_t island_reserve(ZereHandle* zere, uint64_t island, std::optional<uint64_t> until_unix_us, int32_t* out_outcome) {
    auto call = enter(zere);
    if (!call) return kHandleClosed;
    mesh_runtime();
    if (stopped(zere)) return kConnection;
    auto ctx = isl::IslandContext::from_node(*zere->node);
    auto ran = until_unix_us ? run_until_stopped(zere, isl::reserve_island(std::move(ctx), island, *until_unix_us))
                             : run_until_stopped(zere, isl::release_island(std::move(ctx), island));
    if (const int32_t rc = island_status(ran); rc != kOk) return rc;
    *out_outcome = static_cast<int32_t>(**ran);
    return kOk;
}

int32_t island_publish(ZereHandle* zere, const char* record_json, uint64_t* out_peers) {
    auto call = enter(zere);
    if (!call) return kHandleClosed;
    auto text = utf8_text(record_json);
    if (!text) return kInvalidUtf8;
    qel::zere::folds::IslandTopology island;
    if (!island_record_from(*text, island)) return kIslandRecordJson;
    mesh_runtime();
    if (stopped(zere)) return kConnection;
    auto ctx = isl::IslandContext::from_node(*zere->node);
    auto ran = run_until_stopped(zere, isl::publish_island_topology(std::move(ctx), std::move(island)));
    if (const int32_t rc = island_status(ran); rc != kOk) return rc;
    if (out_peers != nullptr) *out_peers = **ran;
    return kOk;
}

}  // namespace

extern "C" {

QEL_EXPORT int32_t qel_zere_match_islands(ZereHandle* zere, const char* criteria_json, uint64_t* out_island_ids,
                                          size_t capacity, uint64_t* out_count) {
    if (!is_mesh_handle(zere) || criteria_json == nullptr || out_count == nullptr) return kNullPointer;
    return guarded<int32_t>(kInternal,
                            [&] { return island_match(zere, criteria_json, out_island_ids, capacity, out_count); });
}

QEL_EXPORT int32_t qel_zere_claim_island(ZereHandle* zere, const char* criteria_json, uint64_t until_unix_us,
                                         int32_t* out_claimed, uint64_t* out_island_id) {
    if (!is_mesh_handle(zere) || criteria_json == nullptr || out_claimed == nullptr || out_island_id == nullptr)
        return kNullPointer;
    *out_claimed = 0;
    *out_island_id = 0;
    return guarded<int32_t>(
        kInternal, [&] { return island_claim(zere, criteria_json, until_unix_us, out_claimed, out_island_id); });
}

QEL_EXPORT int32_t qel_zere_reserve_island(ZereHandle* zere, uint64_t island_id, uint64_t until_unix_us,
                                           int32_t* out_outcome) {
    if (!is_mesh_handle(zere) || out_outcome == nullptr) return kNullPointer;
    return guarded<int32_t>(kInternal, [&] { return island_reserve(zere, island_id, until_unix_us, out_outcome); });
}

QEL_EXPORT int32_t qel_zere_release_island(ZereHandle* zere, uint64_t island_id, int32_t* out_outcome) {
    if (!is_mesh_handle(zere) || out_outcome == nullptr) return kNullPointer;
    return guarded<int32_t>(kInternal, [&] { return island_reserve(zere, island_id, std::nullopt, out_outcome); });
}

QEL_EXPORT int32_t qel_zere_publish_island_topology(ZereHandle* zere, const char* record_json, uint64_t* out_peers) {
    if (!is_mesh_handle(zere) || record_json == nullptr) return kNullPointer;
    return guarded<int32_t>(kInternal, [&] { return island_publish(zere, record_json, out_peers); });
}

}  // extern "C"

// Capabilities: qel_zere_announce_capabilities (waits for the announcement on the mesh runtime) and
// the four node-finding exports, which read the node's capability index on the calling thread.
#include <algorithm>
#include <string>

#include "base/json_record.hpp"
#include "ffi/capability_json.hpp"
#include "ffi/last_error.hpp"
#include "ffi/zere/capability_records.hpp"
#include "ffi/zere/handle.hpp"
#include "zere/announce/attempt.hpp"
#include "zere/folds/capability_queries.hpp"

using namespace qel;
using namespace qel::ffi;
using namespace qel::ffi::zere;
namespace capq = qel::zere::capability;

namespace {

inline constexpr int32_t kCapsAnnounce = QEL_ERR_ZERE_ANNOUNCE;
inline constexpr int32_t kCapsTooLarge = QEL_ERR_ZERE_ANNOUNCE_SIZE;
inline constexpr int32_t kCapsScope = QEL_ERR_ZERE_SCOPE;

rt::Task<qel::zere::announce::AnnounceResult> caps_announce_task(std::shared_ptr<qel::zere::node::ZereNode> node,
                                                                 capq::CapabilitySet set) {
    auto r = co_await qel::zere::announce::announce_capabilities(node->announce(), std::move(set));
    co_return r;
}

int32_t caps_announce(ZereHandle* zere, const char* json) {
    auto call = enter(zere);
    if (!call) return kHandleClosed;
    auto text = utf8_text(json);
    if (!text) return kInvalidUtf8;
    json_record::Json doc;
    auto rec = json_record::read_text(*text, kCapabilitySetSpec, doc);
    if (!rec) return kMalformed;
    auto set = capability_set_into(*rec);
    if (!set) return kMalformed;
    // The runtime guard runs here, after the JSON: a bad text from a runtime thread is still -3.
    mesh_runtime();
    if (stopped(zere)) return kCapsAnnounce;
    auto node = zere->node;
    auto ran = run_until_stopped(zere, caps_announce_task(std::move(node), std::move(*set)));
    if (!ran) return kCapsAnnounce;
    if (!*ran)
        return fail(qel::zere::announce::is_oversized_announcement(ran->error()) ? kCapsTooLarge : kCapsAnnounce,
                    ran->error().to_string());
    return kOk;
}

// The node-id list: ascending, once each, "[]" for none.
std::string caps_id_list(std::vector<uint64_t> ids) {
    std::sort(ids.begin(), ids.end());
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    std::string out = "[";
    for (size_t i = 0; i < ids.size(); ++i) {
        if (i) out += ',';
        out += std::to_string(ids[i]);
    }
    out += ']';
    return out;
}

// What a find call reads: the filter or requirement text and, for the scoped members, the scope text.
struct CapsFindInput {
    json_record::Json first_doc;
    json_record::Json scope_doc;
    std::optional<json_record::Record> first;
    std::optional<capq::ScopeFilter> scope;
};

// Both UTF-8 checks, both reads, then the conversions (first the filter or requirement, then the
// scope); 0 or the code of the first failure. `convert_first` converts the first record.
template <class Convert>
int32_t caps_read_inputs(const char* first_text, const json_record::RecordSpec& spec, const char* scope_text,
                         CapsFindInput& in, Convert&& convert_first) {
    auto first = utf8_text(first_text);
    if (!first) return kInvalidUtf8;
    std::optional<std::string_view> scope;
    if (scope_text != nullptr) {
        scope = utf8_text(scope_text);
        if (!scope) return kInvalidUtf8;
    }
    auto rec = json_record::read_text(*first, spec, in.first_doc);
    if (!rec) return kMalformed;
    std::optional<json_record::Record> scope_rec;
    if (scope) {
        auto r = json_record::read_text(*scope, kScopeFilterSpec, in.scope_doc);
        if (!r) return kMalformed;
        scope_rec = std::move(*r);
    }
    if (!convert_first(*rec)) return kMalformed;
    if (scope_rec) {
        in.scope = scope_filter_into(*scope_rec);
        if (!in.scope) return kCapsScope;
    }
    return kOk;
}

int32_t caps_find_nodes(ZereHandle* zere, const char* filter_json, const char* scope_json, char** out_json,
                        size_t* out_len) {
    auto call = enter(zere);
    if (!call) return kHandleClosed;
    CapsFindInput in;
    std::optional<capq::CapabilityFilter> filter;
    const int32_t rc = caps_read_inputs(filter_json, kCapabilityFilterSpec, scope_json, in, [&](const auto& rec) {
        auto f = capability_filter_into(rec);
        if (!f) return false;
        filter = std::move(*f);
        return true;
    });
    if (rc != kOk) return rc;
    const auto& node = *zere->node;
    auto ids = in.scope ? capq::find_nodes_scoped(node, *filter, *in.scope) : capq::find_nodes(node, *filter);
    char* s = nullptr;
    uint64_t len = 0;
    const int32_t wrc = write_c_string(caps_id_list(std::move(ids)), &s, &len);
    if (wrc != kOk) return wrc;
    *out_json = s;
    *out_len = static_cast<size_t>(len);
    return kOk;
}

int32_t caps_find_best(ZereHandle* zere, const char* requirement_json, const char* scope_json, uint64_t* out_node_id,
                       int32_t* out_found) {
    auto call = enter(zere);
    if (!call) return kHandleClosed;
    CapsFindInput in;
    std::optional<capq::CapabilityRequirement> requirement;
    const int32_t rc =
        caps_read_inputs(requirement_json, kCapabilityRequirementSpec, scope_json, in, [&](const auto& rec) {
            auto r = capability_requirement_into(rec);
            if (!r) return false;
            requirement = std::move(*r);
            return true;
        });
    if (rc != kOk) return rc;
    const auto& node = *zere->node;
    // Only a node that satisfies the whole filter is ever chosen (the scorer gives the others 0).
    auto best = in.scope ? capq::find_best_node_scoped(node, *requirement, *in.scope)
                         : capq::find_best_node(node, *requirement);
    if (best) {
        *out_node_id = *best;
        *out_found = 1;
    } else {
        *out_found = 0;
    }
    return kOk;
}

}  // namespace

extern "C" {

QEL_EXPORT int32_t qel_zere_announce_capabilities(ZereHandle* zere, const char* capabilities_json) {
    const LastErrorCall last_error;
    if (!is_mesh_handle(zere) || capabilities_json == nullptr) return last_error.finish(kNullPointer);
    return last_error.finish(guarded<int32_t>(kInternal, [&] { return caps_announce(zere, capabilities_json); }));
}

QEL_EXPORT int32_t qel_zere_find_nodes(ZereHandle* zere, const char* filter_json, char** out_json, size_t* out_len) {
    if (!is_mesh_handle(zere) || filter_json == nullptr || out_json == nullptr || out_len == nullptr)
        return kNullPointer;
    return guarded<int32_t>(kInternal, [&] { return caps_find_nodes(zere, filter_json, nullptr, out_json, out_len); });
}

QEL_EXPORT int32_t qel_zere_find_nodes_scoped(ZereHandle* zere, const char* filter_json, const char* scope_json,
                                              char** out_json, size_t* out_len) {
    if (!is_mesh_handle(zere) || filter_json == nullptr || scope_json == nullptr || out_json == nullptr ||
        out_len == nullptr)
        return kNullPointer;
    return guarded<int32_t>(kInternal,
                            [&] { return caps_find_nodes(zere, filter_json, scope_json, out_json, out_len); });
}

QEL_EXPORT int32_t qel_zere_find_best_node(ZereHandle* zere, const char* requirement_json, uint64_t* out_node_id,
                                           int32_t* out_found) {
    if (!is_mesh_handle(zere) || requirement_json == nullptr || out_node_id == nullptr || out_found == nullptr)
        return kNullPointer;
    return guarded<int32_t>(kInternal,
                            [&] { return caps_find_best(zere, requirement_json, nullptr, out_node_id, out_found); });
}

QEL_EXPORT int32_t qel_zere_find_best_node_scoped(ZereHandle* zere, const char* requirement_json,
                                                  const char* scope_json, uint64_t* out_node_id, int32_t* out_found) {
    if (!is_mesh_handle(zere) || requirement_json == nullptr || scope_json == nullptr || out_node_id == nullptr ||
        out_found == nullptr)
        return kNullPointer;
    return guarded<int32_t>(kInternal,
                            [&] { return caps_find_best(zere, requirement_json, scope_json, out_node_id, out_found); });
}

}  // extern "C"

// qel_zere_recv_shard: up to `limit` events off one inbound shard, oldest first, as the compact JSON
// array [{"id":..,"payload_b64":..,"insertion_ts":..,"shard_id":..}]. Never waits for events.
#include "base/base64.hpp"
#include "base/json.hpp"
#include "ffi/zere/handle.hpp"
#include "zere/inbound/poll.hpp"

using namespace qel;
using namespace qel::ffi;
using namespace qel::ffi::zere;

namespace {

rt::Task<ShardPollResult> poll_task(std::shared_ptr<qel::zere::node::ZereNode> node, uint16_t shard, uint64_t limit) {
    co_return qel::zere::inbound::poll_shard(*node->streams(), shard, limit);
}

std::string events_json(ShardPollResult page) {
    std::string out = "[";
    bool first = true;
    for (auto& e : page.events) {
        if (!first) out.push_back(',');
        first = false;
        out.append("{\"id\":");
        json_append_quoted(out, e.id);
        out.append(",\"payload_b64\":\"");
        out.append(base64_encode(e.raw.span()));
        e.raw = Bytes();
        out.append("\",\"insertion_ts\":");
        out.append(std::to_string(e.insertion_ts));
        out.append(",\"shard_id\":");
        out.append(std::to_string(e.shard_id));
        out.push_back('}');
    }
    out.push_back(']');
    return out;
}

}  // namespace

extern "C" {

QEL_EXPORT int32_t qel_zere_recv_shard(ZereHandle* zere, uint16_t shard_id, uint32_t limit, char** out_json,
                                       uint64_t* out_len) {
    if (!is_mesh_handle(zere) || out_json == nullptr || out_len == nullptr) return kNullPointer;
    return guarded<int32_t>(kInternal, [&]() -> int32_t {
        auto call = enter(zere);
        if (!call) return kHandleClosed;
        auto page = run_blocking(poll_task(zere->node, shard_id, limit));
        return write_c_string(events_json(std::move(page)), out_json, out_len);
    });
}

}  // extern "C"

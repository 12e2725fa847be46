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

std::string events_json(ShardPollResult page) {
    std::string out;
    size_t room = 2;
    for (const auto& e : page.events) room += 80 + e.id.size() + (e.raw.size() + 2) / 3 * 4;
    out.reserve(room);
    out.push_back('[');
    bool first = true;
    for (auto& e : page.events) {
        if (!first) out.push_back(',');
        first = false;
        out.append("{\"id\":");
        json_append_quoted(out, e.id);
        out.append(",\"payload_b64\":\"");
        base64_append(out, e.raw.span());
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
        // The poll takes the shard's lock and never waits: it runs on the caller's thread, as the node's
        // own consumers do, rather than costing a hand-off to the runtime and back per call.
        auto page = qel::zere::inbound::poll_shard(*zere->node->streams(), shard_id, limit);
        return write_c_string(events_json(std::move(page)), out_json, out_len);
    });
}

}  // extern "C"

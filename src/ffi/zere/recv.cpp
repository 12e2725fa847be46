// qel_zere_recv_shard: up to `limit` events off one inbound shard, oldest first, as the compact JSON
// array [{"id":..,"payload_b64":..,"insertion_ts":..,"shard_id":..}]. Never waits for events.
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string_view>

#include "base/base64.hpp"
#include "base/json.hpp"
#include "ffi/zere/handle.hpp"
#include "zere/inbound/poll.hpp"

using namespace qel;
using namespace qel::ffi;
using namespace qel::ffi::zere;

namespace {

char* put(char* p, std::string_view text) noexcept {
    std::memcpy(p, text.data(), text.size());
    return p + text.size();
}

// An id as a JSON string. Ids are positions such as "17-0": nothing in them needs escaping, and they
// are copied as they are; any other text goes through the escaping writer.
char* put_quoted(char* p, std::string_view text, std::string& scratch) {
    bool plain = true;
    for (const char c : text) plain &= static_cast<unsigned char>(c) >= 0x20 && c != '"' && c != '\\';
    if (!plain) {
        scratch.clear();
        json_append_quoted(scratch, text);
        return put(p, scratch);
    }
    *p++ = '"';
    p = put(p, text);
    *p++ = '"';
    return p;
}

// The page written once, straight into the block the caller releases with qel_free_string: the block
// is sized for the most the page can take (an id byte escapes to at most six), filled, then trimmed to
// what was written. Nothing in the text is a NUL (ids are escaped, the rest is base64 and digits).
int32_t write_events_json(ShardPollResult page, char** out_json, uint64_t* out_len) {
    constexpr std::string_view kId = "{\"id\":";
    constexpr std::string_view kPayload = ",\"payload_b64\":\"";
    constexpr std::string_view kTs = "\",\"insertion_ts\":";
    constexpr std::string_view kShard = ",\"shard_id\":";
    constexpr size_t kFixed = kId.size() + kPayload.size() + kTs.size() + kShard.size() + 2 /* quotes */ + 1 /* } */ +
                              1 /* , */ + std::numeric_limits<uint64_t>::digits10 + 1 +
                              std::numeric_limits<uint16_t>::digits10 + 1;
    size_t room = 3;  // the brackets and the NUL
    for (const auto& e : page.events) room += kFixed + 6 * e.id.size() + base64_length(e.raw.size());
    auto* const block = static_cast<char*>(std::malloc(room));
    if (block == nullptr) return kInternal;
    char* p = block;
    *p++ = '[';
    std::string scratch;  // an id that needs escaping, its storage kept from event to event
    bool first = true;
    for (auto& e : page.events) {
        if (!first) *p++ = ',';
        first = false;
        p = put(p, kId);
        p = put_quoted(p, e.id, scratch);
        p = put(p, kPayload);
        p = base64_write(p, e.raw.span());
        e.raw = Bytes();  // the packet buffer may go back to its pool now
        p = put(p, kTs);
        p = std::to_chars(p, p + std::numeric_limits<uint64_t>::digits10 + 1, e.insertion_ts).ptr;
        p = put(p, kShard);
        p = std::to_chars(p, p + std::numeric_limits<uint16_t>::digits10 + 1, e.shard_id).ptr;
        *p++ = '}';
    }
    *p++ = ']';
    const auto len = static_cast<size_t>(p - block);
    *p = '\0';
    auto* const trimmed = static_cast<char*>(std::realloc(block, len + 1));
    *out_json = trimmed != nullptr ? trimmed : block;
    *out_len = len;
    return kOk;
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
        return write_events_json(std::move(page), out_json, out_len);
    });
}

}  // extern "C"

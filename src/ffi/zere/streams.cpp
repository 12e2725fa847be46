// Stream handles: qel_zere_open_stream, qel_zere_close_stream, qel_zere_stream_free and
// qel_zere_stream_stats. All local table work on the calling thread: no runtime, no guard. A stream
// handle holds its own node reference, so it keeps working after the mesh handle is freed.
#include "base/json_record.hpp"
#include "ffi/zere/handle.hpp"
#include "zere/streams/send.hpp"

using namespace qel;
using namespace qel::ffi;
using namespace qel::ffi::zere;
using qel::json_record::Field;
using qel::json_record::Kind;
using qel::json_record::RecordSpec;

namespace {

constexpr Field kStreamOpenFields[] = {{"reliability", Kind::String},
                                       {"window_bytes", Kind::Unsigned, false, false, UINT32_MAX},
                                       {"fairness_weight", Kind::Unsigned, false, false, UINT8_MAX}};
// The array form holds all three values.
constexpr RecordSpec kStreamOpenSpec{"StreamOpenConfig", kStreamOpenFields, 3};

int32_t open_stream(ZereHandle* zere, uint64_t peer, uint64_t stream_id, const char* config_json,
                    ::StreamHandle** out) {
    auto call = enter(zere);
    if (!call) return kHandleClosed;
    qel::zere::StreamConfig config;  // 65536 bytes, weight 1, fire-and-forget
    if (config_json != nullptr) {
        auto text = utf8_text(config_json);
        if (!text) return kInvalidUtf8;
        json_record::Json doc;
        auto rec = json_record::read_text(*text, kStreamOpenSpec, doc);
        if (!rec) return kMalformed;
        if (auto w = rec->unsigned_int("window_bytes")) config.window_bytes = static_cast<uint32_t>(*w);
        if (auto f = rec->unsigned_int("fairness_weight"))
            config.fairness_weight = static_cast<uint8_t>(std::max<uint64_t>(1, *f));
        if (auto r = rec->string("reliability")) {
            if (*r == "reliable")
                config.reliable = true;
            else if (*r != "fire_and_forget")
                return kFailed;
        }
    }
    const auto& node = zere->node;
    // A shut-down node holds no sessions to open a stream on.
    if (stopped(zere)) return kConnection;
    auto ctx = qel::zere::streams::StreamSendContext::from_node(*node);
    auto opened = qel::zere::streams::open_stream(ctx, peer, stream_id, config, node->config().maintenance_count);
    // The only failure is the missing session, of the connection kind.
    if (!opened) return kConnection;
    auto* h = new ::StreamHandle();
    keep_tombstone(h);
    h->node = node;
    h->peer_node_id = peer;
    h->stream_id = stream_id;
    h->epoch = opened->ordinal;
    h->config = config;
    *out = h;
    return kOk;
}

void retire(::StreamHandle* stream) noexcept {
    if (!close_and_drain(stream)) return;
    stream->node.reset();
}

}  // namespace

extern "C" {

QEL_EXPORT int32_t qel_zere_open_stream(ZereHandle* zere, uint64_t peer_node_id, uint64_t stream_id,
                                        const char* config_json, ::StreamHandle** out) {
    if (!is_mesh_handle(zere) || out == nullptr) return kNullPointer;
    return guarded<int32_t>(kInternal, [&] { return open_stream(zere, peer_node_id, stream_id, config_json, out); });
}

QEL_EXPORT int32_t qel_zere_close_stream(::StreamHandle* stream) {
    if (!is_stream_handle(stream)) return kNullPointer;
    return guarded<int32_t>(kInternal, [&]() -> int32_t {
        {
            auto call = enter(stream);
            if (!call) return kHandleClosed;
            auto ctx = qel::zere::streams::StreamSendContext::from_node(*stream->node);
            qel::zere::streams::close_stream(ctx, stream->peer_node_id, stream->stream_id);
        }
        retire(stream);
        return kOk;
    });
}

QEL_EXPORT void qel_zere_stream_free(::StreamHandle* stream) {
    if (!is_stream_handle(stream)) return;
    retire(stream);
}

QEL_EXPORT int32_t qel_zere_stream_stats(ZereHandle* zere, uint64_t peer_node_id, uint64_t stream_id, char** out,
                                         uint64_t* out_len) {
    if (!is_mesh_handle(zere) || out == nullptr || out_len == nullptr) return kNullPointer;
    return guarded<int32_t>(kInternal, [&]() -> int32_t {
        auto call = enter(zere);
        if (!call) return kHandleClosed;
        auto ctx = qel::zere::streams::StreamSendContext::from_node(*zere->node);
        auto stats = qel::zere::streams::stream_stats(ctx, peer_node_id, stream_id);
        return write_c_string(qel::zere::stream_stats_json(stats), out, out_len);
    });
}

}  // extern "C"

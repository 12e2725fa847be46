// Channels: qel_zere_register_channel (local, on the calling thread), the membership requests
// (subscribe, unsubscribe, subscribe with a token) and qel_zere_publish with its delivery report.
#include <limits>

#include "base/json.hpp"
#include "base/json_record.hpp"
#include "ffi/capability_json.hpp"
#include "ffi/last_error.hpp"
#include "ffi/zere/handle.hpp"
#include "zere/channel/membership_arm.hpp"
#include "zere/channel/membership_client.hpp"
#include "zere/channel/publish.hpp"
#include "zere/identity/token.hpp"
#include "zere/wire/protocol.hpp"

using namespace qel;
using namespace qel::ffi;
using namespace qel::ffi::zere;
using qel::json_record::Field;
using qel::json_record::Kind;
using qel::json_record::RecordSpec;
namespace ch = qel::zere::channel;

namespace {

constexpr Field kChannelConfigFields[] = {
    {"name", Kind::String, true, true},
    {"visibility", Kind::String},
    {"reliable", Kind::Bool},
    {"require_token", Kind::Bool},
    {"token_roots", Kind::Array, false, false, UINT64_MAX, Kind::String},
    {"priority", Kind::Unsigned, false, false, UINT8_MAX},
    {"max_rate_pps", Kind::Unsigned, false, false, UINT32_MAX},
    {"publish_caps", Kind::Object, false, false, UINT64_MAX, Kind::String, &kCapabilityFilterSpec},
    {"subscribe_caps", Kind::Object, false, false, UINT64_MAX, Kind::String, &kCapabilityFilterSpec},
};
constexpr RecordSpec kChannelConfigSpec{"ChannelConfigInput", kChannelConfigFields, 9};

constexpr Field kPublishFields[] = {{"reliability", Kind::String},
                                    {"on_failure", Kind::String},
                                    {"max_inflight", Kind::Unsigned, false, false, UINT32_MAX}};
constexpr RecordSpec kPublishSpec{"PublishConfigInput", kPublishFields, 3};

std::optional<ch::ChannelVisibility> visibility_word(std::string_view w) {
    if (w == "subnet-local") return ch::ChannelVisibility::SubnetLocal;
    if (w == "parent-visible") return ch::ChannelVisibility::ParentVisible;
    if (w == "exported") return ch::ChannelVisibility::Exported;
    if (w == "global") return ch::ChannelVisibility::Global;
    return std::nullopt;
}

int hex_digit(char c) noexcept {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::optional<qel::zere::EntityId> root_key(std::string_view hex) {
    if (hex.size() != 64) return std::nullopt;
    qel::zere::EntityId id{};
    for (size_t i = 0; i < 32; ++i) {
        const int hi = hex_digit(hex[2 * i]), lo = hex_digit(hex[2 * i + 1]);
        if (hi < 0 || lo < 0) return std::nullopt;
        id[i] = static_cast<uint8_t>(hi << 4 | lo);
    }
    return id;
}

int32_t register_channel(ZereHandle* zere, const char* config_json) {
    auto call = enter(zere);
    if (!call) return kHandleClosed;
    auto text = utf8_text(config_json);
    if (!text) return kInvalidUtf8;
    json_record::Json doc;
    auto rec = json_record::read_text(*text, kChannelConfigSpec, doc);
    if (!rec) return fail(kMalformed, "channel config: " + rec.error().to_string());
    auto name = ch::ChannelName::make(*rec->string("name"));
    if (!name) return fail(kChannel, "channel: name refused: " + name.error().to_string());
    ch::ChannelConfig config(ch::ChannelId::from(std::move(*name)));
    if (auto v = rec->string("visibility")) {
        auto vis = visibility_word(*v);
        if (!vis) return fail(kChannel, "channel config: unknown visibility \"" + *v + "\"");
        config.visibility = *vis;
    }
    if (auto b = rec->boolean("reliable")) config.reliable = *b;
    if (auto b = rec->boolean("require_token")) config.require_token = *b;
    if (const auto* roots = rec->get("token_roots")) {
        for (const auto& r : json_record::strings_of(*roots)) {
            auto id = root_key(r);
            if (!id) return fail(kChannel, "channel config: a token root is not a 32-byte key in hexadecimal");
            config.token_roots.push_back(*id);
        }
        // Naming roots at all (even none) makes the channel a token channel.
        config.require_token = true;
    }
    if (auto p = rec->unsigned_int("priority")) config.priority = static_cast<uint8_t>(*p);
    if (auto m = rec->unsigned_int("max_rate_pps")) config.max_rate_pps = static_cast<uint32_t>(*m);
    for (const char* key : {"publish_caps", "subscribe_caps"}) {
        auto filter_rec = rec->record(key);
        if (!filter_rec) continue;
        auto filter = capability_filter_into(*filter_rec);
        if (!filter) return kMalformed;
        auto shared = std::make_shared<const qel::zere::capability::CapabilityFilter>(std::move(*filter));
        (std::string_view(key) == "publish_caps" ? config.publish_caps : config.subscribe_caps) = std::move(shared);
    }
    zere->channel_configs->insert(std::move(config));
    return kOk;
}

rt::Task<Result<void, AdapterError>> membership_task(std::shared_ptr<qel::zere::node::ZereNode> node,
                                                     uint64_t publisher, ch::MembershipRequest request) {
    auto ctx = ch::membership_client_context(*node, *node->channel());
    auto r = co_await ch::request_membership_async(std::move(ctx), publisher, std::move(request));
    co_return r;
}

int32_t membership(ZereHandle* zere, uint64_t publisher, const char* channel, bool subscribe) {
    auto call = enter(zere);
    if (!call) return kHandleClosed;
    auto text = utf8_text(channel);
    if (!text) return kInvalidUtf8;
    auto name = ch::ChannelName::make(*text);
    if (!name) return fail(kChannel, "channel: name refused: " + name.error().to_string());
    ch::MembershipRequest request = subscribe ? ch::MembershipRequest(ch::SubscribeRequest{std::move(*name), {}, {}})
                                              : ch::MembershipRequest(ch::UnsubscribeRequest{std::move(*name)});
    if (stopped(zere)) return fail(kChannel, kNodeStoppedText);
    auto r = run_until_stopped(zere, membership_task(zere->node, publisher, std::move(request)));
    if (!r) return fail(kChannel, kNodeStoppedText);
    return *r ? kOk : fail(channel_error_to_code(r->error()), r->error().to_string());
}

int32_t subscribe_with_token(ZereHandle* zere, uint64_t publisher, const char* channel, const uint8_t* token,
                             size_t token_len) {
    auto call = enter(zere);
    if (!call) return kHandleClosed;
    auto text = utf8_text(channel);
    if (!text) return kInvalidUtf8;
    auto name = ch::ChannelName::make(*text);
    if (!name) return fail(kChannel, "channel: name refused: " + name.error().to_string());
    if (token_len > static_cast<size_t>(std::numeric_limits<int64_t>::max())) return kMalformed;
    if (token_len != qel::zere::PermissionToken::kSize) return kTokenLength;
    // A chain of exactly this token, unjudged: the publisher decides.
    std::vector<uint8_t> chain;
    chain.reserve(1 + token_len);
    chain.push_back(1);
    chain.insert(chain.end(), token, token + token_len);
    ch::MembershipRequest request(ch::SubscribeRequest{std::move(*name), std::move(chain), {}});
    if (stopped(zere)) return fail(kChannel, kNodeStoppedText);
    auto r = run_until_stopped(zere, membership_task(zere->node, publisher, std::move(request)));
    if (!r) return fail(kChannel, kNodeStoppedText);
    if (*r) return kOk;
    const int32_t code = channel_error_to_code(r->error());
    // The refusal of a presented token says what the publisher admits.
    if (code == kUnauthorized)
        return fail(code,
                    "channel: unauthorized: the publisher refused the token. A token travels alone, as a chain of "
                    "one link, and is admitted only when one of the channel's token roots issued it to the entity "
                    "that runs this node, for this channel with the subscribe scope, valid now; a token delegated "
                    "on from another token is not supported");
    return fail(code, r->error().to_string());
}

rt::Task<Result<ch::PublishReport, AdapterError>> publish_task(std::shared_ptr<qel::zere::node::ZereNode> node,
                                                               ch::ChannelId channel, ch::PublishOptions options,
                                                               Bytes payload) {
    const auto& channels = node->channel();
    auto state = ch::publish_state_of(*node, *channels, channels->token_chains);
    auto r = co_await ch::publish_one(std::move(state), std::move(channel), options, std::move(payload));
    co_return r;
}

std::string report_json(const ch::PublishReport& report) {
    std::string out = "{\"attempted\":" + std::to_string(static_cast<uint32_t>(report.attempted)) +
                      ",\"delivered\":" + std::to_string(static_cast<uint32_t>(report.delivered)) + ",\"errors\":[";
    bool first = true;
    for (const auto& f : report.errors) {
        if (!first) out.push_back(',');
        first = false;
        nlohmann::ordered_json e;
        e["node_id"] = f.node_id;
        e["message"] = f.error.to_string();
        out.append(json_write_record(e));
    }
    out.append("]}");
    return out;
}

int32_t publish(ZereHandle* zere, const char* channel, const uint8_t* payload, size_t payload_len,
                const char* config_json, char** out_json, size_t* out_len) {
    auto call = enter(zere);
    if (!call) return kHandleClosed;
    auto text = utf8_text(channel);
    if (!text) return kInvalidUtf8;
    auto name = ch::ChannelName::make(*text);
    if (!name) return fail(kChannel, "channel: name refused: " + name.error().to_string());
    ch::PublishOptions options;
    if (config_json != nullptr) {
        auto config_text = utf8_text(config_json);
        if (!config_text) return kInvalidUtf8;
        json_record::Json doc;
        auto rec = json_record::read_text(*config_text, kPublishSpec, doc);
        if (!rec) return kMalformed;
        if (auto r = rec->string("reliability")) {
            if (*r == "reliable")
                options.reliability = ch::Reliability::Reliable;
            else if (*r == "fire_and_forget")
                options.reliability = ch::Reliability::FireAndForget;
            else
                return fail(kChannel, "publish: unknown reliability \"" + *r +
                                          "\"; expected \"reliable\" or \"fire_and_forget\"");
        }
        if (auto f = rec->string("on_failure")) {
            if (*f == "best_effort")
                options.on_failure = ch::OnFailure::BestEffort;
            else if (*f == "fail_fast")
                options.on_failure = ch::OnFailure::FailFast;
            else if (*f == "collect")
                options.on_failure = ch::OnFailure::Collect;
            else
                return fail(kChannel, "publish: unknown on_failure \"" + *f +
                                          "\"; expected \"best_effort\", \"fail_fast\" or \"collect\"");
        }
        if (auto m = rec->unsigned_int("max_inflight")) options.max_inflight = static_cast<uint32_t>(*m);
    }
    ch::ChannelId id = ch::ChannelId::from(std::move(*name));
    Bytes bytes;
    if (payload_len != 0) {
        if (payload == nullptr) return kNullPointer;
        if (payload_len > static_cast<size_t>(std::numeric_limits<int64_t>::max())) return kMalformed;
        // One packet carries the frame (the event behind its 4-byte length): anything longer is
        // refused, as the publish itself would refuse it, before a byte of the caller's buffer is read.
        if (payload_len > qel::zere::kMaxEventLen)
            return fail(kChannel, "publish: payload of " + std::to_string(payload_len) + " bytes exceeds the " +
                                      std::to_string(qel::zere::kMaxEventLen) + "-byte limit of one packet");
        bytes = Bytes::copy_from(std::span<const uint8_t>(payload, payload_len));
    }
    if (stopped(zere)) return fail(kChannel, kNodeStoppedText);
    auto ran = run_until_stopped(zere, publish_task(zere->node, std::move(id), options, std::move(bytes)));
    if (!ran) return fail(kChannel, kNodeStoppedText);
    auto& r = *ran;
    if (!r) return fail(channel_error_to_code(r.error()), r.error().to_string());
    uint64_t len = 0;
    char* s = nullptr;
    const int32_t rc = write_c_string(report_json(*r), &s, &len);
    if (rc != kOk) return rc;
    *out_json = s;
    *out_len = static_cast<size_t>(len);
    return kOk;
}

}  // namespace

extern "C" {

QEL_EXPORT int32_t qel_zere_register_channel(ZereHandle* zere, const char* config_json) {
    const LastErrorCall last_error;
    if (!is_mesh_handle(zere) || config_json == nullptr) return last_error.finish(kNullPointer);
    return last_error.finish(guarded<int32_t>(kInternal, [&] { return register_channel(zere, config_json); }));
}

QEL_EXPORT int32_t qel_zere_subscribe_channel(ZereHandle* zere, uint64_t publisher_node_id, const char* channel) {
    const LastErrorCall last_error;
    if (!is_mesh_handle(zere) || channel == nullptr) return last_error.finish(kNullPointer);
    return last_error.finish(
        guarded<int32_t>(kInternal, [&] { return membership(zere, publisher_node_id, channel, true); }));
}

QEL_EXPORT int32_t qel_zere_unsubscribe_channel(ZereHandle* zere, uint64_t publisher_node_id, const char* channel) {
    const LastErrorCall last_error;
    if (!is_mesh_handle(zere) || channel == nullptr) return last_error.finish(kNullPointer);
    return last_error.finish(
        guarded<int32_t>(kInternal, [&] { return membership(zere, publisher_node_id, channel, false); }));
}

QEL_EXPORT int32_t qel_zere_subscribe_channel_with_token(ZereHandle* zere, uint64_t publisher_node_id,
                                                         const char* channel, const uint8_t* token, size_t token_len) {
    const LastErrorCall last_error;
    if (!is_mesh_handle(zere) || channel == nullptr || token == nullptr) return last_error.finish(kNullPointer);
    return last_error.finish(guarded<int32_t>(
        kInternal, [&] { return subscribe_with_token(zere, publisher_node_id, channel, token, token_len); }));
}

QEL_EXPORT int32_t qel_zere_publish(ZereHandle* zere, const char* channel, const uint8_t* payload, size_t payload_len,
                                    const char* config_json, char** out_json, size_t* out_len) {
    const LastErrorCall last_error;
    if (!is_mesh_handle(zere) || channel == nullptr || out_json == nullptr || out_len == nullptr)
        return last_error.finish(kNullPointer);
    return last_error.finish(guarded<int32_t>(
        kInternal, [&] { return publish(zere, channel, payload, payload_len, config_json, out_json, out_len); }));
}

}  // extern "C"

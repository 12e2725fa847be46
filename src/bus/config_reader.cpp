#include "bus/config_reader.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/hex.hpp"
#include "base/json.hpp"
#include "base/record_codec.hpp"
#include "base/secure.hpp"

namespace qel::bus {

namespace {

using nlohmann::json;

std::unexpected<std::string> fail(std::string text) { return std::unexpected(std::move(text)); }

// A member of an object, or nullptr when absent.
json* member(json& object, const char* key) {
    auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

// A JSON number written without fraction or exponent, 0 to 2^64-1.
std::optional<uint64_t> as_unsigned(const json* v) {
    if (v == nullptr || !v->is_number_unsigned()) return std::nullopt;
    return v->get<uint64_t>();
}

Result<BackpressureMode, std::string> read_backpressure_mode(const json& v) {
    if (v.is_string()) {
        const auto& s = v.get_ref<const std::string&>();
        // A document may also spell the modes as their type names.
        if (s == "DropNewest") return BackpressureMode::drop_newest();
        if (s == "DropOldest") return BackpressureMode::drop_oldest();
        if (s == "FailProducer") return BackpressureMode::fail_producer();
        if (auto mode = backpressure_mode_named(s)) return *mode;
        return fail("unknown backpressure_mode \"" + s + "\"");
    }
    if (!v.is_object()) return fail("backpressure_mode must be a string or an object");
    auto it = v.find("Sample");
    if (it == v.end()) it = v.find("sample");
    if (it == v.end()) return fail("backpressure_mode object needs \"Sample\"");
    if (!it->is_object()) return fail("backpressure_mode Sample must be an object");
    auto rate = it->find("rate");
    if (rate == it->end() || !rate->is_number_unsigned()) return fail("Sample needs an unsigned \"rate\"");
    const uint64_t r = rate->get<uint64_t>();
    if (r < 1 || r > 0xFFFFFFFFull) return fail("Sample rate must be 1 to 4294967295");
    return BackpressureMode::sample(static_cast<uint32_t>(r));
}

// A "redis" value describes an adapter only when it is an object holding a string "url".
std::optional<RedisAdapterConfig> read_redis(const json& v) {
    if (!v.is_object()) return std::nullopt;
    auto url = v.find("url");
    if (url == v.end() || !url->is_string()) return std::nullopt;
    RedisAdapterConfig c = RedisAdapterConfig::for_url(url->get<std::string>());
    if (auto p = v.find("prefix"); p != v.end() && p->is_string()) c.prefix = p->get<std::string>();
    if (auto p = v.find("max_stream_len"); p != v.end() && p->is_number_unsigned())
        c.max_stream_len = p->get<uint64_t>();
    if (auto p = v.find("pipeline_size"); p != v.end() && p->is_number_unsigned()) c.pipeline_size = p->get<uint64_t>();
    return c;
}

// A required 32-byte key in hexadecimal. The text is wiped from the document once read.
Result<std::array<uint8_t, 32>, std::string> read_key(json& object, const char* key) {
    json* v = member(object, key);
    if (v == nullptr || !v->is_string()) return fail(std::string("\"") + key + "\" must be a hex string");
    auto& text = v->get_ref<std::string&>();
    auto decoded = hex_decode(text);
    secure_zero(text.data(), text.size());
    if (!decoded) return fail(std::string("\"") + key + "\": " + decoded.error().message);
    std::vector<uint8_t> bytes = std::move(*decoded);
    std::array<uint8_t, 32> out{};
    const bool right_size = bytes.size() == out.size();
    if (right_size) std::copy(bytes.begin(), bytes.end(), out.begin());
    secure_zero(bytes.data(), bytes.size());
    if (!right_size) return fail(std::string("\"") + key + "\" must hold 32 bytes");
    return out;
}

Result<std::string, std::string> read_address(json& object, const char* key) {
    json* v = member(object, key);
    if (v == nullptr || !v->is_string()) return fail(std::string("\"") + key + "\" must be a string");
    const auto& s = v->get_ref<const std::string&>();
    if (!is_numeric_socket_address(s)) return fail(std::string("\"") + key + "\" is not a numeric socket address");
    return s;
}

// A duration in milliseconds: absent or of another type gives `fallback` (the field's default); 0 is
// refused.
Result<Duration, std::string> read_millis(json& object, const char* key, Duration fallback) {
    auto ms = as_unsigned(member(object, key));
    if (!ms) return fallback;
    if (*ms == 0) return fail(std::string("\"") + key + "\" must be > 0");
    return Duration::from_millis(*ms);
}

Result<std::shared_ptr<const QelAdapterConfig>, std::string> read_qel(json& v) {
    if (!v.is_object() || v.empty()) return fail("\"qel\" must be a non-empty object");
    QelAdapterConfig c;

    auto bind = read_address(v, "bind_addr");
    if (!bind) return fail(bind.error());
    c.bind_addr = std::move(*bind);
    auto peer = read_address(v, "peer_addr");
    if (!peer) return fail(peer.error());
    c.peer_addr = std::move(*peer);
    auto psk = read_key(v, "psk");
    if (!psk) return fail(psk.error());
    c.psk = *psk;
    secure_zero(psk->data(), psk->size());

    if (json* role = member(v, "role"); role != nullptr && role->is_string()) {
        auto r = qel_role_named(role->get_ref<const std::string&>());
        if (!r) return fail("\"role\" must be \"initiator\" or \"responder\"");
        c.role = *r;
    }
    if (c.role == QelAdapterConfig::Role::Initiator) {
        auto peer_key = read_key(v, "peer_public_key");
        if (!peer_key) return fail(peer_key.error());
        c.peer_static_pubkey = *peer_key;
    } else {
        auto secret = read_key(v, "secret_key");
        if (!secret) return fail(secret.error());
        auto pub = read_key(v, "public_key");
        if (!pub) {
            secure_zero(secret->data(), secret->size());
            return fail(pub.error());
        }
        QelAdapterConfig::StaticKeypair kp;
        kp.secret = *secret;
        kp.public_key = *pub;
        secure_zero(secret->data(), secret->size());
        c.static_keypair = kp;
    }

    if (json* rel = member(v, "reliability"); rel != nullptr && rel->is_string()) {
        auto r = qel_reliability_named(rel->get_ref<const std::string&>());
        if (!r) return fail("\"reliability\" must be \"none\", \"light\" or \"full\"");
        c.reliability = *r;
    }
    if (auto n = as_unsigned(member(v, "packet_pool_size"))) c.packet_pool_size = *n;
    auto heartbeat = read_millis(v, "heartbeat_interval_ms", c.heartbeat_interval);
    if (!heartbeat) return fail(heartbeat.error());
    c.heartbeat_interval = *heartbeat;
    auto session = read_millis(v, "session_timeout_ms", c.session_timeout);
    if (!session) return fail(session.error());
    c.session_timeout = *session;
    if (json* b = member(v, "batched_io"); b != nullptr && b->is_boolean()) c.batched_io = b->get<bool>();
    // The handshake's retries and time-out and the adapter's shard count are not read: their
    // defaults stand.
    return std::make_shared<const QelAdapterConfig>(std::move(c));
}

}  // namespace

bool is_numeric_socket_address(std::string_view text) {
    std::string_view host;
    std::string_view port;
    int family = AF_INET;
    if (!text.empty() && text.front() == '[') {
        const auto close = text.find(']');
        if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') return false;
        host = text.substr(1, close - 1);
        port = text.substr(close + 2);
        family = AF_INET6;
    } else {
        const auto colon = text.rfind(':');
        if (colon == std::string_view::npos) return false;
        host = text.substr(0, colon);
        port = text.substr(colon + 1);
    }
    if (port.empty() || port.size() > 5) return false;
    uint32_t p = 0;
    for (char ch : port) {
        if (ch < '0' || ch > '9') return false;
        p = p * 10 + static_cast<uint32_t>(ch - '0');
    }
    if (p > 65535 || host.empty() || host.size() >= 64) return false;
    char buf[64];
    std::memcpy(buf, host.data(), host.size());
    buf[host.size()] = '\0';
    unsigned char addr[16];
    return inet_pton(family, buf, addr) == 1;
}

std::optional<BackpressureMode> backpressure_mode_named(std::string_view name) {
    if (name == "drop_newest") return BackpressureMode::drop_newest();
    if (name == "drop_oldest") return BackpressureMode::drop_oldest();
    if (name == "fail_producer") return BackpressureMode::fail_producer();
    return std::nullopt;
}

std::optional<QelAdapterConfig::Role> qel_role_named(std::string_view name) {
    if (name == "initiator") return QelAdapterConfig::Role::Initiator;
    if (name == "responder") return QelAdapterConfig::Role::Responder;
    return std::nullopt;
}

std::optional<QelAdapterConfig::Reliability> qel_reliability_named(std::string_view name) {
    if (name == "none") return QelAdapterConfig::Reliability::None;
    if (name == "light") return QelAdapterConfig::Reliability::Light;
    if (name == "full") return QelAdapterConfig::Reliability::Full;
    return std::nullopt;
}

Result<BusSettings, std::string> read_bus_settings(nlohmann::json& document) {
    BusSettings s;
    if (!document.is_object()) return s;

    if (auto n = as_unsigned(member(document, "num_shards"))) {
        if (*n > 65535) return fail("num_shards above 65535");
        s.num_shards = static_cast<uint16_t>(*n);
    }
    if (auto n = as_unsigned(member(document, "ring_buffer_capacity"))) s.ring_buffer_capacity = *n;
    if (json* v = member(document, "backpressure_mode")) {
        auto mode = read_backpressure_mode(*v);
        if (!mode) return fail(mode.error());
        s.backpressure_mode = *mode;
    }
    if (json* v = member(document, "redis")) s.redis = read_redis(*v);
    if (json* v = member(document, "qel")) {
        auto qel = read_qel(*v);
        if (!qel) return fail(qel.error());
        s.qel = std::move(*qel);
    }
    return s;
}

Result<EventBusConfig, std::string> build_bus_config(BusSettings settings) {
    EventBusConfigBuilder b;
    if (settings.num_shards) b.num_shards(*settings.num_shards);
    if (settings.ring_buffer_capacity) b.ring_buffer_capacity(*settings.ring_buffer_capacity);
    if (settings.backpressure_mode) b.backpressure_mode(*settings.backpressure_mode);
    // The encrypted-UDP choice replaces a Redis one made in the same document.
    if (settings.qel)
        b.adapter(AdapterConfig(std::move(settings.qel)));
    else if (settings.redis)
        b.adapter(AdapterConfig(std::move(*settings.redis)));
    return std::move(b).build();
}

Result<EventBusConfig, std::string> read_bus_config_text(std::string_view text) {
    if (text.empty()) return build_bus_config({});
    if (!utf8_valid(text)) return fail("configuration is not UTF-8");
    auto doc = json_parse_strict(text);
    if (!doc) return fail(doc.error().message);
    auto settings = read_bus_settings(*doc);
    if (!settings) return fail(settings.error());
    return build_bus_config(std::move(*settings));
}

}  // namespace qel::bus

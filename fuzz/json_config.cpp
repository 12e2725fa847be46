// The JSON the C interface accepts, each read by the function its export hands the text to: the bus
// configuration of qel_init, the node configuration of qel_zere_new, the request of qel_poll, the
// event array of qel_ingest_batch (the strict parser, then every element written back compactly), and
// the strict record reader under a record declaring every field kind (nested records, arrays of
// records, maps, ranged integers), as the stream, channel and publish configurations use it.
// The first byte picks the reader; the rest is the text, cut at its first NUL as a C caller's would be.

#include <nlohmann/json.hpp>

#include <array>
#include <string>

#include "base/json.hpp"
#include "base/json_record.hpp"
#include "bus/config_reader.hpp"
#include "ffi/poll_text.hpp"
#include "ffi/zere/handle.hpp"
#include "fuzz_input.hpp"
#include "fuzz_target.hpp"
#include "zere/node/config.hpp"

namespace fz_json_config {

using namespace qel::json_record;

constexpr std::array<Field, 3> kInnerFields{{
    {"id", Kind::Unsigned, true, false, 65535},
    {"name", Kind::String, false, true},
    {"tags", Kind::Array, false, false, UINT64_MAX, Kind::String},
}};
constexpr RecordSpec kInner{"Inner", kInnerFields, 1};

constexpr std::array<Field, 9> kOuterFields{{
    {"channel", Kind::String, true},
    {"reliable", Kind::Bool},
    {"priority", Kind::Unsigned, false, false, 255},
    {"weight", Kind::Number},
    {"limits", Kind::Map, false, false, UINT32_MAX, Kind::Unsigned},
    {"inner", Kind::Object, false, false, UINT64_MAX, Kind::String, &kInner},
    {"inners", Kind::Array, false, false, UINT64_MAX, Kind::Object, &kInner},
    {"ports", Kind::Array, false, false, 65535, Kind::Unsigned},
    {"labels", Kind::Map, false, false, UINT64_MAX, Kind::String},
}};
constexpr RecordSpec kOuter{"Outer", kOuterFields, 1};

void read_record(std::string_view text) {
    Json doc;
    auto rec = read_text(text, kOuter, doc);
    if (!rec) return;
    qel::fuzz::require(rec->has("channel"));
    (void)rec->string("channel");
    (void)rec->boolean("reliable");
    (void)rec->unsigned_int("priority");
    if (auto* limits = rec->get("limits")) (void)unsigned_map_of(*limits);
    if (auto* ports = rec->get("ports")) (void)unsigned_of(*ports);
    if (auto inner = rec->record("inner")) {
        (void)inner->unsigned_int("id");
        if (auto* tags = inner->get("tags")) (void)strings_of(*tags);
    }
}

}  // namespace fz_json_config

QEL_FUZZ_TARGET(json_config) {
    using namespace fz_json_config;
    qel::fuzz::FuzzInput in(data, size);
    const uint8_t which = in.u8() % 6;
    auto rest = in.rest();
    const std::string text(reinterpret_cast<const char*>(rest.data()), rest.size());
    const char* c_text = text.c_str();
    switch (which) {
        case 0: (void)qel::bus::read_bus_config_text(c_text); break;
        case 1: {
            if (auto utf8 = qel::ffi::zere::utf8_text(c_text)) (void)qel::zere::node::config_from_json(*utf8);
            break;
        }
        case 2: (void)qel::ffi::parse_poll_request(c_text); break;
        case 3: {
            auto value = qel::json_parse_strict(std::string_view(c_text));
            if (value && value->is_array()) {
                for (const auto& element : *value) {
                    auto written = qel::json_write_compact(element);
                    auto again = qel::json_parse_strict(written);
                    qel::fuzz::require(again.has_value() && *again == element);
                }
            }
            break;
        }
        case 4:
            if (auto utf8 = qel::ffi::zere::utf8_text(c_text)) read_record(*utf8);
            break;
        default: {
            auto ordered = qel::json_parse_strict_ordered(std::string_view(c_text));
            if (ordered) {
                auto again = qel::json_parse_strict_ordered(qel::json_write_record(*ordered));
                qel::fuzz::require(again.has_value());
            }
            break;
        }
    }
    return 0;
}

QEL_FUZZ_SEEDS(json_config) {
    using qel::fuzz::SeedWriter;
    const std::string key(64, 'a');
    return {
        SeedWriter(0)
            .text(R"({"num_shards": 2, "ring_buffer_capacity": 1024, "backpressure_mode": "drop_oldest"})")
            .take(),
        SeedWriter(0)
            .text(
                R"({"num_shards": 1, "redis": {"url": "redis://127.0.0.1:6379", "prefix": "p", "max_stream_len": 10, "pipeline_size": 4}})")
            .take(),
        SeedWriter(0)
            .text(R"({"qel": {"bind_addr": "127.0.0.1:0", "peer_addr": "127.0.0.1:9", "role": "initiator", "psk": ")" +
                  key + R"(", "peer_public_key": ")" + key +
                  R"(", "reliability": "light", "heartbeat_interval_ms": 100}})")
            .take(),
        SeedWriter(1)
            .text(R"({"bind_addr":"127.0.0.1:0","psk_hex":")" + key +
                  R"(","num_shards":4,"heartbeat_ms":500,"identity_seed_hex":")" + key +
                  R"(","subnet":{"levels":[1,2]},"require_signed_capabilities":true})")
            .take(),
        SeedWriter(2).text(R"({"limit": 10, "cursor": "eyIwIjoiMC0xIn0=", "shards": [0, 1]})").take(),
        SeedWriter(3).text(R"([{"a": 1}, [1, 2.5, -3], "text", null, true, 18446744073709551615])").take(),
        SeedWriter(4)
            .text(
                R"({"channel": "c", "priority": 3, "limits": {"x": 1}, "inner": {"id": 5, "tags": ["t"]}, "inners": [[1, "n"]], "ports": [80], "labels": {"a": "b"}, "skipped": {"deep": [1, {"x": 2}]}})")
            .take(),
        SeedWriter(4).text(R"(["c", true, 1, 0.5])").take(),
        SeedWriter(5).text(R"({"b": 1, "a": [1, {"c": "\u00e9"}]})").take(),
    };
}

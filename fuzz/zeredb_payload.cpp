// Query rows from outside: an event payload as the row-field readers see it (JSON document, paths,
// flattening, the tag view, canonical texts) and the three result payload decoders. A decoded payload
// re-encodes to bytes that decode to the same encoding (the reader also takes longer varint forms).

#include <string>

#include "fuzz_target.hpp"
#include "zeredb/aggregate.hpp"
#include "zeredb/join.hpp"
#include "zeredb/row_fields.hpp"
#include "zeredb/window.hpp"

namespace fz_zeredb_payload {

using namespace qel::zeredb;

void check_payload(const qel::Bytes& payload) {
    const ResultRow row{16, 3, payload};
    const row::ParsedPayload parsed(payload);
    for (const char* field : {"a", "a.b", "", "seq", "x..y"}) {
        (void)row::extract_numeric(row, parsed, field);
        (void)row::canonical_string(row, parsed, field);
        (void)row::key_bytes(row, &parsed, JoinKeyMode::named(field));
    }
    const auto full = row::tag_view(row);
    const auto some = row::tag_view_for(row, &parsed, {"a", "a.b", "seq"});
    if (some.tags.size() > full.tags.size()) __builtin_trap();
}

template <class T>
void round_trip(std::span<const uint8_t> bytes) {
    auto first = T::decode(bytes);
    if (!first) return;
    const qel::Bytes once = first->encode();
    auto second = T::decode(once.span());
    if (!second || !(second->encode() == once)) __builtin_trap();
}

void check_decoders(std::span<const uint8_t> bytes) {
    round_trip<AggregateRowPayload>(bytes);
    round_trip<WindowBoundary>(bytes);
    round_trip<JoinedRowPayload>(bytes);
}

}  // namespace fz_zeredb_payload

QEL_FUZZ_TARGET(zeredb_payload) {
    const std::span<const uint8_t> bytes(data, size);
    fz_zeredb_payload::check_payload(qel::Bytes::copy_from(bytes));
    fz_zeredb_payload::check_decoders(bytes);
    return 0;
}

QEL_FUZZ_SEEDS(zeredb_payload) {
    auto text = [](std::string s) { return std::vector<uint8_t>(s.begin(), s.end()); };
    return {text(R"({"a":{"b":1.5e-7},"n":"42","seq":7,"":[1,2]})"), text("{\"a\":true} \n"),
            std::vector<uint8_t>{0x00, 0x00, 0x03}, std::vector<uint8_t>{0x0a, 0x14, 0x01, 0x01, 0x0c, 0x02, 0x61, 0x62},
            std::vector<uint8_t>{0x01, 0x01, 0x02, 0x01, 0x78, 0x00}};
}

// Query rows from outside: an event payload as the row-field readers see it (JSON document, paths,
// flattening, the tag view, canonical texts) and the three result payload decoders. A decoded payload
// re-encodes to bytes that decode to the same encoding (the reader also takes longer varint forms).

#include <bit>
#include <optional>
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
    // The one-pass member scan, where it decides, agrees with the parsed document.
    static const std::string names[] = {"a", "n", "seq", "s"};
    row::MemberValue members[4];
    if (row::scan_members(payload.as_string_view(), names, members)) {
        if (!parsed.is_json() || !parsed.document().is_object()) __builtin_trap();
        for (size_t i = 0; i < 4; ++i) {
            const auto* v = parsed.find(names[i]);
            if ((v == nullptr) != (members[i].kind == row::MemberValue::Kind::Absent)) __builtin_trap();
            if (!v) continue;
            std::optional<double> want;
            if (v->is_boolean())
                want = v->get<bool>() ? 1.0 : 0.0;
            else if (v->is_number())
                want = v->get<double>();
            const auto got = row::member_numeric(members[i]);
            if (got.has_value() != want.has_value() ||
                (got && std::bit_cast<uint64_t>(*got) != std::bit_cast<uint64_t>(*want)))
                __builtin_trap();
            if (v->is_string() && members[i].text != v->get_ref<const std::string&>()) __builtin_trap();
            std::string buf;
            const auto text = row::member_pair_text(members[i], buf);
            if (v->is_primitive() && !v->is_null() &&
                (!text || *text != (v->is_string() ? v->get<std::string>() : row::canonical_json(*v))))
                __builtin_trap();
        }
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
    return {text(R"({"a":{"b":1.5e-7},"n":"42","seq":7,"":[1,2]})"),
            text("{\"a\":true} \n"),
            text(R"( {"n":-0,"a":"k\/","s":[1,{"b":2.5e3}],"seq":18446744073709551615,"n2":1e400} )"),
            std::vector<uint8_t>{0x00, 0x00, 0x03},
            std::vector<uint8_t>{0x0a, 0x14, 0x01, 0x01, 0x0c, 0x02, 0x61, 0x62},
            std::vector<uint8_t>{0x01, 0x01, 0x02, 0x01, 0x78, 0x00}};
}

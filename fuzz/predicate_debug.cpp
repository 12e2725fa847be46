// The JSON inputs of the predicate exports, through the exports themselves as a C caller passes them:
// the first byte picks the export, the rest is split at NUL bytes into its texts (a predicate, tags
// and metadata; a predicate and records; a report or a trace and redaction keys). What must hold:
// plain and traced evaluation agree and the trace is JSON; a report and a redacted report are JSON
// and redacting again with the same keys changes nothing; a where-header value reads back to the same
// predicate within 4096 bytes.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "ffi/predicate_debug/debug.hpp"
#include "fuzz_input.hpp"
#include "fuzz_target.hpp"
#include "qel.h"

namespace fz_predicate_debug {

// Up to `n` texts, cut at each NUL; missing ones are empty.
std::vector<std::string> texts(std::span<const uint8_t> rest, size_t n) {
    std::vector<std::string> out(n);
    size_t i = 0;
    for (const uint8_t b : rest) {
        if (b == 0) {
            if (++i == n) break;
            continue;
        }
        out[i].push_back(static_cast<char>(b));
    }
    return out;
}

bool is_json(const char* text) { return qel::json_parse_strict(text).has_value(); }

// Runs a two-text export that returns JSON; when it succeeds, the same call on its own output with the
// same keys (redaction) must give the output again.
template <class F>
void redaction(F&& export_fn, const std::string& doc, const std::string& keys) {
    char* out = nullptr;
    size_t len = 0;
    if (export_fn(doc.c_str(), keys.c_str(), &out, &len) != 0) return;
    qel::fuzz::require(out != nullptr && is_json(out));
    char* again = nullptr;
    size_t again_len = 0;
    qel::fuzz::require(export_fn(out, keys.c_str(), &again, &again_len) == 0);
    qel::fuzz::require(again_len == len && std::string_view(again, again_len) == std::string_view(out, len));
    qel_free_string(again);
    qel_free_string(out);
}

}  // namespace fz_predicate_debug

QEL_FUZZ_TARGET(predicate_debug) {
    using namespace fz_predicate_debug;
    qel::fuzz::FuzzInput in(data, size);
    const uint8_t which = in.u8() % 5;
    const auto rest = in.rest();
    switch (which) {
        case 0: {
            const auto t = texts(rest, 3);
            const int32_t plain = qel_predicate_evaluate(t[0].c_str(), t[1].c_str(), t[2].c_str());
            int32_t result = -1;
            char* json = nullptr;
            size_t len = 0;
            const int32_t traced =
                qel_predicate_evaluate_with_trace(t[0].c_str(), t[1].c_str(), t[2].c_str(), &result, &json, &len);
            if (plain < 0) {
                qel::fuzz::require(traced == plain);
            } else {
                qel::fuzz::require(traced == 0 && result == plain && is_json(json));
                qel_free_string(json);
            }
            break;
        }
        case 1: {
            const auto t = texts(rest, 2);
            char* json = nullptr;
            size_t len = 0;
            if (qel_predicate_aggregate_debug_report(t[0].c_str(), t[1].c_str(), &json, &len) == 0) {
                qel::fuzz::require(is_json(json));
                // A report is also what the report redaction reads.
                redaction(qel_predicate_redact_metadata_keys, json, "[\"region\",\"a\"]");
                qel_free_string(json);
            }
            break;
        }
        case 2: {
            const auto t = texts(rest, 2);
            redaction(qel_predicate_redact_metadata_keys, t[0], t[1]);
            break;
        }
        case 3: {
            const auto t = texts(rest, 2);
            redaction(qel_predicate_redact_trace_metadata_keys, t[0], t[1]);
            break;
        }
        default: {
            const auto t = texts(rest, 1);
            char* name = nullptr;
            char* value = nullptr;
            size_t name_len = 0;
            size_t value_len = 0;
            if (qel_predicate_to_where_header(t[0].c_str(), &name, &name_len, &value, &value_len) != 0) break;
            qel::fuzz::require(value_len <= qel::ffi::predicate_debug::kMaxWhereHeaderBytes);
            auto original = qel::ffi::predicate_debug::read_predicate(t[0]);
            auto carried = qel::ffi::predicate_debug::read_predicate(value);
            qel::fuzz::require(original && carried && *original == *carried);
            qel_free_string(name);
            qel_free_string(value);
            break;
        }
    }
    return 0;
}

QEL_FUZZ_SEEDS(predicate_debug) {
    using qel::fuzz::SeedWriter;
    const std::string_view pred =
        R"j({"nodes":[{"kind":"exists","key":{"axis":"hardware","key":"gpu"}},{"kind":"metadata_equals","key":"region","value":"eu"},{"kind":"and","children":[1,0]}],"root_idx":2})j";
    const auto joined = [](uint8_t mode, std::initializer_list<std::string_view> parts) {
        SeedWriter w(mode);
        bool first = true;
        for (auto p : parts) {
            if (!first) w.u8(0);
            first = false;
            w.text(p);
        }
        return w.take();
    };
    return {
        joined(0, {pred, R"j(["hardware.gpu=nvidia","scope:x"])j", R"j({"region":"eu","region":"us"})j"}),
        joined(0, {R"j([[{"kind":"string_matches","key":["software","os"],"pattern":"a\"\u0301"}],0])j", "[]", "{}"}),
        joined(1, {pred, R"j([{"tags":["hardware.gpu"],"metadata":{"region":"eu"}},[[],{"region":"us"}]])j"}),
        joined(
            2,
            {R"j({"clause_stats":[{"evaluated":3,"label":"MetadataEquals(a=b=c)","matched":1},{"label":"Not","evaluated":-1}],"matched":1})j",
             R"j(["a=b","a"])j"}),
        joined(3, {R"j({"label":"MetadataMatches(k contains \"v\")","result":true,"children":[5,{"label":"x"}]})j",
                   R"j(["k"])j"}),
        joined(
            4,
            {R"j({"nodes":[{"kind":"numeric_in_range","key":{"axis":"devices","key":"cam"},"min":0.000001,"max":1e16},{"kind":"not","child":0},{"kind":"or","children":[0,1,0]}],"root_idx":2})j"}),
    };
}

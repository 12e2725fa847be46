// The predicate exports: evaluation with and without a trace, the aggregate debug report, metadata
// redaction of reports and traces, and the "qel-where" header. They keep no state, take no handle and
// never wait, so any thread may call them, one inside an asynchronous runtime included.
//
// Checks come in one order everywhere: every pointer (-1), then every text's UTF-8 in argument order
// (-2), then the JSON inputs in argument order (-3). Nothing is written through an out-pointer unless
// the call succeeds.
#include <cstdint>
#include <string>
#include <string_view>

#include "base/record_codec.hpp"
#include "ffi/frame.hpp"
#include "ffi/predicate_debug/debug.hpp"
#include "qel.h"

using namespace qel::ffi;
namespace pd = qel::ffi::predicate_debug;

namespace {

bool all_utf8(std::initializer_list<const char*> texts) {
    for (const char* t : texts) {
        if (!qel::utf8_valid(t)) return false;
    }
    return true;
}

// The two redaction exports: `json` with the metadata keys of `keys_json` redacted by `redact`.
template <class Redact>
int32_t redact_export(const char* json, const char* keys_json, char** out_json, size_t* out_json_len, Redact redact) {
    if (json == nullptr || keys_json == nullptr || out_json == nullptr || out_json_len == nullptr) return kNullPointer;
    return guarded<int32_t>(kInternal, [&]() -> int32_t {
        if (!all_utf8({json, keys_json})) return kInvalidUtf8;
        auto keys = pd::read_keys(keys_json);
        if (!keys) return kMalformed;
        auto text = redact(json, *keys);
        if (!text) return kMalformed;
        return write_c_string(std::move(*text), out_json, out_json_len);
    });
}

}  // namespace

extern "C" {

QEL_EXPORT int32_t qel_predicate_evaluate(const char* predicate_json, const char* tags_json,
                                          const char* metadata_json) {
    if (predicate_json == nullptr || tags_json == nullptr || metadata_json == nullptr) return kNullPointer;
    return guarded<int32_t>(kInternal, [&]() -> int32_t {
        if (!all_utf8({predicate_json, tags_json, metadata_json})) return kInvalidUtf8;
        auto p = pd::read_predicate(predicate_json);
        if (!p) return kMalformed;
        auto record = pd::read_record(tags_json, metadata_json);
        if (!record) return kMalformed;
        return p->evaluate(*record) ? 1 : 0;
    });
}

QEL_EXPORT int32_t qel_predicate_evaluate_with_trace(const char* predicate_json, const char* tags_json,
                                                     const char* metadata_json, int32_t* out_result, char** out_json,
                                                     size_t* out_json_len) {
    if (predicate_json == nullptr || tags_json == nullptr || metadata_json == nullptr || out_result == nullptr ||
        out_json == nullptr || out_json_len == nullptr)
        return kNullPointer;
    return guarded<int32_t>(kInternal, [&]() -> int32_t {
        if (!all_utf8({predicate_json, tags_json, metadata_json})) return kInvalidUtf8;
        auto p = pd::read_predicate(predicate_json);
        if (!p) return kMalformed;
        auto record = pd::read_record(tags_json, metadata_json);
        if (!record) return kMalformed;
        const auto traced = qel::zere::predicate::evaluate_with_trace(*p, *record);
        std::string text = pd::trace_json(traced.root);
        *out_result = traced.result ? 1 : 0;
        return write_c_string(std::move(text), out_json, out_json_len);
    });
}

QEL_EXPORT int32_t qel_predicate_aggregate_debug_report(const char* predicate_json, const char* records_json,
                                                        char** out_json, size_t* out_json_len) {
    if (predicate_json == nullptr || records_json == nullptr || out_json == nullptr || out_json_len == nullptr)
        return kNullPointer;
    return guarded<int32_t>(kInternal, [&]() -> int32_t {
        if (!all_utf8({predicate_json, records_json})) return kInvalidUtf8;
        auto p = pd::read_predicate(predicate_json);
        if (!p) return kMalformed;
        auto records = pd::read_records(records_json);
        if (!records) return kMalformed;
        return write_c_string(pd::aggregate_report_json(*p, *records), out_json, out_json_len);
    });
}

QEL_EXPORT int32_t qel_predicate_redact_metadata_keys(const char* report_json, const char* keys_json, char** out_json,
                                                      size_t* out_json_len) {
    return redact_export(report_json, keys_json, out_json, out_json_len,
                         [](const char* j, const auto& keys) { return pd::redact_report(j, keys); });
}

QEL_EXPORT int32_t qel_predicate_redact_trace_metadata_keys(const char* trace_json, const char* keys_json,
                                                            char** out_json, size_t* out_json_len) {
    return redact_export(trace_json, keys_json, out_json, out_json_len,
                         [](const char* j, const auto& keys) { return pd::redact_trace(j, keys); });
}

QEL_EXPORT int32_t qel_predicate_to_where_header(const char* predicate_json, char** out_name, size_t* out_name_len,
                                                 char** out_value, size_t* out_value_len) {
    if (predicate_json == nullptr || out_name == nullptr || out_name_len == nullptr || out_value == nullptr ||
        out_value_len == nullptr)
        return kNullPointer;
    return guarded<int32_t>(kInternal, [&]() -> int32_t {
        if (!qel::utf8_valid(predicate_json)) return kInvalidUtf8;
        auto p = pd::read_predicate(predicate_json);
        if (!p) return kMalformed;
        auto value = pd::where_header_value(*p);
        if (!value) return kMalformed;
        const int32_t named = write_c_string("qel-where", out_name, out_name_len);
        if (named != kOk) return named;
        const int32_t written = write_c_string(std::move(*value), out_value, out_value_len);
        if (written != kOk) {
            qel_free_string(*out_name);
            *out_name = nullptr;
            *out_name_len = 0;
        }
        return written;
    });
}

}  // extern "C"

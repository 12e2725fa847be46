#include "zere/authority/record_json.hpp"

#include <fmt/format.h>

namespace qel::zere::authority {

Result<char, TextError> RecordJson::begin_record(std::string_view expecting) {
    auto form = rd_.begin_record(expecting);
    if (!form) return std::unexpected(form.error());
    return *form == json_record::TextReader::Form::Object ? '{' : '[';
}

Result<void, TextError> RecordJson::begin_list() {
    auto c = begin_record("a sequence");
    if (!c) return std::unexpected(c.error());
    if (*c != '[') return std::unexpected(error_here("invalid type: map, expected a sequence"));
    return {};
}

Result<void, TextError> RecordJson::read_record(const RecordFields& record,
                                                const std::function<Result<void, TextError>(size_t)>& field) {
    auto open = begin_record(record.type);
    if (!open) return std::unexpected(open.error());
    const size_t count = record.names.size();
    if (*open == '[') {
        for (size_t i = 0; i < count; ++i) {
            auto more = next_element();
            if (!more) return std::unexpected(more.error());
            if (!*more) {
                if (i >= record.required) return {};  // the ']' is read
                return std::unexpected(
                    error_here(fmt::format("invalid length {}, expected {} with {} elements", i, record.type, count)));
            }
            if (auto r = field(i); !r) return std::unexpected(r.error());
        }
        return end_array();
    }
    std::vector<bool> seen(count, false);
    for (;;) {
        auto key = next_key();
        if (!key) return std::unexpected(key.error());
        if (!*key) break;
        size_t i = 0;
        while (i < count && record.names[i] != **key) ++i;
        if (i == count) {
            std::string expected;
            for (size_t k = 0; k < count; ++k)
                expected += fmt::format("{}`{}`", k == 0 ? "" : count == 2 ? " or " : ", ", record.names[k]);
            return std::unexpected(error_here(
                fmt::format("unknown field `{}`, expected {}{}", **key, count > 2 ? "one of " : "", expected)));
        }
        if (seen[i]) return std::unexpected(error_here(fmt::format("duplicate field `{}`", record.names[i])));
        seen[i] = true;
        if (auto r = field(i); !r) return std::unexpected(r.error());
    }
    for (size_t k = 0; k < record.required; ++k)
        if (!seen[k]) return std::unexpected(error_here(fmt::format("missing field `{}`", record.names[k])));
    return {};
}

}  // namespace qel::zere::authority

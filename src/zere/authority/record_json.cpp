#include "zere/authority/record_json.hpp"

#include <vector>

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
    // The leading `required` fields must be present; an authority record refuses a key it does not
    // declare.
    std::vector<json_record::TextField> fields;
    fields.reserve(record.names.size());
    for (size_t i = 0; i < record.names.size(); ++i) fields.push_back({record.names[i], i < record.required});
    const std::string array_expecting = fmt::format("{} with {} elements", record.type, fields.size());
    const json_record::TextRecord shape{record.type, array_expecting, fields};
    return json_record::read_record(rd_, shape, field, [&](std::string key) -> Result<void, TextError> {
        return std::unexpected(rd_.unknown_field_error(key, fields));
    });
}

}  // namespace qel::zere::authority

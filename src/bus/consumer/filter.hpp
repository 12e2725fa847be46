#pragma once
// The poll filter: equality tests on fields of an event's JSON payload combined with $and, $or and
// $not. A Filter is read from a JSON value (or text), compiled once per poll, and matched against
// every payload of a page.

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace qel::bus {

// The message for a well-formed value that fits no filter form.
inline constexpr const char* kFilterNoVariant = "data did not match any variant of untagged enum Filter";

struct Filter {
    enum class Kind { And, Or, Not, EqWrapped, Eq };
    Kind kind = Kind::And;
    std::vector<Filter> children;                 // And, Or; Not has exactly one
    std::string path;                             // EqWrapped, Eq
    std::shared_ptr<const nlohmann::json> value;  // EqWrapped, Eq

    // From an already read JSON document, where repeated keys have already collapsed to the last one.
    static Result<Filter, std::string> from_json(const nlohmann::json& value);
    // From JSON text: strict (one value, depth <= 127, only whitespace after); a key that a form uses
    // and that occurs twice in one object makes that form refuse.
    static Result<Filter, std::string> from_text(std::string_view text);
};

struct PathSegment {
    std::string text;
    std::optional<uint64_t> index;
};

class CompiledFilter {
public:
    static CompiledFilter compile(const Filter& filter);

    // False for a payload that is not JSON (whatever the filter).
    bool matches_payload(std::string_view payload) const;
    bool matches(const nlohmann::json& value) const;

private:
    enum class Kind { And, Or, Not, Eq };
    Kind kind_ = Kind::And;
    std::vector<CompiledFilter> children_;
    std::vector<PathSegment> segments_;
    std::shared_ptr<const nlohmann::json> value_;
};

// Splits a path at every '.', keeping empty pieces; an empty path has no segments.
std::vector<PathSegment> split_path(std::string_view path);
// JSON equality that keeps unsigned, negative and floating-point numbers apart (1 != 1.0).
bool json_values_equal(const nlohmann::json& a, const nlohmann::json& b);

}  // namespace qel::bus

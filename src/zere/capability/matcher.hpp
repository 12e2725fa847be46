#pragma once
// Tag matchers: which capability index entries a query (tool listing, fold aggregation, capacity
// ranking) looks at. A `TagMatcher` is the serialised form; `TagMatcher::compile` turns it into a
// `CompiledTagMatcher` once per query, which is then tested against the tag texts of each entry.
//
// Version ranges read tag values as strict Semantic Versioning 2.0.0 (`SemVer`): three numeric
// components without leading zeros, optional pre-release after '-', optional build metadata after '+',
// nothing before or after. The predicate language reads versions more leniently; that reader is a
// different one on purpose.

#include <compare>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/result.hpp"
#include "zere/capability/tags.hpp"

namespace qel::zere::capability {

// A strict semantic version. Order: major, minor, patch numerically; then pre-release (none ranks
// above any); then build metadata as a last tie-break (none ranks below any), so two versions are
// equal only when every part is. Pre-release and build identifiers compare left to right: numerically
// when both are numeric, numeric below alphanumeric, otherwise by ASCII, and a list that is a proper
// prefix of the other ranks lower.
struct SemVer {
    uint64_t major = 0;
    uint64_t minor = 0;
    uint64_t patch = 0;
    std::vector<std::string> pre;
    std::vector<std::string> build;

    // Nothing for a text that is not a strict semantic version (including components above u64).
    static std::optional<SemVer> parse(std::string_view text);
    std::string to_string() const;

    friend std::strong_ordering operator<=>(const SemVer& a, const SemVer& b) noexcept;
    friend bool operator==(const SemVer& a, const SemVer& b) noexcept { return (a <=> b) == 0; }
};

// "axis.key" with an axis word before the first dot; the key is the rest, unchanged (it may be empty
// and may hold further dots). Nothing when there is no dot or the word is not an axis word.
std::optional<std::pair<TagAxis, std::string_view>> parse_axis_key(std::string_view text) noexcept;

// The value of `tag` when it parses as an axis tag with a value (either separator) whose axis and key
// equal `axis` and `key`; nothing otherwise.
std::optional<std::string> tag_axis_value(std::string_view tag, TagAxis axis, std::string_view key);

struct TagMatcherError {
    enum class Kind : uint8_t { InvalidQuery };
    Kind kind = Kind::InvalidQuery;
    std::string message;

    std::string to_string() const;
    friend bool operator==(const TagMatcherError&, const TagMatcherError&) = default;
};

class CompiledTagMatcher;

struct TagMatcher {
    struct Exact {
        std::string value;
        friend bool operator==(const Exact&, const Exact&) = default;
    };
    struct Prefix {
        std::string value;
        friend bool operator==(const Prefix&, const Prefix&) = default;
    };
    struct Axis {
        TagAxis axis = TagAxis::Hardware;
        friend bool operator==(const Axis&, const Axis&) = default;
    };
    struct AxisKey {
        TagAxis axis = TagAxis::Hardware;
        std::string key;
        friend bool operator==(const AxisKey&, const AxisKey&) = default;
    };
    struct Regex {
        std::string pattern;
        friend bool operator==(const Regex&, const Regex&) = default;
    };
    struct VersionRange {
        std::string axis_key;
        std::optional<std::string> min;
        std::optional<std::string> max;
        friend bool operator==(const VersionRange&, const VersionRange&) = default;
    };
    using Variant = std::variant<Exact, Prefix, Axis, AxisKey, Regex, VersionRange>;

    Variant kind;

    // Never fails for the supported kinds. A Regex matcher is refused with an invalid-query error:
    // no regular-expression engine is built in, and a query carrying one fails before it reads
    // anything.
    Result<CompiledTagMatcher, TagMatcherError> compile() const;

    // How the matcher reads in diagnostics: "TagMatcher::Regex { pattern: \"^gpu\" }".
    std::string describe() const;

    friend bool operator==(const TagMatcher&, const TagMatcher&) = default;
};

// The evaluable form. It owns copies of the matcher's texts, so it may outlive the matcher.
class CompiledTagMatcher {
public:
    enum class Kind : uint8_t { Exact, Prefix, Axis, AxisKey, VersionRange, NeverMatches };

    // True when at least one tag satisfies the matcher, tested in order and stopping at the first;
    // an empty list never matches. Tags that fail to parse satisfy none of the axis-based kinds.
    bool matches_any(std::span<const std::string> tags) const;
    // One tag.
    bool satisfied_by(std::string_view tag) const;

    Kind kind() const noexcept { return kind_; }
    const std::optional<SemVer>& min() const noexcept { return min_; }
    const std::optional<SemVer>& max() const noexcept { return max_; }

private:
    friend struct TagMatcher;
    Kind kind_ = Kind::NeverMatches;
    TagAxis axis_ = TagAxis::Hardware;
    std::string text_;  // exact text, prefix or key
    std::optional<SemVer> min_;
    std::optional<SemVer> max_;
};

}  // namespace qel::zere::capability

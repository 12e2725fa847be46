#pragma once
// The four JSON documents with which a caller questions the capability fold: a `TagMatcher` (which
// entries take part), a `GroupBy` (which bucket or buckets an entry falls into), an `Aggregation`
// (what is computed per bucket) and a `CapacityQuery` (matcher, grouping and the ranking's parameters).
//
// The three unions are objects whose member "kind" names the variant in lower case ("kind" may stand
// anywhere; members the variant does not know are ignored), or arrays whose first element is the kind
// word followed by every field in declaration order:
//
//   TagMatcher   {"kind":"exact","value":T} | "prefix" value | "axis" axis | "axis_key" axis, key
//                | "regex" pattern | "version_range" axis_key, min (T or null), max (T or null)
//   GroupBy      "class" | "state" | "region" | "publisher" | "tag_stem" prefix | "tag_value" axis, key
//   Aggregation  "count" | "distinct_publishers" | "distinct_values" axis, key
//                | "sum_numeric_tag" axis_key | "min_numeric_tag" axis_key | "max_numeric_tag" axis_key
//   CapacityQuery {"matcher": TagMatcher or null, "group_by": GroupBy, "max_rtt_ms": u32 or null,
//                  "sum_axis_key": T or null, "limit": u64}, or the five values as an array
//
// An axis is one of the words "hardware", "software", "devices", "dataforts" or the integers 0 to 3.
// In the object form a missing "min", "max", "matcher", "max_rtt_ms" or "sum_axis_key" is null; the
// array form must hold every field. Readers refuse a missing required field, a field given twice, a
// value of the wrong type, an array of the wrong length, anything but white space after the document,
// text that is not UTF-8 and nesting deeper than 127 levels. Every message ends with the position
// where reading stopped, e.g. "missing field `axis_key` at line 1 column 41" (1-based line; the column
// counts the bytes read on that line).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/result.hpp"
#include "zere/capability/matcher.hpp"
#include "zere/capability/tags.hpp"

namespace qel::zere::folds {

using capability::TagAxis;
using capability::TagMatcher;

struct GroupBy {
    struct Class {
        friend bool operator==(const Class&, const Class&) = default;
    };
    struct State {
        friend bool operator==(const State&, const State&) = default;
    };
    struct Region {
        friend bool operator==(const Region&, const Region&) = default;
    };
    struct Publisher {
        friend bool operator==(const Publisher&, const Publisher&) = default;
    };
    struct TagStem {
        std::string prefix;
        friend bool operator==(const TagStem&, const TagStem&) = default;
    };
    struct TagValue {
        TagAxis axis = TagAxis::Hardware;
        std::string key;
        friend bool operator==(const TagValue&, const TagValue&) = default;
    };
    using Variant = std::variant<Class, State, Region, Publisher, TagStem, TagValue>;

    Variant kind;
    friend bool operator==(const GroupBy&, const GroupBy&) = default;
};

struct Aggregation {
    struct Count {
        friend bool operator==(const Count&, const Count&) = default;
    };
    struct DistinctPublishers {
        friend bool operator==(const DistinctPublishers&, const DistinctPublishers&) = default;
    };
    struct DistinctValues {
        TagAxis axis = TagAxis::Hardware;
        std::string key;
        friend bool operator==(const DistinctValues&, const DistinctValues&) = default;
    };
    struct SumNumericTag {
        std::string axis_key;
        friend bool operator==(const SumNumericTag&, const SumNumericTag&) = default;
    };
    struct MinNumericTag {
        std::string axis_key;
        friend bool operator==(const MinNumericTag&, const MinNumericTag&) = default;
    };
    struct MaxNumericTag {
        std::string axis_key;
        friend bool operator==(const MaxNumericTag&, const MaxNumericTag&) = default;
    };
    using Variant =
        std::variant<Count, DistinctPublishers, DistinctValues, SumNumericTag, MinNumericTag, MaxNumericTag>;

    Variant kind;
    friend bool operator==(const Aggregation&, const Aggregation&) = default;
};

struct CapacityQuery {
    std::optional<TagMatcher> matcher;
    GroupBy group_by;
    std::optional<uint32_t> max_rtt_ms;
    std::optional<std::string> sum_axis_key;
    uint64_t limit = 0;  // 0: every row
    friend bool operator==(const CapacityQuery&, const CapacityQuery&) = default;
};

Result<TagMatcher, TextError> read_tag_matcher(std::string_view text);
Result<GroupBy, TextError> read_group_by(std::string_view text);
Result<Aggregation, TextError> read_aggregation(std::string_view text);
Result<CapacityQuery, TextError> read_capacity_query(std::string_view text);

}  // namespace qel::zere::folds

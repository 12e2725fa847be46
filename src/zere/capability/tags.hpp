#pragma once
// Capability tags: the flat text labels a node announces ("hardware.gpu.vendor=nvidia", "nat:cone",
// "scope:region:eu"). A tag parses from any non-empty text and prints back to exactly that text, so
// two tags are equal exactly when their texts are. `Tag::parse` is lenient and reads tags from peers,
// stored state and the system's own encoders; `Tag::new_user` additionally refuses the reserved
// prefixes, which only the system itself may emit.

#include <array>
#include <compare>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>

#include "base/result.hpp"

namespace qel::zere::capability {

// The axis number is its sort order; the word is what the text carries.
enum class TagAxis : uint8_t { Hardware = 0, Software = 1, Devices = 2, Dataforts = 3 };
std::string_view axis_word(TagAxis axis) noexcept;

// '=' sorts before ':' whatever their byte values.
enum class TagSeparator : uint8_t { Equals = 0, Colon = 1 };

// Reserved prefixes, colon included; they begin with five different letters, so at most one matches.
inline constexpr std::array<std::string_view, 5> kReservedTagPrefixes = {
    "causal:", "dataforts:", "fork-of:", "heat:", "scope:"};
// The reserved prefix `text` starts with, if any (case-sensitive, colon included).
std::optional<std::string_view> reserved_prefix_of(std::string_view text) noexcept;

struct TagError {
    enum class Kind : uint8_t { Empty, ReservedPrefix };
    Kind kind = Kind::Empty;
    std::string tag;     // ReservedPrefix: the whole text
    std::string prefix;  // ReservedPrefix: the matched prefix

    std::string to_string() const;
    friend bool operator==(const TagError&, const TagError&) = default;
};

class Tag {
public:
    // Declaration order is the sort order of the variants.
    enum class Kind : uint8_t { AxisKey = 0, AxisKeyValue = 1, Reserved = 2, Plain = 3 };

    // Accepts every non-empty text; fails only with Empty.
    static Result<Tag, TagError> parse(std::string_view text);
    // As parse, but refuses a text that starts with a reserved prefix.
    static Result<Tag, TagError> new_user(std::string_view text);

    // Builders for the encoders. A key must not contain '=' or ':' (the parser would end it there);
    // callers pass keys they made themselves.
    static Tag axis_key(TagAxis axis, std::string key);
    static Tag axis_value(TagAxis axis, std::string key, std::string value,
                          TagSeparator separator = TagSeparator::Equals);

    Kind kind() const noexcept { return kind_; }
    bool is_axis() const noexcept { return kind_ == Kind::AxisKey || kind_ == Kind::AxisKeyValue; }
    // Axis tags only.
    TagAxis axis() const noexcept { return axis_; }
    std::string_view key() const noexcept { return a_; }
    // AxisKeyValue: the value; AxisKey: the empty text (how the views read a key-only tag).
    std::string_view value() const noexcept { return b_; }
    TagSeparator separator() const noexcept { return separator_; }
    // Reserved only.
    std::string_view prefix() const noexcept { return a_; }
    std::string_view rest() const noexcept { return b_; }
    // Plain only.
    std::string_view text() const noexcept { return a_; }

    // The text form, the exact inverse of parse.
    std::string to_string() const;
    void append_to(std::string& out) const;

    // Unused fields of a variant stay at their defaults, so comparing every field in this order is
    // the tag order: variant, axis number, key (prefix, text), value (rest), separator.
    friend bool operator==(const Tag&, const Tag&) = default;
    friend std::strong_ordering operator<=>(const Tag& x, const Tag& y) noexcept;

    size_t hash() const noexcept;

private:
    Kind kind_ = Kind::Plain;
    TagAxis axis_ = TagAxis::Hardware;
    std::string a_;  // key, prefix or text
    std::string b_;  // value or rest
    TagSeparator separator_ = TagSeparator::Equals;
};

struct TagHash {
    size_t operator()(const Tag& t) const noexcept { return t.hash(); }
};

using TagSet = std::unordered_set<Tag, TagHash>;

// The key of an axis tag without its value, as predicates name it: "hardware.gpu.vendor".
struct TagKey {
    TagAxis axis = TagAxis::Hardware;
    std::string key;

    std::string to_string() const;
    friend bool operator==(const TagKey&, const TagKey&) = default;
    friend auto operator<=>(const TagKey&, const TagKey&) = default;
};

// Application text lists: each text goes through Tag::new_user; texts that fail (empty, reserved
// prefix) are skipped without an error.
void add_user_tags(TagSet& set, std::span<const std::string> texts);
void remove_user_tags(TagSet& set, std::span<const std::string> texts);

}  // namespace qel::zere::capability

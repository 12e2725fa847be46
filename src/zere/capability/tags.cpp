#include "zere/capability/tags.hpp"

#include <functional>

namespace qel::zere::capability {

namespace {

constexpr std::array<std::string_view, 4> kAxisWords = {"hardware", "software", "devices", "dataforts"};

}  // namespace

std::string_view axis_word(TagAxis axis) noexcept { return kAxisWords[static_cast<size_t>(axis)]; }

std::optional<std::string_view> reserved_prefix_of(std::string_view text) noexcept {
    for (std::string_view p : kReservedTagPrefixes) {
        if (text.starts_with(p)) return p;
    }
    return std::nullopt;
}

std::string TagError::to_string() const {
    switch (kind) {
        case Kind::Empty: return "capability tag must be non-empty";
        case Kind::ReservedPrefix:
            return "tag " + tag + " starts with reserved prefix " + prefix +
                   "; user code cannot emit reserved-prefix tags";
    }
    return {};
}

Result<Tag, TagError> Tag::parse(std::string_view text) {
    if (text.empty()) return std::unexpected(TagError{});
    Tag t;
    // Reserved prefixes are tested before the axis split: "dataforts:blob" is reserved while
    // "dataforts.blob" is an axis tag.
    if (auto p = reserved_prefix_of(text)) {
        t.kind_ = Kind::Reserved;
        t.a_ = *p;
        t.b_ = text.substr(p->size());
        return t;
    }
    const size_t dot = text.find('.');
    std::optional<TagAxis> axis;
    if (dot != std::string_view::npos) {
        const std::string_view word = text.substr(0, dot);
        for (size_t i = 0; i < kAxisWords.size(); ++i) {
            if (word == kAxisWords[i]) axis = static_cast<TagAxis>(i);
        }
    }
    if (!axis) {
        t.kind_ = Kind::Plain;
        t.a_ = text;
        return t;
    }
    t.axis_ = *axis;
    const std::string_view rest = text.substr(dot + 1);
    const size_t sep = rest.find_first_of("=:");
    if (sep == std::string_view::npos) {
        t.kind_ = Kind::AxisKey;
        t.a_ = rest;
        return t;
    }
    t.kind_ = Kind::AxisKeyValue;
    t.a_ = rest.substr(0, sep);
    t.b_ = rest.substr(sep + 1);
    t.separator_ = rest[sep] == '=' ? TagSeparator::Equals : TagSeparator::Colon;
    return t;
}

Result<Tag, TagError> Tag::new_user(std::string_view text) {
    if (auto p = reserved_prefix_of(text)) {
        return std::unexpected(TagError{TagError::Kind::ReservedPrefix, std::string(text), std::string(*p)});
    }
    return parse(text);
}

Tag Tag::axis_key(TagAxis axis, std::string key) {
    Tag t;
    t.kind_ = Kind::AxisKey;
    t.axis_ = axis;
    t.a_ = std::move(key);
    return t;
}

Tag Tag::axis_value(TagAxis axis, std::string key, std::string value, TagSeparator separator) {
    Tag t;
    t.kind_ = Kind::AxisKeyValue;
    t.axis_ = axis;
    t.a_ = std::move(key);
    t.b_ = std::move(value);
    t.separator_ = separator;
    return t;
}

void Tag::append_to(std::string& out) const {
    switch (kind_) {
        case Kind::AxisKey:
            out += axis_word(axis_);
            out += '.';
            out += a_;
            break;
        case Kind::AxisKeyValue:
            out += axis_word(axis_);
            out += '.';
            out += a_;
            out += separator_ == TagSeparator::Equals ? '=' : ':';
            out += b_;
            break;
        case Kind::Reserved:
            out += a_;
            out += b_;
            break;
        case Kind::Plain: out += a_; break;
    }
}

std::string Tag::to_string() const {
    std::string out;
    append_to(out);
    return out;
}

std::strong_ordering operator<=>(const Tag& x, const Tag& y) noexcept {
    if (auto c = x.kind_ <=> y.kind_; c != 0) return c;
    if (auto c = x.axis_ <=> y.axis_; c != 0) return c;
    if (auto c = x.a_ <=> y.a_; c != 0) return c;
    if (auto c = x.b_ <=> y.b_; c != 0) return c;
    return x.separator_ <=> y.separator_;
}

size_t Tag::hash() const noexcept {
    size_t h = std::hash<std::string>{}(a_);
    h ^= std::hash<std::string>{}(b_) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
    const size_t small =
        static_cast<size_t>(kind_) | static_cast<size_t>(axis_) << 2 | static_cast<size_t>(separator_) << 4;
    return h ^ (small * 0x9e3779b97f4a7c15ULL);
}

std::string TagKey::to_string() const {
    std::string out(axis_word(axis));
    out += '.';
    out += key;
    return out;
}

void add_user_tags(TagSet& set, std::span<const std::string> texts) {
    for (const auto& text : texts) {
        if (auto t = Tag::new_user(text)) set.insert(std::move(*t));
    }
}

void remove_user_tags(TagSet& set, std::span<const std::string> texts) {
    for (const auto& text : texts) {
        if (auto t = Tag::new_user(text)) set.erase(*t);
    }
}

}  // namespace qel::zere::capability

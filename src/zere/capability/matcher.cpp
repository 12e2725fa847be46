#include "zere/capability/matcher.hpp"

#include <algorithm>
#include <charconv>

#include <fmt/format.h>

#include "base/json.hpp"

namespace qel::zere::capability {

namespace {

bool is_digit(char c) noexcept { return c >= '0' && c <= '9'; }

bool is_ident_char(char c) noexcept {
    return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

bool all_digits(std::string_view s) noexcept { return !s.empty() && std::all_of(s.begin(), s.end(), is_digit); }

// A numeric component: digits, no leading zero unless it is "0", and within u64.
std::optional<uint64_t> parse_component(std::string_view s) noexcept {
    if (!all_digits(s) || (s.size() > 1 && s[0] == '0')) return std::nullopt;
    uint64_t v = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
    return v;
}

// Dot-separated identifiers of [0-9A-Za-z-], none empty; numeric pre-release identifiers have no
// leading zero (build identifiers may).
bool split_identifiers(std::string_view s, bool pre_release, std::vector<std::string>& out) {
    size_t start = 0;
    while (true) {
        const size_t dot = s.find('.', start);
        const std::string_view id =
            s.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
        if (id.empty() || !std::all_of(id.begin(), id.end(), is_ident_char)) return false;
        if (pre_release && all_digits(id) && id.size() > 1 && id[0] == '0') return false;
        out.emplace_back(id);
        if (dot == std::string_view::npos) return true;
        start = dot + 1;
    }
}

// Numeric identifiers compare by value (of any length: by significant digits, then digit by digit);
// build identifiers may carry leading zeros, so equal values fall back to the text, keeping the order
// total ("01" and "1" are different versions).
std::strong_ordering compare_identifier(std::string_view a, std::string_view b) noexcept {
    const bool na = all_digits(a);
    const bool nb = all_digits(b);
    if (na && nb) {
        std::string_view sa = a.substr(std::min(a.find_first_not_of('0'), a.size()));
        std::string_view sb = b.substr(std::min(b.find_first_not_of('0'), b.size()));
        if (sa.size() != sb.size()) return sa.size() <=> sb.size();
        if (auto c = sa.compare(sb); c != 0) return c <=> 0;
        return a.compare(b) <=> 0;
    }
    if (na) return std::strong_ordering::less;
    if (nb) return std::strong_ordering::greater;
    return a.compare(b) <=> 0;
}

std::strong_ordering compare_identifiers(const std::vector<std::string>& a,
                                         const std::vector<std::string>& b) noexcept {
    const size_t n = std::min(a.size(), b.size());
    for (size_t i = 0; i < n; ++i) {
        if (auto c = compare_identifier(a[i], b[i]); c != 0) return c;
    }
    return a.size() <=> b.size();
}

std::optional<TagAxis> axis_of_word(std::string_view word) noexcept {
    for (uint8_t i = 0; i < 4; ++i) {
        if (axis_word(static_cast<TagAxis>(i)) == word) return static_cast<TagAxis>(i);
    }
    return std::nullopt;
}

}  // namespace

// ---- SemVer ---------------------------------------------------------------------------------------

std::optional<SemVer> SemVer::parse(std::string_view text) {
    SemVer v;
    std::string_view core = text;
    const size_t plus = core.find('+');
    if (plus != std::string_view::npos) {
        if (!split_identifiers(core.substr(plus + 1), false, v.build)) return std::nullopt;
        core = core.substr(0, plus);
    }
    // The pre-release starts at the first '-': hyphens inside it are identifier characters.
    const size_t dash = core.find('-');
    if (dash != std::string_view::npos) {
        if (!split_identifiers(core.substr(dash + 1), true, v.pre)) return std::nullopt;
        core = core.substr(0, dash);
    }
    const size_t d1 = core.find('.');
    if (d1 == std::string_view::npos) return std::nullopt;
    const size_t d2 = core.find('.', d1 + 1);
    if (d2 == std::string_view::npos || core.find('.', d2 + 1) != std::string_view::npos) return std::nullopt;
    auto major = parse_component(core.substr(0, d1));
    auto minor = parse_component(core.substr(d1 + 1, d2 - d1 - 1));
    auto patch = parse_component(core.substr(d2 + 1));
    if (!major || !minor || !patch) return std::nullopt;
    v.major = *major;
    v.minor = *minor;
    v.patch = *patch;
    return v;
}

std::string SemVer::to_string() const {
    std::string out = fmt::format("{}.{}.{}", major, minor, patch);
    for (size_t i = 0; i < pre.size(); ++i) (out += i == 0 ? '-' : '.') += pre[i];
    for (size_t i = 0; i < build.size(); ++i) (out += i == 0 ? '+' : '.') += build[i];
    return out;
}

std::strong_ordering operator<=>(const SemVer& a, const SemVer& b) noexcept {
    if (auto c = a.major <=> b.major; c != 0) return c;
    if (auto c = a.minor <=> b.minor; c != 0) return c;
    if (auto c = a.patch <=> b.patch; c != 0) return c;
    // A release ranks above its pre-releases.
    if (a.pre.empty() != b.pre.empty())
        return a.pre.empty() ? std::strong_ordering::greater : std::strong_ordering::less;
    if (auto c = compare_identifiers(a.pre, b.pre); c != 0) return c;
    // Build metadata only breaks ties; none ranks below some.
    if (a.build.empty() != b.build.empty())
        return a.build.empty() ? std::strong_ordering::less : std::strong_ordering::greater;
    return compare_identifiers(a.build, b.build);
}

// ---- axis keys and values ---------------------------------------------------------------------------

std::optional<std::pair<TagAxis, std::string_view>> parse_axis_key(std::string_view text) noexcept {
    const size_t dot = text.find('.');
    if (dot == std::string_view::npos) return std::nullopt;
    auto axis = axis_of_word(text.substr(0, dot));
    if (!axis) return std::nullopt;
    return std::pair{*axis, text.substr(dot + 1)};
}

std::optional<std::string> tag_axis_value(std::string_view tag, TagAxis axis, std::string_view key) {
    auto parsed = Tag::parse(tag);
    if (!parsed || parsed->kind() != Tag::Kind::AxisKeyValue) return std::nullopt;
    if (parsed->axis() != axis || parsed->key() != key) return std::nullopt;
    return std::string(parsed->value());
}

// ---- matchers ---------------------------------------------------------------------------------------

std::string TagMatcherError::to_string() const { return "invalid query: " + message; }

std::string TagMatcher::describe() const {
    return std::visit(
        [](const auto& m) -> std::string {
            using M = std::decay_t<decltype(m)>;
            if constexpr (std::is_same_v<M, Exact>)
                return "TagMatcher::Exact { value: " + json_quote(m.value) + " }";
            else if constexpr (std::is_same_v<M, Prefix>)
                return "TagMatcher::Prefix { value: " + json_quote(m.value) + " }";
            else if constexpr (std::is_same_v<M, Axis>)
                return fmt::format("TagMatcher::Axis {{ axis: {} }}", axis_word(m.axis));
            else if constexpr (std::is_same_v<M, AxisKey>)
                return fmt::format("TagMatcher::AxisKey {{ axis: {}, key: {} }}", axis_word(m.axis), json_quote(m.key));
            else if constexpr (std::is_same_v<M, Regex>)
                return "TagMatcher::Regex { pattern: " + json_quote(m.pattern) + " }";
            else
                return "TagMatcher::VersionRange { axis_key: " + json_quote(m.axis_key) +
                       ", min: " + (m.min ? json_quote(*m.min) : std::string("None")) +
                       ", max: " + (m.max ? json_quote(*m.max) : std::string("None")) + " }";
        },
        kind);
}

Result<CompiledTagMatcher, TagMatcherError> TagMatcher::compile() const {
    CompiledTagMatcher c;
    if (auto* m = std::get_if<Exact>(&kind)) {
        c.kind_ = CompiledTagMatcher::Kind::Exact;
        c.text_ = m->value;
    } else if (auto* m = std::get_if<Prefix>(&kind)) {
        c.kind_ = CompiledTagMatcher::Kind::Prefix;
        c.text_ = m->value;
    } else if (auto* m = std::get_if<Axis>(&kind)) {
        c.kind_ = CompiledTagMatcher::Kind::Axis;
        c.axis_ = m->axis;
    } else if (auto* m = std::get_if<AxisKey>(&kind)) {
        c.kind_ = CompiledTagMatcher::Kind::AxisKey;
        c.axis_ = m->axis;
        c.text_ = m->key;
    } else if (std::holds_alternative<Regex>(kind)) {
        return std::unexpected(TagMatcherError{
            TagMatcherError::Kind::InvalidQuery,
            describe() + " cannot be compiled: regular-expression matching is not available in this build; "
                         "use one of Exact / Prefix / Axis / AxisKey / VersionRange"});
    } else {
        const auto& m = std::get<VersionRange>(kind);
        auto ak = parse_axis_key(m.axis_key);
        if (!ak) {
            c.kind_ = CompiledTagMatcher::Kind::NeverMatches;
            return c;
        }
        c.kind_ = CompiledTagMatcher::Kind::VersionRange;
        c.axis_ = ak->first;
        c.text_ = ak->second;
        // A bound that does not read as a version is no bound on that side.
        if (m.min) c.min_ = SemVer::parse(*m.min);
        if (m.max) c.max_ = SemVer::parse(*m.max);
    }
    return c;
}

bool CompiledTagMatcher::satisfied_by(std::string_view tag) const {
    switch (kind_) {
        case Kind::Exact: return tag == text_;
        case Kind::Prefix: return tag.starts_with(text_);
        case Kind::Axis:
        case Kind::AxisKey: {
            auto parsed = Tag::parse(tag);
            if (!parsed || !parsed->is_axis() || parsed->axis() != axis_) return false;
            return kind_ == Kind::Axis || parsed->key() == text_;
        }
        case Kind::VersionRange: {
            auto value = tag_axis_value(tag, axis_, text_);
            if (!value) return false;
            auto v = SemVer::parse(*value);
            if (!v) return false;
            return (!min_ || *min_ <= *v) && (!max_ || *v <= *max_);
        }
        case Kind::NeverMatches: return false;
    }
    return false;
}

bool CompiledTagMatcher::matches_any(std::span<const std::string> tags) const {
    if (kind_ == Kind::NeverMatches) return false;
    return std::any_of(tags.begin(), tags.end(), [this](const std::string& t) { return satisfied_by(t); });
}

}  // namespace qel::zere::capability

#include "bus/consumer/cursor.hpp"

#include <fmt/format.h>

#include <iterator>
#include <nlohmann/json.hpp>

#include "base/base64.hpp"
#include "base/json.hpp"

namespace qel::bus {

std::string CompositeCursor::encode(const PositionsMap& positions) {
    std::string inner = "{";
    bool first = true;
    for (const auto& [shard, pos] : positions) {
        if (!first) inner.push_back(',');
        first = false;
        inner.push_back('"');
        inner += std::to_string(shard);
        inner += "\":";
        json_append_quoted(inner, pos);
    }
    inner.push_back('}');
    return base64_encode(inner);
}

std::string quoted_form(std::string_view text) {
    std::string out = "\"";
    for (unsigned char c : text) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\t': out += "\\t"; break;
            case '\r': out += "\\r"; break;
            case '\n': out += "\\n"; break;
            default:
                if (c < 0x20 || c == 0x7F)
                    out += fmt::format("\\u{{{:x}}}", c);
                else
                    out.push_back(static_cast<char>(c));
        }
    }
    out.push_back('"');
    return out;
}

namespace {

// An input iterator over the decoded bytes that records how far the JSON reader has read, so that a
// type fault can be reported at its line and column.
class CountingIterator {
public:
    using iterator_category = std::input_iterator_tag;
    using value_type = char;
    using difference_type = std::ptrdiff_t;
    using pointer = const char*;
    using reference = const char&;

    CountingIterator(const char* p, size_t* consumed) : p_(p), consumed_(consumed) {}
    reference operator*() const { return *p_; }
    CountingIterator& operator++() {
        ++p_;
        ++*consumed_;
        return *this;
    }
    CountingIterator operator++(int) {
        auto t = *this;
        ++*this;
        return t;
    }
    friend bool operator==(const CountingIterator& a, const CountingIterator& b) { return a.p_ == b.p_; }

private:
    const char* p_;
    size_t* consumed_;
};

// Accepts exactly an object whose member values are strings; anything else stops the reader.
struct ObjectOfStrings : nlohmann::json_sax<nlohmann::json> {
    int depth = 0;
    std::string fault;

    bool refuse(const char* what) {
        fault = fmt::format("invalid type: {}, expected {}", what,
                            depth == 0 ? "a map of shard ids to positions" : "a position string");
        return false;
    }
    bool null() override { return refuse("null"); }
    bool boolean(bool) override { return refuse("boolean"); }
    bool number_integer(number_integer_t) override { return refuse("integer"); }
    bool number_unsigned(number_unsigned_t) override { return refuse("integer"); }
    bool number_float(number_float_t, const string_t&) override { return refuse("floating point"); }
    bool string(string_t&) override { return depth == 1 ? true : refuse("string"); }
    bool binary(binary_t&) override { return refuse("binary"); }
    bool start_object(std::size_t) override {
        if (depth != 0) return refuse("map");
        ++depth;
        return true;
    }
    bool key(string_t&) override { return true; }
    bool end_object() override {
        --depth;
        return true;
    }
    bool start_array(std::size_t) override { return refuse("sequence"); }
    bool end_array() override { return true; }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }
};

std::string at_line_column(std::string_view text, size_t offset) {
    size_t line = 1, column = 0;
    for (size_t i = 0; i < offset && i < text.size(); ++i) {
        if (text[i] == '\n') {
            ++line;
            column = 0;
        } else {
            ++column;
        }
    }
    return fmt::format(" at line {} column {}", line, column);
}

}  // namespace

Result<PositionsMap, std::string> CompositeCursor::decode(std::string_view text) {
    auto bytes = base64_decode(text);
    if (!bytes) return std::unexpected(bytes.error().message);
    const std::string_view inner(reinterpret_cast<const char*>(bytes->data()), bytes->size());

    auto parsed = json_parse_strict(inner);
    if (!parsed) return std::unexpected(parsed.error().message);
    if (!parsed->is_object() ||
        std::any_of(parsed->begin(), parsed->end(), [](const auto& v) { return !v.is_string(); })) {
        size_t consumed = 0;
        ObjectOfStrings sax;
        CountingIterator first(inner.data(), &consumed), last(inner.data() + inner.size(), &consumed);
        (void)nlohmann::json::sax_parse(first, last, &sax);
        if (sax.fault.empty()) sax.fault = "invalid type, expected a map of shard ids to positions";
        return std::unexpected(sax.fault + at_line_column(inner, consumed));
    }

    PositionsMap out;
    for (auto it = parsed->begin(); it != parsed->end(); ++it) {
        const std::string& name = it.key();
        auto value = parse_unsigned_u64(name);
        if (!value || *value > 65535) return std::unexpected("shard key " + quoted_form(name) + " is not a valid u16");
        const std::string canonical = std::to_string(*value);
        if (canonical != name)
            return std::unexpected(fmt::format("non-canonical shard key {} (parses to {}, canonical form is {})",
                                               quoted_form(name), canonical, canonical));
        out[static_cast<uint16_t>(*value)] = it.value().get<std::string>();
    }
    return out;
}

}  // namespace qel::bus

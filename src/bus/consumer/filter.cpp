#include "bus/consumer/filter.hpp"

#include <nlohmann/json.hpp>

#include "base/json.hpp"
#include "bus/consumer/position.hpp"

namespace qel::bus {

namespace {

using json = nlohmann::json;

// A JSON value that keeps every member of an object, repeated keys included, so that a filter form
// can refuse a key it uses that occurs twice.
struct Node {
    enum class Type { Scalar, Array, Object };
    Type type = Type::Scalar;
    json scalar;
    std::vector<Node> items;
    std::vector<std::pair<std::string, Node>> members;

    static Node from_json(const json& v) {
        Node n;
        if (v.is_object()) {
            n.type = Type::Object;
            for (auto it = v.begin(); it != v.end(); ++it) n.members.emplace_back(it.key(), from_json(it.value()));
        } else if (v.is_array()) {
            n.type = Type::Array;
            for (const auto& e : v) n.items.push_back(from_json(e));
        } else {
            n.scalar = v;
        }
        return n;
    }

    // The value as a JSON document; of repeated keys the last one counts.
    json to_json() const {
        switch (type) {
            case Type::Scalar: return scalar;
            case Type::Array: {
                json a = json::array();
                for (const auto& i : items) a.push_back(i.to_json());
                return a;
            }
            case Type::Object: {
                json o = json::object();
                for (const auto& [k, v] : members) o[k] = v.to_json();
                return o;
            }
        }
        return {};
    }

    // The member under `key` when it occurs exactly once; nullptr when absent or repeated.
    const Node* unique(std::string_view key) const {
        const Node* found = nullptr;
        for (const auto& [k, v] : members) {
            if (k != key) continue;
            if (found != nullptr) return nullptr;
            found = &v;
        }
        return found;
    }
};

// Builds a Node tree from the reader's events.
struct NodeBuilder : nlohmann::json_sax<json> {
    Node root;
    std::vector<Node*> stack;
    std::string pending_key;

    Node* place(Node n) {
        if (stack.empty()) {
            root = std::move(n);
            return &root;
        }
        Node* parent = stack.back();
        if (parent->type == Node::Type::Array) {
            parent->items.push_back(std::move(n));
            return &parent->items.back();
        }
        parent->members.emplace_back(std::move(pending_key), std::move(n));
        return &parent->members.back().second;
    }
    bool scalar(json v) {
        Node n;
        n.scalar = std::move(v);
        place(std::move(n));
        return true;
    }
    bool null() override { return scalar(nullptr); }
    bool boolean(bool b) override { return scalar(b); }
    bool number_integer(number_integer_t v) override { return scalar(v); }
    bool number_unsigned(number_unsigned_t v) override { return scalar(v); }
    bool number_float(number_float_t v, const string_t&) override { return scalar(v); }
    bool string(string_t& s) override { return scalar(s); }
    bool binary(binary_t&) override { return false; }
    bool start_object(std::size_t) override {
        Node n;
        n.type = Node::Type::Object;
        stack.push_back(place(std::move(n)));
        return true;
    }
    bool key(string_t& k) override {
        pending_key = k;
        return true;
    }
    bool end_object() override {
        stack.pop_back();
        return true;
    }
    bool start_array(std::size_t) override {
        Node n;
        n.type = Node::Type::Array;
        stack.push_back(place(std::move(n)));
        return true;
    }
    bool end_array() override {
        stack.pop_back();
        return true;
    }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }
};

std::optional<Filter> read(const Node& v);

std::optional<Filter> read_list(Filter::Kind kind, const Node* list) {
    if (list == nullptr || list->type != Node::Type::Array) return std::nullopt;
    Filter f;
    f.kind = kind;
    for (const auto& item : list->items) {
        auto child = read(item);
        if (!child) return std::nullopt;
        f.children.push_back(std::move(*child));
    }
    return f;
}

std::optional<Filter> eq_from(Filter::Kind kind, const Node* path, const Node* value) {
    if (path == nullptr || value == nullptr) return std::nullopt;
    if (path->type != Node::Type::Scalar || !path->scalar.is_string()) return std::nullopt;
    Filter f;
    f.kind = kind;
    f.path = path->scalar.get<std::string>();
    f.value = std::make_shared<const json>(value->to_json());
    return f;
}

std::optional<Filter> read(const Node& v) {
    if (v.type != Node::Type::Object) return std::nullopt;
    if (auto f = read_list(Filter::Kind::And, v.unique("$and"))) return f;
    if (auto f = read_list(Filter::Kind::Or, v.unique("$or"))) return f;
    if (const Node* inner = v.unique("$not")) {
        if (auto child = read(*inner)) {
            Filter f;
            f.kind = Filter::Kind::Not;
            f.children.push_back(std::move(*child));
            return f;
        }
    }
    if (const Node* cond = v.unique("$eq")) {
        if (cond->type == Node::Type::Object) {
            if (auto f = eq_from(Filter::Kind::EqWrapped, cond->unique("path"), cond->unique("value"))) return f;
        } else if (cond->type == Node::Type::Array && cond->items.size() == 2) {
            if (auto f = eq_from(Filter::Kind::EqWrapped, &cond->items[0], &cond->items[1])) return f;
        }
    }
    if (auto f = eq_from(Filter::Kind::Eq, v.unique("path"), v.unique("value"))) return f;
    return std::nullopt;
}

bool is_unsigned_kind(const json& v) {
    return v.is_number_unsigned() || (v.is_number_integer() && v.get<int64_t>() >= 0);
}

}  // namespace

Result<Filter, std::string> Filter::from_json(const json& value) {
    auto f = read(Node::from_json(value));
    if (!f) return std::unexpected(std::string(kFilterNoVariant));
    return std::move(*f);
}

Result<Filter, std::string> Filter::from_text(std::string_view text) {
    // The strict reader decides what is valid JSON and words its faults; the second pass keeps
    // repeated keys visible.
    if (auto strict = json_parse_strict(text); !strict) return std::unexpected(strict.error().message);
    NodeBuilder builder;
    if (!json::sax_parse(text.begin(), text.end(), &builder)) return std::unexpected(std::string(kFilterNoVariant));
    auto f = read(builder.root);
    if (!f) return std::unexpected(std::string(kFilterNoVariant));
    return std::move(*f);
}

std::vector<PathSegment> split_path(std::string_view path) {
    std::vector<PathSegment> out;
    if (path.empty()) return out;
    size_t start = 0;
    for (;;) {
        const size_t dot = path.find('.', start);
        const std::string_view piece = path.substr(start, dot == std::string_view::npos ? path.npos : dot - start);
        out.push_back(PathSegment{std::string(piece), parse_unsigned_u64(piece)});
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    return out;
}

bool json_values_equal(const json& a, const json& b) {
    if (a.is_number_integer() || b.is_number_integer()) {
        // Integers: same kind (non-negative vs negative) and same value; never equal to a float.
        if (!a.is_number_integer() || !b.is_number_integer()) return false;
        if (is_unsigned_kind(a) != is_unsigned_kind(b)) return false;
        return is_unsigned_kind(a) ? a.get<uint64_t>() == b.get<uint64_t>() : a.get<int64_t>() == b.get<int64_t>();
    }
    if (a.type() != b.type()) return false;
    switch (a.type()) {
        case json::value_t::null: return true;
        case json::value_t::boolean: return a.get<bool>() == b.get<bool>();
        case json::value_t::number_float: return a.get<double>() == b.get<double>();
        case json::value_t::string: return a.get_ref<const std::string&>() == b.get_ref<const std::string&>();
        case json::value_t::array: {
            if (a.size() != b.size()) return false;
            for (size_t i = 0; i < a.size(); ++i)
                if (!json_values_equal(a[i], b[i])) return false;
            return true;
        }
        case json::value_t::object: {
            if (a.size() != b.size()) return false;
            for (auto it = a.begin(); it != a.end(); ++it) {
                auto other = b.find(it.key());
                if (other == b.end() || !json_values_equal(it.value(), *other)) return false;
            }
            return true;
        }
        default: return false;
    }
}

CompiledFilter CompiledFilter::compile(const Filter& filter) {
    CompiledFilter c;
    switch (filter.kind) {
        case Filter::Kind::And:
        case Filter::Kind::Or:
            c.kind_ = filter.kind == Filter::Kind::And ? Kind::And : Kind::Or;
            for (const auto& child : filter.children) c.children_.push_back(compile(child));
            break;
        case Filter::Kind::Not:
            c.kind_ = Kind::Not;
            c.children_.push_back(compile(filter.children.at(0)));
            break;
        case Filter::Kind::EqWrapped:
        case Filter::Kind::Eq:
            c.kind_ = Kind::Eq;
            c.segments_ = split_path(filter.path);
            c.value_ = filter.value ? filter.value : std::make_shared<const json>(nullptr);
            break;
    }
    return c;
}

bool CompiledFilter::matches_payload(std::string_view payload) const {
    auto value = json_parse_strict(payload);
    if (!value) return false;
    return matches(*value);
}

bool CompiledFilter::matches(const json& x) const {
    switch (kind_) {
        case Kind::And:
            if (children_.empty()) return false;
            for (const auto& c : children_)
                if (!c.matches(x)) return false;
            return true;
        case Kind::Or:
            for (const auto& c : children_)
                if (c.matches(x)) return true;
            return false;
        case Kind::Not: return !children_.front().matches(x);
        case Kind::Eq: {
            const json* cur = &x;
            for (const auto& seg : segments_) {
                if (cur->is_object()) {
                    auto it = cur->find(seg.text);
                    if (it == cur->end()) return false;
                    cur = &*it;
                } else if (cur->is_array()) {
                    if (!seg.index || *seg.index >= cur->size()) return false;
                    cur = &(*cur)[*seg.index];
                } else {
                    return false;
                }
            }
            return json_values_equal(*cur, *value_);
        }
    }
    return false;
}

}  // namespace qel::bus

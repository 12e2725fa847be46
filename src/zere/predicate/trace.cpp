#include "zere/predicate/trace.hpp"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <cstdint>

#include "zere/predicate/numbers.hpp"

namespace qel::zere::predicate {

namespace {

void append_key(std::string& out, const TagKey& key) {
    out.append(capability::axis_word(key.axis));
    out.push_back('.');
    out.append(key.key);
}

void append_hex_escape(std::string& out, unsigned code) {
    static constexpr char kHex[] = "0123456789abcdef";
    out.append("\\u{");
    bool started = false;
    for (int shift = 20; shift >= 0; shift -= 4) {
        const unsigned digit = (code >> shift) & 0xF;
        if (digit != 0 || started || shift == 0) {
            out.push_back(kHex[digit]);
            started = true;
        }
    }
    out.push_back('}');
}

// Whether a character is written as it is inside a quoted text: not a separator other than the plain
// space, not a control, format, surrogate, private-use or unassigned code point, and not a
// combining mark or other grapheme-extending character (which would attach to the quote before it).
bool printable_as_is(UChar32 c) noexcept {
    if (c == ' ') return true;
    if (u_hasBinaryProperty(c, UCHAR_GRAPHEME_EXTEND)) return false;
    switch (u_charType(c)) {
        case U_UNASSIGNED:
        case U_CONTROL_CHAR:
        case U_FORMAT_CHAR:
        case U_SURROGATE:
        case U_PRIVATE_USE_CHAR:
        case U_SPACE_SEPARATOR:
        case U_LINE_SEPARATOR:
        case U_PARAGRAPH_SEPARATOR: return false;
        default: return true;
    }
}

void append_quoted(std::string& out, std::string_view s) {
    out.push_back('"');
    const auto* bytes = reinterpret_cast<const uint8_t*>(s.data());
    size_t i = 0;
    while (i < s.size()) {
        // One character at a time through a window of at most four bytes (ICU counts in int32).
        const size_t start = i;
        int32_t step = 0;
        const auto window = static_cast<int32_t>(std::min<size_t>(s.size() - i, 4));
        UChar32 c;
        U8_NEXT(bytes + i, step, window, c);
        i += static_cast<size_t>(step);
        switch (c) {
            case '"': out.append("\\\""); continue;
            case '\\': out.append("\\\\"); continue;
            case '\t': out.append("\\t"); continue;
            case '\n': out.append("\\n"); continue;
            case '\r': out.append("\\r"); continue;
            case '\0': out.append("\\0"); continue;
            default: break;
        }
        // Bytes that are not UTF-8 (only a predicate built in code can hold such) are kept as they are.
        if (c < 0 || printable_as_is(c)) {
            out.append(s.substr(start, i - start));
        } else {
            append_hex_escape(out, static_cast<unsigned>(c));
        }
    }
    out.push_back('"');
}

void label_into(std::string& out, const Predicate& p) {
    using namespace leaf;
    const auto name = kind_name(p.kind());
    switch (p.kind()) {
        case PredicateKind::And:
        case PredicateKind::Or:
            out.append(name);
            out.push_back('(');
            out.append(std::to_string(p.clauses().size()));
            out.append(" clauses)");
            return;
        case PredicateKind::Not: out.append(name); return;
        default: break;
    }
    out.append(name);
    out.push_back('(');
    std::visit(
        [&out](const auto& l) {
        using T = std::decay_t<decltype(l)>;
        if constexpr (std::is_same_v<T, Exists>) {
            append_key(out, l.key);
        } else if constexpr (std::is_same_v<T, Equals>) {
            append_key(out, l.key);
            out.push_back('=');
            out.append(l.value);
        } else if constexpr (std::is_same_v<T, NumericAtLeast>) {
            append_key(out, l.key);
            out.append(" >= ");
            append_fixed_number(out, l.threshold);
        } else if constexpr (std::is_same_v<T, NumericAtMost>) {
            append_key(out, l.key);
            out.append(" <= ");
            append_fixed_number(out, l.threshold);
        } else if constexpr (std::is_same_v<T, NumericInRange>) {
            append_key(out, l.key);
            out.append(" in [");
            append_fixed_number(out, l.min);
            out.append(", ");
            append_fixed_number(out, l.max);
            out.push_back(']');
        } else if constexpr (std::is_same_v<T, SemverAtLeast>) {
            append_key(out, l.key);
            out.append(" >= ");
            out.append(l.version);
        } else if constexpr (std::is_same_v<T, SemverAtMost>) {
            append_key(out, l.key);
            out.append(" <= ");
            out.append(l.version);
        } else if constexpr (std::is_same_v<T, SemverCompatible>) {
            append_key(out, l.key);
            out.append(" ~= ");
            out.append(l.version);
        } else if constexpr (std::is_same_v<T, StringPrefix>) {
            append_key(out, l.key);
            out.append(" starts with ");
            append_quoted(out, l.prefix);
        } else if constexpr (std::is_same_v<T, StringMatches>) {
            append_key(out, l.key);
            out.append(" contains ");
            append_quoted(out, l.pattern);
        } else if constexpr (std::is_same_v<T, MetadataExists>) {
            out.append(l.key);
        } else if constexpr (std::is_same_v<T, MetadataEquals>) {
            out.append(l.key);
            out.push_back('=');
            out.append(l.value);
        } else if constexpr (std::is_same_v<T, MetadataMatches>) {
            out.append(l.key);
            out.append(" contains ");
            append_quoted(out, l.pattern);
        } else if constexpr (std::is_same_v<T, MetadataNumericAtLeast>) {
            out.append(l.key);
            out.append(" >= ");
            append_fixed_number(out, l.threshold);
        }
        },
        p.node());
    out.push_back(')');
}

// Recursion follows the tree, which its builders keep within 256 levels.
PredicateTraceNode trace(const Predicate& p, const CapabilityRecord& record) {
    PredicateTraceNode node;
    label_into(node.label, p);
    switch (p.kind()) {
        case PredicateKind::Not: {
            auto inner = trace(p.inner(), record);
            node.result = !inner.result;
            node.children.push_back(std::move(inner));
            break;
        }
        case PredicateKind::And:
        case PredicateKind::Or: {
            const bool is_and = p.kind() == PredicateKind::And;
            const auto clauses = p.clauses();
            node.result = is_and;
            for (const uint32_t i : p.visit_order()) {
                node.children.push_back(trace(clauses[i], record));
                if (node.children.back().result != is_and) {
                    node.result = !is_and;
                    break;
                }
            }
            break;
        }
        default: node.result = Predicate::evaluate_leaf(p, record); break;
    }
    return node;
}

}  // namespace

std::string trace_label(const Predicate& p) {
    std::string out;
    label_into(out, p);
    return out;
}

TracedEvaluation evaluate_with_trace(const Predicate& p, const CapabilityRecord& record) {
    TracedEvaluation t;
    t.root = trace(p, record);
    t.result = t.root.result;
    return t;
}

}  // namespace qel::zere::predicate

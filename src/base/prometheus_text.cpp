#include "base/prometheus_text.hpp"

#include <charconv>

namespace qel::prom {

void append_label_value(std::string& out, std::string_view value, LabelEscape escape) {
    for (const char c : value) {
        switch (c) {
            case '\\': out += "\\\\"; break;
            case '"': out += "\\\""; break;
            case '\n': out += "\\n"; break;
            case '\r':
                if (escape == LabelEscape::WithCarriageReturn)
                    out += "\\r";
                else
                    out += c;
                break;
            default: out += c;
        }
    }
}

std::string escape_label_value(std::string_view value, LabelEscape escape) {
    std::string out;
    out.reserve(value.size());
    append_label_value(out, value, escape);
    return out;
}

void TextWriter::family(std::string_view name, MetricType type, std::string_view help) {
    out_ += "# HELP ";
    out_ += name;
    out_ += ' ';
    for (const char c : help) {
        if (c == '\\')
            out_ += "\\\\";
        else if (c == '\n')
            out_ += "\\n";
        else
            out_ += c;
    }
    out_ += "\n# TYPE ";
    out_ += name;
    out_ += type == MetricType::Counter ? " counter\n" : " gauge\n";
}

void TextWriter::series(std::string_view name, std::initializer_list<Label> labels) {
    out_ += name;
    if (labels.size() == 0) return;
    out_ += '{';
    bool first = true;
    for (const Label& l : labels) {
        if (!first) out_ += ',';
        first = false;
        out_ += l.name;
        out_ += "=\"";
        append_label_value(out_, l.value, escape_);
        out_ += '"';
    }
    out_ += '}';
}

void TextWriter::sample(std::string_view name, std::initializer_list<Label> labels, uint64_t value) {
    char digits[20];
    const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
    sample(name, labels, std::string_view(digits, static_cast<size_t>(end - digits)));
}

void TextWriter::sample(std::string_view name, std::initializer_list<Label> labels, std::string_view value) {
    series(name, labels);
    out_ += ' ';
    out_ += value;
    out_ += '\n';
}

}  // namespace qel::prom

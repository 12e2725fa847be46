#pragma once
// Prometheus text exposition (format 0.0.4): a metric family's HELP and TYPE lines, then its samples,
// every line ended by a line feed.
//
//   # HELP <name> <help>        help with backslash and line feed escaped
//   # TYPE <name> counter|gauge
//   <name>{<label>="<value>",...} <value>     or   <name> <value>   without labels
//
// Label values escape backslash, double quote and line feed; a writer made with
// LabelEscape::WithCarriageReturn escapes carriage return as \r too, for exporters whose readers expect it.

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

namespace qel::prom {

enum class MetricType : uint8_t { Counter, Gauge };

enum class LabelEscape : uint8_t { Standard, WithCarriageReturn };

struct Label {
    std::string_view name;
    std::string_view value;  // raw: escaped as it is written
};

// Appends `value` escaped for a label value.
void append_label_value(std::string& out, std::string_view value, LabelEscape escape = LabelEscape::Standard);
std::string escape_label_value(std::string_view value, LabelEscape escape = LabelEscape::Standard);

class TextWriter {
public:
    explicit TextWriter(LabelEscape escape = LabelEscape::Standard) : escape_(escape) {}

    // The HELP and TYPE lines that open a family.
    void family(std::string_view name, MetricType type, std::string_view help);
    void sample(std::string_view name, std::initializer_list<Label> labels, uint64_t value);
    // `value` is already rendered (a decimal with a fraction, say) and is written as given.
    void sample(std::string_view name, std::initializer_list<Label> labels, std::string_view value);

    const std::string& text() const& noexcept { return out_; }
    std::string text() && noexcept { return std::move(out_); }

private:
    void series(std::string_view name, std::initializer_list<Label> labels);

    LabelEscape escape_;
    std::string out_;
};

}  // namespace qel::prom

#include "mcp/json_value.hpp"

namespace qel::mcp {

Result<nlohmann::json, TextError> read_json_value(json_record::TextReader& rd, std::string_view text) {
    const std::size_t start = rd.pos();
    if (auto r = rd.skip(); !r) return std::unexpected(r.error());
    std::string_view raw = text.substr(start, rd.pos() - start);
    // The stretch may begin with the separator and white space the reader had not consumed yet.
    while (!raw.empty() && (raw.front() == ':' || raw.front() == ',' || raw.front() == ' ' || raw.front() == '\t' ||
                            raw.front() == '\n' || raw.front() == '\r'))
        raw.remove_prefix(1);
    try {
        return nlohmann::json::parse(raw.begin(), raw.end());
    } catch (const std::exception& e) {
        return std::unexpected(rd.error_here(e.what()));
    }
}

Result<nlohmann::json, TextError> parse_json_value(std::string_view text) {
    json_record::TextReader rd(text);
    auto v = read_json_value(rd, text);
    if (!v) return v;
    if (auto f = rd.finish(); !f) return std::unexpected(f.error());
    return v;
}

}  // namespace qel::mcp

#include "zere/node/channel_name.hpp"

#include <fmt/format.h>

#include "base/xxh3.hpp"

namespace qel::zere::channel {

char32_t decode_utf8(std::string_view s, size_t& pos) noexcept {
    auto b0 = static_cast<uint8_t>(s[pos]);
    if (b0 < 0x80) {
        ++pos;
        return b0;
    }
    size_t need = 0;
    char32_t cp = 0;
    char32_t min = 0;
    if ((b0 & 0xE0) == 0xC0) {
        need = 1;
        cp = b0 & 0x1F;
        min = 0x80;
    } else if ((b0 & 0xF0) == 0xE0) {
        need = 2;
        cp = b0 & 0x0F;
        min = 0x800;
    } else if ((b0 & 0xF8) == 0xF0) {
        need = 3;
        cp = b0 & 0x07;
        min = 0x10000;
    } else {
        ++pos;
        return 0xFFFD;
    }
    if (pos + need >= s.size()) {  // truncated sequence
        ++pos;
        return 0xFFFD;
    }
    for (size_t i = 1; i <= need; ++i) {
        auto b = static_cast<uint8_t>(s[pos + i]);
        if ((b & 0xC0) != 0x80) {
            ++pos;
            return 0xFFFD;
        }
        cp = (cp << 6) | (b & 0x3F);
    }
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
        ++pos;
        return 0xFFFD;
    }
    pos += need + 1;
    return cp;
}

std::string encode_utf8(char32_t c) {
    std::string out;
    if (c < 0x80) {
        out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (c >> 6)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (c >> 12)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (c >> 18)));
        out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
    return out;
}

std::string ChannelNameError::to_string() const {
    switch (kind) {
        case Kind::Empty: return "channel name is empty";
        case Kind::TooLong: return fmt::format("channel name too long ({} > {})", length, kMaxChannelNameBytes);
        case Kind::InvalidChar: return fmt::format("invalid character '{}' in channel name", encode_utf8(character));
        case Kind::InvalidFormat: return fmt::format("invalid channel name format: {}", text);
        case Kind::AlreadyExists: return fmt::format("channel '{}' already exists", text);
    }
    return {};
}

namespace {
bool allowed_ascii(char32_t c) noexcept {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '/' || c == '_';
}
}  // namespace

Result<ChannelName, ChannelNameError> ChannelName::make(std::string_view text) {
    if (text.empty()) return std::unexpected(ChannelNameError::empty());
    if (text.size() > kMaxChannelNameBytes) return std::unexpected(ChannelNameError::too_long(text.size()));
    if (text.front() == '/' || text.back() == '/')
        return std::unexpected(ChannelNameError::invalid_format("must not start or end with '/'"));
    if (text.find("//") != std::string_view::npos)
        return std::unexpected(ChannelNameError::invalid_format("must not contain '//'"));
    for (size_t pos = 0; pos < text.size();) {
        char32_t c = decode_utf8(text, pos);
        if (allowed_ascii(c)) continue;
        if (c >= 'A' && c <= 'Z')
            return std::unexpected(ChannelNameError::invalid_format(fmt::format(
                "uppercase character '{}' not allowed \u2014 channel names are lowercase only", static_cast<char>(c))));
        // Bytes that are not UTF-8 decode to U+FFFD and are refused here like any other character.
        return std::unexpected(ChannelNameError::invalid_char(c));
    }
    size_t start = 0;
    while (start <= text.size()) {
        size_t end = text.find('/', start);
        if (end == std::string_view::npos) end = text.size();
        std::string_view seg = text.substr(start, end - start);
        if (seg == "." || seg == "..")
            return std::unexpected(ChannelNameError::invalid_format(fmt::format("segment \"{}\" is reserved", seg)));
        start = end + 1;
    }
    return ChannelName(std::make_shared<const std::string>(text));
}

uint64_t channel_hash(std::string_view name) noexcept { return xxh3_64(name); }

std::optional<uint64_t> channel_hash_checked(std::string_view text) {
    auto n = ChannelName::make(text);
    if (!n) return std::nullopt;
    return channel_hash(*n);
}

}  // namespace qel::zere::channel

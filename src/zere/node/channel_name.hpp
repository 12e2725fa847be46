#pragma once
// Channel names and the channel hash.
//
// A channel is named by a short hierarchical text of lower-case segments separated by '/'. Every name
// that enters the system passes ChannelName::make before any other use. On the wire, in permission
// tokens and as the key of most per-channel tables a channel is its hash: XXH3-64, seed 0, of the
// name's UTF-8 bytes. The low 16 bits of the hash (the hint) are the fast-path field of the packet
// header and the bucket key of name indexes. ChannelId carries name and hash so that tables keyed by
// the hash can still report the name.

#include <compare>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace qel::zere::channel {

inline constexpr size_t kMaxChannelNameBytes = 255;

struct ChannelNameError {
    enum class Kind : uint8_t { Empty, TooLong, InvalidChar, InvalidFormat, AlreadyExists };
    Kind kind = Kind::Empty;
    size_t length = 0;       // TooLong: the name's length in bytes
    char32_t character = 0;  // InvalidChar: the offending code point (U+FFFD for bytes that are not UTF-8)
    std::string text;        // InvalidFormat: the reason; AlreadyExists: the channel name

    static ChannelNameError empty() { return {Kind::Empty, 0, 0, {}}; }
    static ChannelNameError too_long(size_t n) { return {Kind::TooLong, n, 0, {}}; }
    static ChannelNameError invalid_char(char32_t c) { return {Kind::InvalidChar, 0, c, {}}; }
    static ChannelNameError invalid_format(std::string reason) {
        return {Kind::InvalidFormat, 0, 0, std::move(reason)};
    }
    static ChannelNameError already_exists(std::string name) { return {Kind::AlreadyExists, 0, 0, std::move(name)}; }

    std::string to_string() const;
    friend bool operator==(const ChannelNameError&, const ChannelNameError&) = default;
};

// A validated channel name: an immutable shared UTF-8 string of 1 to 255 bytes. Copies share the text.
class ChannelName {
public:
    // Validates `text` (seven checks, first failure wins) and copies it once into a shared string.
    static Result<ChannelName, ChannelNameError> make(std::string_view text);

    std::string_view str() const noexcept { return *text_; }
    size_t size() const noexcept { return text_->size(); }
    const std::string& to_string() const noexcept { return *text_; }
    // True when both names share one text (the cheap half of ChannelId equality).
    bool same_text(const ChannelName& o) const noexcept { return text_ == o.text_; }

    friend bool operator==(const ChannelName& a, const ChannelName& b) noexcept {
        return a.text_ == b.text_ || *a.text_ == *b.text_;
    }

private:
    explicit ChannelName(std::shared_ptr<const std::string> t) : text_(std::move(t)) {}
    std::shared_ptr<const std::string> text_;
};

// XXH3-64, seed 0, of the bytes of `name`.
uint64_t channel_hash(std::string_view name) noexcept;
inline uint64_t channel_hash(const ChannelName& name) noexcept { return channel_hash(name.str()); }
// Validates first; no hash for an invalid name.
std::optional<uint64_t> channel_hash_checked(std::string_view text);
inline constexpr uint16_t channel_hint(uint64_t hash) noexcept { return static_cast<uint16_t>(hash & 0xFFFF); }

// A channel's name and hash, the hash computed once.
class ChannelId {
public:
    explicit ChannelId(ChannelName name) : name_(std::move(name)), hash_(channel_hash(name_)) {}
    static ChannelId from(ChannelName name) { return ChannelId(std::move(name)); }
    // Validates and hashes.
    static Result<ChannelId, ChannelNameError> parse(std::string_view text) {
        auto n = ChannelName::make(text);
        if (!n) return std::unexpected(n.error());
        return ChannelId(std::move(*n));
    }

    const ChannelName& name() const noexcept { return name_; }
    uint64_t hash() const noexcept { return hash_; }
    uint16_t hint() const noexcept { return channel_hint(hash_); }
    const std::string& to_string() const noexcept { return name_.to_string(); }

    friend bool operator==(const ChannelId& a, const ChannelId& b) noexcept {
        return a.hash_ == b.hash_ && a.name_ == b.name_;
    }
    // For hashed containers (boost::hash, KeyedHash): the channel hash.
    friend size_t hash_value(const ChannelId& id) noexcept { return static_cast<size_t>(id.hash_); }

private:
    ChannelName name_;
    uint64_t hash_;
};

struct ChannelIdHash {
    size_t operator()(const ChannelId& id) const noexcept { return static_cast<size_t>(id.hash()); }
};

// Decodes one UTF-8 character at `pos`; an ill-formed sequence (overlong, surrogate, out of range,
// truncated) gives U+FFFD and advances one byte. Shared by the name checks and by codecs that must
// not cut a text mid-character.
char32_t decode_utf8(std::string_view s, size_t& pos) noexcept;
// The UTF-8 encoding of one code point.
std::string encode_utf8(char32_t c);

}  // namespace qel::zere::channel

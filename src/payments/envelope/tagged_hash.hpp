#pragma once
// The two domain-separated digests of the payments core (tags in payments/domain_tags.hpp), BLAKE3 in
// plain hash mode, 32 bytes:
// - hash_fields: the tag, then for each field its length as u64 little-endian and its bytes, so that
//   no two field lists give the same input;
// - hash_concat: the tag, then the parts' bytes with nothing between them.

#include <array>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>

namespace qel::payments::envelope {

std::array<uint8_t, 32> hash_fields(std::string_view tag, std::span<const std::string_view> fields);
std::array<uint8_t, 32> hash_concat(std::string_view tag, std::span<const std::string_view> parts);

// The same as 64 lower-case hex digits.
std::string hash_fields_hex(std::string_view tag, std::initializer_list<std::string_view> fields);
std::string hash_concat_hex(std::string_view tag, std::initializer_list<std::string_view> parts);

// A 32-byte id as the byte string a field list takes.
inline std::string_view id_bytes(std::span<const uint8_t, 32> id) {
    return {reinterpret_cast<const char*>(id.data()), id.size()};
}

}  // namespace qel::payments::envelope

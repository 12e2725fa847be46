#include "payments/envelope/tagged_hash.hpp"

#include "base/hex.hpp"
#include "base/le_bytes.hpp"
#include "crypto/blake3.hpp"

namespace qel::payments::envelope {

std::array<uint8_t, 32> hash_fields(std::string_view tag, std::span<const std::string_view> fields) {
    crypto::Blake3Hasher h;
    h.update(tag);
    for (std::string_view f : fields) {
        uint8_t len[8];
        le::put64(len, f.size());
        h.update(std::span<const uint8_t>(len, sizeof len));
        h.update(f);
    }
    return h.finalize();
}

std::array<uint8_t, 32> hash_concat(std::string_view tag, std::span<const std::string_view> parts) {
    crypto::Blake3Hasher h;
    h.update(tag);
    for (std::string_view p : parts) h.update(p);
    return h.finalize();
}

std::string hash_fields_hex(std::string_view tag, std::initializer_list<std::string_view> fields) {
    return hex_encode(hash_fields(tag, std::span<const std::string_view>(fields.begin(), fields.size())));
}

std::string hash_concat_hex(std::string_view tag, std::initializer_list<std::string_view> parts) {
    return hex_encode(hash_concat(tag, std::span<const std::string_view>(parts.begin(), parts.size())));
}

}  // namespace qel::payments::envelope

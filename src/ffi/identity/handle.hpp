#pragma once
// The identity handle block and the helpers the identity and token exports share: status codes, the
// mapping of token errors to them, and the checks of subject, scope and channel arguments.

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "ffi/handle_kind.hpp"
#include "qel.h"
#include "zere/identity/identity.hpp"
#include "zere/identity/token.hpp"

// One identity: its keypair (shared with handles rotated from it), its own token cache and its
// generation.
struct IdentityHandle final : qel::ffi::TaggedHandle<qel::ffi::HandleKind::Identity, qel::zere::Identity> {
    using TaggedHandle::TaggedHandle;
};

namespace qel::ffi::identity {

inline constexpr int32_t kInvalidArgument = QEL_ERR_IDENTITY_INVALID;
inline constexpr int32_t kInvalidToken = QEL_ERR_TOKEN_INVALID;
inline constexpr int32_t kTooLong = QEL_ERR_MALFORMED;

// Lengths arrive as size_t; a length that a signed size cannot hold is refused before anything else.
inline bool too_long(size_t len) noexcept { return len > static_cast<size_t>(INT64_MAX); }

int32_t token_error_code(zere::TokenError e) noexcept;

// The scope bits of a JSON array of scope names, or nullopt (-120).
std::optional<uint32_t> parse_scope(std::string_view json) noexcept;

// The channel hash of a name ChannelName accepts, or nullopt (-120).
std::optional<uint64_t> checked_channel_hash(std::string_view name) noexcept;

// Hands `bytes` to the caller as an exact-length library buffer (released with qel_free_bytes).
int32_t write_bytes(std::span<const uint8_t> bytes, uint8_t** out_ptr, size_t* out_len) noexcept;

}  // namespace qel::ffi::identity

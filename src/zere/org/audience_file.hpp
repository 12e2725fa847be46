#pragma once
// The audience secret file a provider or consumer is handed for a provider grant. Exactly 97 bytes:
//   0   1   version, 1
//   1   32  grant id (never all zero)
//   33  32  audience id
//   65  32  audience secret
// The file must be a regular file (no link), owned by the current user or root and closed to group
// and others; it is judged on the open descriptor, so the file examined is the file read.

#include <string>

#include "base/result.hpp"
#include "zere/authority/errors.hpp"
#include "zere/org/audience.hpp"

namespace qel::zere::org {

inline constexpr size_t kAudienceSecretFileLen = 97;
inline constexpr uint8_t kAudienceSecretFileVersion = 1;

// Blocking file I/O. Errors carry `path` exactly as given. The read buffer is wiped on every path.
Result<AudienceSecret, authority::NodeAuthorityError> read_audience_secret(const std::string& path);

}  // namespace qel::zere::org

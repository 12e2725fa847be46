#pragma once
// The credential exposure of an outside MCP server from how it is launched: "credentialed" when an
// environment variable's name marks a secret (values are never read), "external_api" for a known
// outside server package named by the program or an argument, else "unknown". Detection never
// yields "none": only the "no-credentials" override, confirmed by `force`, does.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "mcp/lowering.hpp"

namespace qel::mcp {

// True when the name (ASCII case ignored) holds one of the words that mark a credential.
bool names_a_secret(std::string_view env_name);

// Why an override was refused: "no-credentials" without `force`, or a text that names no override
// (kept, for the caller's message).
struct ClassifyRefusal {
    enum class Kind : uint8_t { ForceRequired, UnknownOverride };
    Kind kind = Kind::UnknownOverride;
    std::string override_text;
    friend bool operator==(const ClassifyRefusal&, const ClassifyRefusal&) = default;
};

// `credential_override`: "detect" (or none), "credentialed" or "no-credentials".
Result<CredentialStatus, ClassifyRefusal> classify_mcp_server(std::string_view program,
                                                              const std::vector<std::string>& args,
                                                              const std::vector<std::string>& env_names,
                                                              const std::optional<std::string>& credential_override,
                                                              bool force);

}  // namespace qel::mcp

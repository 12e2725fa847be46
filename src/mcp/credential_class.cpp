#include "mcp/credential_class.hpp"

#include <array>

#include "mcp/schema.hpp"

namespace qel::mcp {

namespace credential_class_detail {

// Words that mark an environment variable's name as one that carries a credential.
constexpr std::array<std::string_view, 14> kSecretMarkers = {
    "TOKEN",      "SECRET",      "PASSWORD", "PASSWD", "CREDENTIAL", "APIKEY", "API_KEY",
    "ACCESS_KEY", "PRIVATE_KEY", "AUTH",     "BEARER", "SESSION",    "COOKIE", "KEY"};

}  // namespace credential_class_detail

bool names_a_secret(std::string_view env_name) {
    std::string upper(env_name);
    for (char& c : upper)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    for (auto marker : credential_class_detail::kSecretMarkers)
        if (upper.find(marker) != std::string::npos) return true;
    return false;
}

Result<CredentialStatus, ClassifyRefusal> classify_mcp_server(std::string_view program,
                                                              const std::vector<std::string>& args,
                                                              const std::vector<std::string>& env_names,
                                                              const std::optional<std::string>& credential_override,
                                                              bool force) {
    if (credential_override) {
        if (*credential_override == "no-credentials") {
            if (!force)
                return std::unexpected(ClassifyRefusal{ClassifyRefusal::Kind::ForceRequired, *credential_override});
            return CredentialStatus::None;
        }
        if (*credential_override == "credentialed") return CredentialStatus::Credentialed;
        if (*credential_override != "detect")
            return std::unexpected(ClassifyRefusal{ClassifyRefusal::Kind::UnknownOverride, *credential_override});
    }
    for (const auto& name : env_names)
        if (names_a_secret(name)) return CredentialStatus::Credentialed;
    if (match_known_mcp_server(program)) return CredentialStatus::ExternalApi;
    for (const auto& arg : args)
        if (match_known_mcp_server(arg)) return CredentialStatus::ExternalApi;
    return CredentialStatus::Unknown;
}

}  // namespace qel::mcp

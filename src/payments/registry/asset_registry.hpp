#pragma once
// The asset registry: the assets the payment code prices, quotes and settles in, and the reference
// (revision name plus BLAKE3 of the registry's canonical document) that quotes and pricing terms pin.
// Two registries are built in: "qel-default-1" (behind the mock facilitator: a valueless mock asset and
// a test network) and "qel-production-1" (real chains only). None is read from outside.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.hpp"
#include "payments/x402/caip.hpp"
#include "payments/x402/documents.hpp"
#include "zere/identity/entity_keypair.hpp"

namespace qel::json_record {
class TextReader;
}
namespace qel::json {
class Writer;
}

namespace qel::payments::registry {

inline constexpr std::string_view kDefaultRegistryVersion = "qel-default-1";
inline constexpr std::string_view kProductionRegistryVersion = "qel-production-1";

struct AssetEntry {
    x402::AssetId id;
    std::string x402_asset;  // what PaymentRequirements.asset carries for it (an EVM address in one case matches too)
    std::string symbol;
    std::optional<std::string> display_name;
    std::optional<std::string> equivalence_class;
    std::optional<std::string> eip712_name;
    std::optional<std::string> eip712_version;
    uint8_t decimals = 0;
};

struct RegistryRef {
    std::string version;
    std::string hash;  // 64 lower-case hex digits

    // {"version","hash"} in any order (unknown members ignored) or [version, hash].
    static Result<RegistryRef, TextError> read(json_record::TextReader& rd);
    static Result<RegistryRef, TextError> parse(std::string_view text);
    // {"version":..,"hash":..} compactly, and as a generic value.
    void write(json::Writer& w) const;
    nlohmann::json to_value() const;

    friend bool operator==(const RegistryRef&, const RegistryRef&) = default;
};

struct RegistryError {
    enum class Kind : uint8_t { Unregistered, DecimalsMismatch, Eip712Mismatch, Canonicalization };
    Kind kind = Kind::Unregistered;
    std::string asset;    // Unregistered: the requirements' asset; the others: the row's asset id
    std::string network;  // Unregistered
    std::string version;  // the registry's version
    unsigned declared_decimals = 0, registry_decimals = 0;  // DecimalsMismatch
    std::string declared, pinned;                           // Eip712Mismatch
    std::string field;                                      // Eip712Mismatch: "name" or "version"
    std::string text;                                       // Canonicalization

    std::string to_string() const;
    friend bool operator==(const RegistryError&, const RegistryError&) = default;
};

class AssetRegistry {
public:
    std::string version;
    std::vector<AssetEntry> assets;  // the order is part of the registry's identity
    zere::EntityId signer{};
    std::map<std::string, nlohmann::json> extra;
    std::optional<zere::Signature> signature;

    static AssetRegistry builtin_default(const zere::EntityId& signer);
    static AssetRegistry builtin_production(const zere::EntityId& signer);
    // False for the mock namespace and the eip155 test networks.
    static bool is_production_asset(const AssetEntry& entry);

    // The document the hash covers (members in canonical form when written).
    nlohmann::json document() const;
    Result<RegistryRef, RegistryError> registry_ref() const;
    // The row that admits these requirements: network, then (chain, asset) lookup, then declared
    // decimals and the EIP-712 domain pins.
    Result<const AssetEntry*, RegistryError> validate_requirements(const x402::PaymentRequirements& req) const;
};

}  // namespace qel::payments::registry

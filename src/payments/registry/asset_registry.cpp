#include "payments/registry/asset_registry.hpp"

#include <cctype>

#include <algorithm>

#include <fmt/format.h>

#include "base/hex.hpp"
#include "base/invariant.hpp"
#include "base/json_record_text.hpp"
#include "base/json_writer.hpp"
#include "crypto/blake3.hpp"
#include "payments/envelope/canonical_json.hpp"
#include "payments/envelope/envelope.hpp"

namespace qel::payments::registry {

namespace registry_detail {

struct BuiltinRow {
    const char* id;
    const char* x402_asset;
    const char* symbol;
    const char* display_name;
    const char* eip712_name;
    const char* eip712_version;
    const char* bug_text;
};

constexpr BuiltinRow kDefaultRows[] = {
    {"mock:qel/token:musd", "musd", "MUSD", "Mock USD (test asset, no value)", nullptr, nullptr,
     "static mock asset id is valid CAIP-19"},
    {"eip155:84532/erc20:0x036CbD53842c5426634e7929541eC2318f3dCF7e", "0x036CbD53842c5426634e7929541eC2318f3dCF7e",
     "USDC", "USDC (Base Sepolia testnet)", "USDC", "2", "static base-sepolia USDC id is valid CAIP-19"},
    {"eip155:8453/erc20:0x833589fCD6eDb6E08f4c7C32D4f71b54bdA02913", "0x833589fCD6eDb6E08f4c7C32D4f71b54bdA02913",
     "USDC", "USDC (Base)", "USD Coin", "2", "static base USDC id is valid CAIP-19"},
    {"solana:5eykt4UsFv8P8NJdTREpY1vzqKqZKvdp/token:EPjFWdd5AufqSSqeM2qN1xzybapC8G4wEGGkZwyTDt1v",
     "EPjFWdd5AufqSSqeM2qN1xzybapC8G4wEGGkZwyTDt1v", "USDC", "USDC (Solana SPL)", nullptr, nullptr,
     "static solana USDC id is valid CAIP-19"},
    {"xrpl:0/slip44:144", "XRP", "XRP", "XRP (XRP Ledger)", nullptr, nullptr, "static xrpl XRP id is valid CAIP-19"},
};

constexpr std::string_view kEip155TestNetworks[] = {"5", "17000", "80002", "84532", "421614", "11155111", "11155420"};

std::optional<std::string> opt(const char* s) { return s ? std::optional<std::string>(s) : std::nullopt; }

}  // namespace registry_detail

using namespace registry_detail;

AssetRegistry AssetRegistry::builtin_default(const zere::EntityId& signer) {
    AssetRegistry r;
    r.version = std::string(kDefaultRegistryVersion);
    r.signer = signer;
    for (const BuiltinRow& row : kDefaultRows) {
        auto id = x402::AssetId::parse(row.id);
        if (!id) QEL_BUG(row.bug_text);
        r.assets.push_back(AssetEntry{std::move(*id), row.x402_asset, row.symbol, opt(row.display_name), std::nullopt,
                                      opt(row.eip712_name), opt(row.eip712_version), 6});
    }
    return r;
}

AssetRegistry AssetRegistry::builtin_production(const zere::EntityId& signer) {
    AssetRegistry r = builtin_default(signer);
    r.version = std::string(kProductionRegistryVersion);
    std::erase_if(r.assets, [](const AssetEntry& e) { return !is_production_asset(e); });
    return r;
}

bool AssetRegistry::is_production_asset(const AssetEntry& entry) {
    const x402::ChainId& chain = entry.id.chain();
    if (chain.chain_namespace() == "mock") return false;
    if (chain.chain_namespace() == "eip155") {
        for (std::string_view t : kEip155TestNetworks) {
            if (chain.reference() == t) return false;
        }
    }
    return true;
}

nlohmann::json AssetRegistry::document() const {
    nlohmann::json doc = nlohmann::json::object();
    for (const auto& [k, v] : extra) doc[k] = v;
    nlohmann::json rows = nlohmann::json::array();
    for (const AssetEntry& e : assets) {
        nlohmann::json row = nlohmann::json::object();
        row["id"] = e.id.text();
        row["x402_asset"] = e.x402_asset;
        row["decimals"] = static_cast<uint64_t>(e.decimals);
        row["symbol"] = e.symbol;
        if (e.display_name) row["display_name"] = *e.display_name;
        if (e.equivalence_class) row["equivalence_class"] = *e.equivalence_class;
        if (e.eip712_name) row["eip712_name"] = *e.eip712_name;
        if (e.eip712_version) row["eip712_version"] = *e.eip712_version;
        rows.push_back(std::move(row));
    }
    doc["version"] = version;
    doc["assets"] = std::move(rows);
    doc["signer"] = envelope::serialize_entity_id_hex(signer);
    if (signature) doc["signature"] = envelope::serialize_signature_hex(*signature);
    return doc;
}

Result<RegistryRef, RegistryError> AssetRegistry::registry_ref() const {
    auto bytes = envelope::canonical_json(document());
    if (!bytes) {
        RegistryError e;
        e.kind = RegistryError::Kind::Canonicalization;
        e.text = bytes.error().to_string();
        return std::unexpected(std::move(e));
    }
    const auto digest = crypto::blake3_hash({reinterpret_cast<const uint8_t*>(bytes->data()), bytes->size()});
    return RegistryRef{version, hex_encode(digest)};
}

namespace {

// Whether a demand's asset names the registered one. An EVM address written in one case carries no
// checksum and names the same contract; a mixed-case one carries its EIP-55 checksum, so it must be
// the registered (checksummed) form exactly.
bool same_asset(std::string_view registered, std::string_view asked) noexcept {
    if (registered == asked) return true;
    if (!asked.starts_with("0x") || asked.size() != registered.size() || !registered.starts_with("0x")) return false;
    bool lower = false, upper = false;
    for (char c : asked.substr(2)) {
        if (c >= 'a' && c <= 'f')
            lower = true;
        else if (c >= 'A' && c <= 'F')
            upper = true;
        else if (c < '0' || c > '9')
            return false;
    }
    if (lower && upper) return false;
    for (std::size_t i = 2; i < asked.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(asked[i])) !=
            std::tolower(static_cast<unsigned char>(registered[i])))
            return false;
    return true;
}

}  // namespace

Result<const AssetEntry*, RegistryError> AssetRegistry::validate_requirements(
    const x402::PaymentRequirements& req) const {
    auto chain = x402::PaymentRequirements::parse_chain_id(req.network);
    if (!chain) {
        RegistryError e;
        e.kind = RegistryError::Kind::Canonicalization;
        e.text = chain.error().render();
        return std::unexpected(std::move(e));
    }
    const AssetEntry* row = nullptr;
    for (const AssetEntry& a : assets) {
        if (a.id.chain() == *chain && same_asset(a.x402_asset, req.asset)) {
            row = &a;
            break;
        }
    }
    if (!row) {
        RegistryError e;
        e.kind = RegistryError::Kind::Unregistered;
        e.asset = req.asset;
        e.network = req.network;
        e.version = version;
        return std::unexpected(std::move(e));
    }
    const nlohmann::json* extra = req.extra && req.extra->is_object() ? &*req.extra : nullptr;
    if (extra) {
        auto it = extra->find("decimals");
        // Only a non-negative JSON integer is compared; other forms are not a declaration.
        if (it != extra->end() && (it->is_number_unsigned() || (it->is_number_integer() && it->get<int64_t>() >= 0))) {
            const uint64_t declared =
                it->is_number_unsigned() ? it->get<uint64_t>() : static_cast<uint64_t>(it->get<int64_t>());
            if (declared != row->decimals) {
                RegistryError e;
                e.kind = RegistryError::Kind::DecimalsMismatch;
                e.asset = row->id.text();
                e.declared_decimals = static_cast<unsigned>(std::min<uint64_t>(declared, 255));
                e.version = version;
                e.registry_decimals = row->decimals;
                return std::unexpected(std::move(e));
            }
        }
    }
    auto check_pin = [&](const std::optional<std::string>& pin, const char* member) -> Result<void, RegistryError> {
        if (!pin) return {};
        std::string declared = "<absent>";
        if (extra) {
            auto it = extra->find(member);
            if (it != extra->end() && it->is_string()) declared = it->get<std::string>();
        }
        if (declared == *pin) return {};
        RegistryError e;
        e.kind = RegistryError::Kind::Eip712Mismatch;
        e.asset = row->id.text();
        e.declared = std::move(declared);
        e.pinned = *pin;
        e.version = version;
        e.field = member;
        return std::unexpected(std::move(e));
    };
    if (auto r = check_pin(row->eip712_name, "name"); !r) return std::unexpected(std::move(r.error()));
    if (auto r = check_pin(row->eip712_version, "version"); !r) return std::unexpected(std::move(r.error()));
    return row;
}

std::string RegistryError::to_string() const {
    switch (kind) {
        case Kind::Unregistered:
            return fmt::format(
                "asset `{}` on `{}` is not in registry {} — unregistered assets are hard-rejected on the money path",
                asset, network, version);
        case Kind::DecimalsMismatch:
            return fmt::format(
                "decimals mismatch for `{}`: declared {}, registry {} says {} — present-and-mismatched hard-rejects",
                asset, declared_decimals, version, registry_decimals);
        case Kind::Eip712Mismatch:
            return fmt::format(
                "EIP-712 domain {} mismatch for `{}`: declared `{}`, registry {} pins `{}` — the signing domain "
                "must be one this registry vouched for",
                field, asset, declared, version, pinned);
        case Kind::Canonicalization: break;
    }
    return "registry canonicalization failed: " + text;
}

// ---- RegistryRef

namespace registry_detail {
constexpr json_record::TextField kRefFields[] = {{"version", true}, {"hash", true}};
constexpr json_record::TextRecord kRefShape{"struct RegistryRef", "struct RegistryRef with 2 elements", kRefFields};
}  // namespace registry_detail

Result<RegistryRef, TextError> RegistryRef::read(json_record::TextReader& rd) {
    RegistryRef r;
    auto ok = json_record::read_record(rd, kRefShape, [&](std::size_t i) -> Result<void, TextError> {
        auto s = rd.read_string();
        if (!s) return std::unexpected(std::move(s.error()));
        (i == 0 ? r.version : r.hash) = std::move(*s);
        return {};
    });
    if (!ok) return std::unexpected(std::move(ok.error()));
    return r;
}

Result<RegistryRef, TextError> RegistryRef::parse(std::string_view text) {
    // Ill-formed UTF-8 is refused: a version that is not text could not be written back as it was read.
    json_record::TextReader rd(text, json_record::kRecordMaxDepth, json::Utf8Check::AtByte);
    auto r = read(rd);
    if (!r) return r;
    if (auto f = rd.finish(); !f) return std::unexpected(std::move(f.error()));
    return r;
}

void RegistryRef::write(json::Writer& w) const {
    w.begin_object();
    w.key("version");
    w.string(version);
    w.key("hash");
    w.string(hash);
    w.end_object();
}

nlohmann::json RegistryRef::to_value() const { return nlohmann::json{{"version", version}, {"hash", hash}}; }

}  // namespace qel::payments::registry

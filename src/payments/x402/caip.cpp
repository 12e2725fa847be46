#include "payments/x402/caip.hpp"

#include <fmt/format.h>

namespace qel::payments::x402 {

namespace caip_detail {

bool namespace_byte(char c) { return c == '-' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z'); }
bool chain_reference_byte(char c) {
    return c == '-' || c == '_' || (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}
bool asset_reference_byte(char c) {
    return c == '-' || c == '.' || c == '%' || (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') ||
           (c >= 'a' && c <= 'z');
}
template <class Pred>
bool all_of(std::string_view s, Pred p) {
    for (char c : s) {
        if (!p(c)) return false;
    }
    return true;
}

}  // namespace caip_detail

std::string CaipError::to_string() const {
    if (grammar == Grammar::ChainId) return fmt::format("CAIP-2 chain id `{}` is malformed: {}", input, reason);
    return fmt::format("CAIP-19 asset id `{}` is malformed: {}", input, reason);
}

Result<ChainId, CaipError> ChainId::parse(std::string_view text) {
    using namespace caip_detail;
    auto fail = [&](std::string_view reason) {
        return std::unexpected(CaipError{CaipError::Grammar::ChainId, std::string(text), reason});
    };
    const std::size_t colon = text.find(':');
    if (colon == std::string_view::npos) return fail("missing `:`");
    const std::string_view ns = text.substr(0, colon);
    const std::string_view ref = text.substr(colon + 1);
    if (ns.size() < 3 || ns.size() > 8) return fail("namespace must be 3-8 chars");
    if (!all_of(ns, namespace_byte)) return fail("namespace chars must be [-a-z0-9]");
    if (ref.empty() || ref.size() > 32) return fail("reference must be 1-32 chars");
    if (!all_of(ref, chain_reference_byte)) return fail("reference chars must be [-_a-zA-Z0-9]");
    ChainId id;
    id.text_ = std::string(text);
    id.ns_len_ = colon;
    return id;
}

Result<AssetId, CaipError> AssetId::parse(std::string_view text) {
    using namespace caip_detail;
    auto fail = [&](std::string_view reason) {
        return std::unexpected(CaipError{CaipError::Grammar::AssetId, std::string(text), reason});
    };
    const std::size_t slash = text.find('/');
    if (slash == std::string_view::npos) return fail("missing `/` between chain and asset");
    auto chain = ChainId::parse(text.substr(0, slash));
    if (!chain) return fail("chain segment is not valid CAIP-2");
    const std::size_t asset_start = slash + 1;
    std::size_t asset_end = text.find('/', asset_start);
    std::optional<std::size_t> token_start;
    if (asset_end != std::string_view::npos) {
        token_start = asset_end + 1;
    } else {
        asset_end = text.size();
    }
    const std::string_view asset = text.substr(asset_start, asset_end - asset_start);
    const std::size_t colon = asset.find(':');
    if (colon == std::string_view::npos) return fail("missing `:` in asset segment");
    const std::string_view ns = asset.substr(0, colon);
    const std::string_view ref = asset.substr(colon + 1);
    if (ns.size() < 3 || ns.size() > 8) return fail("asset namespace must be 3-8 chars");
    if (!all_of(ns, namespace_byte)) return fail("asset namespace chars must be [-a-z0-9]");
    if (ref.empty() || ref.size() > 128) return fail("asset reference must be 1-128 chars");
    if (!all_of(ref, asset_reference_byte)) return fail("asset reference chars must be [-.%a-zA-Z0-9]");
    if (token_start) {
        const std::string_view token = text.substr(*token_start);
        if (token.empty() || token.size() > 78) return fail("token id must be 1-78 chars");
        if (!all_of(token, asset_reference_byte)) return fail("token id chars must be [-.%a-zA-Z0-9]");
    }
    AssetId id;
    id.text_ = std::string(text);
    id.chain_ = std::move(*chain);
    id.ns_start_ = asset_start;
    id.ns_end_ = asset_start + colon;
    id.ref_start_ = asset_start + colon + 1;
    id.ref_end_ = asset_end;
    id.token_start_ = token_start;
    return id;
}

}  // namespace qel::payments::x402

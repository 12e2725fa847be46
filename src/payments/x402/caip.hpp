#pragma once
// CAIP-2 chain ids ("eip155:8453") and CAIP-19 asset ids ("mock:qel/token:musd"), checked by their
// grammars with fixed reasons; never trimmed, lower-cased or percent-decoded.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace qel::payments::x402 {

struct CaipError {
    enum class Grammar : uint8_t { ChainId, AssetId };
    Grammar grammar = Grammar::ChainId;
    std::string input;  // the whole text given
    std::string_view reason;

    // "CAIP-2 chain id `{input}` is malformed: {reason}" / "CAIP-19 asset id `{input}` is malformed: {reason}"
    std::string to_string() const;
    friend bool operator==(const CaipError&, const CaipError&) = default;
};

class ChainId {
public:
    // Namespace [-a-z0-9]{3,8}, ":", reference [-_a-zA-Z0-9]{1,32}.
    static Result<ChainId, CaipError> parse(std::string_view text);

    const std::string& text() const noexcept { return text_; }
    std::size_t namespace_len() const noexcept { return ns_len_; }
    std::string_view chain_namespace() const noexcept { return std::string_view(text_).substr(0, ns_len_); }
    std::string_view reference() const noexcept { return std::string_view(text_).substr(ns_len_ + 1); }

    friend bool operator==(const ChainId&, const ChainId&) = default;

private:
    std::string text_;
    std::size_t ns_len_ = 0;
};

class AssetId {
public:
    // <chain id> "/" <asset namespace> ":" <asset reference> ["/" <token id>].
    static Result<AssetId, CaipError> parse(std::string_view text);

    const std::string& text() const noexcept { return text_; }
    const ChainId& chain() const noexcept { return chain_; }
    std::string_view asset_namespace() const noexcept { return slice(ns_start_, ns_end_); }
    std::string_view asset_reference() const noexcept { return slice(ref_start_, ref_end_); }
    std::optional<std::string_view> token_id() const noexcept {
        if (!token_start_) return std::nullopt;
        return std::string_view(text_).substr(*token_start_);
    }

    friend bool operator==(const AssetId&, const AssetId&) = default;

private:
    std::string_view slice(std::size_t a, std::size_t b) const noexcept {
        return std::string_view(text_).substr(a, b - a);
    }
    std::string text_;
    ChainId chain_;
    std::size_t ns_start_ = 0, ns_end_ = 0, ref_start_ = 0, ref_end_ = 0;
    std::optional<std::size_t> token_start_;
};

}  // namespace qel::payments::x402

#include "payments/facilitator/chain_state.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "base/text.hpp"
#include "payments/facilitator/http_facilitator.hpp"
#include "payments/http/capped_body.hpp"
#include "payments/http/url.hpp"
#include "payments/x402/documents.hpp"

namespace qel::payments::facilitator {

namespace {

// An answer of eth_call is one small object: anything larger is not one.
constexpr uint64_t kRpcBodyCap = 65'536;
constexpr std::string_view kAuthorizationStateSelector = "e94a0102";

bool hex_digits(std::string_view s) noexcept {
    for (char c : s)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
    return true;
}

// "0x" then exactly `digits` hex digits.
bool hex_word(std::string_view s, std::size_t digits) noexcept {
    return s.size() == digits + 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X') && hex_digits(s.substr(2));
}

std::string lower(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

const std::string* string_at(const nlohmann::json& j, const char* key) {
    if (!j.is_object()) return nullptr;
    auto it = j.find(key);
    return it != j.end() && it->is_string() ? it->get_ptr<const std::string*>() : nullptr;
}

}  // namespace

const std::string* ChainRpcUrls::endpoint(std::string_view network) const {
    if (auto it = by_network.find(network); it != by_network.end()) return &it->second;
    return any ? &*any : nullptr;
}

std::optional<Eip3009Authorization> eip3009_authorization(const x402::DecodedPaymentPayload& payment,
                                                          const x402::ValidatedRequirements& requirements) {
    const auto& req = requirements.requirements;
    if (req.scheme != "exact" || !req.network.starts_with("eip155:")) return std::nullopt;
    const nlohmann::json& p = payment.document.payload;
    if (!p.is_object() || !p.contains("authorization")) return std::nullopt;
    const nlohmann::json& auth = p["authorization"];
    const std::string* from = string_at(auth, "from");
    const std::string* nonce = string_at(auth, "nonce");
    const std::string* before = string_at(auth, "validBefore");
    if (!from || !nonce || !before || !hex_word(*from, 40) || !hex_word(*nonce, 64) || !hex_word(req.asset, 40))
        return std::nullopt;
    const auto valid_before = parse_decimal_u64(*before);
    if (!valid_before) return std::nullopt;
    return Eip3009Authorization{req.asset, *from, *nonce, *valid_before};
}

Result<std::string, FacilitatorError> authorization_state_request(const Eip3009Authorization& a) {
    if (!hex_word(a.token, 40) || !hex_word(a.from, 40) || !hex_word(a.nonce, 64))
        return std::unexpected(FacilitatorError::protocol("authorization state: the token, payer or nonce is not hex"));
    std::string data = "0x" + std::string(kAuthorizationStateSelector) + std::string(24, '0') +
                       lower(std::string_view(a.from).substr(2)) + lower(std::string_view(a.nonce).substr(2));
    nlohmann::ordered_json call = nlohmann::ordered_json::object();
    call["to"] = lower(a.token);
    call["data"] = std::move(data);
    nlohmann::ordered_json body = nlohmann::ordered_json::object();
    body["jsonrpc"] = "2.0";
    body["id"] = 1;
    body["method"] = "eth_call";
    body["params"] = nlohmann::ordered_json::array({std::move(call), "latest"});
    return body.dump();
}

Result<bool, FacilitatorError> read_authorization_state(std::string_view body) {
    auto fail = [](std::string m) { return std::unexpected(FacilitatorError::protocol("authorization state: " + m)); };
    const auto j = nlohmann::json::parse(body, nullptr, false);
    if (j.is_discarded() || !j.is_object()) return fail("the answer is not a JSON-RPC object");
    if (auto e = j.find("error"); e != j.end() && !e->is_null()) {
        const std::string* message = string_at(*e, "message");
        return std::unexpected(FacilitatorError::unavailable("authorization state: the endpoint answered an error: " +
                                                             (message ? *message : e->dump())));
    }
    const std::string* result = string_at(j, "result");
    if (!result || !hex_word(*result, 64)) return fail("`result` is not one 32-byte word");
    return result->find_first_not_of('0', 2) != std::string::npos;
}

Result<std::shared_ptr<ChainRpcState>, FacilitatorError> ChainRpcState::create(ChainRpcUrls urls,
                                                                               http::HttpClientSettings settings) {
    auto check = [](const std::string& url) -> Result<void, FacilitatorError> {
        auto parsed = http::parse_url(url);
        if (!parsed)
            return std::unexpected(
                FacilitatorError::protocol("chain_rpc_url `" + url + "`: " + parsed.error().message));
        // Only a public eth_call goes there, no credential: plain http to any host it names is fine
        // (a node of the operator's own network, as a rule).
        if (parsed->scheme != "http" && parsed->scheme != "https")
            return std::unexpected(FacilitatorError::protocol(fmt::format(
                "chain_rpc_url `{}` uses unsupported scheme `{}` (want http or https)", url, parsed->scheme)));
        if (auto ok = http::check_literal_host(*parsed, http::DestinationPolicy::AllowPrivate); !ok)
            return std::unexpected(FacilitatorError::protocol("chain_rpc_url: " + ok.error().message));
        return {};
    };
    if (urls.any)
        if (auto ok = check(*urls.any); !ok) return std::unexpected(ok.error());
    for (const auto& [network, url] : urls.by_network) {
        if (!network.starts_with("eip155:"))
            return std::unexpected(FacilitatorError::protocol(
                fmt::format("chain_rpc_url: `{}` is not an eip155 network (CAIP-2, e.g. \"eip155:8453\")", network)));
        if (auto ok = check(url); !ok) return std::unexpected(ok.error());
    }
    settings.policy = http::DestinationPolicy::AllowPrivate;
    auto client = http::HttpClient::build(std::move(settings));
    if (!client) return std::unexpected(FacilitatorError::protocol(client.error().message));
    return std::make_shared<ChainRpcState>(std::move(urls), std::move(*client));
}

rt::Task<Result<std::optional<bool>, FacilitatorError>> ChainRpcState::authorization_used(
    std::string network, Eip3009Authorization authorization) const {
    const std::string* url = urls_.endpoint(network);
    if (!url) co_return std::optional<bool>{};
    auto body = authorization_state_request(authorization);
    if (!body) co_return std::unexpected(std::move(body.error()));
    http::HttpRequest request;
    request.method = "POST";
    request.url = *url;
    request.headers.emplace_back("content-type", "application/json");
    request.body = std::move(*body);
    auto response = co_await client_->send(std::move(request));
    if (!response) co_return std::unexpected(classify_transport_error(response.error()));
    const int status = response->status();
    auto text = co_await http::read_capped_body(std::move(*response), kRpcBodyCap);
    if (!text) {
        if (text.error().kind == http::BodyReadError::Kind::TooLarge)
            co_return std::unexpected(FacilitatorError::protocol(
                fmt::format("authorization state: the answer exceeded the {}-byte cap", kRpcBodyCap)));
        co_return std::unexpected(classify_transport_error(text.error().transport));
    }
    if (status < 200 || status > 299) co_return std::unexpected(status_error("chain rpc", status, *text));
    auto used = read_authorization_state(*text);
    if (!used) co_return std::unexpected(std::move(used.error()));
    co_return std::optional<bool>(*used);
}

}  // namespace qel::payments::facilitator

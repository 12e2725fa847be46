#include "payments/facilitator/http_facilitator.hpp"

#include <fmt/format.h>

#include "base/json_record_text.hpp"
#include "base/record_codec.hpp"
#include "base/text.hpp"
#include "payments/http/capped_body.hpp"
#include "payments/http/url.hpp"
#include "payments/x402/documents.hpp"

namespace qel::payments::facilitator {

namespace {

// The one JSON value of a carried text, without the white space around it.
Result<std::string_view, TextError> carried_value(std::string_view text) {
    if (!utf8_valid(text)) text = {};
    json_record::TextReader rd(text);
    auto raw = rd.raw_value();
    if (!raw) return std::unexpected(raw.error());
    if (auto f = rd.finish(); !f) return std::unexpected(f.error());
    return *raw;
}

std::string strip_trailing_slashes(std::string_view url) {
    while (!url.empty() && url.back() == '/') url.remove_suffix(1);
    return std::string(url);
}

}  // namespace

std::string_view reason_phrase(int status) noexcept {
    switch (status) {
        case 100: return "Continue";
        case 101: return "Switching Protocols";
        case 102: return "Processing";
        case 103: return "Early Hints";
        case 200: return "OK";
        case 201: return "Created";
        case 202: return "Accepted";
        case 203: return "Non-Authoritative Information";
        case 204: return "No Content";
        case 205: return "Reset Content";
        case 206: return "Partial Content";
        case 207: return "Multi-Status";
        case 208: return "Already Reported";
        case 226: return "IM Used";
        case 300: return "Multiple Choices";
        case 301: return "Moved Permanently";
        case 302: return "Found";
        case 303: return "See Other";
        case 304: return "Not Modified";
        case 305: return "Use Proxy";
        case 307: return "Temporary Redirect";
        case 308: return "Permanent Redirect";
        case 400: return "Bad Request";
        case 401: return "Unauthorized";
        case 402: return "Payment Required";
        case 403: return "Forbidden";
        case 404: return "Not Found";
        case 405: return "Method Not Allowed";
        case 406: return "Not Acceptable";
        case 407: return "Proxy Authentication Required";
        case 408: return "Request Timeout";
        case 409: return "Conflict";
        case 410: return "Gone";
        case 411: return "Length Required";
        case 412: return "Precondition Failed";
        case 413: return "Content Too Large";
        case 414: return "URI Too Long";
        case 415: return "Unsupported Media Type";
        case 416: return "Range Not Satisfiable";
        case 417: return "Expectation Failed";
        case 421: return "Misdirected Request";
        case 422: return "Unprocessable Content";
        case 423: return "Locked";
        case 424: return "Failed Dependency";
        case 425: return "Too Early";
        case 426: return "Upgrade Required";
        case 428: return "Precondition Required";
        case 429: return "Too Many Requests";
        case 431: return "Request Header Fields Too Large";
        case 451: return "Unavailable For Legal Reasons";
        case 500: return "Internal Server Error";
        case 501: return "Not Implemented";
        case 502: return "Bad Gateway";
        case 503: return "Service Unavailable";
        case 504: return "Gateway Timeout";
        case 505: return "HTTP Version Not Supported";
        case 506: return "Variant Also Negotiates";
        case 507: return "Insufficient Storage";
        case 508: return "Loop Detected";
        case 510: return "Not Extended";
        case 511: return "Network Authentication Required";
        default: return {};
    }
}

FacilitatorError status_error(std::string_view path, int status, std::string_view body) {
    const std::string excerpt = lossy_utf8(body.substr(0, std::min(body.size(), STATUS_EXCERPT_BYTES)));
    const std::string_view phrase = reason_phrase(status);
    std::string message =
        fmt::format("{} -> {} {}: {}", path, status, phrase.empty() ? "<unknown status code>" : phrase, excerpt);
    if (status >= 500 && status <= 599) return FacilitatorError::unavailable(std::move(message));
    return FacilitatorError::rejected(std::move(message));
}

FacilitatorError classify_transport_error(const http::HttpError& error) {
    switch (error.kind) {
        case http::HttpError::Kind::Policy:
            return FacilitatorError::protocol("endpoint refused by policy: " + error.message);
        case http::HttpError::Kind::Timeout: return FacilitatorError::timeout(error.message);
        case http::HttpError::Kind::Connect:
        case http::HttpError::Kind::Send: return FacilitatorError::unavailable(error.message);
        case http::HttpError::Kind::Build:
        case http::HttpError::Kind::Body: break;
    }
    return FacilitatorError::protocol(error.message);
}

Result<std::string, FacilitatorError> splice_request_body(std::string_view payload_text,
                                                          std::string_view requirements_text) {
    auto payload = carried_value(payload_text);
    if (!payload) return std::unexpected(FacilitatorError::protocol("payload carry: " + payload.error().message));
    auto requirements = carried_value(requirements_text);
    if (!requirements)
        return std::unexpected(FacilitatorError::protocol("requirements carry: " + requirements.error().message));
    std::string body;
    body.reserve(payload->size() + requirements->size() + 64);
    body += R"({"x402Version":)";
    body += std::to_string(x402::kX402Version);
    body += R"(,"paymentPayload":)";
    body += *payload;
    body += R"(,"paymentRequirements":)";
    body += *requirements;
    body += "}";
    return body;
}

Result<std::shared_ptr<HttpFacilitator>, FacilitatorError> HttpFacilitator::create(
    std::string_view facilitator_url, std::optional<std::string> facilitator_auth_token) {
    return create(facilitator_url, std::move(facilitator_auth_token), http::HttpClientSettings{});
}

Result<std::shared_ptr<HttpFacilitator>, FacilitatorError> HttpFacilitator::create(
    std::string_view facilitator_url, std::optional<std::string> facilitator_auth_token,
    http::HttpClientSettings settings) {
    std::shared_ptr<const FacilitatorAuth> auth;
    if (facilitator_auth_token)
        auth = std::make_shared<BearerAuth>(std::move(*facilitator_auth_token));
    else
        auth = std::make_shared<NoAuth>();
    std::string base_url = strip_trailing_slashes(facilitator_url);
    if (auto ok = http::validate_endpoint_url(base_url); !ok)
        return std::unexpected(FacilitatorError::protocol("facilitator " + ok.error().message));
    auto parsed = http::parse_url(base_url);
    if (!parsed)
        return std::unexpected(
            FacilitatorError::protocol("facilitator endpoint `" + base_url + "`: " + parsed.error().message));
    if (auto ok = http::check_literal_host(*parsed, http::DestinationPolicy::AllowPrivate); !ok)
        return std::unexpected(FacilitatorError::protocol("facilitator endpoint: " + ok.error().message));
    settings.policy = http::DestinationPolicy::AllowPrivate;
    auto client = http::HttpClient::build(std::move(settings));
    if (!client) return std::unexpected(FacilitatorError::protocol(client.error().message));
    return std::make_shared<HttpFacilitator>(std::move(base_url), std::move(*client), std::move(auth));
}

VerifierRef HttpFacilitator::descriptor() const { return VerifierRef{std::nullopt, base_url_}; }

rt::Task<Result<std::string, FacilitatorError>> HttpFacilitator::exchange(std::string_view path,
                                                                          http::HttpRequest request) const {
    auto credentials = co_await auth_->headers();
    if (!credentials) co_return std::unexpected(std::move(credentials.error()));
    for (auto& h : *credentials) request.headers.push_back(std::move(h));
    auto response = co_await client_->send(std::move(request));
    if (!response) co_return std::unexpected(classify_transport_error(response.error()));
    const int status = response->status();
    auto body = co_await http::read_capped_body(std::move(*response), RESPONSE_BODY_CAP);
    if (!body) {
        if (body.error().kind == http::BodyReadError::Kind::TooLarge)
            co_return std::unexpected(FacilitatorError::protocol(
                fmt::format("facilitator response body exceeded the {}-byte cap", RESPONSE_BODY_CAP)));
        co_return std::unexpected(classify_transport_error(body.error().transport));
    }
    if (status >= 200 && status <= 299) co_return std::move(*body);
    co_return std::unexpected(status_error(path, status, *body));
}

rt::Task<Result<std::string, FacilitatorError>> HttpFacilitator::post_documents(
    std::string_view path, std::string_view payload_text, std::string_view requirements_text) const {
    auto body = splice_request_body(payload_text, requirements_text);
    if (!body) co_return std::unexpected(std::move(body.error()));
    http::HttpRequest request;
    request.method = "POST";
    request.url = base_url_ + std::string(path);
    request.headers.emplace_back("content-type", "application/json");
    request.body = std::move(*body);
    // A settle moves money: it is never re-sent by the transport (verify may be).
    request.at_most_once = path == "/settle";
    co_return co_await exchange(path, std::move(request));
}

rt::Task<Result<VerifyResponse, FacilitatorError>> HttpFacilitator::verify(
    const x402::DecodedPaymentPayload& payment, const x402::ValidatedRequirements& requirements) const {
    auto body = co_await post_documents("/verify", payment.raw, requirements.raw);
    if (!body) co_return std::unexpected(std::move(body.error()));
    auto decoded = VerifyResponse::decode(std::move(*body));
    if (!decoded)
        co_return std::unexpected(FacilitatorError::protocol("/verify response: " + decoded.error().render()));
    co_return std::move(*decoded);
}

rt::Task<Result<SettlementResponse, FacilitatorError>> HttpFacilitator::settle(
    const x402::DecodedPaymentPayload& payment, const x402::ValidatedRequirements& requirements) const {
    auto body = co_await post_documents("/settle", payment.raw, requirements.raw);
    if (!body) co_return std::unexpected(std::move(body.error()));
    auto decoded = SettlementResponse::decode(std::move(*body));
    if (!decoded)
        co_return std::unexpected(FacilitatorError::protocol("/settle response: " + decoded.error().render()));
    co_return std::move(*decoded);
}

rt::Task<Result<std::optional<SupportedResponse>, FacilitatorError>> HttpFacilitator::supported() const {
    http::HttpRequest request;
    request.method = "GET";
    request.url = base_url_ + "/supported";
    auto body = co_await exchange("/supported", std::move(request));
    if (!body) co_return std::unexpected(std::move(body.error()));
    auto read = SupportedResponse::read(*body);
    if (!read) co_return std::unexpected(FacilitatorError::protocol("/supported decode: " + read.error().message));
    co_return std::optional<SupportedResponse>(std::move(*read));
}

}  // namespace qel::payments::facilitator

#pragma once
// The HTTP client of the payment code, on libcurl.
//
// One client is one curl multi handle driven by a thread of its own; its connections are pooled and
// reused across requests. A request is handed over as our own serialised URL (parse_url), never the
// caller's text. A host name is resolved by the PolicyResolver of the client's destination policy and
// only the admitted addresses are pinned for curl (CURLOPT_RESOLVE); every socket curl opens is checked
// against the policy once more (CURLOPT_OPENSOCKETFUNCTION), so neither a literal address nor a
// resolution curl might make itself can reach a refused address. Unless the policy is Unrestricted,
// proxies are off, the environment's included. Redirects are never followed (a 3xx is an answer),
// HTTP/1.1 only, http and https only, TLS verified against the system's CA store (a test may name a CA
// file of its own).
//
// send() completes when the status line and the headers have arrived; the body then waits, paused, until
// it is read chunk by chunk with next_chunk(), so a caller that stops reading holds at most one chunk.
// Dropping the response (or abandoning send) removes the transfer from the multi handle.
//
// A header whose name is not a token, or whose value holds a control byte other than a tab, fails the
// request before anything is connected (HttpError::Kind::Build).

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.hpp"
#include "payments/error.hpp"
#include "payments/http/destination_policy.hpp"
#include "runtime/runtime.hpp"

namespace qel::payments::http {

struct HttpClientSettings {
    DestinationPolicy policy = DestinationPolicy::PublicOnly;
    std::chrono::milliseconds request_timeout{30'000};  // the whole exchange, body included
    std::chrono::milliseconds connect_timeout{10'000};  // one connection
    // A PEM file of trusted CAs in place of the system's store: for tests only.
    std::string ca_file;
    // The runtime whose blocking pool runs the name lookups (the process's shared runtime when empty).
    rt::RuntimeHandle runtime;
};

struct HttpError {
    enum class Kind : uint8_t {
        Build,    // the request could not be formed (an invalid URL or header)
        Policy,   // the destination policy refused the address, or the lookup failed
        Timeout,  // the request or connect time-out
        Connect,  // the connection (TLS included) could not be opened
        Send,     // the exchange failed before the answer's headers arrived
        Body,     // the answer body broke off or could not be read
    };
    Kind kind = Kind::Build;
    std::string message;  // one line: the method, the URL and what went wrong
    // Policy: the policy refused an address (false: the host name did not resolve).
    bool address_refused = false;
    const std::string& to_string() const noexcept { return message; }
};

using Headers = std::vector<std::pair<std::string, std::string>>;

struct HttpRequest {
    std::string method = "GET";
    std::string url;
    Headers headers;
    std::optional<std::string> body;
    // Sent at most once: on a connection of its own, closed after it. libcurl re-sends a request whose
    // reused connection died before any answer arrived; a request that moves money (a settle, a paid
    // fetch) must never go twice on one attempt, so it never rides a reused connection.
    bool at_most_once = false;
};

// True when `name` is an HTTP token and `value` holds no control byte but tab.
bool valid_header(std::string_view name, std::string_view value) noexcept;

namespace detail {
class Transfer;
class Engine;
}  // namespace detail

class HttpResponse {
public:
    HttpResponse(std::shared_ptr<detail::Engine> engine, std::shared_ptr<detail::Transfer> transfer);
    HttpResponse(HttpResponse&&) noexcept;
    HttpResponse& operator=(HttpResponse&&) noexcept;
    ~HttpResponse();

    int status() const noexcept { return status_; }
    const Headers& headers() const noexcept { return headers_; }
    // The exact body length the answer announced (Content-Length without a transfer coding).
    std::optional<uint64_t> content_length() const noexcept { return content_length_; }

    // The next piece of the body, nullopt at its end, or the failure that broke it off.
    rt::Task<Result<std::optional<std::string>, HttpError>> next_chunk();

private:
    std::shared_ptr<detail::Engine> engine_;
    std::shared_ptr<detail::Transfer> transfer_;
    int status_ = 0;
    Headers headers_;
    std::optional<uint64_t> content_length_;
};

class HttpClient {
public:
    // "http tls config: {}" when the CA file cannot be used, "http client build: {}" when curl cannot
    // be set up (both Setup).
    static Result<std::shared_ptr<HttpClient>, PaymentError> build(HttpClientSettings settings);
    ~HttpClient();

    rt::Task<Result<HttpResponse, HttpError>> send(HttpRequest request) const;
    const HttpClientSettings& settings() const noexcept { return settings_; }

    HttpClient(HttpClientSettings settings, std::shared_ptr<detail::Engine> engine);

private:
    HttpClientSettings settings_;
    std::shared_ptr<detail::Engine> engine_;
    PolicyResolver resolver_;
};

}  // namespace qel::payments::http

#pragma once
// The payer's HTTP client put together once for every face: the spend policy over its file and
// profile, the payer identity (an ephemeral one when none is given), the registry, and the HTTP client
// with its destination policy and time limit.

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "base/result.hpp"
#include "payments/error.hpp"
#include "payments/flow/http402.hpp"
#include "payments/http/client.hpp"
#include "payments/spend/check.hpp"
#include "runtime/runtime.hpp"
#include "zere/identity/entity_keypair.hpp"

namespace qel::payments::flow {

struct PaymentClientOptions {
    rt::RuntimeHandle runtime;
    std::filesystem::path policy_path;
    std::string profile = "production";  // "production" or "dev_test" (see PaymentProfileParse)
    bool unsafe_mock_auto_allow = false;
    // The cap, in atomic units, of a payment whose spend policy sets none; nothing: no cap.
    std::optional<u128> max_per_call = kDefaultMaxPerCall;
    std::shared_ptr<const zere::EntityKeypair> identity;  // none: an ephemeral payer
    http::DestinationPolicy destination = http::DestinationPolicy::PublicOnly;
    std::optional<std::chrono::milliseconds> request_timeout;  // none: the HTTP client's default
    SignerMap signers;
};

// The client for `options`. Invalid: a time limit that is not positive ("request_timeout_ms must be
// positive"), an unknown profile (unknown_profile_message's text); Internal: the HTTP client could not
// be built ("http client: ...").
Result<std::shared_ptr<PaymentHttpClient>, PaymentError> make_client(PaymentClientOptions options);

}  // namespace qel::payments::flow

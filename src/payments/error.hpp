#pragma once
// PaymentError: the error of the payment operations that have no error type of their own (readers of
// headers and documents, URLs, authoring, quoting, the services' handlers, assembly). The kind says
// what went wrong so a caller can branch on it; the message is the whole text, which peers and tests
// read, so it is kept exactly as each operation words it.

#include <cstdint>
#include <ostream>
#include <string>
#include <utility>

namespace qel::payments {

struct PaymentError {
    enum class Kind : uint8_t {
        Malformed,    // a text, header, URL or document that does not read
        Invalid,      // it reads, but breaks a rule of what it must be
        Unsupported,  // no route, scheme, signer or profile handles it
        Refused,      // admission, pricing terms or the destination policy say no
        Signer,       // the wallet (or its adapter) did not sign
        Transport,    // a call to another node or server did not complete
        Setup,        // a service or client could not be put together
        Internal,     // an encoding or bookkeeping step that should not fail did
    };
    Kind kind = Kind::Invalid;
    std::string message;

    const std::string& to_string() const noexcept { return message; }

    static PaymentError malformed(std::string m) { return {Kind::Malformed, std::move(m)}; }
    static PaymentError invalid(std::string m) { return {Kind::Invalid, std::move(m)}; }
    static PaymentError unsupported(std::string m) { return {Kind::Unsupported, std::move(m)}; }
    static PaymentError refused(std::string m) { return {Kind::Refused, std::move(m)}; }
    static PaymentError signer(std::string m) { return {Kind::Signer, std::move(m)}; }
    static PaymentError transport(std::string m) { return {Kind::Transport, std::move(m)}; }
    static PaymentError setup(std::string m) { return {Kind::Setup, std::move(m)}; }
    static PaymentError internal(std::string m) { return {Kind::Internal, std::move(m)}; }

    friend bool operator==(const PaymentError&, const PaymentError&) = default;
    // The message, for logs and test output.
    friend std::ostream& operator<<(std::ostream& os, const PaymentError& e) { return os << e.message; }
};

}  // namespace qel::payments

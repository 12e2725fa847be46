#pragma once
// Every fallible operation returns std::expected<T, E> with its component's error type. TextError is
// the error of small helpers whose failures are just a stable message (codecs, parsers).

#include <expected>
#include <string>
#include <string_view>
#include <utility>

namespace qel {

template <class T, class E>
using Result = std::expected<T, E>;

struct TextError {
    std::string message;
    // How much of `message` is the refusal itself, before the " at line L column C" its reader placed
    // after it (the whole message when it names no position), so the refusal can be placed elsewhere.
    std::size_t reason_size = std::string::npos;
    const std::string& to_string() const noexcept { return message; }
    std::string_view reason() const noexcept { return std::string_view(message).substr(0, reason_size); }
    friend bool operator==(const TextError& a, const TextError& b) noexcept { return a.message == b.message; }
};

inline std::unexpected<TextError> text_error(std::string message) {
    return std::unexpected<TextError>(TextError{std::move(message)});
}

}  // namespace qel

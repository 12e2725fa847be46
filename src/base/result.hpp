#pragma once
// Every fallible operation returns std::expected<T, E> with its component's error type. TextError is
// the error of small helpers whose failures are just a stable message (codecs, parsers).

#include <expected>
#include <string>
#include <utility>

namespace qel {

template <class T, class E>
using Result = std::expected<T, E>;

struct TextError {
    std::string message;
    const std::string& to_string() const noexcept { return message; }
    friend bool operator==(const TextError&, const TextError&) = default;
};

inline std::unexpected<TextError> text_error(std::string message) {
    return std::unexpected<TextError>(TextError{std::move(message)});
}

}  // namespace qel

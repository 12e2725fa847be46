#include "platform/error.hpp"

#include <fmt/format.h>

#include <cstring>

namespace qel::platform {

namespace {
std::string errno_text(int code) {
    char buf[256];
    // GNU strerror_r returns a pointer that may or may not be buf.
    const char* text = ::strerror_r(code, buf, sizeof buf);
    return text ? std::string(text) : fmt::format("Unknown error {}", code);
}
}  // namespace

std::string OsError::to_string() const {
    if (!from_system) return message;
    return fmt::format("{} (os error {})", message.empty() ? errno_text(code) : message, code);
}

std::string OsError::describe() const {
    if (operation.empty()) return to_string();
    return fmt::format("{}: {}", operation, to_string());
}

OsError last_os_error(std::string operation) {
    const int code = errno;
    return os_error(code, std::move(operation));
}

OsError os_error(int code, std::string operation) { return OsError{code, std::move(operation), errno_text(code)}; }

OsError refusal(int code, std::string operation, std::string message) {
    return OsError{code, std::move(operation), std::move(message), false};
}

}  // namespace qel::platform

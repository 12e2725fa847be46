#pragma once
// OsError: a failed system call (or a refusal of this layer) with the errno, the operation that
// failed and a readable text.

#include <cerrno>
#include <expected>
#include <string>

namespace qel::platform {

struct OsError {
    int code = 0;             // errno value (for refusals of this layer, the closest errno)
    std::string operation;    // e.g. "bind", "open /path/file"
    std::string message;      // strerror text, or this layer's own refusal text
    bool from_system = true;  // false for refusals of this layer (no system call failed)

    // The error as the operating system words it: "<message> (os error <code>)"; for refusals of this
    // layer (no system call failed) just the message.
    std::string to_string() const;
    // The operation, then to_string(): "bind 127.0.0.1:80: Permission denied (os error 13)".
    std::string describe() const;

    bool not_found() const noexcept { return code == ENOENT; }
    bool would_block() const noexcept { return code == EAGAIN || code == EWOULDBLOCK; }

    friend bool operator==(const OsError&, const OsError&) = default;
};

template <class T>
using OsResult = std::expected<T, OsError>;

// An OsError from the current errno (read first, before anything can change it).
OsError last_os_error(std::string operation);
// An OsError from a given errno value.
OsError os_error(int code, std::string operation);
// A refusal of this layer (no system call failed): `code` classifies it, `message` says why.
OsError refusal(int code, std::string operation, std::string message);

}  // namespace qel::platform

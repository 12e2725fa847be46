#pragma once
// The calling thread's last failure text, read with qel_last_error_detail. The families that report a
// failure as a bare status code while the operation behind it has a text (RedEX, the mesh node's
// connects, channels and streams) keep that text here, so a C caller can read what went wrong.
//
// An export opens a LastErrorCall first: it clears the thread's text, and when the export returns a
// negative code without having stored a text of its own, finish() stores the code's generic text.
// So after any such call the thread's text is that call's failure, or nothing when it succeeded.
// Per thread, because the handles are shared between threads: a text stored on a handle would be
// another thread's as often as the caller's.

#include <cstdint>
#include <string_view>

namespace qel::ffi {

// Replaces the calling thread's text (a NUL inside it ends the text there).
void set_last_error(std::string_view text) noexcept;
// Drops the calling thread's text.
void clear_last_error() noexcept;
// Stores `text` and returns `code`: `return fail(kRedex, e.to_string());`.
int32_t fail(int32_t code, std::string_view text) noexcept;

// The text of a mesh call refused or ended because its node stopped.
inline constexpr std::string_view kNodeStoppedText = "the node is shut down, or its handle is being freed";

// The generic text of a shared status code, for failures that have no text of their own.
std::string_view generic_error_text(int32_t code) noexcept;

class LastErrorCall {
public:
    LastErrorCall() noexcept;
    LastErrorCall(const LastErrorCall&) = delete;
    LastErrorCall& operator=(const LastErrorCall&) = delete;
    // Passes `code` through; a failure that stored no text gets the code's generic one.
    int32_t finish(int32_t code) const noexcept;
};

}  // namespace qel::ffi

// The calling thread's last failure text and its export.
#include "ffi/last_error.hpp"

#include <string>

#include "ffi/frame.hpp"
#include "qel.h"

namespace qel::ffi {

namespace {

struct LastErrorSlot {
    std::string text;
    bool set = false;
};

LastErrorSlot& last_error_slot() noexcept {
    thread_local LastErrorSlot t;
    return t;
}

}  // namespace

void set_last_error(std::string_view text) noexcept {
    LastErrorSlot& t = last_error_slot();
    try {
        t.text.assign(text.substr(0, text.find('\0')));
        t.set = true;
    } catch (...) {
        // Out of memory: no text rather than a wrong one.
        t.text.clear();
        t.set = false;
    }
}

void clear_last_error() noexcept {
    LastErrorSlot& t = last_error_slot();
    t.text.clear();
    t.set = false;
}

int32_t fail(int32_t code, std::string_view text) noexcept {
    set_last_error(text);
    return code;
}

std::string_view generic_error_text(int32_t code) noexcept {
    switch (code) {
        case QEL_ERR_NULL_POINTER: return "a required pointer is NULL, or a handle is not of this family";
        case QEL_ERR_INVALID_UTF8: return "a text argument is not UTF-8";
        case QEL_ERR_MALFORMED: return "a length is out of range, or a JSON text is not the record expected";
        case QEL_ERR_HANDLE_CLOSED: return "the handle is closed";
        case QEL_ERR_INTERNAL: return "internal failure";
        case QEL_ERR_ZERE_CONNECTION: return "connection failure: no session with the peer, or a malformed key";
        case QEL_ERR_ZERE_PEER_FAILED: return "the node holds the peer for failed";
        case QEL_ERR_ZERE_BACKPRESSURE: return "the stream's send window is full; nothing was sent";
        case QEL_ERR_ZERE_NOT_CONNECTED: return "the peer session or the stream is gone";
        case QEL_ERR_ZERE_TOKEN_LENGTH: return "a permission token is not 169 bytes";
        default: return "the operation failed";
    }
}

LastErrorCall::LastErrorCall() noexcept { clear_last_error(); }

int32_t LastErrorCall::finish(int32_t code) const noexcept {
    if (code < 0 && !last_error_slot().set) set_last_error(generic_error_text(code));
    return code;
}

}  // namespace qel::ffi

extern "C" {

QEL_EXPORT char* qel_last_error_detail(void) {
    const auto& t = qel::ffi::last_error_slot();
    if (!t.set) return nullptr;
    return qel::ffi::heap_c_string(t.text);
}

}  // extern "C"

#include "payments/http/capped_body.hpp"

#include <fmt/format.h>

namespace qel::payments::http {

std::string BodyReadError::to_string() const {
    if (kind == Kind::TooLarge) return fmt::format("response body exceeded the {}-byte cap", cap);
    return transport.message;
}

rt::Task<Result<std::string, BodyReadError>> read_capped_body(HttpResponse response, uint64_t cap) {
    if (auto announced = response.content_length(); announced && *announced > cap)
        co_return std::unexpected(BodyReadError{BodyReadError::Kind::TooLarge, cap, {}});
    std::string body;
    for (;;) {
        auto chunk = co_await response.next_chunk();
        if (!chunk)
            co_return std::unexpected(BodyReadError{BodyReadError::Kind::Transport, cap, std::move(chunk.error())});
        if (!*chunk) co_return body;
        const uint64_t held = body.size();
        const uint64_t n = (*chunk)->size();
        const uint64_t total = n > UINT64_MAX - held ? UINT64_MAX : held + n;
        if (total > cap) co_return std::unexpected(BodyReadError{BodyReadError::Kind::TooLarge, cap, {}});
        body.append(**chunk);
    }
}

}  // namespace qel::payments::http

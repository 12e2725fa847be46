// Session-moved notices (0x0B04) as a receiver reads each event: exactly 8 bytes, the new session's id.
// A decoded notice must encode back to the same bytes; any other length reads as nothing.

#include <algorithm>
#include <span>

#include "fuzz_input.hpp"
#include "fuzz_target.hpp"
#include "zere/connect/session_moved.hpp"

QEL_FUZZ_SEEDS(session_moved) {
    const auto notice = qel::zere::connect::encode_session_moved(0x0102030405060708ULL);
    return {std::vector<uint8_t>(notice.begin(), notice.end()), std::vector<uint8_t>(7, 0),
            std::vector<uint8_t>(9, 0xff)};
}

QEL_FUZZ_TARGET(session_moved) {
    using namespace qel::zere::connect;
    const std::span<const uint8_t> bytes(data, size);
    auto id = decode_session_moved(bytes);
    qel::fuzz::require(id.has_value() == (size == kSessionMovedLen));
    if (!id) return 0;
    const auto again = encode_session_moved(*id);
    qel::fuzz::require(std::equal(again.begin(), again.end(), bytes.begin(), bytes.end()));
    return 0;
}

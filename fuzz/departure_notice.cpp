// Departure notices (0x0C01) as a receiver reads each event: the plain 16-byte form or the timed 24-byte
// form. A decoded notice must encode back to the same bytes in its form, and the events of a packet
// made from it must each read back to it (the plain one without its silence).

#include <algorithm>
#include <span>

#include "fuzz_input.hpp"
#include "fuzz_target.hpp"
#include "zere/control/departure.hpp"

namespace fz_departure_notice {

using qel::zere::control::DepartureNotice;

bool same_bytes(std::span<const uint8_t> a, std::span<const uint8_t> b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin());
}

}  // namespace fz_departure_notice

QEL_FUZZ_SEEDS(departure_notice) {
    using qel::zere::control::DepartureNotice;
    const auto plain = DepartureNotice{0x0102030405060708ULL, 9}.encode();
    const auto timed = DepartureNotice{0x0102030405060708ULL, 10, 1'767'225'600'000'000'000ULL}.encode_timed();
    return {std::vector<uint8_t>(plain.begin(), plain.end()), std::vector<uint8_t>(timed.begin(), timed.end()),
            std::vector<uint8_t>(17, 0)};
}

QEL_FUZZ_TARGET(departure_notice) {
    using namespace fz_departure_notice;
    const std::span<const uint8_t> bytes(data, size);
    auto n = DepartureNotice::decode(bytes);
    if (!n) return 0;
    if (size == DepartureNotice::kTimedSize) {
        qel::fuzz::require(same_bytes(n->encode_timed(), bytes));
    } else {
        qel::fuzz::require(size == DepartureNotice::kSize && n->silent_since_wall_ns == 0);
        qel::fuzz::require(same_bytes(n->encode(), bytes));
    }
    const auto events = qel::zere::control::departure_events(*n);
    qel::fuzz::require(!events.empty() && events.size() <= 2);
    for (const auto& e : events) {
        auto back = DepartureNotice::decode(e.span());
        qel::fuzz::require(back && back->departed == n->departed && back->sequence == n->sequence);
        qel::fuzz::require(back->silent_since_wall_ns ==
                           (e.size() == DepartureNotice::kTimedSize ? n->silent_since_wall_ns : 0));
    }
    return 0;
}

// The invite token readers and the rendezvous locator parser on any bytes: a wire form that reads
// writes back to the same bytes, a text that reads encodes to a text that reads to the same token,
// and a refusal is one of the fixed reasons.

#include <string>
#include <string_view>
#include <vector>

#include "fuzz_input.hpp"
#include "fuzz_target.hpp"
#include "sdk/enrollment/invite.hpp"

QEL_FUZZ_TARGET(sdk_invite) {
    using namespace qel::sdk::enrollment;
    const std::span<const uint8_t> bytes(data, size);
    if (auto t = InviteToken::from_bytes(bytes)) {
        const auto again = t->to_bytes();
        qel::fuzz::require(again.size() == size && std::equal(again.begin(), again.end(), data));
        auto text = InviteToken::parse(t->encode());
        qel::fuzz::require(text.has_value() && *text == *t);
    } else {
        qel::fuzz::require(t.error().kind == EnrollmentError::Kind::MalformedInvite && !t.error().reason.empty());
    }
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    if (auto t = InviteToken::parse(text)) qel::fuzz::require(*InviteToken::parse(t->encode()) == *t);
    if (auto l = parse_rendezvous(text)) qel::fuzz::require(!l->address.empty());
    return 0;
}

QEL_FUZZ_SEEDS(sdk_invite) {
    qel::sdk::enrollment::InviteToken t;
    t.root.fill(1);
    t.nonce.fill(2);
    t.expires_at = 1'800'000'000;
    t.rendezvous = "127.0.0.1:9000|" + std::string(64, 'a') + "|7";
    const std::string text = t.encode();
    auto seed = [](std::string_view s) { return std::vector<uint8_t>(s.begin(), s.end()); };
    std::vector<uint8_t> cut = t.to_bytes();
    cut.resize(61);
    return {t.to_bytes(), cut, seed(text), seed("  " + text + "\n"), seed("qel-invite:QU1J"), seed(t.rendezvous)};
}

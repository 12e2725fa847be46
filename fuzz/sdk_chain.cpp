// The delegation chain decoder on any bytes: what decodes encodes back to the same bytes, and its
// accessors hold (one subject per link, the root the first issuer).

#include <vector>

#include "fuzz_input.hpp"
#include "fuzz_target.hpp"
#include "sdk/delegation/chain.hpp"

QEL_FUZZ_TARGET(sdk_chain) {
    using qel::sdk::delegation::DelegationChain;
    auto chain = DelegationChain::from_bytes(std::span<const uint8_t>(data, size));
    if (!chain) return 0;
    const std::vector<uint8_t> again = chain->to_bytes();
    qel::fuzz::require(again.size() == size && std::equal(again.begin(), again.end(), data));
    qel::fuzz::require(chain->subjects().size() == chain->len() && chain->len() >= 1 && chain->len() <= 8);
    qel::fuzz::require(chain->root() == chain->links().front().issuer);
    return 0;
}

QEL_FUZZ_SEEDS(sdk_chain) {
    std::vector<uint8_t> one(1 + 169, 0x11);
    one[0] = 1;
    std::vector<uint8_t> eight(1 + 8 * 169, 0x22);
    eight[0] = 8;
    std::vector<uint8_t> nine(1 + 9 * 169, 0x33);
    nine[0] = 9;
    std::vector<uint8_t> short_one(169, 0);
    short_one[0] = 1;
    return {one, eight, nine, short_one, {0}, {}};
}

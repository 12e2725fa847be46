// Subscription ledger blocks as they arrive inside snapshots: whatever decodes must encode back to the
// input (an empty input is the empty ledger, which encodes as four zero bytes).

#include <algorithm>

#include "compute/ledger.hpp"
#include "fuzz_input.hpp"
#include "fuzz_target.hpp"

QEL_FUZZ_TARGET(compute_ledger) {
    std::span<const uint8_t> in(data, size);
    auto entries = qel::compute::decode_subscription_ledger(in);
    if (!entries) return 0;
    auto again = qel::compute::encode_subscription_ledger(*entries);
    if (size == 0) {
        qel::fuzz::require(entries->empty() && again == std::vector<uint8_t>{0, 0, 0, 0});
        return 0;
    }
    qel::fuzz::require(std::equal(again.begin(), again.end(), in.begin(), in.end()));
    return 0;
}

QEL_FUZZ_SEEDS(compute_ledger) {
    using namespace qel::compute;
    auto name = [](const char* n) { return *qel::zere::channel::ChannelName::make(n); };
    return {
        encode_subscription_ledger({}),
        encode_subscription_ledger(
            std::vector<LedgerEntry>{LedgerEntry{0x0102030405060708, name("abc"), std::nullopt}}),
        encode_subscription_ledger(
            std::vector<LedgerEntry>{LedgerEntry{1, name("x/y"), std::vector<uint8_t>{}},
                                     LedgerEntry{2, name("x/y"), std::vector<uint8_t>{9, 9, 9}}}),
    };
}

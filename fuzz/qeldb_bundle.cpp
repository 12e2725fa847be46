// The QelDb snapshot bundle, as a caller hands it back to reopen a database: whatever decodes must
// encode to a canonical form that decodes to the same bundle, and every refusal must carry one of the
// decoder's messages.

#include <string>
#include <vector>

#include "cortex/db/bundle.hpp"
#include "fuzz_input.hpp"
#include "fuzz_target.hpp"

QEL_FUZZ_TARGET(qeldb_bundle) {
    const std::span<const uint8_t> in(data, size);
    auto bundle = qel::cortex::decode_qeldb_bundle(in);
    if (!bundle) {
        qel::fuzz::require(!bundle.error().to_string().empty());
        return 0;
    }
    const std::vector<uint8_t> bytes = qel::cortex::encode_qeldb_bundle(*bundle);
    qel::fuzz::require(bytes.size() <= size);  // the canonical form is never longer than what was read
    auto again = qel::cortex::decode_qeldb_bundle(bytes);
    qel::fuzz::require(again.has_value() && *again == *bundle);
    qel::fuzz::require(qel::cortex::encode_qeldb_bundle(*again) == bytes);
    return 0;
}

QEL_FUZZ_SEEDS(qeldb_bundle) {
    using V = std::vector<uint8_t>;
    return {
        V{0x00, 0x00},
        V{0x01, 0x03, 0x00, 0x01, 0x00, 0x00, 0x00},
        V{0x01, 0x03, 0xAA, 0xBB, 0xCC, 0x01, 0xAC, 0x02, 0x01, 0x00, 0x00},
        V{0x00, 0x01, 0x01, 0x07, 0x01, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01, 0x55},
        V{0x01, 0x80, 0x00, 0x01, 0x85, 0x00, 0x00},
        V{0x02, 0x00},
    };
}

// Blob references as they arrive in event payloads: whatever decodes must encode to bytes that decode
// to an equal reference.

#include "dataforts/blob_ref.hpp"
#include "fuzz_input.hpp"
#include "fuzz_target.hpp"

QEL_FUZZ_TARGET(blob_ref) {
    using qel::dataforts::BlobRef;
    auto r = BlobRef::from_bytes({data, size});
    if (!r || !*r) return 0;
    auto again = BlobRef::from_bytes((*r)->to_bytes());
    qel::fuzz::require(again.has_value() && again->has_value() && **again == **r);
    return 0;
}

QEL_FUZZ_SEEDS(blob_ref) {
    using namespace qel::dataforts;
    Hash h{};
    h[0] = 0xAB;
    return {
        BlobRef::small("file:///a", h, 10).to_bytes(),
        BlobRef::manifest("zere://m", {{h, 4194304}, {h, 1}}, 4194305)->to_bytes(),
        BlobRef::tree("x", Encoding::replicated(), h, 300, 2)->to_bytes(),
        BlobRef::tree("zere://t", Encoding::reed_solomon(10, 4), h, 1u << 30, 3)->to_bytes(),
    };
}

#pragma once
// Publish and resolve through a blob adapter: publish stores a payload as a Small blob and returns the
// encoded reference (an event payload); resolve turns such a payload back into its verified content,
// and hands any payload that is not a reference back as it is.

#include <span>
#include <string>

#include "base/bytes.hpp"
#include "dataforts/adapter.hpp"

namespace qel::dataforts {

// The URI's scheme (the text before its first ':', empty without one) must be one the adapter serves,
// compared byte for byte; an adapter with no schemes serves every one.
BlobResult<void> check_scheme(const BlobAdapter& adapter, const std::string& uri);

struct BlobDispatch {
    static rt::Task<BlobResult<std::vector<uint8_t>>> publish(BlobAdapter& adapter, std::string uri,
                                                              std::span<const uint8_t> data);
    // A Tree reference is refused before anything is fetched: a whole fetch cannot verify it.
    static rt::Task<BlobResult<Bytes>> resolve(BlobAdapter& adapter, std::span<const uint8_t> payload);
};

}  // namespace qel::dataforts

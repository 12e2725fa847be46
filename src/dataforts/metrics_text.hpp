#pragma once
// The mesh blob adapter's counters as Prometheus text: one HELP and TYPE block per metric, every
// sample labelled with the adapter's id.

#include <cstdint>
#include <string>
#include <string_view>

#include "dataforts/overflow.hpp"

namespace qel::dataforts {

// `gc_pending`: chunk-index records with refcount 0 at the time of rendering.
std::string render_blob_metrics(std::string_view adapter_id, const BlobMetrics& metrics, uint64_t gc_pending);

}  // namespace qel::dataforts

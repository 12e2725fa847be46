#pragma once
// CapabilityFilterJson: the capability-filter record of the C interface, read by the record reader
// (object form or an array of all nine values), and its conversion into a CapabilityFilter.

#include <string>

#include "base/json_record.hpp"
#include "base/result.hpp"
#include "zere/capability/filter.hpp"

namespace qel::ffi {

extern const json_record::RecordSpec kCapabilityFilterSpec;

// The filter of a record read by kCapabilityFilterSpec. Fails with the first modality name that is
// not known (GPU vendor names never fail: an unknown one is the unknown vendor, and any vendor or
// VRAM minimum requires a GPU).
Result<::qel::zere::capability::CapabilityFilter, std::string> capability_filter_into(const json_record::Record& rec);

}  // namespace qel::ffi

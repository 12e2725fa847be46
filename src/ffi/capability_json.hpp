#pragma once
// CapabilityFilterJson: the capability-filter record of the C interface, read by the record reader
// (object form or an array of all nine values), and its conversion into a CapabilityFilter.

#include <string>

#include <nlohmann/json_fwd.hpp>

#include "base/json_record.hpp"
#include "base/result.hpp"
#include "zere/capability/filter.hpp"

namespace qel::ffi {

extern const json_record::RecordSpec kCapabilityFilterSpec;

// The filter of a record read by kCapabilityFilterSpec, built by the capability library's filter reader
// (capability_filter_from_input). Fails with the reader's text for the first modality name that is not
// known (GPU vendor names never fail: an unknown one is the unknown vendor; only "require_gpu" itself
// requires a GPU).
Result<::qel::zere::capability::CapabilityFilter, std::string> capability_filter_into(const json_record::Record& rec);

// The record's present fields as a JSON object under their names, whichever form (object or array)
// the record was read from; absent and null-as-absent fields are left out.
nlohmann::json record_as_object(const json_record::Record& rec);

}  // namespace qel::ffi

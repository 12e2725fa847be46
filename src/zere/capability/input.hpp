#pragma once
// The capability-set input document both bindings accept (C ABI JSON, Python dictionary of the same
// shape): "hardware", "software", "models", "tools", "limits", "tags", every key optional. The set is
// built in this order, each step only when its key is present: hardware, software, each model, each
// tool, the explicit tags, the limits last; so an explicit tag of a family survives only when that
// family is not written afterwards.

#include <nlohmann/json_fwd.hpp>

#include "base/result.hpp"
#include "zere/capability/sets.hpp"

namespace qel::zere::capability {

// Fails, before any encoder runs, on a document of another shape (a wrong type, a number outside its
// field's width, a negative number) and on an unknown modality name. Unknown GPU vendors become
// unknown; empty explicit tags are skipped; other explicit tags go through the lenient parser.
Result<CapabilitySet, TextError> capability_set_from_input(const nlohmann::json& doc);

// Decoders of the single descriptions, shared with the bindings' other inputs.
Result<ToolCapability, TextError> tool_from_input(const nlohmann::json& doc);

// One "models" entry: absent keys are 0, empty or absent; the modalities are exactly the listed names,
// in list order with repeats kept (no modality is implied: a model without a list has none). Fails on
// another shape and on an unknown modality name, with invalid_modality_text.
Result<ModelCapability, TextError> model_from_input(const nlohmann::json& doc);

}  // namespace qel::zere::capability

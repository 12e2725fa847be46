#pragma once
// Publishing a node's own tools, implemented by one Python coroutine function, as mesh capabilities
// (the MCP adapter's publisher does the network side), and the LocalPublicationHandle that keeps
// them published. The body is shared by QelZere.publish_tools and the paid publication of the
// payment provider, which passes its pricing map and payment gate.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "boundary/common.hpp"
#include "boundary/registry.hpp"
#include "boundary/runtimes.hpp"
#include "mesh/zere_frame.hpp"

namespace qel::mcp {
class PaymentAdmission;
}

namespace qel::py {

// One (name, description or None, input schema text) entry as Python passes it.
struct ToolEntry {
    std::string name;
    std::optional<std::string> description;
    std::string schema_text;
};

// The `tools` argument: a non-str sequence of 3-tuples (str, str | None, str); the conversion's
// TypeError or ValueError "expected tuple of length 3, but got tuple of length <n>" (lock held).
std::vector<ToolEntry> convert_tool_entries(pyb::handle tools);

// Publishes `entries` on `node` with `callback` as the invoker, waiting on `runtime` with the
// interpreter lock released, and returns a new LocalPublicationHandle. ValueError "tool `<name>`:
// input_schema is not valid JSON: <detail>" before anything is published; RuntimeError
// "publish_tools failed: <adapter error>" when the publication fails (rolled back). The owner is
// `owner_origin`, else the node's own origin hash; `allow_any_caller` admits every caller instead.
pyb::object publish_local_tools(std::shared_ptr<zere::node::ZereNode> node, std::shared_ptr<RuntimeGuard> runtime,
                                const std::vector<ToolEntry>& entries, pyb::object callback, std::string version,
                                std::optional<uint64_t> owner_origin, bool allow_any_caller,
                                std::map<std::string, std::string> pricing,
                                std::shared_ptr<mcp::PaymentAdmission> payment_gate,
                                const char* owner_name = kZereOwnerName);

// QelZere.publish_tools.
void add_zere_tools_members(ZereClass& cls);
// LocalPublicationHandle.
void register_local_tools(Registrar& r);

}  // namespace qel::py

// PaymentProvider.publish_paid_tools: the node's own tools published like QelZere.publish_tools, but
// every tool priced and served behind this provider's payment gate, so a tool runs only once the gate
// has redeemed a quote that this provider's quote service issued and its pay service settled.
//
// The terms of each tool are registered with the provider's engine once the publication is up: the
// quote service quotes only on an accepts[] entry announced for the capability, so a payer cannot
// have a cheaper template of its own priced.

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "boundary/common.hpp"
#include "mesh/zere_frame.hpp"
#include "payments/flow/documents.hpp"
#include "payments/flow/mcp_gate.hpp"
#include "payments/payments.hpp"
#include "tools/local_tools.hpp"

namespace qel::py::payments {

namespace flow = qel::payments::flow;

namespace {

const ArgSpec kPublishPaidSpec{"PaymentProvider.publish_paid_tools()",
                               {"tools", "callback", "pricing", "version", "owner_origin", "allow_any_caller"},
                               3};

constexpr const char* kEmptyPricing =
    "publish_paid_tools requires a non-empty pricing map (tool name -> qel.pricing.terms@1 JSON from "
    "build_pricing_terms); use QelZere.publish_tools for free tools";

// A dict (or subclass) of str to str, in name order.
std::map<std::string, std::string> pricing_map(pyb::handle h) {
    pyb::dict d = to_dict(h);
    std::map<std::string, std::string> out;
    for (auto item : d) out[to_str(item.first)] = to_str(item.second);
    return out;
}

}  // namespace

void add_paid_tools_method(pyb::class_<ProviderObject>& cls) {
    cls.def(
        "publish_paid_tools",
        [](ProviderObject& self, pyb::args a, pyb::kwargs k) {
        Args args = match_args(kPublishPaidSpec, a, k);
        std::vector<ToolEntry> entries = convert_arg("tools", [&] { return convert_tool_entries(args[0]); });
        pyb::object callback = args[1];
        std::map<std::string, std::string> pricing = convert_arg("pricing", [&] { return pricing_map(args[2]); });
        std::string version;
        if (given(a, k, 3, "version")) version = convert_arg("version", [&] { return to_str(args[3]); });
        const std::optional<uint64_t> owner = convert_arg("owner_origin", [&] { return to_opt_u64(args[4]); });
        const bool any =
            given(a, k, 5, "allow_any_caller") && convert_arg("allow_any_caller", [&] { return to_bool(args[5]); });

        if (pricing.empty()) throw pyb::value_error(kEmptyPricing);
        std::vector<std::string> names;
        for (const auto& e : entries) names.push_back(e.name);
        std::string unpriced;
        for (const auto& name : flow::unpriced_tools(names, pricing))
            unpriced += (unpriced.empty() ? "" : ", ") + quoted_escaped(name);
        if (!unpriced.empty())
            throw pyb::value_error("publish_paid_tools: [" + unpriced +
                                   "] have no pricing entry (would publish free) \u2014 every tool needs a "
                                   "qel.pricing.terms@1 entry keyed by its name, or use QelZere.publish_tools for "
                                   "free tools");

        const ProviderState& st = *self.state;
        auto gate = std::make_shared<flow::EnginePaymentGate>(st.engine, st.require_invocation_binding);
        pyb::object handle = publish_local_tools(st.node, self.runtime, entries, std::move(callback),
                                                 std::move(version), owner, any, pricing, gate, "this PaymentProvider");
        gate->keep_terms(flow::register_priced_tools(*st.engine, pricing));
        return handle;
        },
        "publish_paid_tools(self, /, tools, callback, pricing, version='', owner_origin=None, "
        "allow_any_caller=False)\n--\n\n"
        "Publish this node's own tools like `QelZere.publish_tools`, every one priced and served only\n"
        "behind this provider's payment gate: a tool runs once a quote that this provider issued and\n"
        "settled is redeemed, at most once per quote.\n\n"
        "`pricing` maps each tool name to its `qel.pricing.terms@1` JSON (from `pricing_terms` or\n"
        "`build_pricing_terms`); an empty map, or a tool without an entry, is refused (use\n"
        "`QelZere.publish_tools` for free tools), and a key that names no tool fails the publication.\n"
        "`tools`, `callback`, `version`, `owner_origin` and `allow_any_caller` are those of\n"
        "`QelZere.publish_tools`. Returns the LocalPublicationHandle that keeps the tools published.");
}

}  // namespace qel::py::payments

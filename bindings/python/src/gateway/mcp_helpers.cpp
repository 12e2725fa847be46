// The module functions that prepare an outside MCP server's tools for the mesh without running the
// bridge: classify_mcp_server (the credential exposure of a server from how it is launched),
// lower_mcp_tool (one tools/list entry in the mesh's discovery shape) and normalize_gpu_vendor. All
// run on the calling thread with the interpreter lock held and touch nothing outside their arguments.

#include <fmt/format.h>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json.hpp"
#include "boundary/common.hpp"
#include "boundary/registry.hpp"
#include "mcp/credential_class.hpp"
#include "mcp/lowering.hpp"
#include "mcp/schema.hpp"
#include "mesh/zere_frame.hpp"
#include "zere/capability/sets.hpp"

namespace qel::py {

namespace {

// A non-str sequence of (name, value) tuples of two str; the values are never read.
std::vector<std::string> env_names(pyb::handle h) {
    return convert_items<std::string>(h, [](pyb::handle item) {
        if (!PyTuple_Check(item.ptr())) raise_downcast(item, "PyTuple");
        if (PyTuple_GET_SIZE(item.ptr()) != 2)
            throw pyb::type_error(
                fmt::format("expected tuple of length 2, but got tuple of length {}", PyTuple_GET_SIZE(item.ptr())));
        std::string name = to_str(PyTuple_GET_ITEM(item.ptr(), 0));
        (void)to_str(PyTuple_GET_ITEM(item.ptr(), 1));
        return name;
    });
}

const ArgSpec kClassifySpec{"classify_mcp_server()", {"program", "args", "envs", "credential_override", "force"}, 3};
const ArgSpec kLowerSpec{
    "lower_mcp_tool()", {"tool_json", "server_version", "credential_status", "substitutability"}, 3};
const ArgSpec kVendorSpec{"normalize_gpu_vendor()", {"vendor"}, 1};

pyb::object classify(pyb::args a, pyb::kwargs k) {
    Args args = match_args(kClassifySpec, a, k);
    const std::string program = convert_arg("program", [&] { return to_str(args[0]); });
    const std::vector<std::string> argv = convert_arg("args", [&] { return to_str_list(args[1]); });
    const std::vector<std::string> envs = convert_arg("envs", [&] { return env_names(args[2]); });
    const auto override_text =
        opt_arg<std::string>("credential_override", args[3], [](pyb::handle h) { return to_str(h); });
    const bool force = given(a, k, 4, "force") ? convert_arg("force", [&] { return to_bool(args[4]); }) : false;

    auto status = mcp::classify_mcp_server(program, argv, envs, override_text, force);
    if (!status) {
        if (status.error().kind == mcp::ClassifyRefusal::Kind::ForceRequired)
            throw pyb::value_error("mcp: --no-credentials lowers the credential status; pass --force to confirm");
        throw pyb::value_error(
            fmt::format("mcp: unknown credential_override {} (expected detect | credentialed | no-credentials)",
                        quoted_escaped(status.error().override_text)));
    }
    return pyb::str(std::string(mcp::to_string(*status)));
}

pyb::object lower(pyb::args a, pyb::kwargs k) {
    Args args = match_args(kLowerSpec, a, k);
    const std::string tool_json = convert_arg("tool_json", [&] { return to_str(args[0]); });
    const std::string version = convert_arg("server_version", [&] { return to_str(args[1]); });
    const std::string status = convert_arg("credential_status", [&] { return to_str(args[2]); });
    const std::string subst = given(a, k, 3, "substitutability")
                                  ? convert_arg("substitutability", [&] { return to_str(args[3]); })
                                  : std::string("provider_local");

    auto tool = mcp::read_tool(tool_json);
    if (!tool) throw pyb::value_error("mcp: invalid tools/list entry: " + tool.error().message);
    auto credential = mcp::parse_credential_status(status);
    if (!credential)
        throw pyb::value_error(
            fmt::format("mcp: unknown credential_status {} (expected credentialed | external_api | unknown | none)",
                        quoted_escaped(status)));
    auto substitutability = mcp::parse_substitutability(subst);
    if (!substitutability)
        throw pyb::value_error(fmt::format(
            "mcp: unknown substitutability {} (expected provider_local | provider_equivalent)", quoted_escaped(subst)));

    mcp::LoweringContext context;
    context.server_version = version;
    context.credential_status = *credential;
    context.substitutability = *substitutability;
    const mcp::LoweredTool lowered = mcp::lower_tool_descriptor(*tool, context);

    nlohmann::json out = nlohmann::json::object();
    nlohmann::json metadata = nlohmann::json::object();
    for (const auto& [key, value] : lowered.bridge_metadata) metadata[key] = value;
    out["bridge_metadata"] = std::move(metadata);
    // The descriptor with all thirteen of its members: the catalogue's writer leaves out absent pricing
    // terms, the lowered form names them (null: lowering never prices).
    nlohmann::json descriptor = lowered.descriptor.to_sorted_json();
    if (!descriptor.contains("pricing_terms")) descriptor["pricing_terms"] = nullptr;
    out["descriptor"] = std::move(descriptor);
    out["mcp_name"] = lowered.mcp_name;
    out["tool_id"] = lowered.descriptor.tool_id;
    try {
        return pyb::str(json_write_compact(out));
    } catch (const std::exception& e) {
        throw pyb::value_error(std::string("mcp: encode lowered tool: ") + e.what());
    }
}

pyb::object normalize_vendor(pyb::args a, pyb::kwargs k) {
    Args args = match_args(kVendorSpec, a, k);
    const std::string vendor = convert_arg("vendor", [&] { return to_str(args[0]); });
    return pyb::str(std::string(zere::capability::gpu_vendor_name(zere::capability::parse_gpu_vendor(vendor))));
}

}  // namespace

void register_mcp_helpers(Registrar& r) {
    r.add_function("normalize_gpu_vendor",
                   pyb::cpp_function(normalize_vendor, pyb::name("normalize_gpu_vendor"),
                                     "normalize_gpu_vendor(vendor)\n--\n\nThe canonical lower-case name of a GPU "
                                     "vendor text: \"nvidia\", \"amd\",\n\"intel\", \"apple\", \"qualcomm\", or "
                                     "\"unknown\"."));
    r.add_function(
        "lower_mcp_tool",
        pyb::cpp_function(lower, pyb::name("lower_mcp_tool"),
                          "lower_mcp_tool(tool_json, server_version, credential_status, "
                          "substitutability='provider_local')\n--\n\n"
                          "Lower one MCP `tools/list` entry (the JSON text of its object) into\nthe mesh discovery "
                          "shape: a compact JSON text with `tool_id` (the\nchannel-safe service id), `mcp_name` (the "
                          "name `tools/call` must\nuse), `descriptor` and `bridge_metadata`. `credential_status` is "
                          "one\nof \"credentialed\", \"external_api\", \"unknown\", \"none\";\n`substitutability` "
                          "\"provider_local\" or \"provider_equivalent\".\n\n"
                          "`descriptor` is the catalogue row `QelZere.list_tools` gives, with all its keys: "
                          "`tool_id`,\n`name` (the MCP `title`, else its name), `version` (`server_version`, "
                          "\"0\" when empty),\n`description`, `input_schema` and `output_schema` (compact JSON "
                          "texts, the latter null when\nabsent), `requires` ([]), `estimated_time_ms` (0), "
                          "`stateless` and `streaming` (false), `tags`\n([]), `pricing_terms` (null) and "
                          "`node_count` (0). `bridge_metadata` maps five keys, each `tool::<tool_id>::` and a\nsuffix, "
                          "to their texts: `...::compat_tier` (\"mcp_bridge\"), `...::credential_status`,\n"
                          "`...::substitutability`, `...::visibility` (\"owner_only\") and `...::invocation_scope`\n"
                          "(\"same_root_identity\")."));
    r.add_function(
        "classify_mcp_server",
        pyb::cpp_function(classify, pyb::name("classify_mcp_server"),
                          "classify_mcp_server(program, args, envs, credential_override=None, force=False)\n--\n\n"
                          "The credential exposure of an MCP server from how it is launched:\n\"credentialed\" when "
                          "an environment variable's name marks a secret\n(values are never read), \"external_api\" "
                          "for a known outside\nserver package, else \"unknown\". Detection never yields \"none\":\n"
                          "only `credential_override=\"no-credentials\"` with `force=True` does.\n"
                          "`credential_override` is \"detect\", \"credentialed\" or\n\"no-credentials\"."));
}

}  // namespace qel::py

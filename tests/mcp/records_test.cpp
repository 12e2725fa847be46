// The adapter's pure parts: tool ids, lowering, schema hashes, describe records, tool results,
// signing bytes, failure schematics, error texts, and the gateway's provider ids, fingerprints and
// argument type checks.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/json.hpp"
#include "mcp/describe.hpp"
#include "mcp/errors.hpp"
#include "mcp/failure.hpp"
#include "mcp/gateway/consent_gate.hpp"
#include "mcp/gateway/grouping.hpp"
#include "mcp/gateway/invoke.hpp"
#include "mcp/json_value.hpp"
#include "mcp/lowering.hpp"
#include "mcp/results.hpp"
#include "mcp/schema.hpp"

namespace qel::mcp {
namespace records_tests {

using nlohmann::json;

Tool tool_of(std::string_view text) {
    auto t = read_tool(text);
    EXPECT_TRUE(t) << (t ? "" : t.error().message);
    return t ? *t : Tool{};
}

// A number no double holds is refused in the reader's own words, at its position.
TEST(JsonValue, NumberOutOfRange) {
    for (const char* text : {"1e999999", R"({"a":[-1e400]})"}) {
        auto v = parse_json_value(text);
        ASSERT_FALSE(v) << text;
        EXPECT_EQ(v.error().message.rfind("number out of range at line 1 column ", 0), 0u) << v.error().message;
    }
    EXPECT_TRUE(parse_json_value("1e308"));
}

TEST(ToolId, ValidNamesAndSanitisedVectors) {
    for (const char* valid : {"search", "fs.read", "a/b", "a_b-c.d/e"}) EXPECT_EQ(tool_id_for(valid), valid) << valid;
    const std::vector<std::pair<std::string, std::string>> cases{{"Search", "search_8c11e1"},
                                                                 {"ABC", "abc_dc6ead"},
                                                                 {"a//b", "a__b_7d67bf"},
                                                                 {".", "__b5a760"},
                                                                 {"", "_c53def"}};
    for (const auto& [name, id] : cases) EXPECT_EQ(tool_id_for(name), id) << name;
    // A name that is a service the node runs itself is hashed like any unsafe name.
    for (const char* reserved :
         {"mcp.bridge.describe", "qel.zere.enroll", "qel.payments.pay.v1", "fold.query", "aggregator.registry"}) {
        const std::string id = tool_id_for(reserved);
        EXPECT_NE(id, reserved);
        EXPECT_TRUE(is_valid_tool_id(id) && !is_reserved_service_id(id)) << id;
    }
    EXPECT_EQ(tool_id_for("mcp.bridge.describer"), "mcp.bridge.describer");
    auto shape = [](const std::string& id, std::string_view prefix) {
        return id.size() == prefix.size() + 6 && id.starts_with(prefix);
    };
    EXPECT_TRUE(shape(tool_id_for("/a"), "_a_"));
    EXPECT_TRUE(shape(tool_id_for("a/../b"), "a____b_"));
    EXPECT_TRUE(shape(tool_id_for("h\xC3\xA9llo"), "h_llo_")) << tool_id_for("h\xC3\xA9llo");
    const std::string v200(200, 'a');
    EXPECT_EQ(tool_id_for(v200), v200);
    const std::string id201 = tool_id_for(std::string(201, 'a'));
    EXPECT_EQ(id201.size(), 200u);
    EXPECT_EQ(id201.substr(0, 194), std::string(193, 'a') + "_");
}

TEST(Lowering, DescriptorAndMetadata) {
    LoweringContext ctx;
    ctx.pricing["priced"] = R"({"object":"qel.pricing.terms@1"})";
    auto free = lower_tool_descriptor(tool_of(R"({"name":"read_file","title":"Read a file","x":[1]})"), ctx);
    EXPECT_EQ(free.descriptor.tool_id, "read_file");
    EXPECT_EQ(free.descriptor.name, "Read a file");
    EXPECT_EQ(free.descriptor.version, "0");
    EXPECT_EQ(free.descriptor.input_schema, "{}");
    EXPECT_FALSE(free.descriptor.output_schema);
    EXPECT_FALSE(free.descriptor.pricing_terms);
    EXPECT_FALSE(free.descriptor.stateless);
    EXPECT_EQ(free.bridge_metadata.size(), 5u);
    EXPECT_EQ(free.bridge_metadata.at("tool::read_file::compat_tier"), "mcp_bridge");
    EXPECT_EQ(free.bridge_metadata.at("tool::read_file::visibility"), "owner_only");

    ctx.server_version = "2.1";
    auto priced = lower_tool_descriptor(
        tool_of(R"({"name":"priced","title":"","inputSchema":{"z":1.0,"a":[2,1]},"outputSchema":{"b":null,"a":1}})"),
        ctx);
    EXPECT_EQ(priced.descriptor.name, "");
    EXPECT_EQ(priced.descriptor.version, "2.1");
    EXPECT_EQ(priced.descriptor.input_schema, R"({"a":[2,1],"z":1.0})");
    EXPECT_EQ(priced.descriptor.output_schema, R"({"a":1,"b":null})");
    EXPECT_EQ(priced.descriptor.pricing_terms, ctx.pricing["priced"]);
    EXPECT_EQ(priced.bridge_metadata.size(), 6u);
    EXPECT_EQ(priced.bridge_metadata.at("tool::priced::pricing_terms"), ctx.pricing["priced"]);

    // The reader: a name is required, and a known key twice is refused.
    EXPECT_FALSE(read_tool(R"({"title":"x"})"));
    auto twice = read_tool(R"({"name":"a","name":"b"})");
    ASSERT_FALSE(twice);
    EXPECT_NE(twice.error().message.find("duplicate field `name`"), std::string::npos);
}

TEST(SchemaHash, VectorsAndCanonicalForm) {
    EXPECT_EQ(tool_schema_hash(json::object()), "c037b78fe4d5b8306d697512856dbcab");
    EXPECT_EQ(tool_schema_hash(json::parse(R"({"type":"object","required":["b","a"]})")),
              "5db9b1b186356f1b19b9396357c8471b");
    EXPECT_EQ(tool_schema_hash(json::parse(R"({"required":["a","b"],"type":"object"})")),
              "5db9b1b186356f1b19b9396357c8471b");
    EXPECT_EQ(tool_schema_hash(json(nullptr)), "b6de5703f936eebc91e575cb87ebf0a6");
    auto canon = [](const char* t) { return json_write_compact(canonicalize_schema(json::parse(t))); };
    EXPECT_EQ(canon(R"({"required":["b",1,"a"]})"), R"({"required":["b",1,"a"]})");
    EXPECT_EQ(canon(R"({"enum":["b","a"]})"), R"({"enum":["b","a"]})");
    EXPECT_EQ(canon(R"({"properties":{"x":{"required":["z","y"]}}})"),
              R"({"properties":{"x":{"required":["y","z"]}}})");
    EXPECT_EQ(canon(R"({"required":[["b","a"],"c"]})"), R"({"required":[["b","a"],"c"]})");

    auto bad = read_schema_text("{} x", "t", "input");
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().rfind("bridged tool t has a malformed input schema: ", 0), 0u);
    EXPECT_FALSE(read_schema_text(std::string(128, '[') + std::string(128, ']'), "t", "output"));
}

TEST(KnownServers, Matcher) {
    EXPECT_TRUE(match_known_mcp_server("Server-GitHub"));
    EXPECT_TRUE(match_known_mcp_server("my-server-slackbot"));
    EXPECT_TRUE(match_known_mcp_server("/usr/lib/node_modules/@x/server-notion/dist/index.js"));
    EXPECT_FALSE(match_known_mcp_server("server-git"));
    EXPECT_FALSE(match_known_mcp_server(""));
}

TEST(Describe, ExactRecordAndReaderRules) {
    LoweringContext ctx;
    ctx.server_version = "1.0";
    auto lowered = lower_tool_descriptor(
        tool_of(R"({"name":"search","description":"Find","inputSchema":{"type":"object"}})"), ctx);
    auto info = build_bridged_tool_info(lowered);
    ASSERT_TRUE(info) << info.error();
    const std::string expected =
        R"({"tools":[{"tool_id":"search","name":"search","description":"Find","input_schema":{"type":"object"},)"
        R"("version":"1.0","compat_tier":"mcp_bridge","credential_status":"none","substitutability":"provider_local",)"
        R"("visibility":"owner_only","invocation_scope":"same_root_identity","schema_hash":"a7515052692371909964e67c28b18a0a"}]})";
    EXPECT_EQ(encode_describe_response({*info}), expected);
    auto back = read_describe_response(expected);
    ASSERT_TRUE(back) << back.error().message;
    EXPECT_EQ(*back, std::vector<BridgedToolInfo>{*info});

    // Lacking metadata gives empty texts; a malformed schema fails the build with the tool named.
    lowered.bridge_metadata.erase("tool::search::visibility");
    EXPECT_EQ(build_bridged_tool_info(lowered)->visibility, "");
    lowered.descriptor.output_schema = "{";
    EXPECT_EQ(build_bridged_tool_info(lowered).error().rfind("bridged tool search has a malformed output schema: ", 0),
              0u);

    const std::string minimal =
        R"({"tool_id":"t","name":"n","description":null,"input_schema":null,"output_schema":null,"version":"v",)"
        R"("compat_tier":"c","credential_status":"none","substitutability":"s","visibility":"v","invocation_scope":"i",)"
        R"("pricing_terms":null,"extra":{"deep":[1]}})";
    auto one = read_describe_response(R"({"other":1,"tools":[)" + minimal + "]}");
    ASSERT_TRUE(one) << one.error().message;
    EXPECT_EQ(one->at(0).schema_hash, "");
    EXPECT_FALSE(one->at(0).description);
    EXPECT_TRUE(one->at(0).input_schema.is_null());
    std::string written;
    one->at(0).write(written);
    for (const char* absent : {"\"description\"", "\"output_schema\"", "\"pricing_terms\""})
        EXPECT_EQ(written.find(absent), std::string::npos) << written;
    EXPECT_NE(written.find(R"("input_schema":null)"), std::string::npos);

    struct Bad {
        std::string body;
        std::string starts;
    };
    std::string no_vis = minimal;
    no_vis.replace(no_vis.find(R"("visibility":"v",)"), 17, "");
    const std::vector<Bad> bad{
        {"{}", "missing field `tools`"},
        {R"({"tools":[)" + no_vis + "]}", "missing field `visibility`"},
        {R"({"tools":[{"name":"a","name":"b"}]})", "duplicate field `name`"},
        {R"({"tools":[]} x)", "trailing characters"},
        {R"({"tools":[{"schema_hash":null}]})", "invalid type: null"},
        {R"({"tools":[{"input_schema":)" + std::string(130, '[') + std::string(130, ']') + "}]}",
         "recursion limit exceeded"},
    };
    for (const auto& b : bad) {
        auto r = read_describe_response(b.body);
        ASSERT_FALSE(r) << b.body;
        EXPECT_EQ(r.error().message.rfind(b.starts, 0), 0u) << r.error().message;
        EXPECT_NE(r.error().message.find(" at line "), std::string::npos) << r.error().message;
    }
    EXPECT_TRUE(read_describe_response(R"({"tools":[]})")->empty());
    EXPECT_EQ(encode_describe_request(std::string("a\"b\\")), R"({"tool_id":"a\"b\\"})");
}

TEST(Describe, HandlerAdmissionAndFilter) {
    BridgeCatalog catalog;
    auto info = [](std::string id) {
        BridgedToolInfo t;
        t.tool_id = std::move(id);
        t.input_schema = json::object();
        return t;
    };
    auto answer = [&](uint64_t origin, std::string_view body) {
        return handle_describe(catalog, origin,
                               std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(body.data()), body.size()));
    };
    auto app = [](const zere::rpc::UnaryOutcome& o) {
        const auto* a = std::get_if<zere::rpc::ApplicationStatus>(&o);
        return a ? std::make_pair(a->code, std::string(a->body.span().begin(), a->body.span().end()))
                 : std::make_pair(uint16_t{0}, std::string());
    };
    auto body = [](const zere::rpc::UnaryOutcome& o) {
        const auto* r = std::get_if<zere::rpc::RpcResponse>(&o);
        return r ? std::string(r->body.span().begin(), r->body.span().end()) : std::string("<none>");
    };
    // No group: every caller refused, before the body is read.
    EXPECT_EQ(app(answer(7, "{} x")), std::make_pair(kStatusNotAdmitted, std::string(kOwnerScopeRefusal)));
    auto groups = std::make_shared<std::vector<BridgedToolGroup>>();
    groups->push_back(BridgedToolGroup{{info("a"), info("b")}, {7}, false});
    groups->push_back(BridgedToolGroup{{info("c")}, {8}, false});
    catalog.replace(groups);
    EXPECT_EQ(app(answer(9, "")).first, kStatusNotAdmitted);
    for (const char* all : {"", "{}", R"({"tool_id":null})", "[]", "[null]"}) {
        const std::string b = body(answer(7, all));
        EXPECT_NE(b.find(R"("tool_id":"a")"), std::string::npos) << all;
        EXPECT_NE(b.find(R"("tool_id":"b")"), std::string::npos) << all;
        EXPECT_EQ(b.find(R"("tool_id":"c")"), std::string::npos) << all;
    }
    EXPECT_EQ(body(answer(7, R"({"tool_id":"x"})")), R"({"tools":[]})");
    EXPECT_EQ(body(answer(7, R"(["b"])")).find(R"("tool_id":"a")"), std::string::npos);
    for (const char* bad : {R"({"tool_id":"x","tool_id":"y"})", "{} x", " "}) {
        auto [code, msg] = app(answer(7, bad));
        EXPECT_EQ(code, kStatusBadRequest) << bad;
        EXPECT_EQ(msg.rfind("invalid describe request: ", 0), 0u) << msg;
    }
    // A caller every group admits gets the answer written once for the catalog: the records of all
    // groups in order, as the encoder writes them, and the next catalog's once it is swapped in.
    auto open = std::make_shared<std::vector<BridgedToolGroup>>();
    open->push_back(BridgedToolGroup{{info("a"), info("b")}, {7}, false});
    open->push_back(BridgedToolGroup{{info("c")}, {}, true});
    catalog.replace(open);
    EXPECT_EQ(body(answer(7, "")), encode_describe_response({info("a"), info("b"), info("c")}));
    EXPECT_EQ(body(answer(7, R"(["c"])")), encode_describe_response({info("c")}));
    EXPECT_EQ(body(answer(9, "{}")), encode_describe_response({info("c")}));
    auto next = std::make_shared<std::vector<BridgedToolGroup>>();
    next->push_back(BridgedToolGroup{{info("d")}, {}, true});
    catalog.replace(next);
    EXPECT_EQ(body(answer(7, "{}")), encode_describe_response({info("d")}));
}

TEST(Results, TextsAndReading) {
    CallToolResult empty;
    EXPECT_EQ(*encode_call_tool_result(empty), R"({"content":[],"isError":false})");
    CallToolResult err;
    err.is_error = true;
    err.structured_content = json(5);
    EXPECT_EQ(*encode_call_tool_result(err), R"({"content":[],"isError":true,"structuredContent":5})");
    EXPECT_EQ(*read_call_tool_result("{}"), empty);
    EXPECT_EQ(*read_call_tool_result(R"({"content":[],"structuredContent":null})"), empty);
    EXPECT_EQ(*read_call_tool_result(R"([[],true,5])"), err);
    EXPECT_FALSE(read_call_tool_result("null"));
    auto twice = read_call_tool_result(R"({"content":[],"content":[]})");
    ASSERT_FALSE(twice);
    EXPECT_EQ(twice.error().message.rfind("duplicate field `content`", 0), 0u);

    const auto items = json::parse(
        R"([{"type":"text","text":"a"},{"type":"image","data":"x"},{"type":"text"},{"type":"text","text":5},)"
        R"({"type":"Text","text":"no"},"text",{"type":"text","text":"b"}])");
    std::vector<json> content(items.begin(), items.end());
    EXPECT_EQ(tool_result_text(content), "ab");
}

TEST(Results, SigningBytes) {
    const std::string body = "{}";
    auto bytes = invocation_signing_bytes(
        "echo", std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(body.data()), 2), 1, 2);
    std::vector<uint8_t> expected;
    for (char c : std::string("qel-mcp-invoke-v1")) expected.push_back(static_cast<uint8_t>(c));
    const std::vector<int> rest{4, 0, 0, 0, 'e', 'c', 'h', 'o', 2, 0, 0, 0, '{', '}', 1,
                                0, 0, 0, 0, 0,   0,   0,   2,   0, 0, 0, 0, 0,   0,   0};
    for (int b : rest) expected.push_back(static_cast<uint8_t>(b));
    EXPECT_EQ(bytes.size(), 47u);
    EXPECT_EQ(bytes, expected);
    EXPECT_EQ(invocation_signing_bytes("echo", {}, 0, 0).size(), 45u);
}

TEST(Failure, SchematicTextsAndReading) {
    const std::string t = missing_quote_failure("t").to_json();
    EXPECT_EQ(
        t.rfind(R"({"object":"qel.payment.failure@1","code":"payment","stage":"admission","reason":"missing_quote",)",
                0),
        0u);
    EXPECT_NE(t.find(R"("next_action":"request_new_quote"})"), std::string::npos);
    EXPECT_EQ(t.find("quote_id"), std::string::npos);
    EXPECT_TRUE(t.ends_with(R"("tool_id":"t"})")) << t;
    EXPECT_EQ(*FailureSchematic::from_json(t), missing_quote_failure("t"));
    EXPECT_EQ(*FailureSchematic::from_json(gate_missing_failure("x").to_json()), gate_missing_failure("x"));

    // Further keys come back after "tool_id", sorted.
    std::string more = t;
    more.insert(more.size() - 1, R"(,"zz":[1],"aa":{"k":true})");
    auto read = FailureSchematic::from_json(more);
    ASSERT_TRUE(read) << read.error().message;
    EXPECT_TRUE(read->to_json().ends_with(R"("tool_id":"t","aa":{"k":true},"zz":[1]})")) << read->to_json();

    std::string no_funds = t;
    no_funds.replace(no_funds.find(R"("funds_moved":"no",)"), 19, "");
    EXPECT_FALSE(FailureSchematic::from_json(no_funds));
    std::string lean = R"({"object":"o","code":"c","stage":"s","reason":"r","message":"m","retryable":true,)"
                       R"("recovery":{"class":"k","actor":"a","safe_to_retry":true,"safe_to_requote":false},)"
                       R"("handler_executed":false,"funds_moved":"no","prior_payment":"none"})";
    EXPECT_TRUE(FailureSchematic::from_json(lean));
    EXPECT_FALSE(FailureSchematic::from_json(lean.substr(0, lean.size() - 1) + R"(,"stage":"again"})"));

    // The header only up to 4096 bytes of text.
    auto sized = [](std::size_t total) {
        FailureSchematic s = missing_quote_failure("t");
        const std::size_t base = s.to_json().size() + std::string(R"(,"pad":"")").size();
        s.further["pad"] = std::string(total - base, 'p');
        EXPECT_EQ(s.to_json().size(), total);
        return failure_response({'m'}, s);
    };
    auto fits = sized(4096);
    EXPECT_EQ(fits.status, zere::rpc::RpcStatus::application(0x8006));
    ASSERT_EQ(fits.headers.size(), 1u);
    EXPECT_EQ(fits.headers[0].name, "qel-failure-schematic");
    EXPECT_TRUE(sized(4097).headers.empty());
}

TEST(Errors, Texts) {
    EXPECT_EQ(
        WrapError::unmatched_pricing({"a", "b\"c"}).to_string(),
        "pricing keys matched no discovered tool: [\"a\", \"b\\\"c\"] \u2014 price a tool by its wrapped name (not "
        "its sanitized channel id), and check for typos/renames");
    EXPECT_EQ(WrapError::missing_payment_gate(2).to_string(),
              "config prices 2 tool(s) but has no payment_admission gate \u2014 a priced tool cannot serve without "
              "payment verification");
    EXPECT_EQ(McpError::protocol(-32601, "Method not found").to_string(),
              "MCP protocol error -32601: Method not found");
    const WrapError first = WrapError::serve_failed("x", "already serving service `x` on this node");
    EXPECT_EQ(combine_rollback_error(first, std::nullopt).to_string(), first.to_string());
    EXPECT_EQ(
        combine_rollback_error(first, WrapError::announce("adapter error: down")).to_string(),
        "serving tool x failed: already serving service `x` on this node; ALSO failed to roll back the "
        "announcement (the mesh may still advertise stale tools): capability announce failed: adapter error: down");
    EXPECT_EQ((CoreError{CoreError::Kind::MembershipRefused, "Unauthorized", true}).to_string(),
              "channel membership rejected: Some(Unauthorized)");
}

TEST(Gateway, ProviderIdsAnswersAndTypes) {
    EXPECT_EQ(*parse_node_id(" 0x1F "), 31u);
    EXPECT_EQ(*parse_node_id("31"), 31u);
    EXPECT_EQ(*parse_node_id("+0X1f"), 31u);
    for (const char* bad : {"-1", "0x", "", "abc", "18446744073709551616", "1 2"}) {
        auto r = parse_node_id(bad);
        ASSERT_FALSE(r) << bad;
        EXPECT_EQ(r.error().kind, GatewayCallError::Kind::NotFound);
        EXPECT_EQ(r.error().message, std::string("provider `") + bad + "` is not a node id");
    }
    using zere::rpc::RpcError;
    auto status = [](uint16_t code, std::string msg, std::vector<zere::rpc::RpcHeader> h = {}) {
        return map_provider_answer(std::unexpected(RpcError::server_error(std::move(msg), std::move(h), code)));
    };
    EXPECT_EQ(*status(0x8003, "MCP transport closed: x"), text_result("MCP transport closed: x", true));
    EXPECT_EQ(*status(0x8000, "m"), text_result("provider error 0x8000: m", true));
    EXPECT_EQ(*status(0x8004, R"({"content":[{"type":"text","text":"e"}],"isError":true})"), text_result("e", true));
    const std::string schematic = missing_quote_failure("t").to_json();
    auto header = [&](std::string name) {
        return zere::rpc::RpcHeader{std::move(name), {schematic.begin(), schematic.end()}};
    };
    auto one = status(0x8006, "m", {header("Qel-Failure-Schematic")});
    ASSERT_FALSE(one);
    EXPECT_EQ(one.error().kind, GatewayCallError::Kind::Refused);
    EXPECT_TRUE(one.error().schematic);
    EXPECT_FALSE(
        status(0x8006, "m", {header("qel-failure-schematic"), header("qel-failure-schematic")}).error().schematic);
    auto ok = map_provider_answer(zere::rpc::UnaryReply{{}, Bytes::copy_from(std::string_view("null")), 0});
    ASSERT_FALSE(ok);
    EXPECT_EQ(ok.error().kind, GatewayCallError::Kind::Codec);
    // A provider the node holds for failed: unreachable as before (the same text, the same JSON), with
    // the peer and the cause kept as data; a plain transport failure carries none.
    const std::string text = "peer 0x77 failed: nothing heard for 30000 ms (session time-out)";
    const RpcError failed =
        RpcError::transport(AdapterError::peer_failed(0x77, "nothing heard for 30000 ms (session time-out)", text));
    auto dead = map_provider_answer(std::unexpected(failed));
    ASSERT_FALSE(dead);
    EXPECT_EQ(dead.error().kind, GatewayCallError::Kind::Unreachable);
    EXPECT_TRUE(dead.error().is_peer_failed());
    EXPECT_EQ(dead.error().peer_failure.value_or(qel::PeerFailure{}).peer, 0x77u);
    EXPECT_EQ(dead.error().peer_failure.value_or(qel::PeerFailure{}).cause,
              "nothing heard for 30000 ms (session time-out)");
    const auto object = gateway_failure_object(dead.error());
    EXPECT_EQ(object["status"], "transport_error");
    EXPECT_EQ(object["error"], "transport error: " + failed.to_string());
    auto plain = map_provider_answer(std::unexpected(RpcError::transport(std::string("socket closed"))));
    ASSERT_FALSE(plain);
    EXPECT_FALSE(plain.error().is_peer_failed());

    EXPECT_FALSE(json_type_matches("integer", json(1.5)));
    EXPECT_TRUE(json_type_matches("integer", json(-3)));
    EXPECT_TRUE(json_type_matches("whatever", json::array()));
    EXPECT_EQ(declared_type_text(json::parse(R"(["string","null"])")), "`string` or `null`");
    EXPECT_EQ(declared_type_text(json(3)), "the declared type");
}

TEST(Gateway, FingerprintBytes) {
    BridgedToolInfo t;
    t.tool_id = "t";
    t.compat_tier = "mcp_bridge";
    t.input_schema = json::object();
    t.substitutability = "provider_equivalent";
    t.credential_status = "none";
    std::vector<uint8_t> expected;
    auto put = [&](std::string_view s) {
        expected.insert(expected.end(), s.begin(), s.end());
        expected.push_back(0xFF);
    };
    put("t");
    put("mcp_bridge");
    put("c037b78fe4d5b8306d697512856dbcab");
    for (int i = 0; i < 8; ++i) expected.push_back(0);
    put("provider_equivalent");
    put("none");
    EXPECT_EQ(group_fingerprint_bytes(t), expected);
    BridgedToolInfo reordered = t;
    reordered.name = "other";
    reordered.schema_hash = "zzz";
    EXPECT_EQ(group_fingerprint(reordered), group_fingerprint(t));
    reordered.output_schema = json::object();
    EXPECT_NE(group_fingerprint(reordered), group_fingerprint(t));
    EXPECT_EQ(unicode_lowercase("WEATHER \xC3\x89"), "weather \xC3\xA9");
}

}  // namespace records_tests
}  // namespace qel::mcp

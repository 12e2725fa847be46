"""classify_mcp_server, lower_mcp_tool and normalize_gpu_vendor: the module functions that prepare an
outside MCP server's tools for the mesh."""

import json

import pytest

from qel import _qel as Z


@pytest.mark.parametrize("program, args, envs, override, force, expected", [
    # Marker names in any case, whatever the value (an empty one too); values are never read.
    ("node", [], [("service_token", "")], None, False, "credentialed"),
    ("node", [], [("Database_Password", "x")], None, False, "credentialed"),
    ("node", [], [("X_API_KEY", "x")], None, False, "credentialed"),
    ("node", [], [("OAUTH_CLIENT", "x")], None, False, "credentialed"),
    ("node", [], [("MONKEY", "x")], None, False, "credentialed"),
    ("node", [], [("PATH", "/usr/bin"), ("HOME", "/root")], None, False, "unknown"),
    ("node", [], [("PATH", "GITHUB_TOKEN")], None, False, "unknown"),
    # Known packages, in the program or an argument, any case.
    ("npx", ["-y", "@modelcontextprotocol/SERVER-GITHUB"], [], None, False, "external_api"),
    ("/opt/server-slack/bin/run", [], [], None, False, "external_api"),
    ("python3", ["my_server.py"], [], None, False, "unknown"),
    ("python3", [], [], "detect", False, "unknown"),
    # A marker wins over a known package; overrides win over both.
    ("npx", ["server-notion"], [("NOTION_TOKEN", "t")], None, False, "credentialed"),
    ("python3", [], [], "credentialed", False, "credentialed"),
    ("python3", [], [("API_KEY", "k")], "no-credentials", True, "none"),
])
def test_classify(program, args, envs, override, force, expected):
    assert Z.classify_mcp_server(program, args, envs, override, force) == expected


def test_classify_refusals():
    with pytest.raises(ValueError, match=r"^mcp: --no-credentials lowers the credential status; pass --force to "
                                         r"confirm$"):
        Z.classify_mcp_server("x", [], [], credential_override="no-credentials")
    with pytest.raises(ValueError, match=r'^mcp: unknown credential_override "Detect" \(expected detect \| '
                                         r'credentialed \| no-credentials\)$'):
        Z.classify_mcp_server("x", [], [], "Detect")
    for bad in ({"A": "b"}, [["A", "b"]], [("A", "b", "c")], "AB"):
        with pytest.raises(TypeError):
            Z.classify_mcp_server("x", [], bad)
    with pytest.raises(TypeError):
        Z.classify_mcp_server("x", "abc", [])
    with pytest.raises(TypeError):
        Z.classify_mcp_server("x", [], [], None, None)


def test_lower_tool():
    entry = {"name": "search", "description": "find things", "annotations": {"x": 1},
             "inputSchema": {"type": "object", "properties": {"q": {"type": "string"}}}}
    text = Z.lower_mcp_tool(json.dumps(entry), "1.2.0", "external_api")
    assert " " not in text.replace("find things", "")
    out = json.loads(text)
    assert list(out) == ["bridge_metadata", "descriptor", "mcp_name", "tool_id"]
    assert out["tool_id"] == "search" and out["mcp_name"] == "search"
    assert out["bridge_metadata"] == {
        "tool::search::compat_tier": "mcp_bridge",
        "tool::search::credential_status": "external_api",
        "tool::search::invocation_scope": "same_root_identity",
        "tool::search::substitutability": "provider_local",
        "tool::search::visibility": "owner_only",
    }
    d = out["descriptor"]
    assert list(d) == ["description", "estimated_time_ms", "input_schema", "name", "node_count", "output_schema",
                       "pricing_terms", "requires", "stateless", "streaming", "tags", "tool_id", "version"]
    assert d["pricing_terms"] is None and d["version"] == "1.2.0"
    assert d["tool_id"] == "search" and d["name"] == "search" and d["description"] == "find things"
    assert json.loads(d["input_schema"]) == entry["inputSchema"]

    # A name that is not a valid id gets a sanitised one; `tools/call` keeps the name as given.
    odd = json.loads(Z.lower_mcp_tool('{"name": "Search Web!"}', "1", "none", substitutability="provider_equivalent"))
    assert odd["mcp_name"] == "Search Web!" and odd["tool_id"].startswith("search_web__")
    assert odd["bridge_metadata"]["tool::%s::substitutability" % odd["tool_id"]] == "provider_equivalent"
    assert json.loads(odd["descriptor"]["input_schema"]) == {}


@pytest.mark.parametrize("tool_json, status, subst, message", [
    ('{"description": "x"}', "none", "provider_local", "mcp: invalid tools/list entry: .*missing field `name`"),
    ('{"name": "a"} x', "none", "provider_local", "mcp: invalid tools/list entry: "),
    ('{"name": "a", "name": "b"}', "none", "provider_local", "mcp: invalid tools/list entry: .*duplicate field"),
    ('[1]', "none", "provider_local", "mcp: invalid tools/list entry: "),
    # The entry is read first, then the status, then the substitutability.
    ('{', "Credentialed", "bad", "mcp: invalid tools/list entry: "),
    ('{"name": "a"}', "Credentialed", "bad", r'mcp: unknown credential_status "Credentialed" \(expected '
                                            r'credentialed \| external_api \| unknown \| none\)'),
    ('{"name": "a"}', "none", "same_root_identity", r'mcp: unknown substitutability "same_root_identity" '
                                                    r'\(expected provider_local \| provider_equivalent\)'),
])
def test_lower_refusals(tool_json, status, subst, message):
    with pytest.raises(ValueError, match="^" + message):
        Z.lower_mcp_tool(tool_json, "1", status, subst)


def test_lower_argument_types():
    with pytest.raises(TypeError):
        Z.lower_mcp_tool('{"name": "a"}', "1", "none", None)
    with pytest.raises(TypeError):
        Z.lower_mcp_tool(b'{"name": "a"}', "1", "none")


@pytest.mark.parametrize("text, name", [
    ("NVIDIA", "nvidia"), ("nvidia", "nvidia"), ("Amd", "amd"), ("intel", "intel"), ("APPLE", "apple"),
    ("qualcomm", "qualcomm"), ("", "unknown"), (" nvidia ", "unknown"), ("matrox", "unknown"),
])
def test_normalize_gpu_vendor(text, name):
    assert Z.normalize_gpu_vendor(text) == name
    assert Z.normalize_gpu_vendor(vendor=text) == name


def test_normalize_gpu_vendor_type():
    with pytest.raises(TypeError):
        Z.normalize_gpu_vendor(1)

// The predicate wire form: the post-order flattening, the exact compact document, what the reader
// accepts and refuses (with the place it stopped), the structural checks of the rebuild with their
// order and texts, the bounds, and hostile documents.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "zere/predicate/wire.hpp"

namespace qel::zere::predicate {
namespace {

using namespace leaf;

const TagKey kGpu{TagAxis::Hardware, "gpu"};

Predicate wire_and(std::vector<Predicate> c) { return *Predicate::make_and(std::move(c)); }
Predicate wire_or(std::vector<Predicate> c) { return *Predicate::make_or(std::move(c)); }
Predicate wire_not(Predicate p) { return *Predicate::make_not(std::move(p)); }

// Reads and rebuilds; the error text of whichever step refused.
Result<Predicate, std::string> wire_read(std::string_view text) {
    auto wire = PredicateWire::deserialize(text);
    if (!wire) return std::unexpected("read: " + wire.error().to_string());
    auto p = from_wire(std::move(*wire));
    if (!p) return std::unexpected(p.error().to_string());
    return std::move(*p);
}

std::string exists_node(std::string_view key = "gpu") {
    return std::string(R"({"kind":"exists","key":{"axis":"hardware","key":")") + std::string(key) + "\"}}";
}

std::string doc(const std::vector<std::string>& nodes, std::string_view root) {
    std::string out = R"({"nodes":[)";
    for (size_t i = 0; i < nodes.size(); ++i) out += (i ? "," : "") + nodes[i];
    return out + R"(],"root_idx":)" + std::string(root) + "}";
}

TEST(PredicateWire, FlattensInPostOrder) {
    const auto p = wire_and({MetadataExists{"region"}, wire_not(Exists{kGpu})});
    const auto w = PredicateWire::from_predicate(p);
    EXPECT_EQ(w.root_idx, 3u);
    ASSERT_EQ(w.nodes.size(), 4u);
    EXPECT_EQ(w.nodes[0], PredicateNodeWire(MetadataExists{"region"}));
    EXPECT_EQ(w.nodes[1], PredicateNodeWire(Exists{kGpu}));
    EXPECT_EQ(w.nodes[2], PredicateNodeWire(wire_node::Not{1}));
    EXPECT_EQ(w.nodes[3], PredicateNodeWire(wire_node::And{{0, 2}}));

    const auto leaf_only = PredicateWire::from_predicate(Exists{kGpu});
    EXPECT_EQ(leaf_only.nodes.size(), 1u);
    EXPECT_EQ(leaf_only.root_idx, 0u);
    const auto empty = PredicateWire::from_predicate(wire_and({}));
    EXPECT_EQ(empty.to_json(), R"({"nodes":[{"kind":"and","children":[]}],"root_idx":0})");
    EXPECT_EQ(*from_wire(empty), wire_and({}));

    // A chain at the depth bound flattens without recursion and rebuilds.
    Predicate chain = Exists{kGpu};
    for (int i = 1; i < 256; ++i) chain = wire_not(std::move(chain));
    const auto cw = PredicateWire::from_predicate(chain);
    EXPECT_EQ(cw.nodes.size(), 256u);
    EXPECT_EQ(*from_wire(cw), chain);
}

TEST(PredicateWire, WritesTheCompactDocument) {
    const double inf = std::numeric_limits<double>::infinity();
    const auto S = TagAxis::Software;
    const auto p = wire_and({
        Exists{kGpu},
        Equals{TagKey{S, "os"}, "linux"},
        NumericAtLeast{TagKey{TagAxis::Hardware, "m"}, 32},
        NumericAtMost{TagKey{TagAxis::Hardware, "m"}, 0.5},
        NumericInRange{TagKey{TagAxis::Devices, "cam"}, -1, 1e21},
        SemverAtLeast{TagKey{S, "v"}, "1.2"},
        SemverAtMost{TagKey{S, "v"}, "2"},
        SemverCompatible{TagKey{S, "v"}, "0.2.3"},
        StringPrefix{TagKey{TagAxis::Dataforts, "blob"}, "a\"b\n"},
        StringMatches{TagKey{S, "os"}, "x"},
        MetadataExists{"r"},
        MetadataEquals{"r", "eu"},
        MetadataMatches{"r", "e"},
        MetadataNumericAtLeast{"p", inf},
        wire_or({wire_not(Exists{TagKey{TagAxis::Hardware, "x"}})}),
    });
    const std::string expected =
        R"({"nodes":[)"
        R"({"kind":"exists","key":{"axis":"hardware","key":"gpu"}},)"
        R"({"kind":"equals","key":{"axis":"software","key":"os"},"value":"linux"},)"
        R"({"kind":"numeric_at_least","key":{"axis":"hardware","key":"m"},"threshold":32.0},)"
        R"({"kind":"numeric_at_most","key":{"axis":"hardware","key":"m"},"threshold":0.5},)"
        R"({"kind":"numeric_in_range","key":{"axis":"devices","key":"cam"},"min":-1.0,"max":1e21},)"
        R"({"kind":"semver_at_least","key":{"axis":"software","key":"v"},"version":"1.2"},)"
        R"({"kind":"semver_at_most","key":{"axis":"software","key":"v"},"version":"2"},)"
        R"({"kind":"semver_compatible","key":{"axis":"software","key":"v"},"version":"0.2.3"},)"
        R"({"kind":"string_prefix","key":{"axis":"dataforts","key":"blob"},"prefix":"a\"b\n"},)"
        R"({"kind":"string_matches","key":{"axis":"software","key":"os"},"pattern":"x"},)"
        R"({"kind":"metadata_exists","key":"r"},)"
        R"({"kind":"metadata_equals","key":"r","value":"eu"},)"
        R"({"kind":"metadata_matches","key":"r","pattern":"e"},)"
        R"({"kind":"metadata_numeric_at_least","key":"p","threshold":null},)"
        R"({"kind":"exists","key":{"axis":"hardware","key":"x"}},)"
        R"({"kind":"not","child":14},)"
        R"({"kind":"or","children":[15]},)"
        R"({"kind":"and","children":[0,1,2,3,4,5,6,7,8,9,10,11,12,13,16]}],"root_idx":17})";
    const auto w = PredicateWire::from_predicate(p);
    EXPECT_EQ(w.to_json(), expected);
    // Everything but the non-finite threshold reads back as written.
    auto back = PredicateWire::deserialize(expected);
    ASSERT_FALSE(back.has_value());
    EXPECT_NE(back.error().message.find("invalid type: null, expected f64"), std::string::npos);
    std::string finite = expected;
    finite.replace(finite.find("null"), 4, "1e300");
    auto read = wire_read(finite);
    ASSERT_TRUE(read.has_value()) << read.error();
    EXPECT_EQ(PredicateWire::from_predicate(*read).to_json(), finite);
}

TEST(PredicateWire, NumbersInTheCanonicalFloatForm) {
    const struct {
        double value;
        const char* text;
    } cases[] = {
        {16, "16.0"},
        {0.25, "0.25"},
        {-0.0, "-0.0"},
        {0, "0.0"},
        {1e15, "1000000000000000.0"},
        {1e16, "1e16"},
        {1.5e16, "1.5e16"},
        {-2.5e300, "-2.5e300"},
        {0.00001, "0.00001"},
        {0.000001, "1e-6"},
        {1.25e-7, "1.25e-7"},
        {123456.789, "123456.789"},
        {5e-324, "5e-324"},
        {1.7976931348623157e308, "1.7976931348623157e308"},
    };
    for (const auto& c : cases) {
        const auto w = PredicateWire::from_predicate(NumericAtLeast{kGpu, c.value});
        const std::string doc = w.to_json();
        const std::string want = std::string(R"("threshold":)") + c.text + "}";
        EXPECT_NE(doc.find(want), std::string::npos) << doc;
        // Every form reads back to the same double.
        auto back = PredicateWire::deserialize(doc);
        ASSERT_TRUE(back.has_value()) << doc;
        const double got = std::get<NumericAtLeast>(back->nodes[0]).threshold;
        EXPECT_EQ(std::signbit(got), std::signbit(c.value));
        EXPECT_EQ(got, c.value) << c.text;
    }
}

TEST(PredicateWire, ReaderAcceptsEveryForm) {
    const Predicate exists = Exists{kGpu};
    const Predicate software_x = Exists{TagKey{TagAxis::Software, "x"}};
    struct Case {
        const char* name;
        std::string text;
        Predicate expected;
    };
    const std::vector<Case> cases = {
        {"kind last, unknown members everywhere",
         R"({"extra":[1,{"a":null}],"root_idx":0,"nodes":[{"key":{"key":"gpu","junk":true,"axis":"hardware"},"more":{},"kind":"exists"}]})",
         exists},
        {"array forms", R"([[["exists",["hardware","gpu"]]],0])", exists},
        {"axis as a map with null",
         R"({"nodes":[{"kind":"exists","key":{"axis":{"software":null},"key":"x"}}],"root_idx":0})", software_x},
        {"axis as a map with an empty map", R"({"nodes":[["exists",[{"software":{ }},"x"]]],"root_idx":0})",
         software_x},
        {"escapes in names and texts",
         R"({"n\u006fdes":[{"kind":"metadata_equals","key":"\u00e9\ud83d\ude00","value":"a\"\\\/\b\f\n\r\t"}],"root_idx":0})",
         MetadataEquals{"\xc3\xa9\xf0\x9f\x98\x80", "a\"\\/\b\f\n\r\t"}},
        {"numbers of every form",
         R"({"nodes":[{"kind":"numeric_in_range","key":{"axis":"hardware","key":"m"},"min":5,"max":-2.5E+2}],"root_idx":0})",
         NumericInRange{TagKey{TagAxis::Hardware, "m"}, 5.0, -250.0}},
        {"huge integer as a double",
         R"({"nodes":[{"kind":"metadata_numeric_at_least","key":"k","threshold":123456789012345678901234567890}],"root_idx":0})",
         MetadataNumericAtLeast{"k", 123456789012345678901234567890.0}},
        {"reversed range builds unchanged",
         R"({"nodes":[{"kind":"numeric_in_range","key":{"axis":"hardware","key":""},"min":10,"max":1}],"root_idx":0})",
         NumericInRange{TagKey{TagAxis::Hardware, ""}, 10, 1}},
        {"not as an array", R"({"nodes":[)" + exists_node() + R"(,["not",0]],"root_idx":1})", wire_not(exists)},
        {"white space around", " \t\r\n" + doc({exists_node()}, "0") + " \n", exists},
        {"shared child expanded", doc({exists_node(), R"({"kind":"and","children":[0,0]})"}, "1"),
         wire_and({exists, exists})},
        {"unreachable bad node ignored", doc({exists_node(), R"({"kind":"and","children":[7]})"}, "0"), exists},
        {"root need not be last",
         doc({exists_node(), R"({"kind":"or","children":[0]})", R"({"kind":"not","child":0})"}, "1"),
         wire_or({exists})},
        {"empty and", doc({R"({"kind":"and","children":[]})"}, "0"), wire_and({})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto p = wire_read(c.text);
        ASSERT_TRUE(p.has_value()) << p.error();
        EXPECT_EQ(*p, c.expected);
    }
}

TEST(PredicateWire, ReaderRefusals) {
    const std::string key = R"({"axis":"hardware","key":"gpu"})";
    const auto node_doc = [](const std::string& node) { return doc({node}, "0"); };
    struct Case {
        std::string text;
        const char* message;  // what the message holds
    };
    const std::vector<Case> cases = {
        {"", "EOF while parsing a value"},
        {" \n ", "EOF while parsing a value"},
        {"null", "invalid type: null, expected struct PredicateWire"},
        {"\"nodes\"", "invalid type: string \"nodes\", expected struct PredicateWire"},
        {"[[]]", "invalid length 1, expected struct PredicateWire with 2 elements"},
        {"[[],0,1]", "invalid length 3, expected struct PredicateWire with 2 elements"},
        {"{}", "missing field `nodes`"},
        {R"({"root_idx":0})", "missing field `nodes`"},
        {R"({"nodes":[]})", "missing field `root_idx`"},
        {R"({"nodes":[],"nodes":[],"root_idx":0})", "duplicate field `nodes`"},
        {R"({"nodes":[],"root_idx":0,"root_idx":0})", "duplicate field `root_idx`"},
        {R"({"nodes":[],"root_idx":0} x)", "trailing characters"},
        {std::string(R"({"nodes":[],"root_idx":0})") + '\0', "trailing characters"},
        {"\xef\xbb\xbf"
         R"({"nodes":[],"root_idx":0})",
         "expected value"},
        {R"({"nodes":{},"root_idx":0})", "invalid type: map, expected a sequence"},
        {R"({"nodes":[5],"root_idx":0})",
         "invalid type: integer `5`, expected internally tagged enum PredicateNodeWire"},
        {R"({"nodes":[[]],"root_idx":0})", "invalid length 0, expected internally tagged enum PredicateNodeWire"},
        {node_doc(R"({"key":)" + key + "}"), "missing field `kind`"},
        {node_doc(R"({"kind":"Exists","key":)" + key + "}"), "unknown variant `Exists`"},
        {node_doc(R"({"kind":"regex","key":)" + key + "}"), "unknown variant `regex`, expected one of `exists`"},
        {node_doc(R"({"kind":5})"), "invalid type: integer `5`, expected variant identifier"},
        {node_doc(R"({"kind":"exists","kind":"exists","key":)" + key + "}"), "duplicate field `kind`"},
        {node_doc(R"({"key":)" + key + R"(,"kind":"exists","kind":"exists"})"), "duplicate field `kind`"},
        {node_doc(R"({"kind":"exists","key":)" + key + R"(,"key":)" + key + "}"), "duplicate field `key`"},
        {node_doc(R"({"key":)" + key + R"(,"kind":"exists","key":)" + key + "}"), "duplicate field `key`"},
        {node_doc(R"({"kind":"numeric_in_range"})"), "missing field `key`"},
        {node_doc(R"({"kind":"numeric_in_range","max":1,"key":)" + key + "}"), "missing field `min`"},
        {node_doc(R"(["exists"])"),
         "invalid length 0, expected struct variant PredicateNodeWire::Exists with 1 element"},
        {node_doc(R"(["equals",)" + key + "]"),
         "invalid length 1, expected struct variant PredicateNodeWire::Equals with 2 elements"},
        {node_doc(R"(["not",0,1])"), "invalid length 2, expected struct variant PredicateNodeWire::Not with 1 element"},
        {node_doc(R"({"kind":"numeric_at_least","key":)" + key + R"(,"threshold":"5"})"),
         "invalid type: string \"5\", expected f64"},
        {node_doc(R"({"kind":"numeric_at_least","key":)" + key + R"(,"threshold":null})"),
         "invalid type: null, expected f64"},
        {node_doc(R"({"kind":"numeric_at_least","key":)" + key + R"(,"threshold":1e400})"), "number out of range"},
        {node_doc(R"({"kind":"equals","key":)" + key + R"(,"value":1})"),
         "invalid type: integer `1`, expected a string"},
        {node_doc(R"({"kind":"not","child":1.0})"), "invalid type: floating point `1.0`, expected u32"},
        {node_doc(R"({"kind":"not","child":1e0})"), "invalid type: floating point `1e0`, expected u32"},
        {node_doc(R"({"kind":"not","child":true})"), "invalid type: boolean `true`, expected u32"},
        {node_doc(R"({"kind":"and","children":"0"})"), "invalid type: string \"0\", expected a sequence"},
        {node_doc(R"({"kind":"and","children":[0,-1]})"), "invalid value: integer `-1`, expected u32"},
        {R"({"nodes":[],"root_idx":-1})", "invalid value: integer `-1`, expected u32"},
        {R"({"nodes":[],"root_idx":4294967296})", "invalid value: integer `4294967296`, expected u32"},
        {R"({"nodes":[],"root_idx":99999999999999999999999})", "expected u32"},
        {node_doc(R"({"kind":"exists","key":{"axis":"Hardware","key":"x"}})"), "unknown variant `Hardware`"},
        {node_doc(R"({"kind":"exists","key":{"axis":0,"key":"x"}})"),
         "invalid type: integer `0`, expected enum TagAxis"},
        {node_doc(R"({"kind":"exists","key":{"axis":{},"key":"x"}})"), "empty map, expected enum TagAxis"},
        {node_doc(R"({"kind":"exists","key":{"axis":{"software":null,"hardware":null},"key":"x"}})"),
         "expected a map of one member"},
        {node_doc(R"({"kind":"exists","key":{"axis":{"software":1},"key":"x"}})"),
         "invalid type: integer `1`, expected unit variant TagAxis"},
        {node_doc(R"({"kind":"exists","key":{"axis":{"software":{"a":1}},"key":"x"}})"),
         "expected unit variant TagAxis"},
        {node_doc(R"({"kind":"exists","key":{"axis":{"Software":null},"key":"x"}})"), "unknown variant `Software`"},
        {node_doc(R"({"kind":"exists","key":"dataforts.blob.overflow"})"),
         "invalid type: string \"dataforts.blob.overflow\", expected struct TagKey"},
        {node_doc(R"({"kind":"metadata_exists","key":)" + key + "}"), "invalid type: map, expected a string"},
        {node_doc(R"({"kind":"exists","key":{"key":"x"}})"), "missing field `axis`"},
        {node_doc(R"({"kind":"exists","key":{}})"), "missing field `axis`"},
        {node_doc(R"({"kind":"exists","key":{"axis":"hardware"}})"), "missing field `key`"},
        {node_doc(R"({"kind":"exists","key":{"axis":"hardware","axis":"software","key":"x"}})"),
         "duplicate field `axis`"},
        {node_doc(R"({"kind":"exists","key":["hardware"]})"),
         "invalid length 1, expected struct TagKey with 2 elements"},
        {node_doc(R"({"kind":"exists","key":["hardware","x",1]})"),
         "invalid length 3, expected struct TagKey with 2 elements"},
        {node_doc("{\"kind\":\"metadata_exists\",\"key\":\"\xff\"}"), "invalid UTF-8"},
        {node_doc(R"({"kind":"metadata_exists","key":"\ud800"})"), "lone leading surrogate"},
        {node_doc(R"({"kind":"metadata_exists","key":"\udc00"})"), "lone trailing surrogate"},
        {node_doc(R"({"kind":"metadata_exists","key":"\x"})"), "invalid escape"},
        {node_doc("{\"kind\":\"metadata_exists\",\"key\":\"a\tb\"}"), "control character"},
        {R"({"nodes":[{"kind":"metadata_exists","key":"abc)", "EOF while parsing a string"},
        {R"({"nodes":[],"root_idx":0,})", "trailing comma"},
        {R"({"x":[1,],"nodes":[],"root_idx":0})", "trailing comma"},
        {R"({"nodes":[] "root_idx":0})", "expected `,` or `}`"},
        {R"({"x":tru,"nodes":[],"root_idx":0})", "expected ident"},
        {R"({"x":01,"nodes":[],"root_idx":0})", "expected `,` or `}`"},
        {R"({"x":-,"nodes":[],"root_idx":0})", "invalid number"},
        {R"({"x":1.,"nodes":[],"root_idx":0})", "invalid number"},
        {R"({"nodes":[],"root_idx":0)", "EOF while parsing an object"},
        {R"({"x":[1,2)", "EOF while parsing a list"},
        {R"({1:2})", "key must be a string"},
        {R"({"x" 1})", "expected `:`"},
        {"{\"x\":" + std::string(127, '[') + std::string(127, ']') + R"(,"nodes":[],"root_idx":0})",
         "nesting deeper than 127 levels"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const auto w = PredicateWire::deserialize(c.text);
        ASSERT_FALSE(w.has_value());
        EXPECT_NE(w.error().message.find(c.message), std::string::npos) << w.error().to_string();
        EXPECT_GE(w.error().line, 1u);
        EXPECT_GE(w.error().column, 1u);
    }
    // Nesting up to the limit (document, skipped member and 125 more levels) still reads.
    EXPECT_TRUE(PredicateWire::deserialize("{\"x\":" + std::string(126, '[') + std::string(126, ']') +
                                           R"(,"nodes":[],"root_idx":0})")
                    .has_value());
}

TEST(PredicateWire, ReadErrorsNameWhereReadingStopped) {
    struct Case {
        std::string text;
        uint64_t line;
        uint64_t column;
    };
    const std::vector<Case> cases = {
        {"{\n  \"nodes\": [],\n  \"root_idx\": -1\n}", 3, 15},   // at the bad value
        {"{\"nodes\": []\n}", 2, 1},                             // a missing member: at the closing brace
        {"{\"nodes\":[],\"root_idx\":0}\n\n  x", 3, 3},          // trailing text
        {"{\"nodes\":[],\n\"nodes\":[],\"root_idx\":0}", 2, 1},  // a repeated member: at its name
        {"", 1, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const auto w = PredicateWire::deserialize(c.text);
        ASSERT_FALSE(w.has_value());
        EXPECT_EQ(w.error().line, c.line) << w.error().to_string();
        EXPECT_EQ(w.error().column, c.column) << w.error().to_string();
        EXPECT_NE(w.error().to_string().find(" at line "), std::string::npos);
    }
}

TEST(PredicateWire, RebuildChecksInOrder) {
    const std::string ex = exists_node();
    const std::string self_not0 = R"({"kind":"not","child":0})";
    struct Case {
        const char* name;
        std::string text;
        const char* error;
    };
    const std::vector<Case> cases = {
        {"empty whatever the root", R"({"nodes":[],"root_idx":7})", "Empty"},
        {"root past one node", doc({ex}, "1"), "RootOutOfBounds { root_idx: 1, len: 1 }"},
        {"root past two nodes", doc({ex, ex}, "2"), "RootOutOfBounds { root_idx: 2, len: 2 }"},
        {"not naming itself", doc({ex, ex, ex, R"({"kind":"not","child":3})"}, "3"),
         "CycleDetected { parent: 3, child: 3 }"},
        {"children compared before any is visited", doc({self_not0, ex, R"({"kind":"and","children":[0,5]})"}, "2"),
         "CycleDetected { parent: 2, child: 5 }"},
        {"a child past the end is a cycle", doc({ex, ex, R"({"kind":"and","children":[9]})"}, "2"),
         "CycleDetected { parent: 2, child: 9 }"},
        {"and naming itself", doc({ex, R"({"kind":"or","children":[1]})"}, "1"),
         "CycleDetected { parent: 1, child: 1 }"},
        {"forward child at the root", doc({R"({"kind":"and","children":[5]})", ex}, "0"),
         "CycleDetected { parent: 0, child: 5 }"},
        {"first fault in depth-first order",
         doc({ex, R"({"kind":"not","child":1})", R"({"kind":"not","child":2})", R"({"kind":"and","children":[2,1]})"},
             "3"),
         "CycleDetected { parent: 2, child: 2 }"},
        {"fault behind a shared child",
         doc({ex, R"({"kind":"not","child":1})", R"({"kind":"not","child":0})", R"({"kind":"and","children":[2,1]})",
              R"({"kind":"or","children":[2,3]})"},
             "4"),
         "CycleDetected { parent: 1, child: 1 }"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto p = wire_read(c.text);
        ASSERT_FALSE(p.has_value());
        EXPECT_EQ(p.error(), c.error);
    }
}

// A chain of `nots` Not nodes over one leaf, as a document.
std::string not_chain(size_t nots) {
    std::string text = R"({"nodes":[)" + exists_node();
    for (size_t i = 0; i < nots; ++i) text += R"(,{"kind":"not","child":)" + std::to_string(i) + "}";
    return text + R"(],"root_idx":)" + std::to_string(nots) + "}";
}

TEST(PredicateWire, BoundsOnRebuild) {
    EXPECT_TRUE(wire_read(not_chain(255)).has_value());
    EXPECT_EQ(wire_read(not_chain(256)).error(), "TooDeep { depth: 257, limit: 256 }");

    // 65,536 expanded nodes fit, one more does not: and[0 x 65535] over one leaf.
    const auto wide = [](size_t refs) {
        std::string children;
        for (size_t i = 0; i < refs; ++i) children += (i ? ",0" : "0");
        return doc({exists_node(), R"({"kind":"and","children":[)" + children + "]}"}, "1");
    };
    const auto fits = wire_read(wide(65535));
    ASSERT_TRUE(fits.has_value()) << fits.error();
    EXPECT_EQ(fits->node_count(), 65536u);
    EXPECT_EQ(wire_read(wide(65536)).error(), "TooLarge { nodes: 65537, limit: 65536 }");
    // Depth is reported before size.
    std::string deep_and_wide = not_chain(300);
    EXPECT_NE(wire_read(deep_and_wide).error().find("TooDeep"), std::string::npos);
}

TEST(PredicateWire, HostileDocumentsAreRefused) {
    // 64 nodes, each listing the one before twice: 2^64 - 1 nodes once expanded.
    {
        std::string text = R"({"nodes":[)" + exists_node();
        for (int i = 1; i < 64; ++i) {
            text += R"(,{"kind":"and","children":[)" + std::to_string(i - 1) + "," + std::to_string(i - 1) + "]}";
        }
        text += R"(],"root_idx":63})";
        EXPECT_EQ(wire_read(text).error(), "TooLarge { nodes: 18446744073709551615, limit: 65536 }");
    }
    // A chain of 100,000 Not nodes.
    EXPECT_EQ(wire_read(not_chain(99999)).error(), "TooDeep { depth: 100000, limit: 256 }");
    // 200 nested arrays: a read error that names the place, whether the nesting is refused as a node
    // of the wrong shape or, inside a skipped member, at the depth limit.
    {
        const auto w = PredicateWire::deserialize(std::string(200, '[') + std::string(200, ']'));
        ASSERT_FALSE(w.has_value());
        EXPECT_EQ(w.error().to_string(), "invalid type: sequence, expected variant identifier at line 1 column 4");
        const auto skipped = PredicateWire::deserialize(R"({"x":)" + std::string(200, '[') + std::string(200, ']') +
                                                        R"(,"nodes":[],"root_idx":0})");
        ASSERT_FALSE(skipped.has_value());
        EXPECT_EQ(skipped.error().to_string(), "nesting deeper than 127 levels at line 1 column 132");
    }
    // 17 MiB of text is refused unread; 16 MiB of it is read.
    {
        std::string text = doc({exists_node()}, "0");
        text.resize(kMaxPredicateWireBytes, ' ');
        EXPECT_TRUE(PredicateWire::deserialize(text).has_value());
        text.push_back(' ');
        auto w = PredicateWire::deserialize(text);
        ASSERT_FALSE(w.has_value());
        EXPECT_EQ(w.error().line, 0u);
        EXPECT_EQ(w.error().to_string(), "predicate text of 16777217 bytes is longer than the limit of 16777216 bytes");
        text.resize(17u << 20, ' ');
        EXPECT_FALSE(PredicateWire::deserialize(text).has_value());
    }
    // A root index beyond 32 bits.
    EXPECT_NE(wire_read(doc({exists_node()}, "4294967296")).error().find("invalid value: integer `4294967296`"),
              std::string::npos);
}

TEST(PredicateWire, ErrorTexts) {
    using K = PredicateWireError::Kind;
    EXPECT_EQ((PredicateWireError{K::Empty}).to_string(), "Empty");
    EXPECT_EQ((PredicateWireError{K::RootOutOfBounds, 4, 3}).to_string(), "RootOutOfBounds { root_idx: 4, len: 3 }");
    EXPECT_EQ((PredicateWireError{K::ChildOutOfBounds, 9, 3}).to_string(), "ChildOutOfBounds { child: 9, len: 3 }");
    EXPECT_EQ((PredicateWireError{K::CycleDetected, 2, 5}).to_string(), "CycleDetected { parent: 2, child: 5 }");
    // A hand-made wire form with an out-of-range child is refused as a cycle before the range is looked at.
    PredicateWire w;
    w.nodes = {PredicateNodeWire(wire_node::Not{3})};
    EXPECT_EQ(from_wire(w).error().to_string(), "CycleDetected { parent: 0, child: 3 }");
}

// Every refusal of the reader, word for word and at its place: one case per message (scanner faults
// and the reader's own), taken from truncated and mutated documents.
TEST(PredicateWire, ReadErrorsExactly) {
    struct Case {
        std::string text;
        const char* message;
        uint64_t line;
        uint64_t column;
    };
    const std::vector<Case> cases = {
        {"", "EOF while parsing a value", 1, 1},
        {"{\"nodes\":[{\"kind\":\"metadata_equals\",\"key\":\"\xc3\xa9\",\"value\":\"a\\\"\\\\\\/"
         "\\b\"}],\n\"root_idx\":",
         "EOF while parsing a value", 2, 12},
        {"{", "EOF while parsing an object", 1, 2},
        {"{\"nodes\":[{\"kind\":\"metadata_equals\",\"key\":\"\xc3\xa9\",\"value\":\"a\\\"\\\\\\/\\b\"}],\n",
         "EOF while parsing an object", 2, 1},
        {"{\"", "EOF while parsing a string", 1, 3},
        {"{\"nodes\":[{\"kind\":\"metadata_equals\",\"key\":\"\xc3\xa9\",\"value\":\"a\\\"\\\\\\/\\b\"}],\n\"",
         "EOF while parsing a string", 2, 2},
        {"[[[\"exists\"", "EOF while parsing a list", 1, 12},
        {"[[[\"exists\",[\"hardware\",\"gpu\"]],{\"kind\":\"exists\",\"key\":{\"axis\":{\"software\":null},\"key\":"
         "\"x\"}}],1\n",
         "EOF while parsing a list", 2, 1},
        {"\"[[\"exists\",[\"hardware\",\"gpu\"]],{\"kind\":\"exists\",\"key\":{\"axis\":{\"software\":null},\"key\":"
         "\"x\"}}],1]",
         "invalid type: string \"[[\", expected struct PredicateWire", 1, 1},
        {"\"\"nodes\":[{\"kind\":\"metadata_equals\",\"key\":\"\xc3\xa9\",\"value\":\"a\\\"\\\\\\/"
         "\\b\"}],\n\"root_idx\":0}",
         "invalid type: string \"\", expected struct PredicateWire", 1, 1},
        {"\\[[\"exists\",[\"hardware\",\"gpu\"]],{\"kind\":\"exists\",\"key\":{\"axis\":{\"software\":null},\"key\":"
         "\"x\"}}],1]",
         "expected value", 1, 1},
        {"[[[\nexists\",[\"hardware\",\"gpu\"]],{\"kind\":\"exists\",\"key\":{\"axis\":{\"software\":null},\"key\":"
         "\"x\"}}],1]",
         "expected value", 2, 1},
        {"{[[\"exists\",[\"hardware\",\"gpu\"]],{\"kind\":\"exists\",\"key\":{\"axis\":{\"software\":null},\"key\":"
         "\"x\"}}],1]",
         "key must be a string", 1, 2},
        {"[[[\"exists\",[\"hardware\",\"gpu\"]],{\nkind\":\"exists\",\"key\":{\"axis\":{\"software\":null},\"key\":"
         "\"x\"}}],1]",
         "key must be a string", 2, 1},
        {"[[[[\"exists\",[\"hardware\",\"gpu\"]],{\"kind\":\"exists\",\"key\":{\"axis\":{\"software\":null},\"key\":"
         "\"x\"}}],1]",
         "invalid type: sequence, expected variant identifier", 1, 4},
        {"{\"nodes\":[{\"kind\":[metadata_equals\",\"key\":\"\xc3\xa9\",\"value\":\"a\\\"\\\\\\/"
         "\\b\"}],\n\"root_idx\":0}",
         "invalid type: sequence, expected variant identifier", 1, 19},
        {"0[[\"exists\",[\"hardware\",\"gpu\"]],{\"kind\":\"exists\",\"key\":{\"axis\":{\"software\":null},\"key\":"
         "\"x\"}}],1]",
         "invalid type: integer `0`, expected struct PredicateWire", 1, 1},
        {"0\"nodes\":[{\"kind\":\"metadata_equals\",\"key\":\"\xc3\xa9\",\"value\":\"a\\\"\\\\\\/"
         "\\b\"}],\n\"root_idx\":0}",
         "invalid type: integer `0`, expected struct PredicateWire", 1, 1},
        {"-[[\"exists\",[\"hardware\",\"gpu\"]],{\"kind\":\"exists\",\"key\":{\"axis\":{\"software\":null},\"key\":"
         "\"x\"}}],1]",
         "invalid number", 1, 2},
        {"-\"nodes\":[{\"kind\":\"metadata_equals\",\"key\":\"\xc3\xa9\",\"value\":\"a\\\"\\\\\\/"
         "\\b\"}],\n\"root_idx\":0}",
         "invalid number", 1, 2},
        {" [[\"exists\",[\"hardware\",\"gpu\"]],{\"kind\":\"exists\",\"key\":{\"axis\":{\"software\":null},\"key\":"
         "\"x\"}}],1]",
         "invalid type: string \"exists\", expected internally tagged enum PredicateNodeWire", 1, 4},
        {"\n[[\"exists\",[\"hardware\",\"gpu\"]],{\"kind\":\"exists\",\"key\":{\"axis\":{\"software\":null},\"key\":"
         "\"x\"}}],1]",
         "invalid type: string \"exists\", expected internally tagged enum PredicateNodeWire", 2, 3},
        {"t[[\"exists\",[\"hardware\",\"gpu\"]],{\"kind\":\"exists\",\"key\":{\"axis\":{\"software\":null},\"key\":"
         "\"x\"}}],1]",
         "expected ident", 1, 2},
        {"[[[\"exists\",[\"hardware\",\"gpu\"]],{\"kind\":\"exists\",\"key\":{\"axis\":{\"software\":n\nll},\"key\":"
         "\"x\"}}],1]",
         "expected ident", 1, 77},
        {"[\"[\"exists\",[\"hardware\",\"gpu\"]],{\"kind\":\"exists\",\"key\":{\"axis\":{\"software\":null},\"key\":"
         "\"x\"}}],1]",
         "invalid type: string \"[\", expected a sequence", 1, 2},
        {"[\"nodes\":[{\"kind\":\"metadata_equals\",\"key\":\"\xc3\xa9\",\"value\":\"a\\\"\\\\\\/"
         "\\b\"}],\n\"root_idx\":0}",
         "invalid type: string \"nodes\", expected a sequence", 1, 2},
        {"[{[\"exists\",[\"hardware\",\"gpu\"]],{\"kind\":\"exists\",\"key\":{\"axis\":{\"software\":null},\"key\":"
         "\"x\"}}],1]",
         "invalid type: map, expected a sequence", 1, 2},
        {"[{\"nodes\":[{\"kind\":\"metadata_equals\",\"key\":\"\xc3\xa9\",\"value\":\"a\\\"\\\\\\/"
         "\\b\"}],\n\"root_idx\":0}",
         "invalid type: map, expected a sequence", 1, 2},
        {"[][\"exists\",[\"hardware\",\"gpu\"]],{\"kind\":\"exists\",\"key\":{\"axis\":{\"software\":null},\"key\":"
         "\"x\"}}],1]",
         "invalid length 0, expected struct PredicateWire with 2 elements", 1, 2},
        {"[0[\"exists\",[\"hardware\",\"gpu\"]],{\"kind\":\"exists\",\"key\":{\"axis\":{\"software\":null},\"key\":"
         "\"x\"}}],1]",
         "invalid type: integer `0`, expected a sequence", 1, 2},
        {"{\"nodes\":0{\"kind\":\"metadata_equals\",\"key\":\"\xc3\xa9\",\"value\":\"a\\\"\\\\\\/"
         "\\b\"}],\n\"root_idx\":0}",
         "invalid type: integer `0`, expected a sequence", 1, 10},
        {"[[{\"exists\",[\"hardware\",\"gpu\"]],{\"kind\":\"exists\",\"key\":{\"axis\":{\"software\":null},\"key\":"
         "\"x\"}}],1]",
         "expected `:`", 1, 12},
        {"[[[\"exists\",[\"hardware\",\"gpu\"]],{\"kind\"\n\"exists\",\"key\":{\"axis\":{\"software\":null},\"key\":"
         "\"x\"}}],1]",
         "expected `:`", 2, 1},
        {"[[]\"exists\",[\"hardware\",\"gpu\"]],{\"kind\":\"exists\",\"key\":{\"axis\":{\"software\":null},\"key\":"
         "\"x\"}}],1]",
         "expected `,` or `]`", 1, 4},
        {"[[[\"exists\"\n[\"hardware\",\"gpu\"]],{\"kind\":\"exists\",\"key\":{\"axis\":{\"software\":null},\"key\":"
         "\"x\"}}],1]",
         "expected `,` or `]`", 2, 1},
        {"[[0\"exists\",[\"hardware\",\"gpu\"]],{\"kind\":\"exists\",\"key\":{\"axis\":{\"software\":null},\"key\":"
         "\"x\"}}],1]",
         "invalid type: integer `0`, expected internally tagged enum PredicateNodeWire", 1, 3},
        {"[[[\"exists\",[\"hardware\",\"gpu\"]],{\"kind\":\"exists\",\"key\":{\"axis\":{\"software\":null},\"key\":"
         "\"x\"}}\n,1]",
         "invalid type: integer `1`, expected internally tagged enum PredicateNodeWire", 2, 2},
        {"[[[\"\"exists\",[\"hardware\",\"gpu\"]],{\"kind\":\"exists\",\"key\":{\"axis\":{\"software\":null},\"key\":"
         "\"x\"}}],1]",
         "unknown variant ``, expected one of `exists`, `equals`, `numeric_at_least`, `numeric_at_most`, "
         "`numeric_in_range`, `semver_at_least`, `semver_at_most`, `semver_compatible`, `string_prefix`, "
         "`string_matches`, `metadata_exists`, `metadata_equals`, `metadata_matches`, `metadata_numeric_at_least`, "
         "`and`, `or`, `not`",
         1, 4},
        {"{\"nodes\":[[\"kind\":\"metadata_equals\",\"key\":\"\xc3\xa9\",\"value\":\"a\\\"\\\\\\/"
         "\\b\"}],\n\"root_idx\":0}",
         "unknown variant `kind`, expected one of `exists`, `equals`, `numeric_at_least`, `numeric_at_most`, "
         "`numeric_in_range`, `semver_at_least`, `semver_at_most`, `semver_compatible`, `string_prefix`, "
         "`string_matches`, `metadata_exists`, `metadata_equals`, `metadata_matches`, `metadata_numeric_at_least`, "
         "`and`, `or`, `not`",
         1, 12},
        {"[[[{exists\",[\"hardware\",\"gpu\"]],{\"kind\":\"exists\",\"key\":{\"axis\":{\"software\":null},\"key\":"
         "\"x\"}}],1]",
         "invalid type: map, expected variant identifier", 1, 4},
        {"{\"nodes\":[[{\"kind\":\"metadata_equals\",\"key\":\"\xc3\xa9\",\"value\":\"a\\\"\\\\\\/"
         "\\b\"}],\n\"root_idx\":0}",
         "invalid type: map, expected variant identifier", 1, 12},
        {"[[[]exists\",[\"hardware\",\"gpu\"]],{\"kind\":\"exists\",\"key\":{\"axis\":{\"software\":null},\"key\":"
         "\"x\"}}],1]",
         "invalid length 0, expected internally tagged enum PredicateNodeWire", 1, 4},
        {"[[[0\"exists\",[\"hardware\",\"gpu\"]],{\"kind\":\"exists\",\"key\":{\"axis\":{\"software\":null},\"key\":"
         "\"x\"}}],1]",
         "invalid type: integer `0`, expected variant identifier", 1, 4},
        {"{\"nodes\":[{\"kind\":0metadata_equals\",\"key\":\"\xc3\xa9\",\"value\":\"a\\\"\\\\\\/"
         "\\b\"}],\n\"root_idx\":0}",
         "invalid type: integer `0`, expected variant identifier", 1, 19},
        {"[[[\"\\xists\",[\"hardware\",\"gpu\"]],{\"kind\":\"exists\",\"key\":{\"axis\":{\"software\":null},\"key\":"
         "\"x\"}}],1]",
         "invalid escape", 1, 6},
        {"{\"\\odes\":[{\"kind\":\"metadata_equals\",\"key\":\"\xc3\xa9\",\"value\":\"a\\\"\\\\\\/"
         "\\b\"}],\n\"root_idx\":0}",
         "invalid escape", 1, 4},
        {"[[[\"\nxists\",[\"hardware\",\"gpu\"]],{\"kind\":\"exists\",\"key\":{\"axis\":{\"software\":null},\"key\":"
         "\"x\"}}],1]",
         "control character (\\u0000-\\u001F) found while parsing a string", 1, 5},
        {"[[[\"\nexists\",[\"hardware\",\"gpu\"]],{\"kind\":\"exists\",\"key\":{\"axis\":{\"software\":null},\"key\":"
         "\"x\"}}],1]",
         "control character (\\u0000-\\u001F) found while parsing a string", 1, 5},
        {"[[[\"\xffxists\",[\"hardware\",\"gpu\"]],{\"kind\":\"exists\",\"key\":{\"axis\":{\"software\":null},\"key\":"
         "\"x\"}}],1]",
         "invalid UTF-8 in string", 1, 4},
        {"{\"\xffodes\":[{\"kind\":\"metadata_equals\",\"key\":\"\xc3\xa9\",\"value\":\"a\\\"\\\\\\/"
         "\\b\"}],\n\"root_idx\":0}",
         "invalid UTF-8 in string", 1, 2},
        {"[[[\"exists\"][\"hardware\",\"gpu\"]],{\"kind\":\"exists\",\"key\":{\"axis\":{\"software\":null},\"key\":"
         "\"x\"}}],1]",
         "invalid length 0, expected struct variant PredicateNodeWire::Exists with 1 element", 1, 12},
        {"[[[\"exists\",\"\"hardware\",\"gpu\"]],{\"kind\":\"exists\",\"key\":{\"axis\":{\"software\":null},\"key\":"
         "\"x\"}}],1]",
         "invalid type: string \"\", expected struct TagKey", 1, 13},
        {"[[[\"exists\",\n\"hardware\",\"gpu\"]],{\"kind\":\"exists\",\"key\":{\"axis\":{\"software\":null},\"key\":"
         "\"x\"}}],1]",
         "invalid type: string \"hardware\", expected struct TagKey", 2, 1},
        {"[[[\"exists\",[[\"hardware\",\"gpu\"]],{\"kind\":\"exists\",\"key\":{\"axis\":{\"software\":null},\"key\":"
         "\"x\"}}],1]",
         "invalid type: sequence, expected enum TagAxis", 1, 14},
        {"[[[\"numeric_in_range\",[\n\n\n\n\n[\"d{\"n[[\"a\nc\ndatafor",
         "invalid type: sequence, expected enum TagAxis", 6, 1},
        {"[[[\"exists\",]\"hardware\",\"gpu\"]],{\"kind\":\"exists\",\"key\":{\"axis\":{\"software\":null},\"key\":"
         "\"x\"}}],1]",
         "trailing comma", 1, 13},
        {"[[[\"exists\",[\"hardware\",\"gpu\"]],{\"kind\":\"exists\",\"key\":{\"axis\":{\"software\":null},\"key\":"
         "\"x\"}}],\n]",
         "trailing comma", 2, 1},
        {"[[[\"exists\",0\"hardware\",\"gpu\"]],{\"kind\":\"exists\",\"key\":{\"axis\":{\"software\":null},\"key\":"
         "\"x\"}}],1]",
         "invalid type: integer `0`, expected struct TagKey", 1, 13},
        {"[[[\"exists\",[\"\"hardware\",\"gpu\"]],{\"kind\":\"exists\",\"key\":{\"axis\":{\"software\":null},\"key\":"
         "\"x\"}}],1]",
         "unknown variant ``, expected one of `hardware`, `software`, `devices`, `dataforts`", 1, 14},
        {"[[[\"numeric_in_range\",[\n\n\n\"nuce\"k[\"*n\"nnx\\\\\\",
         "unknown variant `nuce`, expected one of `hardware`, `software`, `devices`, `dataforts`", 4, 1},
        {"[[[\"exists\",[]hardware\",\"gpu\"]],{\"kind\":\"exists\",\"key\":{\"axis\":{\"software\":null},\"key\":"
         "\"x\"}}],1]",
         "invalid length 0, expected struct TagKey with 2 elements", 1, 14},
        {"[[[\"exists\",[0hardware\",\"gpu\"]],{\"kind\":\"exists\",\"key\":{\"axis\":{\"software\":null},\"key\":"
         "\"x\"}}],1]",
         "invalid type: integer `0`, expected enum TagAxis", 1, 14},
        {"[[[\"exists\",[\"hardware\"]\"gpu\"]],{\"kind\":\"exists\",\"key\":{\"axis\":{\"software\":null},\"key\":"
         "\"x\"}}],1]",
         "invalid length 1, expected struct TagKey with 2 elements", 1, 24},
        {"[[[\"exists\",[\"hardware\",{gpu\"]],{\"kind\":\"exists\",\"key\":{\"axis\":{\"software\":null},\"key\":"
         "\"x\"}}],1]",
         "invalid type: map, expected a string", 1, 25},
        {"{\"nodes\":[{\"kind\":\"metadata_equals\",\"key\":{\xc3\xa9\",\"value\":\"a\\\"\\\\\\/"
         "\\b\"}],\n\"root_idx\":0}",
         "invalid type: map, expected a string", 1, 43},
        {"[[[\"exists\",[\"hardware\",[gpu\"]],{\"kind\":\"exists\",\"key\":{\"axis\":{\"software\":null},\"key\":"
         "\"x\"}}],1]",
         "invalid type: sequence, expected a string", 1, 25},
        {"{\"nodes\":[{\"kind\":\"metadata_equals\",\"key\":[\xc3\xa9\",\"value\":\"a\\\"\\\\\\/"
         "\\b\"}],\n\"root_idx\":0}",
         "invalid type: sequence, expected a string", 1, 43},
        {"[[[\"exists\",[\"hardware\",0gpu\"]],{\"kind\":\"exists\",\"key\":{\"axis\":{\"software\":null},\"key\":"
         "\"x\"}}],1]",
         "invalid type: integer `0`, expected a string", 1, 25},
        {"{\"nodes\":[{\"kind\":\"metadata_equals\",\"key\":0\xc3\xa9\",\"value\":\"a\\\"\\\\\\/"
         "\\b\"}],\n\"root_idx\":0}",
         "invalid type: integer `0`, expected a string", 1, 43},
        {"[[[\"exists\",[\"hardware\",\"gpu\"]]],{\"kind\":\"exists\",\"key\":{\"axis\":{\"software\":null},\"key\":"
         "\"x\"}}],1]",
         "invalid type: map, expected u32", 1, 34},
        {"{\"nodes\":[{\"kind\":\"metadata_equals\",\"key\":\"\xc3\xa9\",\"value\":\"a\\\"\\\\\\/"
         "\\b\"}],\n\"root_idx\":{}",
         "invalid type: map, expected u32", 2, 12},
        {"[[[\"exists\",[\"hardware\",\"gpu\" "
         "],{\"kind\":\"exists\",\"key\":{\"axis\":{\"software\":null},\"key\":\"x\"}}],1]",
         "invalid length 2, expected struct variant PredicateNodeWire::Exists with 1 element", 1, 93},
        {"[[[\"exists\",[\"hardware\",\"gpu\"\n],{\"kind\":\"exists\",\"key\":{\"axis\":{\"software\":null},\"key\":"
         "\"x\"}}],1]",
         "invalid length 2, expected struct variant PredicateNodeWire::Exists with 1 element", 2, 63},
        {"[[[\"exists\",[\"hardware\",\"gpu\"]],{}kind\":\"exists\",\"key\":{\"axis\":{\"software\":null},\"key\":"
         "\"x\"}}],1]",
         "missing field `kind`", 1, 34},
        {"{}nodes\":[{\"kind\":\"metadata_equals\",\"key\":\"\xc3\xa9\",\"value\":\"a\\\"\\\\\\/"
         "\\b\"}],\n\"root_idx\":0}",
         "missing field `nodes`", 1, 2},
        {"[[[\"exists\",[\"hardware\",\"gpu\"]],{\"kind\":\"exists\",\"key\":{\"axis\":{}software\":null},\"key\":"
         "\"x\"}}],1]",
         "invalid value: empty map, expected enum TagAxis", 1, 64},
        {"[[[\"exists\",[\"hardware\",\"gpu\"]],{\"kind\":\"exists\",\"key\":{\"axis\":{\"software\":\"ull},\"key\":"
         "\"x\"}}],1]",
         "invalid type: string \"ull},\", expected unit variant TagAxis", 1, 76},
        {"[[[\"exists\",[\"hardware\",\"gpu\"]],{\"kind\":\"exists\",\"key\":{\"axis\":{\"software\":[ull},\"key\":"
         "\"x\"}}],1]",
         "invalid type: sequence, expected unit variant TagAxis", 1, 76},
        {"[[[\"exists\",[\"hardware\",\"gpu\"]],{\"kind\":\"exists\",\"key\":{\"axis\":{\"software\":0ull},\"key\":"
         "\"x\"}}],1]",
         "invalid type: integer `0`, expected unit variant TagAxis", 1, 76},
        {"[[[\"exists\",[\"hardware\",\"gpu\"]],{\"kind\":\"exists\",\"key\":{\"axis\":{\"software\":null "
         ",\"key\":\"x\"}}],1]",
         "expected a map of one member for enum TagAxis", 1, 82},
        {"[[[\"exists\",[\"hardware\",\"gpu\"]],{\"kind\":\"exists\",\"key\":{\"axis\":{\"software\":null\n,\"key\":"
         "\"x\"}}],1]",
         "expected a map of one member for enum TagAxis", 2, 2},
        {"[[[\"exists\",[\"hardware\",\"gpu\"]],{\"kind\":\"exists\",\"key\":{\"axis\":{\"software\":null},\"key\":"
         "\"x\"}}]],1]",
         "invalid length 1, expected struct PredicateWire with 2 elements", 1, 94},
        {"[[[\"exists\",[\"hardware\",\"gpu\"]],{\"kind\":\"exists\",\"key\":{\"axis\":{\"software\":null},\"key\":"
         "\"x\"}}],[]",
         "invalid type: sequence, expected u32", 1, 95},
        {"{\"nodes\":[{\"kind\":\"metadata_equals\",\"key\":\"\xc3\xa9\",\"value\":\"a\\\"\\\\\\/"
         "\\b\"}],\n\"root_idx\":[}",
         "invalid type: sequence, expected u32", 2, 12},
        {"[[[\"exists\",[\"hardware\",\"gpu\"]],{\"kind\":\"exists\",\"key\":{\"axis\":{\"software\":null},\"key\":"
         "\"x\"}}],-1]",
         "invalid value: integer `-1`, expected u32", 1, 95},
        {"{\"nodes\":[{\"kind\":\"metadata_equals\",\"key\":\"\xc3\xa9\",\"value\":\"a\\\"\\\\\\/"
         "\\b\"}],\n\"root_idx\":-0}",
         "invalid value: integer `-0`, expected u32", 2, 12},
        {"[[[\"exists\",[\"hardware\",\"gpu\"]],{\"kind\":\"exists\",\"key\":{\"axis\":{\"software\":null},\"key\":"
         "\"x\"}}],1]]",
         "trailing characters", 1, 97},
        {"{\"nodes\":[{\"kind\":\"metadata_equals\",\"key\":\"\xc3\xa9\",\"value\":\"a\\\"\\\\\\/"
         "\\b\"}],\n\"root_idx\":0}}",
         "trailing characters", 2, 14},
        {"\"\\ud800\\ud800\"", "lone leading surrogate in hex escape", 1, 2},
        {"{\n\"nodes\":[{\"kind\":\"metadata_exists\",\"key\":\"\\ud800\\ud800\"}],\"root_idx\":0}",
         "lone leading surrogate in hex escape", 2, 43},
        {"\"\\udfff\"", "lone trailing surrogate in hex escape", 1, 2},
        {"{\n\"nodes\":[{\"kind\":\"metadata_exists\",\"key\":\"\\udfff\"}],\"root_idx\":0}",
         "lone trailing surrogate in hex escape", 2, 43},
        {" \"{\\\\\\\\\\r\\\\4294967295X\\\\`\\\"and\"",
         "invalid type: string \"{\\\\\\\\\\r\\\\4294967295X\\\\`\\\"and\", expected struct PredicateWire", 1, 2},
        {"1.0", "invalid type: floating point `1.0`, expected struct PredicateWire", 1, 1},
        {"[\"k\\\"\"", "invalid type: string \"k\\\"\", expected a sequence", 1, 2},
        {"[\"k\\\"k\\\"\"", "invalid type: string \"k\\\"k\\\"\", expected a sequence", 1, 2},
        {"[\"k\\\"k\\\"\\\"\"", "invalid type: string \"k\\\"k\\\"\\\"\", expected a sequence", 1, 2},
        {"[[[\"numeric_in_range\",[\"devices\",\"cx\",[\"software\",\"os\"],\"gera\"],-,4,5,6]]],7]",
         "invalid length 4, expected struct TagKey with 2 elements", 1, 63},
        {"{\"nodes\":[\"s\\u222222010X_\\\"}\"\xffsdmmas\"",
         "invalid type: string \"s\xe2\x88\xa2"
         "22010X_\\\"}\", expected internally tagged enum PredicateNodeWire",
         1, 11},
        {"{\"nodes\":[[\"metadata_exists\",\"m\"],[null\",2]ot\",3],",
         "invalid type: null, expected variant identifier", 1, 36},
        {"{\"nodes\":[],\"nodes\":[x0}", "duplicate field `nodes`", 1, 13},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const auto w = PredicateWire::deserialize(c.text);
        ASSERT_FALSE(w.has_value());
        EXPECT_EQ(w.error().message, c.message);
        EXPECT_EQ(w.error().line, c.line);
        EXPECT_EQ(w.error().column, c.column);
    }
}

}  // namespace
}  // namespace qel::zere::predicate

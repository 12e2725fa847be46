// The streaming JSON writer: separators placed by nesting, the float forms, integer keys, null for
// what JSON cannot hold, and strings that are always valid UTF-8.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>

#include "base/json.hpp"
#include "base/json_writer.hpp"

namespace qel::json {
namespace {

TEST(JsonWriter, PlacesSeparatorsByNesting) {
    Writer w;
    w.begin_object();
    w.key("a");
    w.begin_array();
    w.u64(1);
    w.begin_object();
    w.end_object();
    w.begin_array();
    w.end_array();
    w.i64(-2);
    w.end_array();
    w.key_u64(17);
    w.optional(std::optional<uint64_t>(), [&](uint64_t v) { w.u64(v); });
    w.key("b");
    w.optional(std::optional<uint64_t>(3), [&](uint64_t v) { w.u64(v); });
    w.key("c");
    w.boolean(false);
    w.end_object();
    EXPECT_EQ(w.take(), R"({"a":[1,{},[],-2],"17":null,"b":3,"c":false})");
}

TEST(JsonWriter, FloatsInTheirShortestForm) {
    const double inf = std::numeric_limits<double>::infinity();
    const struct {
        double value;
        bool single;
        const char* text;
    } cases[] = {
        {16, false, "16.0"},    {0.5, false, "0.5"},           {-0.0, false, "-0.0"},
        {1e20, false, "1e+20"}, {1.5e-7, false, "1.5e-07"},    {0.1, true, "0.1"},
        {0.1, false, "0.1"},    {1e16, false, "1e+16"},        {inf, false, "null"},
        {-inf, true, "null"},   {std::nan(""), false, "null"}, {3.4028234663852886e38, true, "3.4028235e+38"},
    };
    for (const auto& c : cases) {
        Writer w;
        if (c.single)
            w.f32(static_cast<float>(c.value));
        else
            w.f64(c.value);
        EXPECT_EQ(w.take(), c.text) << c.value;
    }
}

TEST(JsonWriter, StringsAreEscapedAndAlwaysUtf8) {
    Writer w;
    w.begin_array();
    w.string("a\"\\/\b\f\n\r\t\x01\x7f\xc3\xa9");
    w.string("x\xff\xe2\x82y");  // a stray byte and a cut sequence
    w.begin_object();
    w.key("k\xff");
    w.null();
    w.end_object();
    w.end_array();
    const std::string out = w.take();
    EXPECT_EQ(out,
              "[\"a\\\"\\\\/\\b\\f\\n\\r\\t\\u0001\x7f\xc3\xa9\",\"x\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbdy\","
              "{\"k\xef\xbf\xbd\":null}]");
}

}  // namespace
}  // namespace qel::json

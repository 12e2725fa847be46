/* The predicate exports from C: evaluation and its refusals, the trace and the aggregate report byte for
   byte, label and JSON escapes, report and trace redaction, and the "qel-where" header at its limit. */
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "check.h"

#define GPU "{\"axis\":\"hardware\",\"key\":\"gpu\"}"
#define VRAM "{\"axis\":\"hardware\",\"key\":\"vram_gb\"}"

/* The trace of one evaluation, checked against its expected text; returns the result written. */
static int32_t trace_of(const char* pred, const char* tags, const char* meta, const char* expected) {
    int32_t result = -7;
    char* json = NULL;
    size_t len = 0;
    CHECK_EQ_INT(qel_predicate_evaluate_with_trace(pred, tags, meta, &result, &json, &len), 0);
    CHECK_EQ_STR(json, expected);
    CHECK_EQ_INT(len, strlen(expected));
    CHECK_EQ_INT(qel_predicate_evaluate(pred, tags, meta), result);
    qel_free_string(json);
    return result;
}

static void test_evaluate_codes(void) {
    static const char* const leaf = "{\"nodes\":[{\"kind\":\"metadata_exists\",\"key\":\"a\"}],\"root_idx\":0}";
    static const struct {
        const char* pred;
        const char* tags;
        const char* meta;
        int32_t code;
    } cases[] = {
        {leaf, "[]", "{\"a\":\"1\"}", 1},
        {leaf, "[]", "{}", 0},
        {leaf, " [ ] \t\r\n", "{\"a\":\"x\",\"a\":\"y\"}", 1},
        {"[[{\"kind\":\"metadata_exists\",\"key\":\"a\"}],0]", "[]", "{\"a\":\"\"}", 1},
        /* Shape: empty, root out of range, children not below their parent, a Not naming itself. */
        {"{\"nodes\":[],\"root_idx\":0}", "[]", "{}", -3},
        {"{\"nodes\":[{\"kind\":\"metadata_exists\",\"key\":\"a\"}],\"root_idx\":1}", "[]", "{}", -3},
        {"{\"nodes\":[{\"kind\":\"metadata_exists\",\"key\":\"a\"},{\"kind\":\"and\",\"children\":[0,1]}],"
         "\"root_idx\":1}",
         "[]", "{}", -3},
        {"{\"nodes\":[{\"kind\":\"metadata_exists\",\"key\":\"a\"},{\"kind\":\"and\",\"children\":[2]}],"
         "\"root_idx\":1}",
         "[]", "{}", -3},
        {"{\"nodes\":[{\"kind\":\"metadata_exists\",\"key\":\"a\"},{\"kind\":\"not\",\"child\":1}],\"root_idx\":1}",
         "[]", "{}", -3},
        /* A node the root does not reach is read but its child is not checked. */
        {"{\"nodes\":[{\"kind\":\"metadata_exists\",\"key\":\"a\"},{\"kind\":\"and\",\"children\":[7]}],"
         "\"root_idx\":0}",
         "[]", "{\"a\":\"1\"}", 1},
        {"{\"nodes\":[{\"kind\":\"and\",\"children\":[]}],\"root_idx\":0}", "[]", "{}", 1},
        {"{\"nodes\":[{\"kind\":\"or\",\"children\":[]}],\"root_idx\":0}", "[]", "{}", 0},
        /* JSON refusals: trailing text, a repeated field, an unknown kind or axis, wrong case. */
        {"{\"nodes\":[{\"kind\":\"metadata_exists\",\"key\":\"a\"}],\"root_idx\":0} x", "[]", "{}", -3},
        {"{\"nodes\":[{\"kind\":\"metadata_exists\",\"key\":\"a\"}],\"root_idx\":0,\"root_idx\":0}", "[]", "{}", -3},
        {"{\"nodes\":[{\"kind\":\"regex\",\"key\":\"a\"}],\"root_idx\":0}", "[]", "{}", -3},
        {"{\"nodes\":[{\"kind\":\"Exists\",\"key\":" GPU "}],\"root_idx\":0}", "[]", "{}", -3},
        {"{\"nodes\":[{\"kind\":\"exists\",\"key\":{\"axis\":\"gpu\",\"key\":\"x\"}}],\"root_idx\":0}", "[]", "{}", -3},
        {"{\"nodes\":[{\"kind\":\"numeric_at_least\",\"key\":" GPU ",\"threshold\":null}],\"root_idx\":0}", "[]", "{}",
         -3},
        {"", "[]", "{}", -3},
        /* Tags and metadata. */
        {leaf, "[\"hardware.gpu\",\"\"]", "{}", -3},
        {leaf, "[5]", "{}", -3},
        {leaf, "{}", "{}", -3},
        {leaf, "[]", "{\"region\":5}", -3},
        {leaf, "[]", "[]", -3},
        {leaf, "[]", "{} {}", -3},
        /* UTF-8 comes before any JSON, in argument order. */
        {"\xff", "[]", "{}", -2},
        {"x", "[\"\xc3\"]", "{}", -2},
        {"x", "[]", "{\"\xe2\x82\"}", -2},
    };
    for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
        const int32_t rc = qel_predicate_evaluate(cases[i].pred, cases[i].tags, cases[i].meta);
        if (rc != cases[i].code) fprintf(stderr, "evaluate case %zu\n", i);
        CHECK_EQ_INT(rc, cases[i].code);
        int32_t result = 42;
        char* json = (char*)1;
        size_t len = 9;
        const int32_t traced =
            qel_predicate_evaluate_with_trace(cases[i].pred, cases[i].tags, cases[i].meta, &result, &json, &len);
        if (cases[i].code < 0) {
            CHECK_EQ_INT(traced, cases[i].code);
            CHECK(result == 42 && json == (char*)1 && len == 9);
        } else {
            CHECK_EQ_INT(traced, 0);
            CHECK_EQ_INT(result, cases[i].code);
            qel_free_string(json);
        }
    }

    /* Nesting: 127 levels of arrays in an ignored member read, 128 do not. */
    for (int depth = 126; depth <= 127; ++depth) {
        char text[512];
        int n = snprintf(text, sizeof text, "{\"nodes\":[{\"kind\":\"metadata_exists\",\"key\":\"a\",\"x\":");
        for (int i = 0; i < depth - 2; ++i) text[n++] = '[';
        for (int i = 0; i < depth - 2; ++i) text[n++] = ']';
        snprintf(text + n, sizeof text - (size_t)n, "}],\"root_idx\":0}");
        CHECK_EQ_INT(qel_predicate_evaluate(text, "[]", "{}"), depth == 126 ? 0 : -3);
    }

    /* Every pointer is checked first. */
    int32_t result = 0;
    char* json = NULL;
    size_t len = 0;
    CHECK_EQ_INT(qel_predicate_evaluate(NULL, "[]", "{}"), -1);
    CHECK_EQ_INT(qel_predicate_evaluate("\xff", NULL, "{}"), -1);
    CHECK_EQ_INT(qel_predicate_evaluate("\xff", "[]", NULL), -1);
    CHECK_EQ_INT(qel_predicate_evaluate_with_trace(leaf, "[]", "{}", NULL, &json, &len), -1);
    CHECK_EQ_INT(qel_predicate_evaluate_with_trace(leaf, "[]", "{}", &result, NULL, &len), -1);
    CHECK_EQ_INT(qel_predicate_evaluate_with_trace(leaf, "[]", "{}", &result, &json, NULL), -1);
    CHECK_EQ_INT(qel_predicate_evaluate_with_trace("\xff", NULL, "{}", &result, &json, &len), -1);

    /* A tree past 256 levels once built: 257 nested Not nodes. */
    char* deep = malloc(257 * 32 + 128);
    CHECK(deep != NULL);
    int n = sprintf(deep, "{\"nodes\":[{\"kind\":\"metadata_exists\",\"key\":\"a\"}");
    for (int i = 1; i <= 256; ++i) n += sprintf(deep + n, ",{\"kind\":\"not\",\"child\":%d}", i - 1);
    sprintf(deep + n, "],\"root_idx\":256}");
    CHECK_EQ_INT(qel_predicate_evaluate(deep, "[]", "{}"), -3);
    free(deep);
}

static void test_traces(void) {
    /* The And runs Exists (cost 20) before NumericAtLeast (cost 30). */
    CHECK_EQ_INT(
        trace_of("{\"nodes\":[{\"kind\":\"numeric_at_least\",\"key\":" VRAM ",\"threshold\":16},"
                 "{\"kind\":\"exists\",\"key\":" GPU "},{\"kind\":\"and\",\"children\":[0,1]}],\"root_idx\":2}",
                 "[\"hardware.gpu=nvidia\",\"hardware.vram_gb=24\"]", "{}",
                 "{\"children\":[{\"children\":[],\"label\":\"Exists(hardware.gpu)\",\"result\":true},"
                 "{\"children\":[],\"label\":\"NumericAtLeast(hardware.vram_gb >= 16)\",\"result\":true}],"
                 "\"label\":\"And(2 clauses)\",\"result\":true}"),
        1);
    CHECK_EQ_INT(trace_of("{\"nodes\":[{\"kind\":\"and\",\"children\":[]}],\"root_idx\":0}", "[]", "{}",
                          "{\"children\":[],\"label\":\"And(0 clauses)\",\"result\":true}"),
                 1);
    /* An Or stops at its first true child but counts all of them; one child is still "clauses". */
    CHECK_EQ_INT(
        trace_of("{\"nodes\":[{\"kind\":\"semver_at_least\",\"key\":{\"axis\":\"software\",\"key\":\"cuda\"},"
                 "\"version\":\"12\"},{\"kind\":\"metadata_exists\",\"key\":\"r\"},"
                 "{\"kind\":\"or\",\"children\":[0,1]},{\"kind\":\"and\",\"children\":[2]}],\"root_idx\":3}",
                 "[]", "{\"r\":\"x\"}",
                 "{\"children\":[{\"children\":[{\"children\":[],\"label\":\"MetadataExists(r)\",\"result\":true}],"
                 "\"label\":\"Or(2 clauses)\",\"result\":true}],\"label\":\"And(1 clauses)\",\"result\":true}"),
        1);
    /* Numbers in labels: integral without a fraction, -0, no exponent; Not with its child. */
    CHECK_EQ_INT(trace_of("{\"nodes\":[{\"kind\":\"numeric_in_range\",\"key\":" VRAM ",\"min\":-0.0,\"max\":1e21},"
                          "{\"kind\":\"not\",\"child\":0}],\"root_idx\":1}",
                          "[\"hardware.vram_gb:2.5\"]", "{}",
                          "{\"children\":[{\"children\":[],\"label\":\"NumericInRange(hardware.vram_gb in [-0, "
                          "1000000000000000000000])\",\"result\":true}],\"label\":\"Not\",\"result\":false}"),
                 0);
    CHECK_EQ_INT(trace_of("{\"nodes\":[{\"kind\":\"metadata_numeric_at_least\",\"key\":\"p\",\"threshold\":3.0}],"
                          "\"root_idx\":0}",
                          "[]", "{\"p\":\"2.5\"}",
                          "{\"children\":[],\"label\":\"MetadataNumericAtLeast(p >= 3)\",\"result\":false}"),
                 0);
    /* Quoted patterns: '"' and '\' take a backslash (escaped again by JSON), a combining mark and a
       no-break space are written \u{..}, printable non-ASCII and the single quote as they are. */
    CHECK_EQ_INT(trace_of("{\"nodes\":[{\"kind\":\"string_matches\",\"key\":{\"axis\":\"software\",\"key\":\"os\"},"
                          "\"pattern\":\"a\\\"b\\\\c'e\\u0301\\u00a0\xc3\xa9\\t\"}],\"root_idx\":0}",
                          "[\"software.os=a\\\"b\"]", "{}",
                          "{\"children\":[],\"label\":\"StringMatches(software.os contains "
                          "\\\"a\\\\\\\"b\\\\\\\\c'e\\\\u{301}\\\\u{a0}\xc3\xa9\\\\t\\\")\",\"result\":false}"),
                 0);
    /* Controls inside a verbatim value: the JSON writer's short escapes, else \u00xx in lower case. */
    CHECK_EQ_INT(
        trace_of("{\"nodes\":[{\"kind\":\"metadata_equals\",\"key\":\"k\","
                 "\"value\":\"\\u0001\\u001f\\b\\f\\n\\u007f\"}],\"root_idx\":0}",
                 "[]", "{\"k\":\"\\u0001\\u001f\\b\\f\\n\\u007f\"}",
                 "{\"children\":[],\"label\":\"MetadataEquals(k=\\u0001\\u001f\\b\\f\\n\x7f)\",\"result\":true}"),
        1);
}

static char* take_report(const char* pred, const char* records, int32_t code) {
    char* json = (char*)1;
    size_t len = 9;
    CHECK_EQ_INT(qel_predicate_aggregate_debug_report(pred, records, &json, &len), code);
    if (code != 0) {
        CHECK(json == (char*)1 && len == 9);
        return NULL;
    }
    CHECK_EQ_INT(len, strlen(json));
    return json;
}

#define GPU_AND_EU(first, second)                         \
    "{\"nodes\":[{\"kind\":\"exists\",\"key\":" GPU       \
    "},{\"kind\":\"metadata_equals\",\"key\":\"region\"," \
    "\"value\":\"eu\"},{\"kind\":\"and\",\"children\":[" first "," second "]}],\"root_idx\":2}"

static const char kThreeRecords[] =
    "[{\"tags\":[\"hardware.gpu\"],\"metadata\":{\"region\":\"eu\"}},"
    "{\"tags\":[\"hardware.gpu\"],\"metadata\":{\"region\":\"us\"},\"extra\":1},"
    "[[],{\"region\":\"eu\"}]]";
static const char kThreeReport[] =
    "{\"clause_stats\":[{\"evaluated\":3,\"label\":\"And(2 clauses)\",\"matched\":1},"
    "{\"evaluated\":2,\"label\":\"Exists(hardware.gpu)\",\"matched\":1},"
    "{\"evaluated\":3,\"label\":\"MetadataEquals(region=eu)\",\"matched\":2}],\"matched\":1,\"total_candidates\":3}";

static void test_reports(void) {
    char* r = take_report(GPU_AND_EU("0", "1"), kThreeRecords, 0);
    CHECK_EQ_STR(r, kThreeReport);
    qel_free_string(r);
    /* The children are ordered by cost, not by position. */
    r = take_report(GPU_AND_EU("1", "0"), kThreeRecords, 0);
    CHECK_EQ_STR(r, kThreeReport);
    qel_free_string(r);
    r = take_report(GPU_AND_EU("0", "1"), " [] ", 0);
    CHECK_EQ_STR(r, "{\"clause_stats\":[],\"matched\":0,\"total_candidates\":0}");
    qel_free_string(r);
    /* Two Ands of two children share one entry. */
    r = take_report(
        "{\"nodes\":[{\"kind\":\"metadata_exists\",\"key\":\"a\"},{\"kind\":\"metadata_exists\",\"key\":\"b\"},"
        "{\"kind\":\"and\",\"children\":[0,1]},{\"kind\":\"and\",\"children\":[1,0]},"
        "{\"kind\":\"or\",\"children\":[2,3]}],\"root_idx\":4}",
        "[{\"tags\":[],\"metadata\":{\"b\":\"\"}}]", 0);
    CHECK_EQ_STR(r,
                 "{\"clause_stats\":[{\"evaluated\":2,\"label\":\"And(2 clauses)\",\"matched\":0},"
                 "{\"evaluated\":2,\"label\":\"MetadataExists(a)\",\"matched\":0},"
                 "{\"evaluated\":1,\"label\":\"MetadataExists(b)\",\"matched\":1},"
                 "{\"evaluated\":1,\"label\":\"Or(2 clauses)\",\"matched\":0}],\"matched\":0,\"total_candidates\":1}");
    qel_free_string(r);
    static const char* const refused[] = {
        "{}",
        "[{\"tags\":[]}]",
        "[{\"tags\":[\"\"],\"metadata\":{}}]",
        "[{\"tags\":[],\"tags\":[],\"metadata\":{}}]",
        "[[[]]]",
        "[[[],{},1]]",
        "[{\"tags\":[],\"metadata\":{\"a\":null}}]",
        "[] x",
    };
    for (size_t i = 0; i < sizeof refused / sizeof refused[0]; ++i) take_report(GPU_AND_EU("0", "1"), refused[i], -3);
    take_report("{\"nodes\":[]}", "[]", -3);
    take_report("\xff", "[]", -2);
    take_report(GPU_AND_EU("0", "1"), "[\"\xff\"]", -2);
    char* json = NULL;
    size_t len = 0;
    CHECK_EQ_INT(qel_predicate_aggregate_debug_report(NULL, "[]", &json, &len), -1);
    CHECK_EQ_INT(qel_predicate_aggregate_debug_report("x", NULL, &json, &len), -1);
    CHECK_EQ_INT(qel_predicate_aggregate_debug_report("x", "[]", NULL, &len), -1);
    CHECK_EQ_INT(qel_predicate_aggregate_debug_report("x", "[]", &json, NULL), -1);
}

static void redact_report_case(const char* report, const char* keys, int32_t code, const char* expected) {
    char* json = (char*)1;
    size_t len = 9;
    CHECK_EQ_INT(qel_predicate_redact_metadata_keys(report, keys, &json, &len), code);
    if (code != 0) {
        CHECK(json == (char*)1 && len == 9);
        return;
    }
    CHECK_EQ_STR(json, expected);
    CHECK_EQ_INT(len, strlen(expected));
    qel_free_string(json);
}

static void redact_trace_case(const char* trace, const char* keys, int32_t code, const char* expected) {
    char* json = (char*)1;
    size_t len = 9;
    CHECK_EQ_INT(qel_predicate_redact_trace_metadata_keys(trace, keys, &json, &len), code);
    if (code != 0) {
        CHECK(json == (char*)1 && len == 9);
        return;
    }
    CHECK_EQ_STR(json, expected);
    qel_free_string(json);
}

#define STAT(label, e, m) "{\"evaluated\":" #e ",\"label\":\"" label "\",\"matched\":" #m "}"

static void test_redaction(void) {
    /* Two region values merge into one redacted entry; other labels stay; unknown fields go. */
    redact_report_case("{\"clause_stats\":[" STAT("MetadataEquals(region=eu)", 3, 2) "," STAT(
                           "MetadataEquals(region=us)", 4,
                           1) "," STAT("MetadataExists(region)", 5,
                                       5) "," STAT("Equals(software.region=eu)", 1,
                                                   1) "],\"matched\":2,\"total_candidates\":7,\"note\":\"x\"}",
                       "[\"region\",\"region\"]", 0,
                       "{\"clause_stats\":[" STAT("Equals(software.region=eu)", 1, 1) "," STAT(
                           "MetadataEquals(region=<redacted>)", 7,
                           3) "," STAT("MetadataExists(region)", 5, 5) "],\"matched\":2,\"total_candidates\":7}");
    /* A key holding the separator, and the shortest key that matches first. */
    redact_report_case(
        "{\"clause_stats\":[" STAT("MetadataEquals(a=b=c)", 1, 0) "]}", "[\"a=b\"]", 0,
        "{\"clause_stats\":[" STAT("MetadataEquals(a=b=<redacted>)", 1, 0) "],\"matched\":0,\"total_candidates\":0}");
    redact_report_case(
        "{\"clause_stats\":[" STAT("MetadataEquals(a=b=c)", 1, 0) "]}", "[\"a\",\"a=b\"]", 0,
        "{\"clause_stats\":[" STAT("MetadataEquals(a=<redacted>)", 1, 0) "],\"matched\":0,\"total_candidates\":0}");
    redact_report_case(
        "{\"clause_stats\":[" STAT("MetadataMatches(k contains \\\"v x\\\")", 1, 1) "," STAT(
            "MetadataNumericAtLeast(k >= 2.5)", 2, 0) "," STAT("MetadataMatches(k contains v)", 1, 0) "]}",
        "[\"k\"]", 0,
        "{\"clause_stats\":[" STAT("MetadataMatches(k contains \\\"<redacted>\\\")", 1, 1) "," STAT(
            "MetadataMatches(k contains v)", 1, 0) "," STAT("MetadataNumericAtLeast(k >= <redacted>)", 2,
                                                            0) "],\"matched\":0,\"total_candidates\":0}");
    /* No keys: labels stay, counts that are not non-negative integers become 0. */
    redact_report_case(
        "{\"clause_stats\":[{\"label\":\"MetadataEquals(region=eu)\",\"evaluated\":-1,\"matched\":2.5,"
        "\"x\":[]},{\"label\":\"Not\",\"evaluated\":1e2,\"matched\":18446744073709551615}],"
        "\"matched\":\"3\",\"total_candidates\":18446744073709551616}",
        "[]", 0,
        "{\"clause_stats\":[" STAT("MetadataEquals(region=eu)", 0, 0) "," STAT(
            "Not", 0, 18446744073709551615) "],\"matched\":0,\"total_candidates\":0}");
    static const char* const refused[] = {
        "{}",
        "{\"clause_stats\":{}}",
        "{\"clause_stats\":[{\"evaluated\":1}]}",
        "{\"clause_stats\":[{\"label\":5}]}",
        "{\"clause_stats\":[5]}",
        "[]",
        "{",
        "{\"clause_stats\":[]} x",
    };
    for (size_t i = 0; i < sizeof refused / sizeof refused[0]; ++i) redact_report_case(refused[i], "[]", -3, NULL);
    redact_report_case("{\"clause_stats\":[]}", "[1]", -3, NULL);
    redact_report_case("{\"clause_stats\":[]}", "{}", -3, NULL);
    redact_report_case("\xff", "[]", -2, NULL);
    redact_report_case("{\"clause_stats\":[]}", "[\"\xff\"]", -2, NULL);

    /* Traces: any shape is rewritten into the three keys. */
    redact_trace_case("5", "[]", 0, "{\"children\":[],\"label\":\"\",\"result\":null}");
    redact_trace_case("{\"label\":\"Not\",\"result\":false,\"children\":\"x\",\"more\":1}", "[]", 0,
                      "{\"children\":[],\"label\":\"Not\",\"result\":false}");
    redact_trace_case(
        "{\"label\":\"And(2 clauses)\",\"result\":true,\"children\":[{\"label\":\"MetadataEquals(region=eu)\","
        "\"result\":true,\"children\":[]},{\"label\":7,\"result\":[1]},3]}",
        "[\"region\"]", 0,
        "{\"children\":[{\"children\":[],\"label\":\"MetadataEquals(region=<redacted>)\",\"result\":true},"
        "{\"children\":[],\"label\":\"\",\"result\":[1]},{\"children\":[],\"label\":\"\",\"result\":null}],"
        "\"label\":\"And(2 clauses)\",\"result\":true}");
    redact_trace_case("{", "[]", -3, NULL);
    redact_trace_case("{}", "[null]", -3, NULL);
    /* 127 nested arrays read; 128 do not. */
    for (int depth = 127; depth <= 128; ++depth) {
        char text[300];
        for (int i = 0; i < depth; ++i) text[i] = '[';
        for (int i = 0; i < depth; ++i) text[depth + i] = ']';
        text[2 * depth] = 0;
        redact_trace_case(text, "[]", depth == 127 ? 0 : -3, "{\"children\":[],\"label\":\"\",\"result\":null}");
    }
    char* json = NULL;
    size_t len = 0;
    CHECK_EQ_INT(qel_predicate_redact_metadata_keys(NULL, "[]", &json, &len), -1);
    CHECK_EQ_INT(qel_predicate_redact_metadata_keys("{}", "[]", NULL, &len), -1);
    CHECK_EQ_INT(qel_predicate_redact_trace_metadata_keys("{}", NULL, &json, &len), -1);
    CHECK_EQ_INT(qel_predicate_redact_trace_metadata_keys("{}", "[]", &json, NULL), -1);
}

static int32_t where(const char* pred, char** value, size_t* value_len) {
    char* name = (char*)1;
    size_t name_len = 9;
    *value = (char*)1;
    *value_len = 9;
    const int32_t rc = qel_predicate_to_where_header(pred, &name, &name_len, value, value_len);
    if (rc == 0) {
        CHECK_EQ_STR(name, "qel-where");
        CHECK_EQ_INT(name_len, 9);
        CHECK_EQ_INT(*value_len, strlen(*value));
        qel_free_string(name);
    } else {
        CHECK(name == (char*)1 && name_len == 9 && *value == (char*)1 && *value_len == 9);
    }
    return rc;
}

static void test_where_header(void) {
    char* value = NULL;
    size_t len = 0;
    /* Canonical order and floats; the unreached node goes, the shared one is written per use. */
    CHECK_EQ_INT(where("{\"root_idx\":3,\"nodes\":[{\"threshold\":16,\"key\":" VRAM ",\"kind\":\"numeric_at_least\"},"
                       "{\"kind\":\"numeric_in_range\",\"max\":1e16,\"min\":0.000001,\"key\":" VRAM "},"
                       "{\"kind\":\"metadata_exists\",\"key\":\"unused\"},"
                       "{\"children\":[0,1,0],\"kind\":\"or\"}]}",
                       &value, &len),
                 0);
    CHECK_EQ_STR(value, "{\"nodes\":[{\"kind\":\"numeric_at_least\",\"key\":" VRAM
                        ",\"threshold\":16.0},"
                        "{\"kind\":\"numeric_in_range\",\"key\":" VRAM
                        ",\"min\":1e-6,\"max\":1e16},"
                        "{\"kind\":\"numeric_at_least\",\"key\":" VRAM
                        ",\"threshold\":16.0},"
                        "{\"kind\":\"or\",\"children\":[0,1,2]}],\"root_idx\":3}");
    qel_free_string(value);
    /* A root at node 0 that a later node names: only the root's own tree, root_idx 0. */
    CHECK_EQ_INT(where("[[{\"kind\":\"exists\",\"key\":" GPU "},{\"kind\":\"not\",\"child\":0}],0]", &value, &len), 0);
    CHECK_EQ_STR(value, "{\"nodes\":[{\"kind\":\"exists\",\"key\":" GPU "}],\"root_idx\":0}");
    qel_free_string(value);

    /* 4096 bytes are kept, 4097 refused. */
    static const char head[] = "{\"nodes\":[{\"kind\":\"metadata_exists\",\"key\":\"";
    static const char tail[] = "\"}],\"root_idx\":0}";
    const size_t frame = strlen(head) + strlen(tail);
    for (size_t total = 4096; total <= 4097; ++total) {
        char* pred = malloc(total + 1);
        CHECK(pred != NULL);
        memcpy(pred, head, strlen(head));
        memset(pred + strlen(head), 'k', total - frame);
        memcpy(pred + total - strlen(tail), tail, strlen(tail) + 1);
        CHECK_EQ_INT(strlen(pred), total);
        if (total == 4096) {
            CHECK_EQ_INT(where(pred, &value, &len), 0);
            CHECK_EQ_INT(len, 4096);
            CHECK_EQ_STR(value, pred);
            qel_free_string(value);
        } else {
            CHECK_EQ_INT(where(pred, &value, &len), -3);
        }
        free(pred);
    }
    CHECK_EQ_INT(where("{\"nodes\":[],\"root_idx\":0}", &value, &len), -3);
    CHECK_EQ_INT(where("\xc0\x80", &value, &len), -2);
    char* name = NULL;
    size_t name_len = 0;
    CHECK_EQ_INT(qel_predicate_to_where_header(NULL, &name, &name_len, &value, &len), -1);
    CHECK_EQ_INT(qel_predicate_to_where_header("x", NULL, &name_len, &value, &len), -1);
    CHECK_EQ_INT(qel_predicate_to_where_header("x", &name, NULL, &value, &len), -1);
    CHECK_EQ_INT(qel_predicate_to_where_header("x", &name, &name_len, NULL, &len), -1);
    CHECK_EQ_INT(qel_predicate_to_where_header("x", &name, &name_len, &value, NULL), -1);
}

int main(void) {
    test_evaluate_codes();
    test_traces();
    test_reports();
    test_redaction();
    test_where_header();
    printf("predicate debug: ok\n");
    return 0;
}

/* Capabilities, islands and NAT of mesh nodes, driven through libqel.so only with three nodes on
   127.0.0.1: A announces a full capability set and B finds it by filter, scope and best node; A
   publishes two islands, B matches them into a buffer of one and claims the best, C (which hears B's
   reservation) loses it, B releases it; reflexive-address overrides, a reflex probe between peers, a classification
   sweep, the traversal record's layout, and tables of refused input on every export. */
#define _POSIX_C_SOURCE 200809L
#include <pthread.h>
#include <stddef.h>
#include <sys/time.h>

#include "zere_support.h"

#define NODE_JSON "{\"bind_addr\":\"127.0.0.1:%d\",\"psk_hex\":\"" ZT_PSK "\",\"heartbeat_ms\":200}"

static ZereHandle* g_a;
static ZereHandle* g_b;
static ZereHandle* g_c;
static int g_port_a, g_port_b, g_port_c;
static uint64_t g_id_a, g_id_b, g_id_c;

static uint64_t now_unix_us(void) {
    struct timeval tv;
    gettimeofday(&tv, NULL);
    return (uint64_t)tv.tv_sec * 1000000u + (uint64_t)tv.tv_usec;
}

/* A text export's result, checked (NUL right after the length) and copied. */
static void take(int32_t rc, char* text, size_t len, char* buf, size_t cap) {
    CHECK_EQ_INT(rc, 0);
    CHECK(text != NULL);
    CHECK_EQ_INT(strlen(text), len);
    if (len >= cap) fprintf(stderr, "text of %zu bytes for a buffer of %zu: %s\n", len, cap, text);
    CHECK(len < cap);
    memcpy(buf, text, len + 1);
    qel_free_string(text);
}

static void find_nodes(ZereHandle* z, const char* filter, const char* scope, char* buf, size_t cap) {
    char* text = NULL;
    size_t len = 0;
    int32_t rc =
        scope ? qel_zere_find_nodes_scoped(z, filter, scope, &text, &len) : qel_zere_find_nodes(z, filter, &text, &len);
    take(rc, text, len, buf, cap);
}

static void nat_text(ZereHandle* z, int which, char* buf, size_t cap) {
    char* text = NULL;
    size_t len = 0;
    int32_t rc = which == 0 ? qel_zere_nat_type(z, &text, &len) : qel_zere_reflex_addr(z, &text, &len);
    take(rc, text, len, buf, cap);
}

static void peer_nat(ZereHandle* z, uint64_t peer, char* buf, size_t cap) {
    char* text = NULL;
    size_t len = 0;
    int32_t rc = qel_zere_peer_nat_type(z, peer, &text, &len);
    take(rc, text, len, buf, cap);
}

/* The fresh node: unclassified, no address, zero counters; a sweep without peers changes nothing and a
   probe to a node it has no session with is -131. */
static void fresh_node_checks(ZereHandle* z) {
    char buf[128];
    nat_text(z, 0, buf, sizeof buf);
    CHECK_EQ_STR(buf, "unknown");
    nat_text(z, 1, buf, sizeof buf);
    CHECK_EQ_STR(buf, "");
    CHECK_EQ_INT(qel_zere_reclassify_nat(z), 0);
    nat_text(z, 0, buf, sizeof buf);
    CHECK_EQ_STR(buf, "unknown");
    char* text = (char*)0x1;
    size_t len = 99;
    CHECK_EQ_INT(qel_zere_probe_reflex(z, 424242, &text, &len), QEL_ERR_ZERE_PEER_NOT_REACHABLE);
    CHECK(text == (char*)0x1 && len == 99);

    CHECK_EQ_INT(offsetof(TraversalStatsRecord, punches_failed), 16);
    CHECK_EQ_INT(offsetof(TraversalStatsRecord, port_mapping_renewals), 80);
    CHECK_EQ_INT(offsetof(TraversalStatsRecord, port_mapping_active), 88);
    CHECK_EQ_INT(offsetof(TraversalStatsRecord, port_mapping_external), 89);
    CHECK_EQ_INT(sizeof(TraversalStatsRecord), 160);
    TraversalStatsRecord rec;
    memset(&rec, 0xAB, sizeof rec);
    CHECK_EQ_INT(qel_zere_traversal_stats_v2(z, &rec), 0);
    const unsigned char* bytes = (const unsigned char*)&rec;
    for (size_t i = 0; i < 153; ++i) CHECK_EQ_INT(bytes[i], 0);
    for (size_t i = 153; i < sizeof rec; ++i) CHECK_EQ_INT(bytes[i], 0xAB); /* padding untouched */
    uint64_t attempted = 7, succeeded = 7;
    CHECK_EQ_INT(qel_zere_traversal_stats(z, &attempted, &succeeded, NULL), 0);
    CHECK(attempted == 0 && succeeded == 0);
    CHECK_EQ_INT(qel_zere_traversal_stats(z, NULL, NULL, NULL), 0);
}

static const char* kFullSet =
    "{\"hardware\":{\"cpu_cores\":8,\"memory_gb\":64,\"gpu\":{\"vendor\":\"NVIDIA\",\"model\":\"H100\",\"vram_gb\":80},"
    "\"additional_gpus\":[],\"accelerators\":[{\"kind\":\"npu\",\"model\":\"x\",\"memory_gb\":null}]},"
    "\"software\":{\"os\":\"linux\",\"runtimes\":[[\"python\",\"3.12\"]],\"cuda_version\":\"12.4\"},"
    "\"models\":[{\"model_id\":\"llama\",\"family\":\"llama\",\"context_length\":8192,\"modalities\":[\"Text\",\"tool_"
    "use\"],"
    "\"tokens_per_sec\":500,\"loaded\":true}],"
    "\"tools\":[{\"tool_id\":\"grep\",\"name\":\"grep\",\"input_schema\":\"{}\",\"requires\":[\"fs\"]}],"
    "\"tags\":[\"gpu-box\",\"scope:tenant:acme\",\"scope:region:\",\"\"],"
    "\"limits\":{\"max_concurrent_requests\":4}}";

static void capabilities(void) {
    char buf[256];
    char want[64];
    /* B indexes nothing beyond the empty base sets its peers greeted it with. */
    find_nodes(g_b, "{\"require_tags\":[\"gpu-box\"]}", NULL, buf, sizeof buf);
    CHECK_EQ_STR(buf, "[]");

    /* Records signed by B and C (reservations) are verified with the keys of their announcements. */
    CHECK_EQ_INT(qel_zere_announce_capabilities(g_b, "{\"tags\":[\"scope:tenant:bee\"]}"), 0);
    CHECK_EQ_INT(qel_zere_announce_capabilities(g_c, "{\"tags\":[\"scope:tenant:sea\"]}"), 0);
    CHECK_EQ_INT(qel_zere_announce_capabilities(g_a, kFullSet), 0);
    snprintf(want, sizeof want, "[%llu]", (unsigned long long)g_id_a);
    const double deadline = zt_now_ms() + 10000.0;
    for (;;) {
        find_nodes(g_b, "{\"gpu_vendor\":\"nvidia\",\"require_models\":[\"llama\"],\"require_tools\":[\"grep\"]}", NULL,
                   buf, sizeof buf);
        if (strcmp(buf, want) == 0) break;
        CHECK(zt_now_ms() < deadline);
        zt_sleep_ms(20);
    }
    find_nodes(g_b, "{\"require_tags\":[\"gpu-box\"],\"min_memory_gb\":32}", NULL, buf, sizeof buf);
    CHECK_EQ_STR(buf, want);
    find_nodes(g_b, "{\"min_memory_gb\":65}", NULL, buf, sizeof buf);
    CHECK_EQ_STR(buf, "[]");
    find_nodes(g_b, "{}", "{\"kind\":\"tenant\",\"tenant\":\"acme\"}", buf, sizeof buf);
    CHECK_EQ_STR(buf, want);
    find_nodes(g_b, "{}", "{\"kind\":\"tenants\",\"tenants\":[\"\",\"zeta\"]}", buf, sizeof buf);
    CHECK_EQ_STR(buf, "[]");

    uint64_t id = 777;
    int32_t found = 9;
    CHECK_EQ_INT(
        qel_zere_find_best_node(g_b, "{\"filter\":{\"require_gpu\":true},\"prefer_more_vram\":3}", &id, &found), 0);
    CHECK(found == 1 && id == g_id_a);
    id = 777;
    CHECK_EQ_INT(qel_zere_find_best_node(g_b, "{\"filter\":{\"require_tags\":[\"nope\"]}}", &id, &found), 0);
    CHECK(found == 0 && id == 777);
    CHECK_EQ_INT(qel_zere_find_best_node_scoped(g_b, "{}", "{\"kind\":\"tenant\",\"tenant\":\"acme\"}", &id, &found),
                 0);
    CHECK(found == 1 && id == g_id_a);
    id = 777;
    CHECK_EQ_INT(qel_zere_find_best_node_scoped(g_b, "{}", "{\"kind\":\"tenant\",\"tenant\":\"zeta\"}", &id, &found),
                 0);
    CHECK(found == 0 && id == 777);

    /* Codes, in their order. */
    char* text = (char*)0x1;
    size_t len = 5;
    CHECK_EQ_INT(qel_zere_find_nodes_scoped(g_b, "{}", "{\"kind\":\"Any\"}", &text, &len), QEL_ERR_ZERE_SCOPE);
    CHECK_EQ_INT(
        qel_zere_find_nodes_scoped(g_b, "{\"require_modalities\":[\"smell\"]}", "{\"kind\":\"Any\"}", &text, &len),
        QEL_ERR_MALFORMED);
    CHECK_EQ_INT(qel_zere_find_nodes_scoped(g_b, "not json", "\xC3\x28", &text, &len), QEL_ERR_INVALID_UTF8);
    CHECK_EQ_INT(qel_zere_find_nodes_scoped(g_b, "{}", "{}", &text, &len), QEL_ERR_MALFORMED);
    CHECK_EQ_INT(qel_zere_find_best_node_scoped(g_b, "{\"prefer_more_vram\":\"1\"}", "{\"kind\":\"Any\"}", &id, &found),
                 QEL_ERR_MALFORMED);
    CHECK_EQ_INT(qel_zere_find_best_node_scoped(g_b, "{}", "{\"kind\":\"tenant\"}", &id, &found), QEL_ERR_ZERE_SCOPE);
    CHECK(text == (char*)0x1 && len == 5 && id == 777);

    const char* refused_sets[] = {"",
                                  "null",
                                  "[1]",
                                  "{} {}",
                                  "{\"models\":null}",
                                  "{\"tags\":[],\"tags\":[]}",
                                  "{\"hardware\":{\"gpu\":{\"vram_gb\":1.5}}}",
                                  "{\"hardware\":{\"memory_gb\":-1}}",
                                  "{\"hardware\":{\"storage_gb\":18446744073709551616}}",
                                  "{\"models\":[{\"modalities\":[\"smell\"]}]}",
                                  "{\"tools\":[{\"input_schema\":{}}]}"};
    for (size_t i = 0; i < sizeof refused_sets / sizeof *refused_sets; ++i)
        CHECK_EQ_INT(qel_zere_announce_capabilities(g_a, refused_sets[i]), QEL_ERR_MALFORMED);
    CHECK_EQ_INT(qel_zere_announce_capabilities(g_a, "\xC3\x28"), QEL_ERR_INVALID_UTF8);
    /* The refusals left A's announcement as it was. */
    find_nodes(g_b, "{\"require_gpu\":true}", NULL, buf, sizeof buf);
    CHECK_EQ_STR(buf, want);
}

static uint64_t match(ZereHandle* z, const char* criteria, uint64_t* ids, size_t cap) {
    uint64_t count = 12345;
    CHECK_EQ_INT(qel_zere_match_islands(z, criteria, ids, cap, &count), 0);
    return count;
}

static void islands(void) {
    uint64_t peers = 99;
    CHECK_EQ_INT(qel_zere_publish_island_topology(g_a,
                                                  "{\"id\":11,\"units\":[3,1,3,2],\"capabilities\":[\"llama\"],"
                                                  "\"load\":0.25,\"p50_latency_us\":900}",
                                                  &peers),
                 0);
    CHECK_EQ_INT(peers, 1); /* B */
    CHECK_EQ_INT(qel_zere_publish_island_topology(g_a, "[12,[1],[],1]", NULL), 0);
    /* A matches its own islands at once; B once the records arrive. */
    uint64_t ids[4] = {0, 0, 0, 0};
    CHECK_EQ_INT(match(g_a, "{}", ids, 4), 2);
    CHECK(ids[0] == 11 && ids[1] == 12);
    const double deadline = zt_now_ms() + 10000.0;
    while (match(g_b, "{}", NULL, 0) != 2) {
        CHECK(zt_now_ms() < deadline);
        zt_sleep_ms(20);
    }
    ids[0] = ids[1] = 0;
    CHECK_EQ_INT(match(g_b, "{}", ids, 1), 2);
    CHECK(ids[0] == 11 && ids[1] == 0);
    CHECK_EQ_INT(match(g_b, "{\"selection\":\"pack\"}", ids, 2), 2);
    CHECK(ids[0] == 12 && ids[1] == 11);
    CHECK_EQ_INT(match(g_b, "{\"min_units\":3,\"require_all\":[\"llama\"],\"max_p50_latency_us\":900}", ids, 2), 1);
    CHECK(ids[0] == 11);
    CHECK_EQ_INT(match(g_b, "{\"selection\":\"load_band\",\"load_band_target\":0.9}", ids, 2), 2);
    CHECK(ids[0] == 12);
    CHECK_EQ_INT(match(g_b, "{\"tags_all\":[\"no-such-tag\"]}", ids, 2), 0);

    /* B claims the best island; C, which hears B's reservation, loses it. */
    const uint64_t until = now_unix_us() + 60u * 1000000u;
    int32_t claimed = 7;
    uint64_t island = 7;
    CHECK_EQ_INT(qel_zere_claim_island(g_b, "{\"min_units\":3}", until, &claimed, &island), 0);
    CHECK(claimed == 1 && island == 11);
    CHECK_EQ_INT(qel_zere_claim_island(g_b, "{\"min_units\":99}", until, &claimed, &island), 0);
    CHECK(claimed == 0 && island == 0);
    zt_sleep_ms(500); /* B's record is on its way to C over loopback */
    int32_t outcome = 7;
    CHECK_EQ_INT(qel_zere_reserve_island(g_c, 11, until, &outcome), 0);
    CHECK_EQ_INT(outcome, 1);
    CHECK_EQ_INT(qel_zere_release_island(g_c, 11, &outcome), 0); /* held by B: lost, nothing sent */
    CHECK_EQ_INT(outcome, 1);
    /* Islands held elsewhere are still matched (A has B's reservation too). */
    CHECK_EQ_INT(match(g_a, "{}", NULL, 0), 2);
    CHECK_EQ_INT(qel_zere_release_island(g_b, 11, &outcome), 0);
    CHECK_EQ_INT(outcome, 0);
    CHECK_EQ_INT(qel_zere_release_island(g_b, 11, &outcome), 0);
    CHECK_EQ_INT(outcome, 1);
    CHECK_EQ_INT(qel_zere_reserve_island(g_b, 12, until, &outcome), 0);
    CHECK_EQ_INT(outcome, 0);
    CHECK_EQ_INT(qel_zere_release_island(g_b, 12, &outcome), 0);
    CHECK_EQ_INT(outcome, 0);

    const char* refused_criteria[] = {"{\"selection\":\"Pack\"}",
                                      "{\"selection\":\"\"}",
                                      "{\"min_units\":null}",
                                      "{\"min_units\":-1}",
                                      "{\"min_units\":1.5}",
                                      "{\"max_p50_latency_us\":4294967296}",
                                      "{\"tags_all\":null}",
                                      "{\"tag_groups_all\":[[1]]}",
                                      "{\"region\":\"a\",\"region\":\"b\"}",
                                      "[[],[],[],null,0,null,null,[],[],null,null,null,1]",
                                      "{} x",
                                      ""};
    for (size_t i = 0; i < sizeof refused_criteria / sizeof *refused_criteria; ++i) {
        uint64_t count = 555;
        CHECK_EQ_INT(qel_zere_match_islands(g_b, refused_criteria[i], ids, 2, &count), QEL_ERR_ZERE_ISLAND_JSON);
        CHECK_EQ_INT(count, 555);
        claimed = 3;
        CHECK_EQ_INT(qel_zere_claim_island(g_b, refused_criteria[i], until, &claimed, &island),
                     QEL_ERR_ZERE_ISLAND_JSON);
        CHECK(claimed == 0 && island == 0);
    }
    CHECK_EQ_INT(
        match(g_b, "{\"max_load\":null,\"tag_groups_all\":[[],[\"gpu-box\",\"x\"]],\"unknown\":[{}]}", NULL, 0), 2);
    CHECK_EQ_INT(match(g_b, "{\"max_load\":1}", NULL, 0), 2);
    CHECK_EQ_INT(qel_zere_match_islands(g_b, "\xC3\x28", NULL, 0, &peers), QEL_ERR_INVALID_UTF8);

    const char* refused_records[] = {"{}",
                                     "[]",
                                     "{\"id\":-1}",
                                     "{\"id\":1.5}",
                                     "{\"id\":1,\"units\":[4294967296]}",
                                     "[1,[],[],0,0,0]",
                                     "{\"id\":1,\"id\":2}",
                                     "{\"id\":1,\"load\":null}",
                                     "{\"id\":1,\"load\":1e39}",
                                     "{\"id\":1} x"};
    for (size_t i = 0; i < sizeof refused_records / sizeof *refused_records; ++i) {
        peers = 77;
        CHECK_EQ_INT(qel_zere_publish_island_topology(g_a, refused_records[i], &peers), QEL_ERR_ZERE_ISLAND_JSON);
        CHECK_EQ_INT(peers, 77);
    }
    CHECK_EQ_INT(match(g_a, "{}", NULL, 0), 2);
}

static void nat(void) {
    char buf[128];
    char want[64];
    /* Overrides in the address notation only. */
    CHECK_EQ_INT(qel_zere_set_reflex_override(g_a, "203.0.113.7:4000"), 0);
    nat_text(g_a, 0, buf, sizeof buf);
    CHECK_EQ_STR(buf, "open");
    nat_text(g_a, 1, buf, sizeof buf);
    CHECK_EQ_STR(buf, "203.0.113.7:4000");
    CHECK_EQ_INT(qel_zere_set_reflex_override(g_a, "[2001:db8:0:0::7]:4000"), 0);
    nat_text(g_a, 1, buf, sizeof buf);
    CHECK_EQ_STR(buf, "[2001:db8::7]:4000");
    CHECK_EQ_INT(qel_zere_set_reflex_override(g_a, "[fe80::1%3]:9"), 0);
    nat_text(g_a, 1, buf, sizeof buf);
    CHECK_EQ_STR(buf, "[fe80::1%3]:9");
    const char* refused[] = {
        "203.0.113.7",   "localhost:4000", " 203.0.113.7:4000", "203.0.113.7:4000 ", "203.0.113.7:65536", "",
        "[::1%lo]:4000", "[::1]",          "2001:db8::7:4000",  "203.0.113.7:-1",    "[::1%]:4",          "1.2.3:4"};
    for (size_t i = 0; i < sizeof refused / sizeof *refused; ++i)
        CHECK_EQ_INT(qel_zere_set_reflex_override(g_a, refused[i]), QEL_ERR_ZERE_BUILD);
    CHECK_EQ_INT(qel_zere_set_reflex_override(g_a, "\xC3\x28"), QEL_ERR_INVALID_UTF8);
    nat_text(g_a, 1, buf, sizeof buf);
    CHECK_EQ_STR(buf, "[fe80::1%3]:9");
    CHECK_EQ_INT(qel_zere_clear_reflex_override(g_a), 0);
    nat_text(g_a, 0, buf, sizeof buf);
    CHECK_EQ_STR(buf, "unknown");
    nat_text(g_a, 1, buf, sizeof buf);
    CHECK_EQ_STR(buf, "");
    CHECK_EQ_INT(qel_zere_clear_reflex_override(g_a), 0);

    /* A peer that never announced reads "unknown"; A's announcement carried its NAT tag. */
    peer_nat(g_b, g_id_c, buf, sizeof buf);
    CHECK_EQ_STR(buf, "unknown");
    peer_nat(g_b, 0, buf, sizeof buf);
    CHECK_EQ_STR(buf, "unknown");
    CHECK_EQ_INT(qel_zere_set_reflex_override(g_a, "203.0.113.7:4000"), 0);
    CHECK_EQ_INT(qel_zere_announce_capabilities(g_a, "{}"), 0);
    const double deadline = zt_now_ms() + 10000.0;
    for (;;) {
        peer_nat(g_b, g_id_a, buf, sizeof buf);
        if (strcmp(buf, "open") == 0) break;
        CHECK(zt_now_ms() < deadline);
        zt_sleep_ms(20);
    }
    /* The new set replaced the old one: nothing of the first text is merged in. */
    char list[64];
    find_nodes(g_b, "{\"require_gpu\":true}", NULL, list, sizeof list);
    CHECK_EQ_STR(list, "[]");
    CHECK_EQ_INT(qel_zere_clear_reflex_override(g_a), 0);

    /* B asks A from where it sees B. */
    char* text = NULL;
    size_t len = 0;
    const int32_t probed = qel_zere_probe_reflex(g_b, g_id_a, &text, &len);
    take(probed, text, len, buf, sizeof buf);
    snprintf(want, sizeof want, "127.0.0.1:%d", g_port_b);
    CHECK_EQ_STR(buf, want);
    nat_text(g_b, 0, buf, sizeof buf);
    CHECK_EQ_STR(buf, "unknown"); /* a probe changes no state */

    /* B has two peers that both see its bound address: "open". */
    CHECK_EQ_INT(qel_zere_reclassify_nat(g_b), 0);
    nat_text(g_b, 0, buf, sizeof buf);
    CHECK_EQ_STR(buf, "open");
    nat_text(g_b, 1, buf, sizeof buf);
    snprintf(want, sizeof want, "127.0.0.1:%d", g_port_b);
    CHECK_EQ_STR(buf, want);
}

/* Every export of this family with handle `z` and valid other arguments returns `code`. */
static void every_export_refuses(ZereHandle* z, int32_t code) {
    char* text = (char*)0x1;
    size_t len = 3;
    uint64_t id = 5, count = 5;
    int32_t found = 5, outcome = 5;
    TraversalStatsRecord rec;
    memset(&rec, 0xCD, sizeof rec);
    CHECK_EQ_INT(qel_zere_announce_capabilities(z, "{}"), code);
    CHECK_EQ_INT(qel_zere_find_nodes(z, "{}", &text, &len), code);
    CHECK_EQ_INT(qel_zere_find_nodes_scoped(z, "{}", "{\"kind\":\"any\"}", &text, &len), code);
    CHECK_EQ_INT(qel_zere_find_best_node(z, "{}", &id, &found), code);
    CHECK_EQ_INT(qel_zere_find_best_node_scoped(z, "{}", "{\"kind\":\"any\"}", &id, &found), code);
    CHECK_EQ_INT(qel_zere_match_islands(z, "{}", &id, 1, &count), code);
    CHECK_EQ_INT(qel_zere_claim_island(z, "{}", 1, &found, &id), code);
    if (code == QEL_ERR_HANDLE_CLOSED) CHECK(found == 0 && id == 0); /* zeroed once the pointers passed */
    CHECK(found == 0 || found == 5);
    id = 5;
    found = 5;
    CHECK_EQ_INT(qel_zere_reserve_island(z, 1, 1, &outcome), code);
    CHECK_EQ_INT(qel_zere_release_island(z, 1, &outcome), code);
    CHECK_EQ_INT(qel_zere_publish_island_topology(z, "{\"id\":1}", &count), code);
    CHECK_EQ_INT(qel_zere_nat_type(z, &text, &len), code);
    CHECK_EQ_INT(qel_zere_peer_nat_type(z, 1, &text, &len), code);
    CHECK_EQ_INT(qel_zere_reflex_addr(z, &text, &len), code);
    CHECK_EQ_INT(qel_zere_set_reflex_override(z, "1.2.3.4:5"), code);
    CHECK_EQ_INT(qel_zere_clear_reflex_override(z), code);
    CHECK_EQ_INT(qel_zere_probe_reflex(z, 1, &text, &len), code);
    CHECK_EQ_INT(qel_zere_reclassify_nat(z), code);
    CHECK_EQ_INT(qel_zere_traversal_stats(z, &id, &count, NULL), code);
    CHECK_EQ_INT(qel_zere_traversal_stats_v2(z, &rec), code);
    CHECK(text == (char*)0x1 && len == 3 && id == 5 && count == 5 && found == 5 && outcome == 5);
    CHECK_EQ_INT(((unsigned char*)&rec)[0], 0xCD);
}

static void null_out_pointers(ZereHandle* z) {
    char* text = NULL;
    size_t len = 0;
    uint64_t id = 5;
    int32_t found = 5;
    CHECK_EQ_INT(qel_zere_announce_capabilities(z, NULL), QEL_ERR_NULL_POINTER);
    CHECK_EQ_INT(qel_zere_find_nodes(z, "{}", &text, NULL), QEL_ERR_NULL_POINTER);
    CHECK_EQ_INT(qel_zere_find_nodes(z, NULL, &text, &len), QEL_ERR_NULL_POINTER);
    CHECK_EQ_INT(qel_zere_find_nodes_scoped(z, "{}", NULL, &text, &len), QEL_ERR_NULL_POINTER);
    CHECK_EQ_INT(qel_zere_find_best_node(z, "{}", NULL, &found), QEL_ERR_NULL_POINTER);
    CHECK_EQ_INT(qel_zere_find_best_node_scoped(z, "{}", "{\"kind\":\"any\"}", &id, NULL), QEL_ERR_NULL_POINTER);
    CHECK_EQ_INT(qel_zere_match_islands(z, "{}", NULL, 0, NULL), QEL_ERR_NULL_POINTER);
    CHECK_EQ_INT(qel_zere_claim_island(z, "{}", 1, NULL, &id), QEL_ERR_NULL_POINTER);
    CHECK_EQ_INT(id, 5); /* the other out-value is untouched */
    CHECK_EQ_INT(qel_zere_claim_island(z, NULL, 1, &found, &id), QEL_ERR_NULL_POINTER);
    CHECK_EQ_INT(qel_zere_reserve_island(z, 1, 1, NULL), QEL_ERR_NULL_POINTER);
    CHECK_EQ_INT(qel_zere_release_island(z, 1, NULL), QEL_ERR_NULL_POINTER);
    CHECK_EQ_INT(qel_zere_publish_island_topology(z, NULL, NULL), QEL_ERR_NULL_POINTER);
    CHECK_EQ_INT(qel_zere_nat_type(z, NULL, &len), QEL_ERR_NULL_POINTER);
    CHECK_EQ_INT(qel_zere_peer_nat_type(z, 1, &text, NULL), QEL_ERR_NULL_POINTER);
    CHECK_EQ_INT(qel_zere_reflex_addr(z, NULL, NULL), QEL_ERR_NULL_POINTER);
    CHECK_EQ_INT(qel_zere_set_reflex_override(z, NULL), QEL_ERR_NULL_POINTER);
    CHECK_EQ_INT(qel_zere_probe_reflex(z, 1, NULL, &len), QEL_ERR_NULL_POINTER);
    CHECK_EQ_INT(qel_zere_traversal_stats_v2(z, NULL), QEL_ERR_NULL_POINTER);
    CHECK(found == 5);
}

int main(void) {
    g_a = zt_node(NODE_JSON, &g_port_a);
    g_b = zt_node(NODE_JSON, &g_port_b);
    g_c = zt_node(NODE_JSON, &g_port_c);
    g_id_a = qel_zere_node_id(g_a);
    g_id_b = qel_zere_node_id(g_b);
    g_id_c = qel_zere_node_id(g_c);
    fresh_node_checks(g_c);
    every_export_refuses(NULL, QEL_ERR_NULL_POINTER);
    null_out_pointers(g_c);
    /* A block of another kind, live or freed, is refused as NULL is. */
    RedexHandle* redex = qel_redex_new(NULL);
    every_export_refuses((ZereHandle*)redex, QEL_ERR_NULL_POINTER);
    qel_redex_free(redex);
    every_export_refuses((ZereHandle*)redex, QEL_ERR_NULL_POINTER);

    /* A line, A - B - C: each node hears every announcement of a direct peer from that peer first,
       which is what binds the peer's key for verifying its island records. */
    zt_link(g_a, g_b, g_port_b);
    zt_link(g_c, g_b, g_port_b);
    CHECK_EQ_INT(qel_zere_start(g_a), 0);
    CHECK_EQ_INT(qel_zere_start(g_b), 0);
    CHECK_EQ_INT(qel_zere_start(g_c), 0);

    capabilities();
    islands();
    nat();

    /* After a shutdown the local reads still answer; what waits on the node reports its failure. */
    CHECK_EQ_INT(qel_zere_shutdown(g_c), 0);
    char buf[256]; /* three ids of up to 20 digits each */
    find_nodes(g_c, "{}", NULL, buf, sizeof buf);
    CHECK_EQ_INT(qel_zere_announce_capabilities(g_c, "{}"), QEL_ERR_ZERE_ANNOUNCE);
    int32_t claimed = 5;
    uint64_t island = 5;
    CHECK_EQ_INT(qel_zere_claim_island(g_c, "{}", 1, &claimed, &island), QEL_ERR_ZERE_CONNECTION);
    CHECK(claimed == 0 && island == 0);
    CHECK_EQ_INT(qel_zere_reclassify_nat(g_c), 0);

    qel_zere_free(g_a);
    qel_zere_free(g_b);
    qel_zere_free(g_c);
    every_export_refuses(g_a, QEL_ERR_HANDLE_CLOSED);
    every_export_refuses(g_c, QEL_ERR_HANDLE_CLOSED);
    null_out_pointers(g_b); /* NULL pointers are -1 even on a closed handle */
    printf("zere capabilities: ok\n");
    return 0;
}

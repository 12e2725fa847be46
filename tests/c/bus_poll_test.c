/* The poll exports: request validation, response shape, caller-buffer rules, cursors and the
   PollResult record. The bus here has no storing adapter, so every page is empty: what a page of
   stored events looks like is checked where an adapter keeps them. */
#include "check.h"

static const char kEmptyPage[] = "{\"events\":[],\"next_id\":null,\"has_more\":false,\"count\":0,\"parse_errors\":0}";

/* Standard base64 with padding, enough for building cursors in tests. */
static void base64(const char* in, char* out) {
    static const char a[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    size_t n = strlen(in), o = 0;
    for (size_t i = 0; i < n; i += 3) {
        unsigned v = (unsigned)(unsigned char)in[i] << 16;
        if (i + 1 < n) v |= (unsigned)(unsigned char)in[i + 1] << 8;
        if (i + 2 < n) v |= (unsigned char)in[i + 2];
        out[o++] = a[(v >> 18) & 63];
        out[o++] = a[(v >> 12) & 63];
        out[o++] = i + 1 < n ? a[(v >> 6) & 63] : '=';
        out[o++] = i + 2 < n ? a[v & 63] : '=';
    }
    out[o] = '\0';
}

static void test_requests(BusHandle* h) {
    char buf[1024];
    static const struct {
        const char* request;
        int32_t expected; /* 0: success with the empty page */
    } cases[] = {
        {NULL, 0},
        {"{}", 0},
        {" {\"limit\": null} ", 0},
        {"{\"limit\": 0}", 0},
        {"{\"limit\": 18446744073709551615}", 0},
        {"{\"cursor\": null, \"ordering\": null, \"filter\": null, \"shards\": null}", 0},
        {"{\"ordering\": \"insertion_ts\"}", 0},
        {"{\"ordering\": \"none\", \"shards\": [1, 0, 1]}", 0},
        {"{\"shards\": []}", 0},
        {"{\"filter\": {\"path\": \"kind\", \"value\": \"click\"}}", 0},
        {"{\"filter\": {\"$or\": [{\"path\": \"a\", \"value\": 1}, {\"$not\": {\"path\": \"b\", \"value\": 2}}]}}", 0},
        {"{\"limit\": 10, \"colour\": 1}", QEL_ERR_MALFORMED},
        {"{\"Limit\": 10}", QEL_ERR_MALFORMED},
        {"{\"limit\": -1}", QEL_ERR_MALFORMED},
        {"{\"limit\": 1.5}", QEL_ERR_MALFORMED},
        {"{\"limit\": 1e2}", QEL_ERR_MALFORMED},
        {"{\"limit\": \"10\"}", QEL_ERR_MALFORMED},
        {"{\"limit\": 18446744073709551616}", QEL_ERR_MALFORMED},
        {"{\"ordering\": \"desc\"}", QEL_ERR_MALFORMED},
        {"{\"shards\": [70000]}", QEL_ERR_MALFORMED},
        {"{\"shards\": [-1]}", QEL_ERR_MALFORMED},
        {"{\"shards\": 1}", QEL_ERR_MALFORMED},
        {"{\"cursor\": 5}", QEL_ERR_MALFORMED},
        {"{\"filter\": 7}", QEL_ERR_MALFORMED},
        {"[]", QEL_ERR_MALFORMED},
        {"", QEL_ERR_MALFORMED},
        {"{} {}", QEL_ERR_MALFORMED},
        {"{\"cursor\": \"\xff\"}", QEL_ERR_INVALID_UTF8},
    };
    for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
        memset(buf, 'Z', sizeof buf);
        int32_t r = qel_poll(h, cases[i].request, buf, sizeof buf);
        if (cases[i].expected == 0) {
            if (r != (int32_t)strlen(kEmptyPage)) fprintf(stderr, "case %zu -> %d\n", i, r);
            CHECK_EQ_INT(r, strlen(kEmptyPage));
            CHECK_EQ_STR(buf, kEmptyPage);
        } else {
            if (r != cases[i].expected) fprintf(stderr, "case %zu -> %d\n", i, r);
            CHECK_EQ_INT(r, cases[i].expected);
            CHECK(buf[0] == 'Z');
        }
    }
    /* A request is checked before the capacity. */
    CHECK_EQ_INT(qel_poll(h, "{\"limit\": -1}", buf, 10), QEL_ERR_MALFORMED);

    CHECK_EQ_INT(qel_poll(h, NULL, NULL, sizeof buf), QEL_ERR_NULL_POINTER);
    CHECK_EQ_INT(qel_poll(NULL, NULL, buf, sizeof buf), QEL_ERR_NULL_POINTER);
    CHECK_EQ_INT(qel_poll(misaligned(h), NULL, buf, sizeof buf), QEL_ERR_NULL_POINTER);
    /* A cursor that is not ours fails the poll. */
    CHECK_EQ_INT(qel_poll(h, "{\"cursor\": \"not a cursor!\"}", buf, sizeof buf), QEL_ERR_POLL_FAILED);
}

static void test_capacity(BusHandle* h) {
    char buf[600];
    /* Below 256 bytes nothing is polled or written. */
    memset(buf, 'Z', sizeof buf);
    CHECK_EQ_INT(qel_poll(h, NULL, buf, 255), QEL_ERR_BUFFER_TOO_SMALL);
    CHECK(buf[0] == 'Z');
    CHECK_EQ_INT(qel_poll(h, NULL, buf, 0), QEL_ERR_BUFFER_TOO_SMALL);
    CHECK_EQ_INT(qel_poll(h, NULL, buf, 256), strlen(kEmptyPage));
    CHECK_EQ_STR(buf, kEmptyPage);

    /* A long cursor makes a response of 256 bytes or more: a capacity of exactly its length leaves
       no room for the NUL; one byte more succeeds. */
    char position[301];
    memset(position, 'p', 300);
    position[300] = '\0';
    char map[400], cursor[600], request[700];
    snprintf(map, sizeof map, "{\"0\":\"%s\"}", position);
    base64(map, cursor);
    snprintf(request, sizeof request, "{\"cursor\": \"%s\", \"limit\": 5}", cursor);

    char expected[700];
    snprintf(expected, sizeof expected,
             "{\"events\":[],\"next_id\":\"%s\",\"has_more\":false,\"count\":0,\"parse_errors\":0}", cursor);
    const size_t len = strlen(expected);
    CHECK(len >= 256 && len < sizeof buf);
    memset(buf, 'Z', sizeof buf);
    CHECK_EQ_INT(qel_poll(h, request, buf, len), QEL_ERR_BUFFER_TOO_SMALL);
    /* The diagnostic carries the same cursor and is longer still, so nothing fits: nothing written. */
    CHECK(buf[0] == 'Z');
    CHECK_EQ_INT(qel_poll(h, request, buf, len + 1), len);
    CHECK_EQ_STR(buf, expected);
}

static void test_cursor_pages(BusHandle* h) {
    /* Page by page with a filter, following next_id until has_more is false. */
    char cursor_text[128];
    base64("{\"0\":\"5\",\"1\":\"7\"}", cursor_text);
    char request[512], buf[1024];
    snprintf(request, sizeof request, "{\"limit\": 2, \"cursor\": \"%s\", \"filter\": {\"path\": \"k\", \"value\": 1}}",
             cursor_text);
    int pages = 0;
    for (;;) {
        int32_t n = qel_poll(h, request, buf, sizeof buf);
        CHECK(n > 0);
        CHECK_EQ_INT(n, strlen(buf));
        ++pages;
        /* No progress: the cursor comes back as it went in. */
        CHECK(strstr(buf, cursor_text) != NULL);
        CHECK(strstr(buf, "\"count\":0,") != NULL);
        if (strstr(buf, "\"has_more\":false") != NULL) break;
        CHECK(pages < 100);
    }
    CHECK_EQ_INT(pages, 1);
}

static void test_poll_ex(BusHandle* h) {
    PollResult pr;
    memset(&pr, 0x5A, sizeof pr);
    CHECK_EQ_INT(qel_poll_ex(h, 100, NULL, &pr), 0);
    CHECK(pr.events == NULL && pr.count == 0 && pr.next_id == NULL && pr.has_more == 0);
    qel_free_poll_result(&pr);
    qel_free_poll_result(&pr);
    qel_free_poll_result(NULL);

    /* With a cursor the page hands it back as next_id (a heap string freed with the record). */
    char cursor[128];
    base64("{\"1\":\"42\"}", cursor);
    uint64_t pages = 0;
    const char* from = cursor;
    char next[256];
    for (;;) {
        CHECK_EQ_INT(qel_poll_ex(h, 3, from, &pr), 0);
        ++pages;
        CHECK(pr.count == 0 && pr.events == NULL);
        CHECK(pr.next_id != NULL);
        CHECK_EQ_STR(pr.next_id, cursor);
        const int more = pr.has_more != 0;
        snprintf(next, sizeof next, "%s", pr.next_id);
        from = next;
        qel_free_poll_result(&pr);
        CHECK(pr.events == NULL && pr.count == 0 && pr.next_id == NULL && pr.has_more == 0);
        if (!more) break;
        CHECK(pages < 100);
    }

    /* A cursor that is not UTF-8 is treated as absent. */
    CHECK_EQ_INT(qel_poll_ex(h, 3, "\xff\xfe", &pr), 0);
    CHECK(pr.next_id == NULL && pr.count == 0);
    qel_free_poll_result(&pr);

    /* A cursor we cannot read fails the poll and leaves the record untouched. */
    memset(&pr, 0x5A, sizeof pr);
    CHECK_EQ_INT(qel_poll_ex(h, 3, "not a cursor!", &pr), QEL_ERR_POLL_FAILED);
    CHECK(pr.count == 0x5A5A5A5A5A5A5A5Aull);

    /* The largest limit whose event array size fits a signed 64-bit count is accepted. */
    CHECK_EQ_INT(qel_poll_ex(h, 192153584101141162ull, NULL, &pr), 0);
    qel_free_poll_result(&pr);
    CHECK_EQ_INT(qel_poll_ex(h, 192153584101141163ull, NULL, &pr), QEL_ERR_TOO_LARGE);
    CHECK_EQ_INT(qel_poll_ex(h, UINT64_MAX, NULL, &pr), QEL_ERR_TOO_LARGE);
    CHECK_EQ_INT(qel_poll_ex(h, 0, NULL, &pr), 0);
    qel_free_poll_result(&pr);

    CHECK_EQ_INT(qel_poll_ex(h, 1, NULL, NULL), QEL_ERR_NULL_POINTER);
    CHECK_EQ_INT(qel_poll_ex(NULL, 1, NULL, &pr), QEL_ERR_NULL_POINTER);
    CHECK_EQ_INT(qel_poll_ex(misaligned(h), 1, NULL, &pr), QEL_ERR_NULL_POINTER);
}

int main(void) {
    _Static_assert(sizeof(PollEvent) == 48, "PollEvent is 48 bytes");
    _Static_assert(offsetof(PollEvent, shard_id) == 40, "shard_id follows insertion_ts");
    _Static_assert(offsetof(PollResult, has_more) == 24, "has_more follows next_id");
    _Static_assert(sizeof(IngestResult) == 16 && offsetof(IngestResult, timestamp) == 8, "IngestResult");
    _Static_assert(sizeof(Stats) == 24, "Stats holds three counters");

    BusHandle* h = small_bus();
    test_requests(h);
    test_capacity(h);
    test_cursor_pages(h);
    test_poll_ex(h);
    CHECK_EQ_INT(qel_shutdown(h), 0);
    puts("bus_poll_test: ok");
    return 0;
}

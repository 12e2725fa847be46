/* The C quickstart: a bus through qel.h and libqel.so alone. It builds a bus from a JSON configuration,
 * ingests events from two threads, flushes, polls the alerts back page by page with the cursor and a
 * filter, prints the statistics and shuts the bus down.
 *
 * Build it against an installed library (see the README):
 *     cc -std=c11 quickstart.c $(pkg-config --cflags --libs qel) -o quickstart
 *
 * Polling reads back through the bus's adapter. Set QEL_REDIS_URL (for example
 * redis://127.0.0.1:6379) to store the events in Redis Streams; each run writes to streams of its own
 * (the prefix it prints, made from the time), so that it reads back only its own events. Without
 * QEL_REDIS_URL the bus uses the no-op adapter, which keeps nothing to poll. */
#include <qel.h>

#include <inttypes.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <threads.h>
#include <time.h>

#define PRODUCERS 2
#define PER_PRODUCER 500
#define PAGE_LIMIT 40

struct producer {
    BusHandle* bus;
    int id;
    int accepted;
};

/* Every fifth event is an alert. Even ones go in as JSON values (stored re-rendered compactly), odd
   ones as raw bytes (stored as given). Ingest never waits on the bus's runtime. */
static int produce(void* arg) {
    struct producer* p = arg;
    for (int seq = 0; seq < PER_PRODUCER; ++seq) {
        char event[96];
        int n = snprintf(event, sizeof event, "{\"kind\": \"%s\", \"producer\": %d, \"seq\": %d}",
                         seq % 5 == 0 ? "alert" : "tick", p->id, seq);
        int32_t rc = seq % 2 == 0 ? qel_ingest(p->bus, (const uint8_t*)event, n)
                                  : qel_ingest_raw(p->bus, (const uint8_t*)event, n);
        if (rc == QEL_OK) ++p->accepted;
    }
    return 0;
}

/* Appends `text` to out as a JSON string; false when out is too small. */
static int append_json_string(char* out, size_t capacity, const char* text) {
    size_t len = strlen(out);
    if (len + 1 >= capacity) return 0;
    out[len++] = '"';
    for (const unsigned char* c = (const unsigned char*)text; *c != '\0'; ++c) {
        char piece[8];
        if (*c == '"' || *c == '\\')
            snprintf(piece, sizeof piece, "\\%c", *c);
        else if (*c < 0x20)
            snprintf(piece, sizeof piece, "\\u%04x", *c);
        else
            snprintf(piece, sizeof piece, "%c", *c);
        size_t n = strlen(piece);
        if (len + n + 2 > capacity) return 0;
        memcpy(out + len, piece, n);
        len += n;
    }
    out[len++] = '"';
    out[len] = '\0';
    return 1;
}

/* The end of the JSON value that starts at p (one past its last character; the end of the text at
   the latest). */
static const char* json_value_end(const char* p) {
    int depth = 0;
    while (*p != '\0') {
        if (*p == '"') {
            for (++p; *p != '\0' && *p != '"'; ++p)
                if (*p == '\\' && p[1] != '\0') ++p;
            if (*p == '\0') break;
        } else if (*p == '{' || *p == '[') {
            ++depth;
        } else if (*p == '}' || *p == ']') {
            --depth;
        } else if (depth == 0) {
            while (p[1] != '\0' && strchr(",]}", p[1]) == NULL) ++p;
        }
        ++p;
        if (depth == 0) break;
    }
    return p;
}

/* The parts of a qel_poll response this program uses. The response is
   {"events":[...],"next_id":...,"has_more":...,"count":...,"parse_errors":...}; everything after the
   events array has a fixed shape, and a cursor is base64 text. */
struct page {
    const char* first_event; /* NULL when the page is empty */
    int first_event_len;
    char* next_id; /* malloc'ed; NULL when the response has none */
    int has_more;
    long count;
};

static int read_page(const char* response, struct page* page) {
    const char* tail = NULL;
    for (const char* p = strstr(response, "],\"next_id\":"); p != NULL; p = strstr(p + 1, "],\"next_id\":")) tail = p;
    if (tail == NULL || strncmp(response, "{\"events\":[", 11) != 0) return 0;
    memset(page, 0, sizeof *page);
    if (response + 11 < tail) {
        page->first_event = response + 11;
        page->first_event_len = (int)(json_value_end(page->first_event) - page->first_event);
    }
    const char* id = tail + strlen("],\"next_id\":");
    if (*id == '"') {
        const char* end = strchr(id + 1, '"');
        if (end == NULL) return 0;
        page->next_id = malloc((size_t)(end - id));
        if (page->next_id == NULL) return 0;
        memcpy(page->next_id, id + 1, (size_t)(end - id - 1));
        page->next_id[end - id - 1] = '\0';
    }
    page->has_more = strstr(id, ",\"has_more\":true") != NULL;
    const char* count = strstr(id, ",\"count\":");
    page->count = count != NULL ? strtol(count + strlen(",\"count\":"), NULL, 10) : 0;
    return 1;
}

int main(void) {
    printf("qel %s\n", qel_version());

    /* 1. The bus, from a JSON configuration: four shards, over Redis Streams when QEL_REDIS_URL is set,
          under a stream prefix of this run's own. */
    char config[1024] = "{\"num_shards\": 4";
    const char* url = getenv("QEL_REDIS_URL");
    char prefix[64];
    struct timespec now;
    if (timespec_get(&now, TIME_UTC) != TIME_UTC) now.tv_sec = now.tv_nsec = 0;
    snprintf(prefix, sizeof prefix, "qel-quickstart-c:%lld.%09ld", (long long)now.tv_sec, (long)now.tv_nsec);
    if (url != NULL && *url != '\0') {
        strcat(config, ", \"redis\": {\"url\": ");
        if (!append_json_string(config, sizeof config - 80, url)) {
            fprintf(stderr, "QEL_REDIS_URL is too long\n");
            return 1;
        }
        strcat(config, ", \"prefix\": ");
        append_json_string(config, sizeof config - 3, prefix);
        strcat(config, "}");
    }
    strcat(config, "}");
    BusHandle* bus = qel_init(config);
    if (bus == NULL) {
        fprintf(stderr, "qel_init failed for %s\n", config);
        return 1;
    }
    if (url != NULL && *url != '\0')
        printf("bus with %u shards over Redis Streams %s:shard:0..3\n", (unsigned)qel_num_shards(bus), prefix);
    else
        printf("bus with %u shards over the no-op adapter\n", (unsigned)qel_num_shards(bus));

    /* 2. Two producer threads share the handle: every export may be called from any thread. */
    struct producer producers[PRODUCERS];
    thrd_t threads[PRODUCERS];
    for (int i = 0; i < PRODUCERS; ++i) {
        producers[i] = (struct producer){bus, i, 0};
        if (thrd_create(&threads[i], produce, &producers[i]) != thrd_success) {
            fprintf(stderr, "cannot start a thread\n");
            return 1;
        }
    }
    int accepted = 0;
    for (int i = 0; i < PRODUCERS; ++i) {
        thrd_join(threads[i], NULL);
        accepted += producers[i].accepted;
    }
    printf("ingested %d of %d events from %d threads\n", accepted, PRODUCERS * PER_PRODUCER, PRODUCERS);

    /* 3. Flush: wait until what was ingested has reached the adapter, where polls read it. */
    printf("flush: %s\n", qel_flush(bus) == QEL_OK ? "ok" : "failed");

    /* 4. The alerts, PAGE_LIMIT at a time, each poll continuing from the previous page's cursor. A
          filtered page may hold fewer events than the limit, even none, while more are waiting:
          keep going until "has_more" is false. */
    uint64_t capacity = 64 * 1024;
    char* response = malloc(capacity);
    char* cursor = NULL;
    long alerts = 0;
    for (int page_no = 1; response != NULL && page_no <= 1000; ++page_no) {
        char request[2048];
        snprintf(request, sizeof request, "{\"limit\": %d, \"filter\": {\"path\": \"kind\", \"value\": \"alert\"}",
                 PAGE_LIMIT);
        if (cursor != NULL) {
            strcat(request, ", \"cursor\": ");
            if (!append_json_string(request, sizeof request - 1, cursor)) break;
        }
        strcat(request, "}");

        int32_t n = qel_poll(bus, request, response, capacity);
        if (n == QEL_ERR_BUFFER_TOO_SMALL) {
            /* Nothing was consumed: poll again from the same cursor with a larger buffer. */
            capacity *= 2;
            free(response);
            response = malloc(capacity);
            --page_no;
            continue;
        }
        if (n < 0) {
            fprintf(stderr, "qel_poll failed: %d\n", (int)n);
            break;
        }
        struct page page;
        if (!read_page(response, &page)) {
            fprintf(stderr, "unexpected poll response: %s\n", response);
            break;
        }
        alerts += page.count;
        if (page.count > 0)
            printf("page %d: %ld events, first %.*s\n", page_no, page.count, page.first_event_len, page.first_event);
        free(cursor);
        cursor = page.next_id;
        if (!page.has_more) break;
    }
    free(cursor);
    free(response);
    printf("alerts read back: %ld of %d%s\n", alerts, PRODUCERS * PER_PRODUCER / 5,
           url != NULL && *url != '\0' ? "" : " (the no-op adapter stores nothing; set QEL_REDIS_URL)");

    /* 5. Statistics: the three counters as a record, and all of them (per shard too) as JSON. */
    Stats stats;
    if (qel_stats_ex(bus, &stats) == QEL_OK)
        printf("ingested %" PRIu64 ", dropped %" PRIu64 ", batches %" PRIu64 "\n", stats.events_ingested,
               stats.events_dropped, stats.batches_dispatched);
    char stats_json[4096];
    if (qel_stats(bus, stats_json, sizeof stats_json) >= 0) printf("stats: %s\n", stats_json);

    /* 6. Shutdown delivers what is still in flight and closes the adapter. The handle stays valid as a
          closed handle: every later call on it returns QEL_ERR_HANDLE_CLOSED. */
    printf("shutdown: %s\n", qel_shutdown(bus) == QEL_OK ? "ok" : "failed");
    printf("ingest after shutdown: %d (QEL_ERR_HANDLE_CLOSED)\n", (int)qel_ingest_raw(bus, (const uint8_t*)"{}", 2));
    return 0;
}

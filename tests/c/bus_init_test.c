/* qel_init's JSON configuration: the forms that give a working bus and the ones that give NULL. */
#include "check.h"

struct init_case {
    const char* json;
    int shards; /* expected shard count; 0: the default count; -1: qel_init gives NULL */
};

int main(void) {
    BusHandle* def = qel_init(NULL);
    CHECK(def != NULL);
    const int default_shards = qel_num_shards(def);
    CHECK(default_shards >= 1);
    CHECK_EQ_INT(qel_shutdown(def), 0);

    static const struct init_case cases[] = {
        /* Defaults: no text, empty text, and any value that is not an object. */
        {"", 0},
        {"null", 0},
        {"[]", 0},
        {"42", 0},
        {"{}", 0},
        {" {} \t\r\n", 0},
        {"{\"num_shards\": 2}", 2},
        {"{\"num_shards\": 3, \"unknown\": {\"deep\": [1, 2]}}", 3},
        /* Values of the wrong type are ignored. */
        {"{\"num_shards\": \"4\"}", 0},
        {"{\"num_shards\": 4.0}", 0},
        {"{\"num_shards\": -4}", 0},
        {"{\"ring_buffer_capacity\": \"big\"}", 0},
        {"{\"num_shards\": 1, \"ring_buffer_capacity\": 1024}", 1},
        /* Back-pressure forms. */
        {"{\"num_shards\": 1, \"backpressure_mode\": \"drop_oldest\"}", 1},
        {"{\"num_shards\": 1, \"backpressure_mode\": \"DropOldest\"}", 1},
        {"{\"num_shards\": 1, \"backpressure_mode\": \"DropNewest\"}", 1},
        {"{\"num_shards\": 1, \"backpressure_mode\": \"drop_newest\"}", 1},
        {"{\"num_shards\": 1, \"backpressure_mode\": \"FailProducer\"}", 1},
        {"{\"num_shards\": 1, \"backpressure_mode\": \"fail_producer\"}", 1},
        {"{\"num_shards\": 1, \"backpressure_mode\": {\"sample\": {\"rate\": 10}}}", 1},
        {"{\"num_shards\": 1, \"backpressure_mode\": {\"Sample\": {\"rate\": 4294967295}}}", 1},
        {"{\"num_shards\": 1, \"backpressure_mode\": {\"Sample\": {\"rate\": 1}, \"sample\": 5}}", 1},
        /* A "redis" value without a string "url" leaves the bus without an adapter. */
        {"{\"num_shards\": 1, \"redis\": {\"prefix\": \"x\"}}", 1},
        {"{\"num_shards\": 1, \"redis\": \"text\"}", 1},
        {"{\"num_shards\": 1, \"redis\": {\"url\": 5}}", 1},

        /* Not one JSON value, or not UTF-8. */
        {" ", -1},
        {"{", -1},
        {"{} x", -1},
        {"{}{}", -1},
        {"{\"num_shards\": 2,}", -1},
        {"\xff", -1},
        {"{\"k\": \"\xc3\"}", -1},
        /* Shard count and ring capacity. */
        {"{\"num_shards\": 65536}", -1},
        {"{\"num_shards\": 0}", -1},
        {"{\"ring_buffer_capacity\": 1000}", -1},
        {"{\"ring_buffer_capacity\": 512}", -1},
        /* Back-pressure forms that are refused. */
        {"{\"backpressure_mode\": \"drop-oldest\"}", -1},
        {"{\"backpressure_mode\": \"dropoldest\"}", -1},
        {"{\"backpressure_mode\": null}", -1},
        {"{\"backpressure_mode\": 1}", -1},
        {"{\"backpressure_mode\": {}}", -1},
        {"{\"backpressure_mode\": {\"sample\": {}}}", -1},
        {"{\"backpressure_mode\": {\"sample\": {\"rate\": 0}}}", -1},
        {"{\"backpressure_mode\": {\"sample\": {\"rate\": 4294967296}}}", -1},
        {"{\"backpressure_mode\": {\"sample\": {\"rate\": \"10\"}}}", -1},
        {"{\"backpressure_mode\": {\"Sample\": 10}}", -1},
        /* Redis: an empty URL fails validation; a server that cannot be reached fails construction. */
        {"{\"redis\": {\"url\": \"\"}}", -1},
        {"{\"redis\": {\"url\": \"redis://127.0.0.1:1\", \"pipeline_size\": 0}}", -1},
        {"{\"redis\": {\"url\": \"redis://127.0.0.1:1\"}}", -1},
        /* The encrypted-UDP adapter section. */
        {"{\"qel\": {}}", -1},
        {"{\"qel\": null}", -1},
        {"{\"qel\": 5}", -1},
        {"{\"qel\": {\"bind_addr\": \"127.0.0.1:0\"}}", -1},
        {"{\"qel\": {\"bind_addr\": \"localhost:9000\", \"peer_addr\": \"127.0.0.1:9001\", "
         "\"psk\": \"0000000000000000000000000000000000000000000000000000000000000000\", "
         "\"peer_public_key\": \"1111111111111111111111111111111111111111111111111111111111111111\"}}",
         -1},
        {"{\"qel\": {\"bind_addr\": \"127.0.0.1:0\", \"peer_addr\": \"127.0.0.1:9001\", "
         "\"psk\": \"000000000000000000000000000000000000000000000000000000000000000\", "
         "\"peer_public_key\": \"1111111111111111111111111111111111111111111111111111111111111111\"}}",
         -1},
        {"{\"qel\": {\"bind_addr\": \"127.0.0.1:0\", \"peer_addr\": \"[::1]:9001\", "
         "\"psk\": \"000000000000000000000000000000000000000000000000000000000000000000\", "
         "\"peer_public_key\": \"1111111111111111111111111111111111111111111111111111111111111111\"}}",
         -1},
        /* An initiator without the peer's key; a responder without its own keys. */
        {"{\"qel\": {\"bind_addr\": \"127.0.0.1:0\", \"peer_addr\": \"127.0.0.1:9001\", "
         "\"psk\": \"0000000000000000000000000000000000000000000000000000000000000000\"}}",
         -1},
        {"{\"qel\": {\"bind_addr\": \"127.0.0.1:0\", \"peer_addr\": \"127.0.0.1:9001\", \"role\": \"responder\", "
         "\"psk\": \"0000000000000000000000000000000000000000000000000000000000000000\", "
         "\"peer_public_key\": \"1111111111111111111111111111111111111111111111111111111111111111\"}}",
         -1},
        {"{\"qel\": {\"bind_addr\": \"127.0.0.1:0\", \"peer_addr\": \"127.0.0.1:9001\", \"role\": \"leader\", "
         "\"psk\": \"0000000000000000000000000000000000000000000000000000000000000000\", "
         "\"peer_public_key\": \"1111111111111111111111111111111111111111111111111111111111111111\"}}",
         -1},
        {"{\"qel\": {\"bind_addr\": \"127.0.0.1:0\", \"peer_addr\": \"127.0.0.1:9001\", \"reliability\": \"FULL\", "
         "\"psk\": \"0000000000000000000000000000000000000000000000000000000000000000\", "
         "\"peer_public_key\": \"1111111111111111111111111111111111111111111111111111111111111111\"}}",
         -1},
        {"{\"qel\": {\"bind_addr\": \"127.0.0.1:0\", \"peer_addr\": \"127.0.0.1:9001\", "
         "\"heartbeat_interval_ms\": 0, "
         "\"psk\": \"0000000000000000000000000000000000000000000000000000000000000000\", "
         "\"peer_public_key\": \"1111111111111111111111111111111111111111111111111111111111111111\"}}",
         -1},
        /* Passes the reading, then fails the adapter's own range checks (below 10 ms; session time-out
           not above the heartbeat). */
        {"{\"qel\": {\"bind_addr\": \"127.0.0.1:0\", \"peer_addr\": \"127.0.0.1:9001\", "
         "\"heartbeat_interval_ms\": 5, \"reliability\": 2, "
         "\"psk\": \"0000000000000000000000000000000000000000000000000000000000000000\", "
         "\"peer_public_key\": \"1111111111111111111111111111111111111111111111111111111111111111\"}}",
         -1},
        {"{\"redis\": {\"url\": \"redis://127.0.0.1:1\"}, \"qel\": {\"bind_addr\": \"[::1]:0\", "
         "\"peer_addr\": \"127.0.0.1:9001\", \"role\": \"responder\", \"heartbeat_interval_ms\": 40000, "
         "\"psk\": \"0000000000000000000000000000000000000000000000000000000000000000\", "
         "\"secret_key\": \"2222222222222222222222222222222222222222222222222222222222222222\", "
         "\"public_key\": \"3333333333333333333333333333333333333333333333333333333333333333\"}}",
         -1},
    };

    for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
        BusHandle* h = qel_init(cases[i].json);
        if (cases[i].shards < 0) {
            if (h != NULL) fprintf(stderr, "case %zu: %s\n", i, cases[i].json);
            CHECK(h == NULL);
            continue;
        }
        if (h == NULL) fprintf(stderr, "case %zu: %s\n", i, cases[i].json);
        CHECK(h != NULL);
        CHECK((((size_t)(void*)h) % 128) == 0);
        const int expected = cases[i].shards == 0 ? default_shards : cases[i].shards;
        CHECK_EQ_INT(qel_num_shards(h), expected);
        CHECK_EQ_INT(qel_shutdown(h), 0);
    }

    /* Independent handles: each has its own bus. */
    BusHandle* a = qel_init("{\"num_shards\": 1, \"ring_buffer_capacity\": 1024}");
    BusHandle* b = qel_init("{\"num_shards\": 4, \"ring_buffer_capacity\": 1024}");
    CHECK(a != NULL && b != NULL && a != b);
    CHECK_EQ_INT(qel_num_shards(a), 1);
    CHECK_EQ_INT(qel_num_shards(b), 4);
    CHECK_EQ_INT(qel_shutdown(a), 0);
    CHECK_EQ_INT(qel_num_shards(b), 4);
    CHECK_EQ_INT(qel_shutdown(b), 0);

    puts("bus_init_test: ok");
    return 0;
}

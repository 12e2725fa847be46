/* The release calls, the version text and the handle checks, driven as a foreign C caller would. */
#include <stdint.h>

#include "check.h"

int main(void) {
    const char* v = qel_version();
    CHECK(v == qel_version());
    CHECK_EQ_STR(v, "0.36.0");

    qel_free_string(NULL);
    qel_free_bytes(NULL, 10);
    qel_free_bytes((uint8_t*)v, 0); /* length 0 or below: nothing is released */
    qel_free_bytes((uint8_t*)v, -5);
    qel_blob_free_buffer(NULL, 0);
    qel_transport_free_buffer(NULL, 0);
    char* s = malloc(4);
    CHECK(s != NULL);
    memcpy(s, "abc", 4);
    qel_free_string(s);
    uint8_t* b = malloc(8);
    CHECK(b != NULL);
    qel_free_bytes(b, 8);
    b = malloc(8);
    CHECK(b != NULL);
    qel_blob_free_buffer(b, 8);
    b = malloc(8);
    CHECK(b != NULL);
    qel_transport_free_buffer(b, 8);

    /* A poll result: NULL and an all-zero record are ignored; an events pointer with a zero count is
       left alone; a record without next_id releases only its events. */
    qel_free_poll_result(NULL);
    PollResult pr = {NULL, 0, NULL, 0};
    qel_free_poll_result(&pr);
    PollEvent not_owned[1];
    pr.events = not_owned;
    pr.count = 0;
    pr.has_more = 1;
    qel_free_poll_result(&pr);
    CHECK(pr.events == NULL && pr.count == 0 && pr.next_id == NULL && pr.has_more == 0);
    pr.events = calloc(2, sizeof(PollEvent));
    CHECK(pr.events != NULL);
    pr.count = 2;
    pr.events[0].id = malloc(3);
    pr.events[0].id_len = 3;
    pr.events[0].raw = NULL; /* a zero-length field has no buffer */
    pr.events[0].raw_len = 0;
    pr.events[1].raw = malloc(5);
    pr.events[1].raw_len = 5;
    qel_free_poll_result(&pr);
    CHECK(pr.events == NULL && pr.count == 0 && pr.next_id == NULL && pr.has_more == 0);
    qel_free_poll_result(&pr);

    /* The shard count of a handle that is NULL or not 128-byte aligned is 0. */
    CHECK_EQ_INT(qel_num_shards(NULL), 0);
    CHECK_EQ_INT(qel_num_shards((BusHandle*)(uintptr_t)0x1008), 0);
    BusHandle* h = qel_init("{\"num_shards\": 3, \"ring_buffer_capacity\": 1024}");
    CHECK(h != NULL);
    CHECK_EQ_INT(qel_num_shards(h), 3);
    CHECK_EQ_INT(qel_num_shards(misaligned(h)), 0);
    CHECK_EQ_INT(qel_shutdown(h), 0);
    CHECK_EQ_INT(qel_num_shards(h), 0);

    puts("frame_test: ok");
    return 0;
}

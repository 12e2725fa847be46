/* The release calls and the version text, driven as a foreign C caller would. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "qel.h"

#define CHECK(cond)                                                     \
    do {                                                                \
        if (!(cond)) {                                                  \
            fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
            return 1;                                                   \
        }                                                               \
    } while (0)

int main(void) {
    const char* v = qel_version();
    CHECK(v == qel_version());
    CHECK(strcmp(v, "0.36.0") == 0);
    qel_free_string(NULL);
    qel_free_bytes(NULL, 10);
    qel_free_bytes((uint8_t*)v, 0); /* length 0: nothing is released */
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
    puts("frame_test: ok");
    return 0;
}

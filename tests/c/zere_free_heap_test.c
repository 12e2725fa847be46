/* A mesh node made and freed 10,000 times leaves nothing behind but the closed handle blocks the
   handle rule keeps (a stale pointer must keep reading "closed"): the heap grows by at most those
   blocks plus 64 KiB in all.

   The heap is read with mallinfo2, which counts the chunks parked in the allocator's per-thread caches
   as in use; those caches fill slowly on the runtime's many threads and would read as growth, so the
   program runs itself again with them switched off. */
#define _GNU_SOURCE
#include <malloc.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "check.h"
#include "zere_support.h"

#define NODE_JSON "{\"bind_addr\":\"127.0.0.1:0\",\"psk_hex\":\"" ZT_PSK "\"}"
#define CYCLES 10000
#define WARM_UP 200

static size_t heap_in_use(void) {
    const struct mallinfo2 m = mallinfo2();
    return m.uordblks + m.hblkhd;
}

/* One node made and freed; the size of the block left behind. */
static size_t cycle(void) {
    ZereHandle* h = NULL;
    CHECK_EQ_INT(qel_zere_new(NODE_JSON, &h), 0);
    CHECK(h != NULL);
    qel_zere_free(h);
    /* the tombstone answers as closed */
    uint8_t id[32];
    CHECK_EQ_INT(qel_zere_entity_id(h, id), QEL_ERR_HANDLE_CLOSED);
    return malloc_usable_size(h) + sizeof(size_t); /* with the chunk's size word */
}

int main(int argc, char** argv) {
    (void)argc;
    const char* tunables = getenv("GLIBC_TUNABLES");
    if (tunables == NULL || strstr(tunables, "glibc.malloc.tcache_count=0") == NULL) {
        setenv("GLIBC_TUNABLES", "glibc.malloc.tcache_count=0", 1);
        execv("/proc/self/exe", argv);
        perror("execv");
        return 1;
    }
    for (int i = 0; i < WARM_UP; ++i) cycle();
    malloc_trim(0);
    const size_t before = heap_in_use();
    size_t tombstones = 0;
    for (int i = 0; i < CYCLES; ++i) tombstones += cycle();
    /* The process-wide list of tombstones holds one pointer per block, in a vector that may have
       doubled just before the measurement. */
    tombstones += (size_t)CYCLES * 2 * sizeof(void*);
    malloc_trim(0);
    const size_t after = heap_in_use();
    const long long growth = (long long)after - (long long)before;
    const long long beyond = growth - (long long)tombstones;
    fprintf(stderr, "heap %+lld bytes over %d nodes; closed blocks %zu bytes; beyond them %+lld bytes\n", growth,
            CYCLES, tombstones, beyond);
    CHECK(beyond < 64 * 1024);
    puts("zere free heap: ok");
    return 0;
}

/* Built by consumer/CMakeLists.txt against an installed qel: one bus, one event, the counters, the
   shutdown. Prints the library's version; exits 1 on the first call that does not do what qel.h says. */
#include <qel.h>

#include <stdio.h>
#include <string.h>

#define EXPECT(cond)                                          \
    do {                                                      \
        if (!(cond)) {                                        \
            fprintf(stderr, "consumer: failed: %s\n", #cond); \
            return 1;                                         \
        }                                                     \
    } while (0)

int main(void) {
    printf("qel %s\n", qel_version());
    BusHandle* bus = qel_init("{\"num_shards\": 3}");
    EXPECT(bus != NULL);
    EXPECT(qel_num_shards(bus) == 3);
    const char* event = "{\"hello\": \"world\"}";
    IngestResult placed;
    EXPECT(qel_ingest_raw_ex(bus, (const uint8_t*)event, (int64_t)strlen(event), &placed) == QEL_OK);
    EXPECT(placed.shard_id < 3);
    EXPECT(qel_flush(bus) == QEL_OK);
    Stats stats;
    EXPECT(qel_stats_ex(bus, &stats) == QEL_OK);
    EXPECT(stats.events_ingested == 1);
    EXPECT(qel_shutdown(bus) == QEL_OK);
    EXPECT(qel_num_shards(bus) == 0);
    puts("consumer: ok");
    return 0;
}

/* qel: the C interface of libqel.so. Plain C11. Every export begins with qel_.
 *
 * Conventions shared by every family:
 * - Status results are signed 32-bit: 0 (or a count / length) on success, a negative QEL_ERR_* code on
 *   failure. Exports that return a pointer report every failure as NULL.
 * - Texts are NUL-terminated UTF-8. Byte inputs come as a pointer and a signed 64-bit length.
 * - Text written into a caller's buffer is copied with its terminating NUL only when it is shorter than
 *   the capacity; otherwise the export returns QEL_ERR_BUFFER_TOO_SMALL and the needed size is not
 *   reported.
 * - Memory the library hands out is given back with qel_free_string, qel_free_bytes or
 *   qel_free_poll_result (or the family's own free call).
 * - A bus handle comes from qel_init and ends with qel_shutdown. After qel_shutdown the pointer stays
 *   valid as a closed handle: every export refuses it with QEL_ERR_HANDLE_CLOSED (qel_num_shards
 *   gives 0, qel_shutdown gives 0). There is no other release call for it.
 * - Blocking exports (qel_init, qel_poll, qel_poll_ex, qel_flush, qel_shutdown) must not be called from
 *   a thread that drives an asynchronous runtime; the process ends if they are. */
#ifndef QEL_H
#define QEL_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(__GNUC__)
#define QEL_EXPORT __attribute__((visibility("default")))
#else
#define QEL_EXPORT
#endif

/* Status codes shared by every family. */
#define QEL_OK 0
#define QEL_ERR_NULL_POINTER (-1)     /* a required pointer is NULL, or the bus handle is misaligned */
#define QEL_ERR_INVALID_UTF8 (-2)     /* a text or the event bytes are not UTF-8 */
#define QEL_ERR_MALFORMED (-3)        /* negative length, or text that is not the JSON expected */
#define QEL_ERR_HANDLE_CLOSED (-8)    /* the handle is closed */
#define QEL_ERR_INTERNAL (-99)        /* internal failure */

/* Status codes of the event-bus family. */
#define QEL_ERR_INGEST_REFUSED (-5)   /* the bus refused the event (back-pressure, or the bus is stopping) */
#define QEL_ERR_POLL_FAILED (-6)      /* the poll failed */
#define QEL_ERR_BUFFER_TOO_SMALL (-7) /* the caller's buffer is too small */
#define QEL_ERR_TOO_LARGE (-9)        /* a count or length does not fit the result, or the poll limit is too large */
#define QEL_ERR_CURSOR_NUL (-11)      /* the next-page cursor contains a NUL byte */

/* The smallest output buffer qel_poll accepts. */
#define QEL_POLL_MIN_CAPACITY 256

/* A bus: opaque, 128-byte aligned. Pass it back exactly as received. */
typedef struct BusHandle BusHandle;

/* Where qel_ingest_raw_ex placed an event (16 bytes). */
typedef struct IngestResult {
    uint16_t shard_id;
    uint64_t timestamp; /* the shard's insertion timestamp, strictly increasing within the shard */
} IngestResult;

/* One event of a qel_poll_ex page (48 bytes). A field of length 0 has no buffer: do not read its
   pointer. */
typedef struct PollEvent {
    uint8_t* id; /* the event's id as the adapter reported it; not NUL-terminated */
    uint64_t id_len;
    uint8_t* raw; /* the stored event bytes; not NUL-terminated */
    uint64_t raw_len;
    uint64_t insertion_ts;
    uint16_t shard_id;
} PollEvent;

/* A page filled by qel_poll_ex; release with qel_free_poll_result. */
typedef struct PollResult {
    PollEvent* events; /* count records; NULL when the page is empty */
    uint64_t count;
    char* next_id; /* cursor for the next poll; NULL when the page has none */
    uint32_t has_more; /* 1 if more events are waiting, else 0 */
} PollResult;

/* The bus's global counters, filled by qel_stats_ex. */
typedef struct Stats {
    uint64_t events_ingested;
    uint64_t events_dropped;
    uint64_t batches_dispatched;
} Stats;

/* ---- Frame ---- */

/* The library's version text; static, never to be released. */
QEL_EXPORT const char* qel_version(void);

/* Releases a string returned by a qel_ export; NULL is ignored. */
QEL_EXPORT void qel_free_string(char* s);

/* Releases a byte buffer returned by a qel_ export, given the pointer and the length reported with it.
   A NULL pointer or a length of zero or below does nothing. The two other names are the same function. */
QEL_EXPORT void qel_free_bytes(uint8_t* ptr, int64_t len);
QEL_EXPORT void qel_blob_free_buffer(uint8_t* ptr, int64_t len);
QEL_EXPORT void qel_transport_free_buffer(uint8_t* ptr, int64_t len);

/* Releases what qel_poll_ex put into *result and zeroes the record; NULL and a zeroed record are
   ignored, so a second call is harmless. */
QEL_EXPORT void qel_free_poll_result(PollResult* result);

/* ---- Event bus ---- */

/* Builds a bus from a JSON configuration (NULL or "" for the defaults). Keys: "num_shards",
   "ring_buffer_capacity", "backpressure_mode" ("DropNewest", "DropOldest", "FailProducer", their
   snake_case forms, or {"Sample": {"rate": n}}), "redis" ({"url", "prefix", "max_stream_len",
   "pipeline_size"}) and "qel" (the encrypted-UDP adapter). Blocks while the adapter starts. NULL on any
   failure. */
QEL_EXPORT BusHandle* qel_init(const char* config_json);

/* Ingests one JSON event, stored in compact form (keys sorted, no whitespace). 0 on success. */
QEL_EXPORT int32_t qel_ingest(BusHandle* handle, const uint8_t* data, int64_t len);

/* Ingests every element of a JSON array; returns the number accepted. */
QEL_EXPORT int32_t qel_ingest_batch(BusHandle* handle, const char* json_array);

/* Ingests one event's bytes (UTF-8, stored unchanged). 0 on success. */
QEL_EXPORT int32_t qel_ingest_raw(BusHandle* handle, const uint8_t* data, int64_t len);

/* Ingests n events given as parallel arrays of pointers and lengths; elements with a NULL pointer, a
   negative length or bytes that are not UTF-8 are skipped. Returns the number accepted. */
QEL_EXPORT int32_t qel_ingest_raw_batch(BusHandle* handle, const uint8_t* const* data, const int64_t* lens,
                                        uint64_t n);

/* qel_ingest_raw that also reports where the event went (when result is not NULL). */
QEL_EXPORT int32_t qel_ingest_raw_ex(BusHandle* handle, const uint8_t* data, int64_t len, IngestResult* result);

/* Polls a page. request_json (or NULL for the defaults) is an object with the optional keys "limit"
   (default 100), "cursor", "ordering" ("none" or "insertion_ts"), "filter" and "shards". Writes
   {"events":[...],"next_id":...,"has_more":...,"count":...,"parse_errors":...} into out and returns
   its length. capacity must be at least QEL_POLL_MIN_CAPACITY. When the response does not fit, a short
   diagnostic object is written if it fits and QEL_ERR_BUFFER_TOO_SMALL is returned; poll again from
   the same cursor. */
QEL_EXPORT int32_t qel_poll(BusHandle* handle, const char* request_json, char* out, uint64_t capacity);

/* Polls up to limit events from cursor (NULL: from the start) into *result; release it with
   qel_free_poll_result. */
QEL_EXPORT int32_t qel_poll_ex(BusHandle* handle, uint64_t limit, const char* cursor, PollResult* result);

/* Waits for pending events to reach the adapter and flushes it. */
QEL_EXPORT int32_t qel_flush(BusHandle* handle);

/* Ends the bus for good: refuses new calls, waits up to 5 s for calls in flight, drains the shards and
   shuts the adapter down. 0 on success and on a handle that is already shut down. */
QEL_EXPORT int32_t qel_shutdown(BusHandle* handle);

/* Writes the counters as a JSON object into out; returns its length. */
QEL_EXPORT int32_t qel_stats(BusHandle* handle, char* out, uint64_t capacity);

/* Copies the three global counters into *stats. */
QEL_EXPORT int32_t qel_stats_ex(BusHandle* handle, Stats* stats);

/* The bus's shard count; 0 for a NULL, misaligned or closed handle. */
QEL_EXPORT uint16_t qel_num_shards(BusHandle* handle);

#ifdef __cplusplus
}
#endif

#endif /* QEL_H */

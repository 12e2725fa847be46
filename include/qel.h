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
 * - Handles. Every handle is a block that names its kind, and every export that takes one checks
 *   that kind first: a handle of another kind, live or freed, is refused exactly as NULL is (the
 *   family's NULL code, or NULL / 0 from exports that return a pointer or a value), and a freed handle
 *   of the right kind is refused as closed. A handle block is never released, so a stale pointer of
 *   ours is always safe to pass (it is never a crash); a pointer that never came from this library is
 *   not something any export can check.
 * - A bus handle comes from qel_init and ends with qel_shutdown. After qel_shutdown the pointer stays
 *   valid as a closed handle: every export refuses it with QEL_ERR_HANDLE_CLOSED (qel_num_shards
 *   gives 0, qel_shutdown gives 0). There is no other release call for it.
 * - Blocking exports (qel_init, qel_poll, qel_poll_ex, qel_flush, qel_shutdown) must not be called from
 *   a thread that drives an asynchronous runtime; the process ends if they are.
 * - fork(). A child process gets the parent's handles without the threads behind them, so in the child
 *   every handle made before the fork is closed: each export refuses it as a closed handle of its
 *   family (QEL_ERR_HANDLE_CLOSED, the family's closed code, or 0 / NULL as for any closed handle),
 *   and its free call (qel_shutdown, qel_*_free) returns at once without touching what the handle
 *   holds (qel_shutdown answers 0, or QEL_ERR_INTERNAL after 5 s when a call of the parent was in
 *   flight at the fork). Handles made in the child work: the families' process-wide runtimes start
 *   afresh there. The parent's handles are not affected.
 *
 * Threads. Every export may be called from any thread, and any number of threads may use one bus
 * handle at the same time; no export takes a lock of the handle.
 * - The ingest exports, qel_stats, qel_stats_ex and qel_num_shards never wait on the bus's runtime. Two
 *   ingests hold each other up only briefly, and only when their events go to the same shard.
 * - qel_poll, qel_poll_ex and qel_flush block only the calling thread; they may run alongside each
 *   other and alongside ingests.
 * - qel_shutdown may be called while other calls are in flight. Calls that entered before it run to
 *   their end; calls that enter after it are refused with QEL_ERR_HANDLE_CLOSED. It waits up to 5 s for
 *   the calls in flight; when they outlast that it returns QEL_ERR_INTERNAL, the handle stays closed
 *   with the bus still in it, and a later qel_shutdown tries again. Of several concurrent qel_shutdown
 *   calls exactly one shuts the bus down; the others wait up to 5 s for it to finish and return 0
 *   (QEL_ERR_INTERNAL if it has not).
 * - Separate handles share nothing: each has its own runtime and threads.
 * - Memory the caller passes in (output buffers, PollResult, IngestResult and Stats records) is the
 *   caller's to guard: hand one record or buffer to one call at a time, and do not release a PollResult
 *   while another thread reads it. qel_version and the free calls need no handle and may run anywhere.
 *
 * Changes a caller sees:
 * - A handle of another kind (or a freed one) given to any export is refused with the family's NULL
 *   code (or as closed) instead of being read; before, some exports crashed or acted on it.
 * - Identity family, one argument rule (see there): a NULL subject, scope or channel of
 *   qel_identity_issue_token and qel_identity_lookup_token is -1 (was -120 for the subject, -2 for
 *   the texts); a NULL entity_id of qel_verify_signature is -1 (was -120); a seed, state, subject,
 *   entity id or signature length above 2^63-1 is -3 (was -120); qel_identity_sign checks the length
 *   (-3) before the closed handle (-8).
 * - After fork(), a handle made before it is closed in the child (see fork() above); before, an export
 *   that waits on the handle's runtime never returned there.
 * - The callback blob adapter refuses a buffer longer than what was asked (the reference's size, or
 *   end - start of a range) with -115, unread and given back through free_buffer; before, the stated
 *   length was copied, reading past a shorter buffer. */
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

/* ---- Status codes ----
 *
 * Every status code, once, with its family. Read a code by the family of the function that returned
 * it: each export that returns a status names its family on the line before it ("codes: <family>"),
 * and returns the codes of that family and of `shared` only (0, -1, -2, -3, -8, -99 mean the same in
 * every family). Some families were given values in one range and keep them: -110 .. -116 are both
 * blob and mesh codes, -120 is a blob and an identity code, -121 a mesh and an identity code, and the
 * positive result codes of the registry, fold-query and cortex families overlap. Those marked `own`
 * are values this library chose; no other family uses them. Task states (QEL_WORKFLOW_*) and join
 * kinds (QEL_JOIN_*) are values written through out-pointers, not status codes.
 *
 *   code                                 value  family     origin
 *   QEL_OK                                   0  shared     given
 *   QEL_ERR_NULL_POINTER                    -1  shared     given
 *   QEL_ERR_INVALID_UTF8                    -2  shared     given
 *   QEL_ERR_MALFORMED                       -3  shared     given
 *   QEL_ERR_HANDLE_CLOSED                   -8  shared     given
 *   QEL_ERR_INTERNAL                       -99  shared     given
 *   QEL_ERR_INGEST_REFUSED                  -5  bus        given
 *   QEL_ERR_POLL_FAILED                     -6  bus        given
 *   QEL_ERR_BUFFER_TOO_SMALL                -7  bus        given
 *   QEL_ERR_TOO_LARGE                       -9  bus        given
 *   QEL_ERR_CURSOR_NUL                     -11  bus        given
 *   QEL_ERR_ZERE_WRONG_NODE                -10  mesh       given
 *   QEL_ERR_ZERE_SCOPE                     -12  mesh       given
 *   QEL_ERR_ZERE_BUILD                    -110  mesh       given
 *   QEL_ERR_ZERE_CONNECTION               -111  mesh       given
 *   QEL_ERR_ZERE_BACKPRESSURE             -112  mesh       given
 *   QEL_ERR_ZERE_NOT_CONNECTED            -113  mesh       given
 *   QEL_ERR_ZERE_FAILED                   -114  mesh       given
 *   QEL_ERR_ZERE_CHANNEL                  -115  mesh       given
 *   QEL_ERR_ZERE_UNAUTHORIZED             -116  mesh       given
 *   QEL_ERR_ZERE_PEER_FAILED              -141  mesh       own
 *   QEL_ERR_ZERE_TOKEN_LENGTH             -121  mesh       given
 *   QEL_ERR_ZERE_ANNOUNCE                 -128  mesh       given
 *   QEL_ERR_ZERE_ANNOUNCE_SIZE            -129  mesh       own
 *   QEL_ERR_ZERE_REFLEX_TIMEOUT           -130  mesh       given
 *   QEL_ERR_ZERE_PEER_NOT_REACHABLE       -131  mesh       given
 *   QEL_ERR_ZERE_TRAVERSAL_TRANSPORT      -132  mesh       given
 *   QEL_ERR_ZERE_RENDEZVOUS_NO_RELAY      -133  mesh       given
 *   QEL_ERR_ZERE_RENDEZVOUS_REJECTED      -134  mesh       given
 *   QEL_ERR_ZERE_PUNCH_FAILED             -135  mesh       given
 *   QEL_ERR_ZERE_PORT_MAP_UNAVAILABLE     -136  mesh       given
 *   QEL_ERR_ZERE_TRAVERSAL_UNSUPPORTED    -137  mesh       given
 *   QEL_ERR_ZERE_ISLAND_JSON              -140  mesh       given
 *   QEL_ERR_IDENTITY_INVALID              -120  identity   given
 *   QEL_ERR_TOKEN_INVALID                 -121  identity   given
 *   QEL_ERR_TOKEN_SIGNATURE               -122  identity   given
 *   QEL_ERR_TOKEN_EXPIRED                 -123  identity   given
 *   QEL_ERR_TOKEN_NOT_YET_VALID           -124  identity   given
 *   QEL_ERR_TOKEN_DELEGATION_EXHAUSTED    -125  identity   given
 *   QEL_ERR_TOKEN_DELEGATION_NOT_ALLOWED  -126  identity   given
 *   QEL_ERR_TOKEN_NOT_AUTHORIZED          -127  identity   given
 *   QEL_ERR_REDEX                         -103  redex      given
 *   QEL_REGISTRY_OK                          0  registry   given
 *   QEL_REGISTRY_RPC                         1  registry   given
 *   QEL_REGISTRY_CODEC                       2  registry   given
 *   QEL_REGISTRY_UNKNOWN_TEMPLATE            3  registry   given
 *   QEL_REGISTRY_DUPLICATE_GROUP_NAME        4  registry   given
 *   QEL_REGISTRY_SPAWN_REJECTED              5  registry   given
 *   QEL_REGISTRY_SPAWN_NOT_SUPPORTED         6  registry   given
 *   QEL_REGISTRY_UNKNOWN_GROUP               8  registry   given
 *   QEL_REGISTRY_SCALE_REJECTED              9  registry   given
 *   QEL_REGISTRY_SCALE_NOT_SUPPORTED        10  registry   given
 *   QEL_REGISTRY_UNAUTHORIZED               11  registry   given
 *   QEL_REGISTRY_INVALID_ARGUMENT           99  registry   given
 *   QEL_FOLD_QUERY_OK                        0  fold-query given
 *   QEL_FOLD_QUERY_RPC                       1  fold-query given
 *   QEL_FOLD_QUERY_CODEC                     2  fold-query given
 *   QEL_FOLD_QUERY_UNKNOWN_KIND              7  fold-query given
 *   QEL_FOLD_QUERY_INVALID_ARGUMENT         99  fold-query given
 *   QEL_CORTEX_OK                            0  cortex     given
 *   QEL_CORTEX_TIMED_OUT                     1  cortex     given
 *   QEL_CORTEX_ENDED                         2  cortex     given
 *   QEL_CORTEX_NULL_POINTER                 -1  cortex     given
 *   QEL_CORTEX_INVALID_UTF8                 -2  cortex     given
 *   QEL_CORTEX_MALFORMED                    -3  cortex     given
 *   QEL_CORTEX_HANDLE_CLOSED                -8  cortex     given
 *   QEL_CORTEX_INTERNAL                    -99  cortex     given
 *   QEL_CORTEX_ADAPTER                    -101  cortex     given
 *   QEL_CORTEX_DATABASE                   -102  cortex     given
 *   QEL_CORTEX_REDEX                      -103  cortex     given
 *   QEL_CORTEX_ORIGIN_MISMATCH            -104  cortex     given
 *   QEL_CORTEX_QUEUE_FULL                 -105  cortex     given
 *   QEL_CORTEX_FOLD_STOPPED               -106  cortex     given
 *   QEL_CORTEX_WAIT_FAILED                -108  cortex     given
 *   QEL_BLOB_OK                              0  blob       given
 *   QEL_BLOB_NULL_POINTER                   -1  blob       given
 *   QEL_BLOB_INVALID_TEXT                   -2  blob       given
 *   QEL_BLOB_MALFORMED                      -3  blob       given
 *   QEL_BLOB_DECODE                       -110  blob       given
 *   QEL_BLOB_DUPLICATE_ID                 -111  blob       given
 *   QEL_BLOB_NOT_REGISTERED               -112  blob       given
 *   QEL_BLOB_NOT_FOUND                    -113  blob       given
 *   QEL_BLOB_HASH_MISMATCH                -114  blob       given
 *   QEL_BLOB_BACKEND                      -115  blob       given
 *   QEL_BLOB_SCHEME                       -116  blob       given
 *   QEL_BLOB_FAULT                        -117  blob       given
 *   QEL_BLOB_NOT_CONFIGURED               -118  blob       given
 *   QEL_BLOB_ADAPTER_NOT_REGISTERED       -119  blob       given
 *   QEL_BLOB_UNAUTHORIZED                 -120  blob       given
 *   QEL_TRANSFER_OK                          0  transfer   given
 *   QEL_TRANSFER_NOT_FOUND                -200  transfer   given
 *   QEL_TRANSFER_HASH_MISMATCH            -201  transfer   given
 *   QEL_TRANSFER_NOT_DISCOVERED           -202  transfer   given
 *   QEL_TRANSFER_CANCELLED                -203  transfer   given
 *   QEL_TRANSFER_NULL_POINTER             -204  transfer   given
 *   QEL_TRANSFER_CLOSED                   -205  transfer   given
 *   QEL_TRANSFER_NO_ENGINE                -206  transfer   given
 *   QEL_TRANSFER_FAILED                   -207  transfer   given
 *   QEL_TRANSFER_FAULT                    -208  transfer   given
 *   QEL_TRANSFER_MALFORMED                -209  transfer   given
 *   QEL_TRANSFER_MANIFEST                 -210  transfer   given
 *   QEL_TRANSFER_UNSAFE_PATH              -211  transfer   given
 *   QEL_TRANSFER_FS                       -213  transfer   given
 *   QEL_TRANSFER_PEER_FAILED              -214  transfer   own
 */

/* Status codes shared by every family. */
#define QEL_OK 0
#define QEL_ERR_NULL_POINTER (-1)  /* a required pointer is NULL, or a handle is misaligned or foreign */
#define QEL_ERR_INVALID_UTF8 (-2)  /* a text or the event bytes are not UTF-8 */
#define QEL_ERR_MALFORMED (-3)     /* negative length, or text that is not the JSON expected */
#define QEL_ERR_HANDLE_CLOSED (-8) /* the handle is closed */
#define QEL_ERR_INTERNAL (-99)     /* internal failure */

/* Status codes of the event-bus family. */
#define QEL_ERR_INGEST_REFUSED (-5)   /* the bus refused the event (back-pressure, or the bus is stopping) */
#define QEL_ERR_POLL_FAILED (-6)      /* the poll failed */
#define QEL_ERR_BUFFER_TOO_SMALL (-7) /* the caller's buffer is too small */
#define QEL_ERR_TOO_LARGE (-9)        /* a count or length does not fit the result, or the poll limit is too large */
#define QEL_ERR_CURSOR_NUL (-11)      /* the next-page cursor contains a NUL byte */

/* Status codes of the mesh-node family (qel_zere_*). */
#define QEL_ERR_ZERE_WRONG_NODE (-10)      /* the stream handle belongs to another node than the mesh handle */
#define QEL_ERR_ZERE_SCOPE (-12)           /* a scope filter names no scope kind, or its kind lacks a usable name */
#define QEL_ERR_ZERE_BUILD (-110)          /* the node could not be built, or an address does not parse */
#define QEL_ERR_ZERE_CONNECTION (-111)     /* connection failure, no session, malformed peer key or address */
#define QEL_ERR_ZERE_BACKPRESSURE (-112)   /* the stream's send window is full; nothing was sent */
#define QEL_ERR_ZERE_NOT_CONNECTED (-113)  /* the peer session or the stream is gone */
#define QEL_ERR_ZERE_FAILED (-114)         /* any other failure of the operation */
#define QEL_ERR_ZERE_CHANNEL (-115)        /* channel name, channel option or channel operation refused */
#define QEL_ERR_ZERE_UNAUTHORIZED (-116)   /* the publisher refused the membership request: Unauthorized */
#define QEL_ERR_ZERE_PEER_FAILED (-141)    /* the node holds the peer for failed; the detail is its failure text */
#define QEL_ERR_ZERE_TOKEN_LENGTH (-121)   /* a permission token is not 169 bytes */
#define QEL_ERR_ZERE_ANNOUNCE (-128)       /* the capability announcement failed */
#define QEL_ERR_ZERE_ANNOUNCE_SIZE (-129)  /* the announcement would exceed 8104 bytes; nothing was taken */
#define QEL_ERR_ZERE_REFLEX_TIMEOUT (-130) /* NAT traversal: -130 minus the failure kind */
#define QEL_ERR_ZERE_PEER_NOT_REACHABLE (-131)
#define QEL_ERR_ZERE_TRAVERSAL_TRANSPORT (-132)
#define QEL_ERR_ZERE_RENDEZVOUS_NO_RELAY (-133)
#define QEL_ERR_ZERE_RENDEZVOUS_REJECTED (-134)
#define QEL_ERR_ZERE_PUNCH_FAILED (-135)
#define QEL_ERR_ZERE_PORT_MAP_UNAVAILABLE (-136)
#define QEL_ERR_ZERE_TRAVERSAL_UNSUPPORTED (-137)
#define QEL_ERR_ZERE_ISLAND_JSON (-140) /* an island query or record given as JSON was refused */

/* Status codes of the identity and token family (qel_identity_*, token and signature exports).
   -120: wrong seed, state, id or subject length, bad version, generation backwards, bad channel or
   scope name. -121: token not 169 bytes, TTL 0 or above 31,536,000 s, window too long, bad format. */
#define QEL_ERR_IDENTITY_INVALID (-120)
#define QEL_ERR_TOKEN_INVALID (-121)
#define QEL_ERR_TOKEN_SIGNATURE (-122) /* the token's signature does not verify, or its issuer key is not a point */
#define QEL_ERR_TOKEN_EXPIRED (-123)
#define QEL_ERR_TOKEN_NOT_YET_VALID (-124)
#define QEL_ERR_TOKEN_DELEGATION_EXHAUSTED (-125)
#define QEL_ERR_TOKEN_DELEGATION_NOT_ALLOWED (-126) /* the parent's scope lacks "delegate" */
#define QEL_ERR_TOKEN_NOT_AUTHORIZED (-127)         /* the signer is not the parent's subject, or a link is revoked */

/* Status codes of the RedEX family (qel_redex_*). */
#define QEL_ERR_REDEX (-103) /* bad channel name, refused configuration, or a RedEX operation failed */

/* The text of a failure. The exports that report a failure as a family code while the operation behind
   it says more keep that text for the calling thread: the RedEX manager and file exports
   (qel_redex_open_file, qel_redex_file_append, _close, _sync, qel_redex_enable_replication and the
   greedy and gravity enables), the connects (qel_zere_connect, _accept, _connect_direct,
   _connect_direct_auto), the blob fetches (qel_fetch_blob, qel_fetch_blob_discovered) and the channel
   exports (qel_zere_register_channel, qel_zere_subscribe_channel, _unsubscribe_channel,
   _subscribe_channel_with_token, qel_zere_publish) and qel_zere_announce_capabilities (an oversized set:
   "... bytes ... exceeds ..." with the size and the limit). Each of them clears the thread's text when it
   starts and, when it returns a negative code, leaves the failure's text: the operation's own
   ("replication: placement standard for 'app/log' needs 2 members, but this node has 0 connected
   peers ...", "channel: unauthorized: ..."), or a short one naming what the code means.
   Read it right after the failing call, on the same thread, before the next of these calls. The
   registry and fold-query clients keep theirs on the client handle instead
   (qel_registry_last_error_detail, qel_fold_query_last_error_detail). */
/* A copy of the calling thread's text (free with qel_free_string), or NULL when the thread's last call
   of those exports succeeded or none ran yet. Reading does not clear it. */
QEL_EXPORT char* qel_last_error_detail(void);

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
    char* next_id;     /* cursor for the next poll; NULL when the page has none */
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

/* Releases a string returned by a qel_ export; NULL is ignored. A text that holds a secret (from
   qel_generate_keypair) is overwritten in full first; any other text has its first byte cleared. */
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
/* codes: bus */
QEL_EXPORT int32_t qel_ingest(BusHandle* handle, const uint8_t* data, int64_t len);

/* Ingests every element of a JSON array; returns the number accepted. */
/* codes: bus */
QEL_EXPORT int32_t qel_ingest_batch(BusHandle* handle, const char* json_array);

/* Ingests one event's bytes (UTF-8, stored unchanged). 0 on success. */
/* codes: bus */
QEL_EXPORT int32_t qel_ingest_raw(BusHandle* handle, const uint8_t* data, int64_t len);

/* Ingests n events given as parallel arrays of pointers and lengths; elements with a NULL pointer, a
   negative length or bytes that are not UTF-8 are skipped. Returns the number accepted. n = 0 gives 0
   at once, before the handle is entered (even for a closed handle). */
/* codes: bus */
QEL_EXPORT int32_t qel_ingest_raw_batch(BusHandle* handle, const uint8_t* const* data, const int64_t* lens, uint64_t n);

/* qel_ingest_raw that also reports where the event went (when result is not NULL). */
/* codes: bus */
QEL_EXPORT int32_t qel_ingest_raw_ex(BusHandle* handle, const uint8_t* data, int64_t len, IngestResult* result);

/* Polls a page. request_json (or NULL for the defaults) is an object with the optional keys "limit"
   (default 100), "cursor", "ordering" ("none" or "insertion_ts"), "filter" and "shards" (an array of
   shard ids; default every shard); any other key makes the request malformed. Writes
   {"events":[...],"next_id":...,"has_more":...,"count":...,"parse_errors":...} into out and returns
   its length. capacity must be at least QEL_POLL_MIN_CAPACITY. When the response does not fit, a short
   diagnostic object is written if it fits and QEL_ERR_BUFFER_TOO_SMALL is returned; poll again from
   the same cursor. A poll reads from the position its cursor names: pass "next_id" as the next
   request's "cursor" to go on, until "has_more" is false.

   The filter keeps the events whose stored bytes are JSON and match it (events that are not JSON never
   match). A filter is one of these objects, tried in this order (keys a form does not use are ignored):
     {"$and": [F, ...]}                  every F matches; an empty list matches nothing
     {"$or": [F, ...]}                   some F matches; an empty list matches nothing
     {"$not": F}                         F does not match
     {"$eq": {"path": P, "value": V}}    the same as {"path": P, "value": V}; also {"$eq": [P, V]}
     {"path": P, "value": V}             the value at P equals V
   P is a string of member names joined by "." (no escapes; "" is the whole event); where the value
   reached is an array, the next piece must be a decimal index ("0", "00" and "+0" are the first
   element). V is any JSON value. Equality is exact: same type, integers never equal to floating-point
   numbers (1 is not 1.0), arrays element by element, objects with the same members in any order.
   Anything else (for example {"$gt": 5}) is QEL_ERR_MALFORMED.

   The limit applies before the filter: each selected shard is read for at most 3 x ceil(limit / shards)
   events with a filter (2 x without), never more than 10000; the filter then keeps the matching ones
   and the page holds at most limit of them. A filtered page can therefore hold fewer
   than limit events, even none, while "has_more" is true: keep polling until it is false. */
/* codes: bus */
QEL_EXPORT int32_t qel_poll(BusHandle* handle, const char* request_json, char* out, uint64_t capacity);

/* Polls up to limit events from cursor (NULL: from the start) into *result; release it with
   qel_free_poll_result. */
/* codes: bus */
QEL_EXPORT int32_t qel_poll_ex(BusHandle* handle, uint64_t limit, const char* cursor, PollResult* result);

/* Waits until every event ingested before the call is delivered to the adapter or counted dropped, then
   flushes the adapter. Returns QEL_ERR_INTERNAL when that does not happen within the adapter's time-out
   plus one batch's retry budget (events are still in flight), or when the adapter's flush fails. */
/* codes: bus */
QEL_EXPORT int32_t qel_flush(BusHandle* handle);

/* Ends the bus for good: refuses new calls, waits up to 5 s for calls in flight, drains the shards and
   shuts the adapter down. 0 on success and on a handle that is already shut down. */
/* codes: bus */
QEL_EXPORT int32_t qel_shutdown(BusHandle* handle);

/* Writes the counters as a JSON object into out; returns its length. */
/* codes: bus */
QEL_EXPORT int32_t qel_stats(BusHandle* handle, char* out, uint64_t capacity);

/* Copies the three global counters into *stats. */
/* codes: bus */
QEL_EXPORT int32_t qel_stats_ex(BusHandle* handle, Stats* stats);

/* The bus's shard count; 0 for a NULL, misaligned or closed handle. */
QEL_EXPORT uint16_t qel_num_shards(BusHandle* handle);

/* ---- Mesh nodes ----
 *
 * A mesh handle comes from qel_zere_new and is released with qel_zere_free; afterwards the pointer stays
 * valid as a closed handle (every export returns QEL_ERR_HANDLE_CLOSED, qel_zere_node_id 0, the
 * reference exports NULL). Stream handles follow the same rule (qel_zere_close_stream,
 * qel_zere_stream_free). A handle of another kind, live or freed, is refused as NULL is (-1, 0 from
 * qel_zere_node_id, NULL from the exports that return a pointer). The reference cells of
 * qel_zere_arc_clone and qel_zere_channel_configs_arc_clone are released once (by their free call or
 * by an export that takes them over) and then stay behind as released cells: a second free does
 * nothing, and an export given a released cell refuses it as closed (-8). Argument checks run in this order: NULL
 * pointers (-1), closed handle (-8), text not UTF-8 (-2), JSON that does not read (-3), then each export's own checks;
 * out-parameters are written only on success. The exports that wait block only the calling thread and must not be
 * called from a thread inside an asynchronous runtime: the process ends with a "FATAL: mesh FFI" line.
 * qel_zere_open_stream, qel_zere_close_stream, qel_zere_stream_free, qel_zere_stream_stats,
 * qel_zere_register_channel and the accessors never wait.
 *
 * JSON inputs are records with fixed keys: null counts as absent (unless a key refuses it), keys the
 * record does not know are skipped, a key given twice, a wrong type, an integer out of range (4.0, 1e3
 * and -1 included), an empty text or text after the value is QEL_ERR_MALFORMED. A record may also be
 * written as a JSON array of its values in key order. Keys: 32 bytes as 64 hexadecimal digits.
 * Addresses: "a.b.c.d:port" or "[v6]:port", never host names. Texts handed out are freed with
 * qel_free_string. */

typedef struct ZereHandle ZereHandle;
typedef struct StreamHandle StreamHandle;
typedef struct ZereNodeRef ZereNodeRef;
typedef struct ChannelConfigsRef ChannelConfigsRef;

/* Builds a node (bound, not started) from a ZereNewConfig JSON: "bind_addr", "psk_hex" (required),
   "heartbeat_ms", "session_timeout_ms", "num_shards", "capability_gc_interval_ms",
   "require_signed_capabilities", "subnet", "subnet_policy", "subnet_authorities", "subnet_attachment",
   "subnet_control_channel", "subnet_exports", "identity_seed_hex", "reflex_override",
   "try_port_mapping", "auto_direct_upgrade", "call_deadline_ms" (array form: 14 to 18 values).
   "heartbeat_ms" (default 5000, above 0) is how often the node sends each peer a heartbeat and looks
   at every peer's liveness: a silent peer is found failed at most one interval after its session
   time-out. "session_timeout_ms" (default 30000, above 0) is how long a peer may stay silent (no
   authenticated packet from it) before its session times out and the peer is marked failed: the waits
   on it (calls, streams, fetches, migrations) then end with an error naming the peer and the cause
   ("peer 0x... failed: nothing heard for N ms (session time-out)"), and a new call to it fails at once
   until it is heard again. A peer this node waits on that falls silent is probed with heartbeats and
   failed sooner, about 2 s after its last packet whatever these settings ("peer 0x... failed: no
   authenticated answer to N liveness probes ..."); a live peer answers the probes.
   "call_deadline_ms" (default 30000, above 0) is the deadline of every call that waits on another
   node when the caller gives none of its own (RPC calls, enrollment, A2A tasks, a gateway's invoke with
   all its attempts and failovers, Deck and the other services over RPC): the call then ends with an error naming the
   service, the peer and the likely cause ("the peer does not serve `qel.zere.enroll`", "no announcement from this node
   reached the peer"). It also bounds each phase of a migration the node orchestrates (Snapshot to Complete, Cutover
   included): a phase whose peer does not answer within it ends the migration's wait with an error naming the phase, the
   peer and the likely cause. -1, -2, -3 or -110. */
/* codes: mesh */
QEL_EXPORT int32_t qel_zere_new(const char* config_json, ZereHandle** out);
/* Closes the handle, waits up to 5 s for calls in flight, then releases the node reference. */
QEL_EXPORT void qel_zere_free(ZereHandle* zere);
QEL_EXPORT ZereNodeRef* qel_zere_arc_clone(ZereHandle* zere);
QEL_EXPORT void qel_zere_arc_free(ZereNodeRef* ref);
QEL_EXPORT ChannelConfigsRef* qel_zere_channel_configs_arc_clone(ZereHandle* zere);
QEL_EXPORT void qel_zere_channel_configs_arc_free(ChannelConfigsRef* ref);
/* The node id; 0 for a NULL or closed handle. */
QEL_EXPORT uint64_t qel_zere_node_id(ZereHandle* zere);
/* Copies the 32-byte entity id into out. */
/* codes: mesh */
QEL_EXPORT int32_t qel_zere_entity_id(ZereHandle* zere, uint8_t* out);
/* The Noise static public key as 64 lower-case hexadecimal digits (the key peers connect with). */
/* codes: mesh */
QEL_EXPORT int32_t qel_zere_public_key_hex(ZereHandle* zere, char** out, uint64_t* out_len);

/* Starts the node's tasks (0 also when already started; -114 once the node was shut down, since a
   node does not start again). */
/* codes: mesh */
QEL_EXPORT int32_t qel_zere_start(ZereHandle* zere);
/* Stops the node's tasks and waits for every one of them; a concurrent second call waits for the
   first to finish. The handle stays open for the accessors and qel_zere_free. Calls waiting on the
   node (sends, connects, accepts, membership requests, publishes) end at once, and later ones fail
   without waiting: sends -113, stream opens, connects and accepts -111, membership and publish
   -115. qel_zere_free ends the calls waiting on its handle the same way. A node whose socket fails
   for good (its receive loop cannot go on) stops itself and answers the same. */
/* codes: mesh */
QEL_EXPORT int32_t qel_zere_shutdown(ZereHandle* zere);

/* Handshake with a peer: -111 for an unparsable address, a malformed key or a connection failure,
   -114 for other failures. */
/* codes: mesh */
QEL_EXPORT int32_t qel_zere_connect(ZereHandle* zere, const char* peer_addr, const char* peer_public_key,
                                    uint64_t peer_node_id);
/* Answers one inbound handshake (before start) and writes the peer's address ("a.b.c.d:port" or
   "[v6]:port"). */
/* codes: mesh */
QEL_EXPORT int32_t qel_zere_accept(ZereHandle* zere, uint64_t peer_node_id, char** out_addr, uint64_t* out_len);
/* The node's re-dials of evicted peers as a JSON object of counts: "active" (running now), "started",
   "attempts", "reconnected", "superseded" (the peer came back another way), "given_up", "no_key" (evicted
   peers it cannot dial), "over_cap", "new_key" (re-dials of a key the peer no longer has, gone on with
   the new key its signed announcement names), "rationed" (announced new keys not acted on: at most one a
   heartbeat interval for each peer). Free *out with qel_free_string. */
/* codes: mesh */
QEL_EXPORT int32_t qel_zere_redial_stats(ZereHandle* zere, char** out, uint64_t* out_len);
/* Rendezvous connections: -111 for a malformed key, -130 minus the traversal failure kind. */
/* codes: mesh */
QEL_EXPORT int32_t qel_zere_connect_direct(ZereHandle* zere, uint64_t peer_node_id, const char* peer_public_key,
                                           uint64_t coordinator);
/* codes: mesh */
QEL_EXPORT int32_t qel_zere_connect_direct_auto(ZereHandle* zere, uint64_t peer_node_id, const char* peer_public_key);

/* Opens (or finds) a stream to a connected peer. config_json (NULL for defaults): "reliability"
   ("fire_and_forget" or "reliable"; anything else -114), "window_bytes" (default 65536),
   "fairness_weight" (default 1, 0 counts as 1). -111 when there is no session with the peer. */
/* codes: mesh */
QEL_EXPORT int32_t qel_zere_open_stream(ZereHandle* zere, uint64_t peer_node_id, uint64_t stream_id,
                                        const char* config_json, StreamHandle** out);
/* Closes the stream locally and retires the handle (0, then -8 for a second close). */
/* codes: mesh */
QEL_EXPORT int32_t qel_zere_close_stream(StreamHandle* stream);
/* Retires a stream handle without closing the stream; NULL is ignored. */
QEL_EXPORT void qel_zere_stream_free(StreamHandle* stream);
/* The stream's counters as JSON, or "null" when the peer or the stream is unknown. */
/* codes: mesh */
QEL_EXPORT int32_t qel_zere_stream_stats(ZereHandle* zere, uint64_t peer_node_id, uint64_t stream_id, char** out,
                                         uint64_t* out_len);

/* Sends a batch of payloads on a stream (copied once; a NULL payload with length 0 is empty). -10 when
   the stream was opened on another node, -112 back-pressure (nothing sent), -113 not connected, -114
   transport failure (also a length above 8104, the largest event a packet carries, refused before any
   byte of the batch is read), -141 when the node holds the peer for failed (the send found no room, or
   its wait for room ended at the failure; qel_last_error_detail gives the failure text). send_with_retry retries
   max_retries times, with a back-off of 5 ms doubling to 200 ms; send_blocking retries with the same back-off until the
   node's call deadline ("call_deadline_ms", 30 s unless configured) has passed since the call began, then returns -112
   when nothing of the batch was sent, or -114 when the later packets of a batch larger than one packet were still
   waiting for credit. A back-off ends early only when a grant or acknowledgement gives this stream room again. */
/* codes: mesh */
QEL_EXPORT int32_t qel_zere_send(StreamHandle* stream, const uint8_t* const* payloads, const uint64_t* lens,
                                 uint64_t count, ZereHandle* zere);
/* codes: mesh */
QEL_EXPORT int32_t qel_zere_send_blocking(StreamHandle* stream, const uint8_t* const* payloads, const uint64_t* lens,
                                          uint64_t count, ZereHandle* zere);
/* codes: mesh */
QEL_EXPORT int32_t qel_zere_send_with_retry(StreamHandle* stream, const uint8_t* const* payloads, const uint64_t* lens,
                                            uint64_t count, uint32_t max_retries, ZereHandle* zere);

/* Takes up to limit events off an inbound shard (stream id mod num_shards), oldest first, as
   [{"id":..,"payload_b64":..,"insertion_ts":..,"shard_id":..}]; never waits. */
/* codes: mesh */
QEL_EXPORT int32_t qel_zere_recv_shard(ZereHandle* zere, uint16_t shard_id, uint32_t limit, char** out_json,
                                       uint64_t* out_len);

/* Installs a channel configuration (ChannelConfigInput: "name" (required), "visibility", "reliable",
   "require_token", "token_roots", "priority", "max_rate_pps", "publish_caps", "subscribe_caps";
   array form: 9 values). Giving "token_roots" (even empty) requires tokens. -115 for a refused name,
   visibility word or root key; -3 for a capability filter that does not convert. */
/* codes: mesh */
QEL_EXPORT int32_t qel_zere_register_channel(ZereHandle* zere, const char* config_json);
/* Membership requests to a publisher: 0 accepted, -116 refused as Unauthorized, -115 otherwise (the
   node's failure of the publisher among them: it ends the wait for the acknowledgement, at once for a
   publisher already failed, with "peer 0x... failed: ..." as the thread's text). */
/* codes: mesh */
QEL_EXPORT int32_t qel_zere_subscribe_channel(ZereHandle* zere, uint64_t publisher_node_id, const char* channel);
/* codes: mesh */
QEL_EXPORT int32_t qel_zere_unsubscribe_channel(ZereHandle* zere, uint64_t publisher_node_id, const char* channel);
/* The same with one 169-byte permission token (-121 for another length). The token travels alone, as a
   chain of one link: the publisher admits it when one of the channel's token roots issued it to the
   entity that runs this node ("identity_seed_hex"); a token delegated on from another token is refused
   (-116, and qel_last_error_detail says so). The publisher learns which entity runs this node from its
   signed capability announcement, which every node sends a peer when they meet. */
/* codes: mesh */
QEL_EXPORT int32_t qel_zere_subscribe_channel_with_token(ZereHandle* zere, uint64_t publisher_node_id,
                                                         const char* channel, const uint8_t* token, size_t token_len);
/* Publishes one payload to the channel's subscribers. config_json (NULL for defaults): "reliability"
   ("reliable" / "fire_and_forget"), "on_failure" ("best_effort", "fail_fast", "collect"), "max_inflight"
   (default 32). Writes {"attempted":N,"delivered":N,"errors":[{"node_id":N,"message":"..."}]}. A payload
   above 8104 bytes (one packet) is refused with -115 before any byte of it is read. */
/* codes: mesh */
QEL_EXPORT int32_t qel_zere_publish(ZereHandle* zere, const char* channel, const uint8_t* payload, size_t payload_len,
                                    const char* config_json, char** out_json, size_t* out_len);

/* ---- Mesh capabilities ----
 *
 * A handle of another kind, live or freed, is refused as NULL is (-1). Capability sets
 * (CapabilitySetJson): "hardware" {"cpu_cores", "cpu_threads", "memory_gb", "gpu", "additional_gpus",
 * "storage_gb", "network_gbps", "accelerators"}, "software" {"os", "os_version", "runtimes",
 * "frameworks", "cuda_version", "drivers"; lists of [name, version]}, "models" [{"model_id", "family",
 * "parameters_b_x10", "context_length", "quantization", "modalities", "tokens_per_sec", "loaded"}],
 * "tools" [{"tool_id", "name", "version", "input_schema", "output_schema" (texts), "requires",
 * "estimated_time_ms", "stateless"}], "tags" (free tags), "limits" {"max_concurrent_requests",
 * "max_tokens_per_request", "rate_limit_rpm", "max_batch_size", "max_input_bytes", "max_output_bytes"}.
 * "models", "tools", "tags", the lists inside and a GPU's "model" and "vram_gb" refuse null; JSON nested
 * 128 levels deep is refused. Modalities: text, image, audio, video, code, embedding, tool_use (any
 * case; an unknown or empty name is -3).
 *
 * Filters are CapabilityFilterJson (see qel_zere_register_channel). Requirements
 * (CapabilityRequirementJson): "filter", "prefer_more_memory", "prefer_more_vram",
 * "prefer_faster_inference", "prefer_loaded_models" (numbers brought into 0..1; null refused). Scopes
 * (ScopeFilterJson): "kind" (required: "any", "global_only" / "globalOnly", "same_subnet" /
 * "sameSubnet", "tenant", "tenants", "region", "regions", exact case) with "tenant", "tenants",
 * "region" or "regions" as the kind needs; empty names are dropped; an unknown kind or no usable name
 * is QEL_ERR_ZERE_SCOPE. Order of checks: NULL (-1), closed (-8), each text's UTF-8 (-2), reading each
 * text (-3), converting the filter or requirement (-3), then the scope (-12). */

/* Announces the node's capabilities (waits; -128 when the announcement fails). A set whose signed
   announcement, completed with the node's served services, tools and NAT tag, would exceed the largest
   message a peer receives (8104 bytes) is QEL_ERR_ZERE_ANNOUNCE_SIZE (-129): nothing of it is taken
   and the node keeps announcing its earlier set. A set accepted once is accepted on every later
   announce of it. The runtime guard runs after the JSON, so a refused text is -3 from any thread. */
/* codes: mesh */
QEL_EXPORT int32_t qel_zere_announce_capabilities(ZereHandle* zere, const char* capabilities_json);
/* The nodes whose latest announcement the filter admits (this node's own included) as a JSON array
   of ids, ascending ("[]" for none). Never waits. */
/* codes: mesh */
QEL_EXPORT int32_t qel_zere_find_nodes(ZereHandle* zere, const char* filter_json, char** out_json, size_t* out_len);
/* codes: mesh */
QEL_EXPORT int32_t qel_zere_find_nodes_scoped(ZereHandle* zere, const char* filter_json, const char* scope_json,
                                              char** out_json, size_t* out_len);
/* The best-scoring node that satisfies the whole filter (ties to the lowest id): *out_found 1 and the
   id, or *out_found 0 with *out_node_id untouched. Never waits. */
/* codes: mesh */
QEL_EXPORT int32_t qel_zere_find_best_node(ZereHandle* zere, const char* requirement_json, uint64_t* out_node_id,
                                           int32_t* out_found);
/* codes: mesh */
QEL_EXPORT int32_t qel_zere_find_best_node_scoped(ZereHandle* zere, const char* requirement_json,
                                                  const char* scope_json, uint64_t* out_node_id, int32_t* out_found);

/* ---- Mesh islands ----
 *
 * Criteria (GangCriteriaJson): "tags_all", "tags_any", "tag_groups_all" (lists of tag lists), "region"
 * (host filter); "min_units" (null refused), "max_load", "max_p50_latency_us", "require_all",
 * "require_any" (resident capabilities), "selection" ("least_loaded" (default), "pack", "load_band",
 * "lowest_id"; exact), "load_band_target" (read by "load_band" only; default 0.5),
 * "prefer_capability"; lists refuse null; array form: up to 12 values. Island records
 * (IslandRecordJson): "id" (required), "units" (u32 each), "capabilities", "load" (a finite 32-bit
 * float), "p50_latency_us"; null refused; array form: 1 to 5 values. A refused record is
 * QEL_ERR_ZERE_ISLAND_JSON. Reservation failures are -111 (connection kind) or -114. Every export here
 * but qel_zere_match_islands waits. */

/* The islands matching the criteria, best first: *out_count is the full count, and the first
   min(capacity, count) ids are copied to out_island_ids (which may be NULL). */
/* codes: mesh */
QEL_EXPORT int32_t qel_zere_match_islands(ZereHandle* zere, const char* criteria_json, uint64_t* out_island_ids,
                                          size_t capacity, uint64_t* out_count);
/* Matches, then reserves the islands best first until one is won (a lost one goes on to the next, an
   error stops). Both out-values are set to 0 once the pointers are checked; *out_claimed 1 and the id
   when one was won. */
/* codes: mesh */
QEL_EXPORT int32_t qel_zere_claim_island(ZereHandle* zere, const char* criteria_json, uint64_t until_unix_us,
                                         int32_t* out_claimed, uint64_t* out_island_id);
/* Reserves one island for this node until until_unix_us: *out_outcome 0 won, 1 lost. */
/* codes: mesh */
QEL_EXPORT int32_t qel_zere_reserve_island(ZereHandle* zere, uint64_t island_id, uint64_t until_unix_us,
                                           int32_t* out_outcome);
/* Gives this node's reservation up: 0 won, 1 lost (also, with nothing sent, when this node does not
   hold the island). */
/* codes: mesh */
QEL_EXPORT int32_t qel_zere_release_island(ZereHandle* zere, uint64_t island_id, int32_t* out_outcome);
/* Publishes an island hosted by this node (units sorted, repeats dropped; the host is always this
   node) and writes the number of peers reached to *out_peers (which may be NULL). */
/* codes: mesh */
QEL_EXPORT int32_t qel_zere_publish_island_topology(ZereHandle* zere, const char* record_json, uint64_t* out_peers);

/* ---- Mesh NAT traversal ----
 *
 * NAT types read "unknown", "open", "cone" or "symmetric". Addresses are written "a.b.c.d:port" or
 * "[v6]:port" (RFC 5952, "[v6%scope]:port" with a non-zero scope). Traversal failures are
 * -130 minus their kind (QEL_ERR_ZERE_REFLEX_TIMEOUT ... QEL_ERR_ZERE_TRAVERSAL_UNSUPPORTED). Only
 * qel_zere_probe_reflex and qel_zere_reclassify_nat wait. */

/* This node's NAT type. */
/* codes: mesh */
QEL_EXPORT int32_t qel_zere_nat_type(ZereHandle* zere, char** out_str, size_t* out_len);
/* The NAT type a peer announced (exactly "nat:open", "nat:cone", "nat:symmetric" or "nat:unknown");
   "unknown" without one. Any id is accepted. */
/* codes: mesh */
QEL_EXPORT int32_t qel_zere_peer_nat_type(ZereHandle* zere, uint64_t peer_node_id, char** out_str, size_t* out_len);
/* This node's reflexive address, or "" when none is known. */
/* codes: mesh */
QEL_EXPORT int32_t qel_zere_reflex_addr(ZereHandle* zere, char** out_str, size_t* out_len);
/* Pins the reflexive address (the type then reads "open" and sweeps change nothing). Only the address
   notation above with a numeric scope is accepted: anything else (host names, blanks, no port, port
   above 65535) is QEL_ERR_ZERE_BUILD and changes nothing. */
/* codes: mesh */
QEL_EXPORT int32_t qel_zere_set_reflex_override(ZereHandle* zere, const char* external);
/* Removes the pin ("unknown", no address); nothing when none is installed. */
/* codes: mesh */
QEL_EXPORT int32_t qel_zere_clear_reflex_override(ZereHandle* zere);
/* Asks a connected peer from where it sees this node: -131 without a session, -132 when the send
   fails, -130 without a reply in time. */
/* codes: mesh */
QEL_EXPORT int32_t qel_zere_probe_reflex(ZereHandle* zere, uint64_t peer_node_id, char** out_str, size_t* out_len);
/* Runs one classification sweep now; 0 whatever it found (also when skipped). */
/* codes: mesh */
QEL_EXPORT int32_t qel_zere_reclassify_nat(ZereHandle* zere);

/* The traversal counters. The export writes exactly bytes 0..152 (little-endian u64s at 0..80, the
   flag at 88, the NUL-terminated external address at 89, all 64 bytes 0 without a mapping); the
   padding after them is never touched. punches_failed is attempted minus succeeded, 0 when below. */
typedef struct TraversalStatsRecord {
    uint64_t punches_attempted;
    uint64_t punches_succeeded;
    uint64_t punches_failed;
    uint64_t relay_fallbacks;
    uint64_t punch_timeouts;
    uint64_t punch_rejections;
    uint64_t rendezvous_no_relay;
    uint64_t upgrades_attempted;
    uint64_t upgrades_succeeded;
    uint64_t upgrades_deferred_busy;
    uint64_t port_mapping_renewals;
    uint8_t port_mapping_active;
    char port_mapping_external[64];
} TraversalStatsRecord;

/* Three punch counters through the out-pointers that are not NULL. */
/* codes: mesh */
QEL_EXPORT int32_t qel_zere_traversal_stats(ZereHandle* zere, uint64_t* out_punches_attempted,
                                            uint64_t* out_punches_succeeded, uint64_t* out_relay_fallbacks);
/* codes: mesh */
QEL_EXPORT int32_t qel_zere_traversal_stats_v2(ZereHandle* zere, TraversalStatsRecord* out_record);

/* ---- Aggregator registry client ----
   Manages the aggregator groups of a daemon on another node through its "aggregator.registry"
   service. Failures are reported as a kind code written through out_code, and their text is kept for
   qel_registry_last_error_detail:
     0 success, 1 the RPC call failed, 2 codec (a reply of the wrong kind, or the daemon could not
     decode the request), 3 unknown template, 4 duplicate group name, 5 spawn rejected,
     6 spawn not supported, 8 unknown group, 9 scale rejected, 10 scale not supported,
     11 not an operator of the daemon's registry, 99 invalid argument (NULL, closed or other-kind
     client, NULL or non-UTF-8 name). Group summaries are written as compact JSON:
     {"name":..,"group_seed_fingerprint_hex":"16 hex digits","replicas":[{"generation":N,
     "healthy":true|false,"diagnostic":"..."|null,"placement_node_id":N|null}]}. */
typedef struct RegistryClientHandle RegistryClientHandle;

#define QEL_REGISTRY_OK 0
#define QEL_REGISTRY_RPC 1
#define QEL_REGISTRY_CODEC 2
#define QEL_REGISTRY_UNKNOWN_TEMPLATE 3
#define QEL_REGISTRY_DUPLICATE_GROUP_NAME 4
#define QEL_REGISTRY_SPAWN_REJECTED 5
#define QEL_REGISTRY_SPAWN_NOT_SUPPORTED 6
#define QEL_REGISTRY_UNKNOWN_GROUP 8
#define QEL_REGISTRY_SCALE_REJECTED 9
#define QEL_REGISTRY_SCALE_NOT_SUPPORTED 10
#define QEL_REGISTRY_UNAUTHORIZED 11
#define QEL_REGISTRY_INVALID_ARGUMENT 99

/* A client over the mesh handle's node (NULL for a NULL, closed or other-kind handle); deadline 3 s. */
QEL_EXPORT RegistryClientHandle* qel_registry_client_new(ZereHandle* zere);
/* Per-call deadline in milliseconds for calls that start afterwards; 0 sets the default, 3 s. */
QEL_EXPORT void qel_registry_client_set_deadline(RegistryClientHandle* client, uint64_t millis);
/* The JSON array of the daemon's groups ("[]" for none), or NULL. out_code must not be NULL. */
QEL_EXPORT char* qel_registry_client_list(RegistryClientHandle* client, uint64_t target_node_id, int32_t* out_code);
/* The JSON summary of the spawned group, or NULL. out_code may be NULL. */
QEL_EXPORT char* qel_registry_client_spawn(RegistryClientHandle* client, uint64_t target_node_id,
                                           const char* template_name, const char* group_name, uint8_t replica_count,
                                           int32_t* out_code);
/* 1 when the group existed and was removed, 0 when there was none (both with code 0), -1 on failure.
   out_code may be NULL. */
/* codes: registry */
QEL_EXPORT int32_t qel_registry_client_unregister(RegistryClientHandle* client, uint64_t target_node_id,
                                                  const char* group_name, int32_t* out_code);
/* Closes the client (a second call does nothing); later calls see it closed. */
QEL_EXPORT void qel_registry_client_free(RegistryClientHandle* client);
/* A copy of the text of the most recent failed call (free with qel_free_string), or NULL. */
QEL_EXPORT char* qel_registry_last_error_detail(RegistryClientHandle* client);

/* ---- RedEX files ----
 *
 * Append-only event-log files, grouped under a manager. None of these exports waits on a runtime or
 * runs the runtime guard: each runs on the caller's thread. A handle of another kind, live or freed, is
 * refused as NULL is. Freeing a handle (qel_redex_free, qel_redex_file_free) marks it closed, waits up
 * to 5 s for calls in flight and drops its reference; the pointer stays valid as a closed handle
 * (QEL_ERR_HANDLE_CLOSED, 0 for counts, NULL for texts). Freeing never closes a file.
 *
 * File configuration (qel_redex_open_file; NULL means every default), a JSON object or an array of all
 * seven values in this order: "persistent" (bool, null refused), "fsync_every_n", "fsync_interval_ms"
 * (not both; neither 0), "retention_max_events", "retention_max_bytes", "retention_max_age_ms" (none
 * 0), "replication" (null: none). The retention limits are kept with the file but applied only by a
 * replicated file's "evict_oldest" reaction to missing capacity; a file without replication keeps
 * every entry whatever they say. Replication, an object or array of seven: "factor" (0..255 reads,
 * 1..16 accepted; default 3), "heartbeat_ms" (>= 100; default 500), "placement" ("standard",
 * "colocation_strict" / "colocation-strict", "pinned" with a non-empty "pinned_nodes"),
 * "pinned_nodes", "leader_pinned", "on_under_capacity" ("withdraw", "evict_oldest" / "evict-oldest"),
 * "replication_budget_fraction" (0 < f <= 1; default 0.5). Unreadable JSON (an empty text, the text
 * null, a wrong type, a key given twice, text after the value) is QEL_ERR_MALFORMED; a readable value
 * the file does not allow is QEL_ERR_REDEX.
 *
 * Members. Under "pinned" they are "pinned_nodes"; under "standard" (the default) they are chosen when
 * the file is opened: the "factor" smallest node ids among this node and the peers connected to it at
 * that moment, so every node connected to the same peers chooses the same list. Connect the nodes
 * first, and open the file with the same replication on each member. The open is refused (-103;
 * qel_last_error_detail names what is missing) when this node and its peers are fewer than "factor";
 * a node not among the chosen ids opens the file as an outside reader whose appends fail. A list is
 * acted on only once every member holds the same one (a persistent file keeps it for later opens):
 * where members chose different lists, every append fails at once naming the lists, and a member that
 * never answers (replication not enabled there, or the file not opened there with replication) is
 * named by the first append's error. Under
 * "colocation_strict" nothing is chosen and the file stays a local log. A factor of 2 needs both
 * members to elect a leader and to stay writable; 3 tolerates the loss of one.
 *
 * Appends and the leader. Only the elected leader appends (one writer per channel); an append at
 * another member fails at once with "replication: not leader of '<name>'" (every failure's text is
 * read with qel_last_error_detail on the calling thread). An append made while no
 * member leads (just after the open, before the first election, or during a new one) waits up to ten
 * heartbeat intervals (5 s at the default 500 ms) for this node to be elected; when another member wins
 * it fails as not leader, and when no leader comes it fails with "replication: no leader of '<name>'
 * elected within N ms: ..." naming the members never heard from.
 *
 * Replication is asynchronous here: an append returns once the entry is in the leader's own log. Entries
 * of a leader that no majority held yet can be lost when another member takes over; the deposed leader,
 * when it rejoins, moves them to its quarantine folder beside the channel ("<channel dir>.quarantine/
 * <first seq>-<end seq>-<unix ms>", a RedEX channel of its own) and never deletes them. Majority
 * durability is given only by the C++ acknowledged appends.
 *
 * Retries. An append that failed (not leader, no leader elected in time, a closed file) wrote nothing:
 * retry it here or on the member that leads. One that succeeded is in this leader's log; do not append
 * it again. Where the outcome is unknown (the caller gave up waiting), give each write a unique id in
 * its payload and, before retrying, read the leader's log from the last sequence seen for that id. The
 * C++ API appends under a write id instead (ReplicationRuntime::append_once): a write retried with its
 * id on any member is committed once, the ids travelling with the entries to every member. */
typedef struct RedexHandle RedexHandle;
typedef struct RedexFileHandle RedexFileHandle;

/* A manager with its persistent files under persistent_dir (stored as given, nothing is created now);
   NULL or a path that is not UTF-8 makes a memory-only manager. Never NULL. */
QEL_EXPORT RedexHandle* qel_redex_new(const char* persistent_dir);
QEL_EXPORT void qel_redex_free(RedexHandle* redex);
/* Opens (or finds) the file of a channel name and writes a new file handle to *out (NULL on failure,
   except on -1). Checks in order: -1, -8, name not UTF-8 -2, name refused -103, configuration not
   UTF-8 -2, unreadable -3, refused -103, open failed (a persistent file on a memory-only manager, a
   reopen whose replication differs, replication without qel_redex_enable_replication) -103. The
   configuration of the first open of a name holds. */
/* codes: redex */
QEL_EXPORT int32_t qel_redex_open_file(RedexHandle* redex, const char* name, const char* config_json,
                                       RedexFileHandle** out);
/* Appends len bytes and writes the entry's sequence number. A NULL payload is -1 even when len is 0;
   len above 2^63-1 is -3; a closed file or a failed append is -103 (out_seq untouched). A replicated
   file's append may first wait for a leader (see Appends and the leader above). */
/* codes: redex */
QEL_EXPORT int32_t qel_redex_file_append(RedexFileHandle* file, const uint8_t* payload, size_t len, uint64_t* out_seq);
/* Closes the file for every holder (with a final sync of a persistent file; failure -103). A second
   close returns 0. The handle stays usable for reads. */
/* codes: redex */
QEL_EXPORT int32_t qel_redex_file_close(RedexFileHandle* file);
/* Flushes a persistent file's data and index to disk (0 at once in memory); failure -103. */
/* codes: redex */
QEL_EXPORT int32_t qel_redex_file_sync(RedexFileHandle* file);
/* The number of entries the file retains; 0 for a NULL or closed handle. */
QEL_EXPORT uint64_t qel_redex_file_len(RedexFileHandle* file);
QEL_EXPORT void qel_redex_file_free(RedexFileHandle* file);
/* The retained entries with start <= seq < end as a compact JSON array of rows
   {"seq":5,"payload_hex":"00ab10","checksum":N,"is_inline":false} in ascending order ("[]" when none).
   checksum is the low 28 bits of the payload's XXH3-64. Works on a closed file. Free the text with
   qel_free_string. -103 (no text handed out) on a replicated channel this node reads outside its
   member list once its copy is known to differ from the members' log: the detail
   (qel_last_error_detail) names the channel and seq. -1, -8, -99. */
/* codes: redex */
QEL_EXPORT int32_t qel_redex_file_read_range(RedexFileHandle* file, uint64_t start, uint64_t end, char** out_json,
                                             size_t* out_len);
/* Installs the manager's replication wiring on the node of a reference from qel_zere_arc_clone. The
   call takes the reference over on every path (do not use or free it afterwards). A manager already
   wired keeps its wiring and still returns 0. -1 (NULL or other-kind manager or reference), -8 (closed
   manager, or a reference already released). */
/* codes: redex */
QEL_EXPORT int32_t qel_redex_enable_replication(RedexHandle* redex, ZereNodeRef* mesh);
/* The per-channel replication runtimes registered on the manager; 0 without replication or for a NULL
   or closed handle. */
QEL_EXPORT uint64_t qel_redex_replication_runtime_count(RedexHandle* redex);
/* The replication metrics as Prometheus text ("" before replication is enabled); NULL for a NULL or
   closed handle. Free with qel_free_string. */
QEL_EXPORT char* qel_redex_replication_prometheus_text(RedexHandle* redex);

/* ---- Greedy DataForts caching and data gravity ----
 *
 * Greedy caching keeps other nodes' RedEX chains on this node within byte caps and an I/O budget;
 * its gravity layer periodically publishes the heat of the data read here through the node's
 * capability tags. Configuration JSON may be NULL or "" (every default), an object whose keys may all
 * be absent or null, or an array of every value in key order (exactly 9 for greedy, 5 for gravity);
 * other keys are ignored, a repeated key, a blank text or "null" is -3, not UTF-8 -2. Codes: 0, -1
 * (NULL or foreign handle or reference), -8 (closed manager, or a reference already released), -2, -3, -103 (a refused
 * value). Both enables take the reference from qel_zere_arc_clone over on every path: do not use or free it afterwards.
 * None of these waits on a runtime.
 *
 * Greedy keys (defaults): "scopes" [] (texts), "proximity_max_rtt_ms" 200 (not 0),
 * "per_channel_cap_bytes" 104857600 (at least 1048576), "total_cap_bytes" 10737418240 (at least the
 * per-channel cap), "bandwidth_budget_fraction" 0.25 (above 0, at most 1), "nic_peak_bytes_per_s"
 * none (0 or none: 125000000), "observer_inflight_cap" 1024 (0 is 1; above 2^61-1 -103),
 * "intent_match" "any_of_local_capabilities" ("disabled", "strict"), "colocation_policy"
 * "soft_preference" ("ignore", "strict_required"); the words exact, others -103.
 * Gravity keys: "enabled" true, "emit_threshold_ratio" 2.0 (1.01 to 10), "decay_half_life_secs" 1800
 * (not 0), "tick_interval_ms" 500 (0 is 500), "normalization_reference_rate" 1000.0 (at least 1.5). */

/* Installs greedy caching rooted at the node; a manager that has it already keeps its configuration
   and returns 0 (disable, then enable, to change it). A refusal leaves the manager as it was. */
/* codes: redex */
QEL_EXPORT int32_t qel_redex_enable_greedy_dataforts(RedexHandle* redex, ZereNodeRef* mesh, const char* config_json);
/* Removes greedy caching (and its gravity task); 0 also when none was installed. */
/* codes: redex */
QEL_EXPORT int32_t qel_redex_disable_greedy_dataforts(RedexHandle* redex);
/* Installs or replaces the gravity layer on the greedy runtime (the heat starts anew), publishing
   through the node's heat tags; -103 before greedy caching is enabled. */
/* codes: redex */
QEL_EXPORT int32_t qel_redex_enable_gravity_for_greedy(RedexHandle* redex, ZereNodeRef* mesh, const char* config_json);
/* Stops the gravity task and clears its heat; greedy caching keeps running. 0 also without either. */
/* codes: redex */
QEL_EXPORT int32_t qel_redex_disable_gravity_for_greedy(RedexHandle* redex);
/* The channels greedy caching holds; 0 without it or for a NULL or closed handle. */
QEL_EXPORT uint64_t qel_redex_greedy_cached_channel_count(RedexHandle* redex);
/* Greedy caching's metrics as Prometheus text, nine families (per-channel hits, serves, evictions and
   resident bytes, then admission rejections by axis, I/O budget used, observer drops, unattributed
   heat, blob pulls admitted and rejected by reason, prefetches by outcome), HELP and TYPE lines
   always written; "" without greedy caching, NULL for a NULL or closed handle. Free with
   qel_free_string. */
QEL_EXPORT char* qel_redex_greedy_prometheus_text(RedexHandle* redex);

/* ---- Identities and permission tokens ----
 *
 * An identity is an ed25519 entity key with its credential generation and a cache of tokens received
 * from others. None of these exports waits on a runtime.
 *
 * Arguments, one rule for every export of the family: first every required pointer (the handle, byte
 * inputs, texts, out-pointers) and the handle's kind: NULL or another kind is -1. Then every byte length
 * (size_t): above 2^63-1 is -3 (QEL_ERR_MALFORMED). Then each export's own checks in the order it lists
 * them (-120 for a wrong fixed length or a bad name, -121 for a token's length, -2 for a text that is
 * not UTF-8, -8 for a closed handle, ...). A NULL message with length 0 is the empty message where an
 * export says so. Out-pointers are written only on success. A handle of another kind, live or freed, is refused as NULL
 * is. After qel_identity_free the handle is closed: -8, or 0 from the value exports. Token buffers (169 bytes) are
 * released with qel_free_bytes; texts with qel_free_string.
 *
 * Token bytes (little-endian): issuer 0..32, subject 32..64, scope u32 at 64, channel hash u64 at 68,
 * issuer generation u32 at 76, not_before u64 at 80, not_after u64 at 88 (Unix seconds, exclusive),
 * delegation depth u8 at 96, nonce u64 at 97, ed25519 signature over bytes 0..105 at 105..169.
 * Scopes are JSON arrays of "publish" (1), "subscribe" (2), "admin" (4), "delegate" (8), "wildcard" (16).
 * Signatures verify strictly (canonical S, no small-order key or R). */
typedef struct IdentityHandle IdentityHandle;

/* A random identity at generation 0. -1. */
/* codes: identity */
QEL_EXPORT int32_t qel_identity_generate(IdentityHandle** out);
/* From a 32-byte RFC 8032 seed, generation 0. -1, -3, -120 (length). */
/* codes: identity */
QEL_EXPORT int32_t qel_identity_from_seed(const uint8_t* seed, size_t seed_len, IdentityHandle** out);
/* From the 37-byte state: 0x01, the seed, the generation u32 LE. -1, -3, -120 (length or version). */
/* codes: identity */
QEL_EXPORT int32_t qel_identity_from_state(const uint8_t* state, size_t state_len, IdentityHandle** out);
/* 37. */
QEL_EXPORT size_t qel_identity_state_size(void);
/* Writes the 37-byte state (secret: it restores the key). -1, -8. */
/* codes: identity */
QEL_EXPORT int32_t qel_identity_to_state(IdentityHandle* h, uint8_t* out);
/* Writes the 32-byte seed (secret). -1, -8. */
/* codes: identity */
QEL_EXPORT int32_t qel_identity_to_seed(IdentityHandle* h, uint8_t* out);
/* Writes the 32-byte entity id (the ed25519 public key). -1, -8. */
/* codes: identity */
QEL_EXPORT int32_t qel_identity_entity_id(IdentityHandle* h, uint8_t* out);
/* The node id: the first 8 bytes (LE) of BLAKE2s-256 keyed "nwb-oirp-he-u9" over the entity id. */
QEL_EXPORT uint64_t qel_identity_node_id(IdentityHandle* h);
/* The origin hash: the same with the key "kbc-dspvqm-t7". */
QEL_EXPORT uint64_t qel_identity_origin_hash(IdentityHandle* h);
QEL_EXPORT uint32_t qel_identity_generation(IdentityHandle* h);
/* Tokens held in the cache, over all keys. */
QEL_EXPORT size_t qel_identity_token_cache_len(IdentityHandle* h);
/* A new handle with the same key at generation next (not below the current one: -120) and an empty
   token cache. -1, -8, -120. */
/* codes: identity */
QEL_EXPORT int32_t qel_identity_at_generation(IdentityHandle* h, uint32_t next, IdentityHandle** out);
/* Writes the 64-byte ed25519 signature of msg (NULL with length 0 signs the empty message). -1, -3, -8. */
/* codes: identity */
QEL_EXPORT int32_t qel_identity_sign(IdentityHandle* h, const uint8_t* msg, size_t msg_len, uint8_t* sig_out);
/* Verifies a received token's signature and caches it. -1, -3, -121 (length), -8, -122. */
/* codes: identity */
QEL_EXPORT int32_t qel_identity_install_token(IdentityHandle* h, const uint8_t* token, size_t token_len);
/* A cached token for (subject, channel) that verifies and is valid now, as a 169-byte buffer; NULL and
   0 when there is none (status 0). -1, -3, -120 (subject), -2 (channel), -120 (channel name), -8. */
/* codes: identity */
QEL_EXPORT int32_t qel_identity_lookup_token(IdentityHandle* h, const uint8_t* subject, size_t subject_len,
                                             const char* channel, uint8_t** out_ptr, size_t* out_len);
QEL_EXPORT void qel_identity_free(IdentityHandle* h);
/* A fresh X25519 static keypair as {"public_key":"<64 hex>","secret_key":"<64 hex>"}; NULL on failure.
   The text holds a secret: release it with qel_free_string, which wipes it. */
QEL_EXPORT char* qel_generate_keypair(void);

/* Issues a token signed by h for subject on channel, valid from now for ttl_seconds (1..31,536,000).
   -1, -3, -120 (subject), -2 (scope), -120 (scope), -2 (channel), -120 (channel), -8, -121 (TTL). */
/* codes: identity */
QEL_EXPORT int32_t qel_identity_issue_token(IdentityHandle* h, const uint8_t* subject, size_t subject_len,
                                            const char* scope, const char* channel, uint32_t ttl_seconds,
                                            uint8_t delegation_depth, uint8_t** out_ptr, size_t* out_len);
/* Delegates parent (held by h) to subject with the requested scope AND the parent's; the child ends with
   the parent and has one hop less. -1, -3, -121 (length), -120 (subject), -2, -120 (scope), -8, then the
   parent's checks in order: -122, -124, -123, -121 (window), -125, -126, -127. */
/* codes: identity */
QEL_EXPORT int32_t qel_delegate_token(IdentityHandle* h, const uint8_t* parent, size_t parent_len,
                                      const uint8_t* subject, size_t subject_len, const char* scope, uint8_t** out_ptr,
                                      size_t* out_len);
/* The token as {"issuer_hex","subject_hex","scope":[names],"channel_hash","not_before","not_after",
   "delegation_depth","issuer_generation","nonce","signature_hex"}; nothing is verified. -1, -3, -121, -99. */
/* codes: identity */
QEL_EXPORT int32_t qel_parse_token(const uint8_t* token, size_t token_len, char** out_json, size_t* out_len);
/* *out_valid = 1 when the signature verifies strictly under the issuer key, else 0. -1, -3, -121. */
/* codes: identity */
QEL_EXPORT int32_t qel_verify_token(const uint8_t* token, size_t token_len, int* out_valid);
/* *out_expired = 1 when now (Unix seconds) >= not_after. -1, -3, -121. */
/* codes: identity */
QEL_EXPORT int32_t qel_token_is_expired(const uint8_t* token, size_t token_len, int* out_expired);
/* XXH3-64 (seed 0) of a valid channel name. -1, -2, -120. */
/* codes: identity */
QEL_EXPORT int32_t qel_channel_hash(const char* channel, uint64_t* out);
/* *out_valid = 1 when sig is a strictly valid ed25519 signature of msg under entity_id, else 0 (0 always
   means "did not verify"). -1 (out_valid, entity_id or sig NULL; msg NULL with a length), -3, -120
   (lengths). */
/* codes: identity */
QEL_EXPORT int32_t qel_verify_signature(const uint8_t* entity_id, size_t entity_id_len, const uint8_t* msg,
                                        size_t msg_len, const uint8_t* sig, size_t sig_len, int* out_valid);

/* ---- Redis stream duplicate filter ----
 * Remembers the last `capacity` distinct "dedup_id" values in first-seen order; a repeat neither
 * moves nor renews an id. A NULL, closed or other-kind handle gives -1 (is_duplicate, is_empty) or 0
 * (len, capacity) and is ignored by clear and free. */
typedef struct RedisDedupHandle RedisDedupHandle;

/* 0 means 4096; the capacity is clamped to 1..16,777,216. NULL only on failure. */
QEL_EXPORT RedisDedupHandle* qel_redis_dedup_new(size_t capacity);
/* 1 when dedup_id is held, else 0 after recording it (evicting the oldest when full). -1, -2. */
/* codes: shared */
QEL_EXPORT int32_t qel_redis_dedup_is_duplicate(RedisDedupHandle* h, const char* dedup_id);
QEL_EXPORT size_t qel_redis_dedup_len(RedisDedupHandle* h);
QEL_EXPORT size_t qel_redis_dedup_capacity(RedisDedupHandle* h);
/* 1 when no id is held, 0 otherwise. */
/* codes: shared */
QEL_EXPORT int32_t qel_redis_dedup_is_empty(RedisDedupHandle* h);
QEL_EXPORT void qel_redis_dedup_clear(RedisDedupHandle* h);
QEL_EXPORT void qel_redis_dedup_free(RedisDedupHandle* h);

/* ---- Utilities ---- */

/* Ordered shard task ids and a reduce task id, for the workflow fan-out and join. The ids are copied.
   Freeing waits for exports reading the group; a freed group is refused as closed. */
typedef struct ShardGroup ShardGroup;

/* -1 when out is NULL, or shards is NULL with a count above 0 (NULL with 0 is an empty list). */
/* codes: cortex */
QEL_EXPORT int32_t qel_shard_group_new(const uint64_t* shards, size_t shard_count, uint64_t reduce, ShardGroup** out);
QEL_EXPORT void qel_shard_group_free(ShardGroup* group);
/* The canonical lower-case name of a GPU vendor: "nvidia", "amd", "intel", "apple", "qualcomm" (ASCII
   letters folded), anything else "unknown". -1, -2, -99. Free with qel_free_string. */
/* codes: identity */
QEL_EXPORT int32_t qel_normalize_gpu_vendor(const char* name, char** out_str, size_t* out_len);

/* ---- Capability predicates ----
 * Predicates over one node's capability record (its tags and metadata), all given as JSON texts:
 * - predicate: the wire form {"nodes":[...],"root_idx":n} (or [nodes, root_idx]); each node an object
 *   with "kind" and its fields: "exists" (key), "equals" (key, value), "numeric_at_least" and
 *   "numeric_at_most" (key, threshold), "numeric_in_range" (key, min, max), "semver_at_least",
 *   "semver_at_most", "semver_compatible" (key, version), "string_prefix" (key, prefix),
 *   "string_matches" (key, pattern), "metadata_exists" (key), "metadata_equals" (key, value),
 *   "metadata_matches" (key, pattern), "metadata_numeric_at_least" (key, threshold), "and" and "or"
 *   (children: [indices]), "not" (child). Tag keys are {"axis":"hardware"|"software"|"devices"|
 *   "dataforts","key":str}, metadata keys plain strings. Every child index must be lower than its
 *   parent's (checked for the nodes the root reaches); the expanded tree may have at most 256 levels
 *   and 65,536 nodes.
 * - tags: an array of non-empty tag texts; metadata: an object of string values (a repeated key keeps
 *   the later value); a record {"tags":[...],"metadata":{...}} or [tags, metadata].
 * Every text is one JSON value (nesting at most 127 deep, only white space after it). Checks: any
 * pointer NULL -1, a text not UTF-8 -2 (in argument order), a JSON input refused -3; out-pointers are
 * written only on success, texts released with qel_free_string. Output JSON is compact with object
 * keys in ascending byte order. Trace node: {"children":[...],"label":"...","result":bool}, And and Or
 * listing only the children evaluated (cheapest first, stopping at the deciding one). Labels such as
 * "Exists(hardware.gpu)", "NumericAtLeast(hardware.vram_gb >= 16)", "MetadataEquals(region=eu)",
 * "StringMatches(software.os contains \"lin\")", "And(2 clauses)", "Not". None of these exports waits
 * or keeps state: any thread may call them. */

/* 1 when the predicate holds for the record, 0 when not; -1, -2, -3. */
/* codes: shared */
QEL_EXPORT int32_t qel_predicate_evaluate(const char* predicate_json, const char* tags_json, const char* metadata_json);
/* As qel_predicate_evaluate, with *out_result 1 or 0 and the trace tree as JSON. 0, -1, -2, -3. */
/* codes: shared */
QEL_EXPORT int32_t qel_predicate_evaluate_with_trace(const char* predicate_json, const char* tags_json,
                                                     const char* metadata_json, int32_t* out_result, char** out_json,
                                                     size_t* out_json_len);
/* Evaluates the predicate, traced, over an array of records and counts per clause label how often it
   was evaluated and held: {"clause_stats":[{"evaluated":n,"label":s,"matched":n}],"matched":n,
   "total_candidates":n}, entries in label order. 0, -1, -2, -3. */
/* codes: shared */
QEL_EXPORT int32_t qel_predicate_aggregate_debug_report(const char* predicate_json, const char* records_json,
                                                        char** out_json, size_t* out_json_len);
/* Rewrites a report so that the values of the metadata keys named in keys_json (an array of strings)
   read "<redacted>" in MetadataEquals, MetadataMatches and MetadataNumericAtLeast labels; entries whose
   labels become equal are merged (counts summed; a count that is not a non-negative integer is 0);
   only clause_stats, matched and total_candidates are kept. -3 when the report has no clause_stats
   array of objects with string labels. 0, -1, -2, -3. */
/* codes: shared */
QEL_EXPORT int32_t qel_predicate_redact_metadata_keys(const char* report_json, const char* keys_json, char** out_json,
                                                      size_t* out_json_len);
/* The same redaction over a trace tree of any shape: every node becomes {"children","label","result"}
   (a missing label is "", a missing result null, children that are not an array empty). 0, -1, -2,
   -3 (not JSON, or keys not an array of strings). */
/* codes: shared */
QEL_EXPORT int32_t qel_predicate_redact_trace_metadata_keys(const char* trace_json, const char* keys_json,
                                                            char** out_json, size_t* out_json_len);
/* The header that carries a predicate with a request: name "qel-where", value the predicate's
   canonical wire JSON (post-order, root last, unreached nodes dropped, shared nodes written once per
   use; numbers as 16.0, 0.5, 1e16, 1e-6) of at most 4096 bytes (longer: -3). 0, -1, -2, -3. */
/* codes: shared */
QEL_EXPORT int32_t qel_predicate_to_where_header(const char* predicate_json, char** out_name, size_t* out_name_len,
                                                 char** out_value, size_t* out_value_len);

/* ---- Fold query client ----
   Asks the aggregators of other nodes, through their "fold.query" service, for the summaries of a
   capability fold. query_latest answers from a cache while an entry is younger than the TTL (5 s;
   0 turns the cache off); query_summarize_now always asks for a fresh summary. The status written
   through out_code: 0 success, 1 the RPC call failed (deadline included), 2 encoding or decoding
   failed, or the node could not decode the request ("server decode: ..."), 7 the node has no
   summarizer for the kind ("unknown fold kind: 0x002a"), 99 NULL, closed or other-kind client. The
   setters, invalidations and the free call do nothing for such a client. Results are
   compact JSON: [{"fold_kind":N,"source_subnet":"global"|"10.2",..,"generation":N,
   "buckets":[{"name":"..","count":N}]}]. */
typedef struct FoldQueryClientHandle FoldQueryClientHandle;

#define QEL_FOLD_QUERY_OK 0
#define QEL_FOLD_QUERY_RPC 1
#define QEL_FOLD_QUERY_CODEC 2
#define QEL_FOLD_QUERY_UNKNOWN_KIND 7
#define QEL_FOLD_QUERY_INVALID_ARGUMENT 99

QEL_EXPORT FoldQueryClientHandle* qel_fold_query_client_new(ZereHandle* zere);
QEL_EXPORT void qel_fold_query_client_free(FoldQueryClientHandle* client);
/* 0 sets the default deadline, 3 s. */
QEL_EXPORT void qel_fold_query_client_set_deadline(FoldQueryClientHandle* client, uint64_t millis);
/* 0 switches the cache off (entries are kept). */
QEL_EXPORT void qel_fold_query_client_set_ttl(FoldQueryClientHandle* client, uint64_t millis);
QEL_EXPORT void qel_fold_query_client_invalidate_cache(FoldQueryClientHandle* client);
QEL_EXPORT void qel_fold_query_client_invalidate_target(FoldQueryClientHandle* client, uint64_t target_node_id);
/* The summaries as JSON (free with qel_free_string), or NULL with the status in out_code; a NULL
   out_code returns NULL at once. */
QEL_EXPORT char* qel_fold_query_client_query_latest(FoldQueryClientHandle* client, uint64_t target_node_id,
                                                    uint16_t kind, int32_t* out_code);
QEL_EXPORT char* qel_fold_query_client_query_summarize_now(FoldQueryClientHandle* client, uint64_t target_node_id,
                                                           uint16_t kind, int32_t* out_code);
/* A copy of the text of the most recent failed query, or NULL. */
QEL_EXPORT char* qel_fold_query_last_error_detail(FoldQueryClientHandle* client);

/* ---- Cortex: tasks, memories, the combined database, watches and RedEX tails ----
 *
 * The tasks and memories models over a RedEX manager. Writes append one event to the model's channel
 * ("cortex/tasks", "cortex/memories") and return its log sequence at once; the model's fold applies it
 * a little later, so a list right after a write may not show it: wait with qel_*_wait_for_seq (or a
 * token wait) first. Checks run in this order: NULL pointers -1 (nothing written), the handle (-8 once
 * freed; a handle of another kind is refused as NULL), text not UTF-8 -2, JSON not the record -3.
 * Out-pointers of texts are set to NULL / 0 right after the NULL checks and written on success only.
 *
 * Blocking exports (opens, sequence waits, token waits with a timeout, snapshot-and-watch, watch and
 * tail next, qel_qeldb_open*) park the calling thread on the family's runtime and must not be called
 * from a thread that drives an asynchronous runtime: the process ends with a "FATAL: cortex FFI called
 * from inside a ... runtime context" line. All others may be called from any thread.
 *
 * Handles are freed once each; a free waits up to 5 s for calls in flight (leaving the object alive
 * when they outlast that) and leaves the pointer as a closed tombstone: -8 afterwards.
 *
 * JSON records (keys matched exactly, unknown keys ignored, a key given twice, a wrong type, an integer
 * out of range or with a fraction or exponent, or text after the value is -3; null means absent):
 * - MemoryStoreInput {"id":u64,"content":str,"tags":[str],"source":str,"now_ns":u64}, all required.
 * - MemoryRetagInput {"id":u64,"tags":[str],"now_ns":u64}, all required.
 * - TasksFilterJson {"status":"pending"|"completed","title_contains":str,"created_after_ns",
 *   "created_before_ns","updated_after_ns","updated_before_ns":u64,"order_by":str,"limit":u32}.
 * - MemoriesFilterJson {"source":str,"content_contains":str,"tag":str,"any_tag":[str],"all_tags":[str],
 *   "pinned":bool, the four bounds, "order_by", "limit"}. Bounds are inclusive; needles match
 *   case-insensitively (full Unicode lower-casing); tags match whole and case-sensitively. order_by is
 *   one of "id_asc", "id_desc", "created_asc", "created_desc", "updated_asc", "updated_desc"; without
 *   it a list comes unordered, while snapshots and watches use "id_asc".
 * - QelDbOpenConfigJson {"origin_hash":u64 (required),"persistent","with_tasks","with_memories":bool}
 *   or the array of those values in that order (1 to 4 of them).
 * Rows: task {"id","title","status":"pending"|"completed","created_ns","updated_ns"}; memory {"id",
 * "content","tags","source","created_ns","updated_ns","pinned"}; compact, in that key order. */
typedef struct TasksAdapterHandle TasksAdapterHandle;
typedef struct MemoriesAdapterHandle MemoriesAdapterHandle;
/* A watch or a RedEX tail. */
typedef struct CortexStreamHandle CortexStreamHandle;
typedef struct QelDbHandle QelDbHandle;

#define QEL_CORTEX_OK 0
#define QEL_CORTEX_TIMED_OUT 1 /* nothing within the timeout (or a token not yet applied) */
#define QEL_CORTEX_ENDED 2     /* the watch or tail has ended; every later call gives 2 */
#define QEL_CORTEX_NULL_POINTER (-1)
#define QEL_CORTEX_INVALID_UTF8 (-2)
#define QEL_CORTEX_MALFORMED (-3) /* JSON not the record; a bundle length above 2^63-1 */
#define QEL_CORTEX_HANDLE_CLOSED (-8)
#define QEL_CORTEX_INTERNAL (-99)         /* a result text could not be handed out */
#define QEL_CORTEX_ADAPTER (-101)         /* the model refused or failed (closed, storage, open failed) */
#define QEL_CORTEX_DATABASE (-102)        /* a database operation failed, or the model is not in it */
#define QEL_CORTEX_REDEX (-103)           /* a tail's stream failed (lagged too far behind, ...) */
#define QEL_CORTEX_ORIGIN_MISMATCH (-104) /* the write token names another origin than the adapter's */
#define QEL_CORTEX_QUEUE_FULL (-105)      /* 1024 timed token waits are already pending on the adapter */
#define QEL_CORTEX_FOLD_STOPPED (-106)    /* the fold stopped before the wait was satisfied */
#define QEL_CORTEX_WAIT_FAILED (-108)     /* an internal failure inside a token wait; wait abandoned */

/* Opens the model over the manager (persistent: nonzero = the channel file is kept on disk) and
   returns once the fold has applied every record the channel held. -1, -8 (manager freed), -101. */
/* codes: cortex */
QEL_EXPORT int32_t qel_tasks_adapter_open(RedexHandle* redex, uint64_t origin_hash, int persistent,
                                          TasksAdapterHandle** out_adapter);
/* codes: cortex */
QEL_EXPORT int32_t qel_memories_adapter_open(RedexHandle* redex, uint64_t origin_hash, int persistent,
                                             MemoriesAdapterHandle** out_adapter);
/* Closes the model (writes then give -101, the fold stops); the handle stays usable for lists. Either
   name takes either kind of adapter handle. A second close gives 0. -1, -8. */
/* codes: cortex */
QEL_EXPORT int32_t qel_tasks_adapter_close(TasksAdapterHandle* handle);
/* codes: cortex */
QEL_EXPORT int32_t qel_memories_adapter_close(MemoriesAdapterHandle* handle);
/* Releases the handle's reference (the model is not closed). Either name takes either kind. */
QEL_EXPORT void qel_tasks_adapter_free(TasksAdapterHandle* handle);
QEL_EXPORT void qel_memories_adapter_free(MemoriesAdapterHandle* handle);

/* Waits until the fold has passed seq (a seq below the fold's start counts as passed); timeout_ms 0
   waits without limit. 0, 1 (timeout), -1, -8, -106. */
/* codes: cortex */
QEL_EXPORT int32_t qel_tasks_wait_for_seq(TasksAdapterHandle* handle, uint64_t seq, uint32_t timeout_ms);
/* codes: cortex */
QEL_EXPORT int32_t qel_memories_wait_for_seq(MemoriesAdapterHandle* handle, uint64_t seq, uint32_t timeout_ms);
/* Waits until the write token (origin_hash, seq) is applied. timeout_ms 0 checks once without
   blocking (usable anywhere); otherwise at most 1024 timed waits per adapter. A token whose own record
   the fold refused, or whose sequence is missing from the channel, stays 1. The adapter remembers
   at most 1024 such stepped-over ranges (a run refused for the same reason is one); past that it
   fails closed: a token at or below the newest forgotten range answers 1 even when its write was
   applied, never 0 for a write it cannot vouch for. 0, 1, -1, -8, -104, -105, -106, -108. */
/* codes: cortex */
QEL_EXPORT int32_t qel_tasks_wait_for_token(TasksAdapterHandle* handle, uint64_t origin_hash, uint64_t seq,
                                            uint32_t timeout_ms);
/* codes: cortex */
QEL_EXPORT int32_t qel_memories_wait_for_token(MemoriesAdapterHandle* handle, uint64_t origin_hash, uint64_t seq,
                                               uint32_t timeout_ms);

/* Memory writes: one event each, its log sequence in *out_seq. Ids are not looked up. -1, -2, -3, -8,
   -101 (closed model or refused append; *out_seq untouched). */
/* codes: cortex */
QEL_EXPORT int32_t qel_memories_store(MemoriesAdapterHandle* handle, const char* input_json, uint64_t* out_seq);
/* codes: cortex */
QEL_EXPORT int32_t qel_memories_retag(MemoriesAdapterHandle* handle, const char* input_json, uint64_t* out_seq);
/* codes: cortex */
QEL_EXPORT int32_t qel_memories_pin(MemoriesAdapterHandle* handle, uint64_t id, uint64_t now_ns, uint64_t* out_seq);
/* codes: cortex */
QEL_EXPORT int32_t qel_memories_unpin(MemoriesAdapterHandle* handle, uint64_t id, uint64_t now_ns, uint64_t* out_seq);
/* codes: cortex */
QEL_EXPORT int32_t qel_memories_delete(MemoriesAdapterHandle* handle, uint64_t id, uint64_t* out_seq);
/* The folded memories matching the filter (NULL: all) as a JSON array. Works after close. -1, -2,
   -3, -8, -99. Free the text with qel_free_string. */
/* codes: cortex */
QEL_EXPORT int32_t qel_memories_list(MemoriesAdapterHandle* handle, const char* filter_json, char** out_json,
                                     size_t* out_len);

/* Task writes (title may be empty) and the task list, as for memories. */
/* codes: cortex */
QEL_EXPORT int32_t qel_tasks_create(TasksAdapterHandle* handle, uint64_t id, const char* title, uint64_t now_ns,
                                    uint64_t* out_seq);
/* codes: cortex */
QEL_EXPORT int32_t qel_tasks_rename(TasksAdapterHandle* handle, uint64_t id, const char* new_title, uint64_t now_ns,
                                    uint64_t* out_seq);
/* codes: cortex */
QEL_EXPORT int32_t qel_tasks_complete(TasksAdapterHandle* handle, uint64_t id, uint64_t now_ns, uint64_t* out_seq);
/* codes: cortex */
QEL_EXPORT int32_t qel_tasks_delete(TasksAdapterHandle* handle, uint64_t id, uint64_t* out_seq);
/* codes: cortex */
QEL_EXPORT int32_t qel_tasks_list(TasksAdapterHandle* handle, const char* filter_json, char** out_json,
                                  size_t* out_len);

/* The current filtered list (ordered by id when the filter names no order) and a watch whose next call
   delivers the list each time it changes; a change between the snapshot and the watch's start is not
   lost, and a first list equal to the snapshot is not delivered. -1, -2, -3, -8, -99. */
/* codes: cortex */
QEL_EXPORT int32_t qel_tasks_snapshot_and_watch(TasksAdapterHandle* handle, const char* filter_json, char** out_json,
                                                size_t* out_len, CortexStreamHandle** out_watch);
/* codes: cortex */
QEL_EXPORT int32_t qel_memories_snapshot_and_watch(MemoriesAdapterHandle* handle, const char* filter_json,
                                                   char** out_json, size_t* out_len, CortexStreamHandle** out_watch);
/* The newest changed list (earlier unread ones are skipped). timeout_ms 0 waits without limit; one
   caller at a time per watch (others wait their turn without limit). 0, 1 (timeout: nothing
   consumed), 2 (ended, for good), -1, -8, -99. */
/* codes: cortex */
QEL_EXPORT int32_t qel_tasks_watch_next(CortexStreamHandle* watch, uint32_t timeout_ms, char** out_json,
                                        size_t* out_len);
/* codes: cortex */
QEL_EXPORT int32_t qel_memories_watch_next(CortexStreamHandle* watch, uint32_t timeout_ms, char** out_json,
                                           size_t* out_len);
/* A live tail of the file from from_seq: the retained entries, then every append. Freeing the file
   handle does not end it. -1, -8. */
/* codes: cortex */
QEL_EXPORT int32_t qel_redex_file_tail(RedexFileHandle* file, uint64_t from_seq, CortexStreamHandle** out);
/* The next entry as a row {"seq","payload_hex","checksum","is_inline"}. 0, 1 (timeout: nothing
   consumed), 2 (the tail ended or the file was closed; for good), -103 once when the stream failed
   (then 2), -1, -8, -99. */
/* codes: cortex */
QEL_EXPORT int32_t qel_redex_tail_next(CortexStreamHandle* tail, uint32_t timeout_ms, char** out_json, size_t* out_len);
/* One function under three names: releases a watch or a tail. */
QEL_EXPORT void qel_tasks_watch_free(CortexStreamHandle* handle);
QEL_EXPORT void qel_memories_watch_free(CortexStreamHandle* handle);
QEL_EXPORT void qel_redex_tail_free(CortexStreamHandle* handle);

/* The combined database: tasks (then memories) opened over one manager under one origin. The config
   is read before the manager handle is entered. -1, -2, -3, -8, -102 (an open failed; nothing stays
   open). A database with no model is allowed. */
/* codes: cortex */
QEL_EXPORT int32_t qel_qeldb_open(RedexHandle* redex, const char* config_json, QelDbHandle** out_db);
/* A new adapter handle over the database's model (free each with qel_*_adapter_free). -1, -8, -102
   (the model is not in this database). */
/* codes: cortex */
QEL_EXPORT int32_t qel_qeldb_tasks(QelDbHandle* db, TasksAdapterHandle** out_adapter);
/* codes: cortex */
QEL_EXPORT int32_t qel_qeldb_memories(QelDbHandle* db, MemoriesAdapterHandle** out_adapter);
/* Closes the models (the handle stays usable). -1, -8. */
/* codes: cortex */
QEL_EXPORT int32_t qel_qeldb_close(QelDbHandle* db);
/* Releases the database's references; adapter handles taken from it keep working. */
QEL_EXPORT void qel_qeldb_free(QelDbHandle* db);
/* Both models' state as one bundle (free with qel_qeldb_free_bundle). Bundle: per model (tasks, then
   memories) a tag byte 0/1, then LEB128 length, the state bytes, a tag byte and LEB128 last_seq when
   1. A database with no model gives 00 00. -1, -8, -102. */
/* codes: cortex */
QEL_EXPORT int32_t qel_qeldb_snapshot(QelDbHandle* db, uint8_t** out_bundle, size_t* out_len);
QEL_EXPORT void qel_qeldb_free_bundle(uint8_t* bundle, size_t len);
/* Opens a database whose requested models start from the bundle's entries (a model without an entry
   opens plainly); the fold resumes after each entry's last_seq; when the channel
   holds fewer entries than that (a memory-only manager in a fresh process), its numbering moves on to
   there first, so writes after the restore continue after the snapshot and fold into its state. bundle_len 0 means no
   bundle. The bundle is decoded whole before the manager handle is entered: -102 for an undecodable one, -3 for a
   length above 2^63-1. -1, -2, -3, -8, -102. */
/* codes: cortex */
QEL_EXPORT int32_t qel_qeldb_open_from_snapshot(RedexHandle* redex, const char* config_json, const uint8_t* bundle,
                                                size_t bundle_len, QelDbHandle** out_db);

/* ---- Workflow store and trigger engines ----
 *
 * Typed task lifecycles over the channel "cortex/workflow": per task a step, a status and an attempt
 * count, plus lineage and cancellation requests. Writes append one record each and return its log
 * sequence at once; reads see what the fold has applied (qel_workflow_wait_for_seq first to read one's
 * own write). Only the opens and the wait block (on the cortex runtime; not from a thread that drives
 * an asynchronous runtime). Codes: -1 NULL (or another kind of handle), -8 closed handle or freed
 * ShardGroup, -101 the model refused (closed or refused append, open or restore failed), -106 the fold
 * stopped; the wait gives 1 at its timeout. Buffers: the full count or length is always reported and
 * min(capacity, count) items copied; a NULL buffer only reports it. */
typedef struct WorkflowHandle WorkflowHandle;
typedef struct TriggerEngine TriggerEngine;

#define QEL_WORKFLOW_SUBMITTED 0
#define QEL_WORKFLOW_RUNNING 1
#define QEL_WORKFLOW_WAITING 2
#define QEL_WORKFLOW_BLOCKED 3
#define QEL_WORKFLOW_DONE 4   /* terminal */
#define QEL_WORKFLOW_FAILED 5 /* terminal */

/* The number of tasks per status, in status order. */
typedef struct WorkflowStatusCounts {
    uint64_t submitted;
    uint64_t running;
    uint64_t waiting;
    uint64_t blocked;
    uint64_t done;
    uint64_t failed;
} WorkflowStatusCounts;

/* qel_workflow_try_join kinds. */
#define QEL_JOIN_SUBMITTED 0         /* every shard done: the reduce was submitted (*out_seq) */
#define QEL_JOIN_ALREADY_SUBMITTED 1 /* the reduce task exists */
#define QEL_JOIN_PENDING 2           /* no shard failed, not all done */
#define QEL_JOIN_FAILED 3            /* failed shard ids in group order */

/* Opens the store and returns once the fold has applied what the channel held. -1, -8, -101. */
/* codes: cortex */
QEL_EXPORT int32_t qel_workflow_adapter_open(RedexHandle* redex, uint64_t origin_hash, int32_t persistent,
                                             WorkflowHandle** out);
/* Opens from a snapshot blob (copied before anything else); the fold resumes after last_seq when
   has_last_seq is nonzero (a channel that holds fewer entries moves its numbering on to there
   first), from the beginning otherwise. A blob that does not decode, or last_seq
   2^64-1, is -101. */
/* codes: cortex */
QEL_EXPORT int32_t qel_workflow_open_from_snapshot(RedexHandle* redex, uint64_t origin_hash, int32_t persistent,
                                                   const uint8_t* state_bytes, size_t state_len, uint64_t last_seq,
                                                   int32_t has_last_seq, WorkflowHandle** out);
/* The snapshot blob (counter varint, state length varint, state; a fresh store is 00 04 00 00 00 00)
   and the applied-through sequence it covers (*out_has_last_seq 0: none, *out_last_seq 0). */
/* codes: cortex */
QEL_EXPORT int32_t qel_workflow_snapshot(WorkflowHandle* handle, uint8_t* buf, size_t cap, size_t* out_len,
                                         uint64_t* out_last_seq, int32_t* out_has_last_seq);
/* Trigger engines made over the handle keep the store alive. */
QEL_EXPORT void qel_workflow_adapter_free(WorkflowHandle* handle);
/* One record each; the status setters never move a done or failed task. */
/* codes: cortex */
QEL_EXPORT int32_t qel_workflow_submit(WorkflowHandle* handle, uint64_t id, uint64_t* out_seq);
/* codes: cortex */
QEL_EXPORT int32_t qel_workflow_start(WorkflowHandle* handle, uint64_t id, uint64_t* out_seq);
/* codes: cortex */
QEL_EXPORT int32_t qel_workflow_wait(WorkflowHandle* handle, uint64_t id, uint64_t* out_seq);
/* codes: cortex */
QEL_EXPORT int32_t qel_workflow_block(WorkflowHandle* handle, uint64_t id, uint64_t* out_seq);
/* codes: cortex */
QEL_EXPORT int32_t qel_workflow_complete(WorkflowHandle* handle, uint64_t id, uint64_t* out_seq);
/* codes: cortex */
QEL_EXPORT int32_t qel_workflow_fail(WorkflowHandle* handle, uint64_t id, uint64_t* out_seq);
/* step + 1 (held at 2^32-1), attempts 0. */
/* codes: cortex */
QEL_EXPORT int32_t qel_workflow_advance(WorkflowHandle* handle, uint64_t id, uint64_t* out_seq);
/* Unless done: attempts + 1 and running. */
/* codes: cortex */
QEL_EXPORT int32_t qel_workflow_retry(WorkflowHandle* handle, uint64_t id, uint64_t* out_seq);
/* Removes the task and its whole subtree. */
/* codes: cortex */
QEL_EXPORT int32_t qel_workflow_delete(WorkflowHandle* handle, uint64_t id, uint64_t* out_seq);
/* codes: cortex */
QEL_EXPORT int32_t qel_workflow_request_cancel(WorkflowHandle* handle, uint64_t id, uint64_t* out_seq);
/* codes: cortex */
QEL_EXPORT int32_t qel_workflow_link(WorkflowHandle* handle, uint64_t parent, uint64_t child, uint64_t* out_seq);
/* Submits every shard in group order; *out_seq is the last append (0 for no shards). Not atomic: a
   failure leaves the shards submitted before it. */
/* codes: cortex */
QEL_EXPORT int32_t qel_workflow_fan_out(WorkflowHandle* handle, ShardGroup* group, uint64_t* out_seq);
/* *out_found 1 with step, status and attempts; 0 leaves the other three untouched. */
/* codes: cortex */
QEL_EXPORT int32_t qel_workflow_get(WorkflowHandle* handle, uint64_t id, int32_t* out_found, uint32_t* out_step,
                                    int32_t* out_status, uint32_t* out_attempts);
/* codes: cortex */
QEL_EXPORT int32_t qel_workflow_is_cancel_requested(WorkflowHandle* handle, uint64_t id, int32_t* out);
/* codes: cortex */
QEL_EXPORT int32_t qel_workflow_status_counts(WorkflowHandle* handle, WorkflowStatusCounts* out);
/* id, then its descendants breadth-first (a cycle back to id lists it again: a, b, a). */
/* codes: cortex */
QEL_EXPORT int32_t qel_workflow_subtree(WorkflowHandle* handle, uint64_t id, uint64_t* buf, size_t cap,
                                        size_t* out_count);
/* Decides the group's join (QEL_JOIN_*) and submits the reduce when every shard is done. *out_seq
   and *out_failed_count are zeroed first. -101 when the submit fails (nothing written). */
/* codes: cortex */
QEL_EXPORT int32_t qel_workflow_try_join(WorkflowHandle* handle, ShardGroup* group, int32_t* out_kind,
                                         uint64_t* out_seq, uint64_t* failed_buf, size_t failed_cap,
                                         size_t* out_failed_count);
/* 0 once the fold has passed seq, 1 at the timeout (0 = none), -106. */
/* codes: cortex */
QEL_EXPORT int32_t qel_workflow_wait_for_seq(WorkflowHandle* handle, uint64_t seq, uint32_t timeout_ms);

/* A trigger engine reads the store's folded state and returns fired actions (kind 0 submit, 1 start;
   any other kind -101) for the caller to carry out; it writes nothing itself. A freed engine is a
   closed tombstone (-8). Firing calls report the full count and copy min(count, capacity) actions;
   fired actions beyond the capacity are removed all the same: pass at least qel_trigger_armed_count. */
/* codes: cortex */
QEL_EXPORT int32_t qel_trigger_engine_new(WorkflowHandle* workflow, TriggerEngine** out);
QEL_EXPORT void qel_trigger_engine_free(TriggerEngine* engine);
/* Fires when the task is done. */
/* codes: cortex */
QEL_EXPORT int32_t qel_trigger_arm_after_task(TriggerEngine* engine, uint64_t task, int32_t action_kind,
                                              uint64_t action_id);
/* Fires when the task is done or failed. */
/* codes: cortex */
QEL_EXPORT int32_t qel_trigger_arm_after_terminal(TriggerEngine* engine, uint64_t task, int32_t action_kind,
                                                  uint64_t action_id);
/* Fires at the first qel_trigger_on_tick with now >= tick. */
/* codes: cortex */
QEL_EXPORT int32_t qel_trigger_arm_at_tick(TriggerEngine* engine, uint64_t tick, int32_t action_kind,
                                           uint64_t action_id);
/* Fires when the task is done and its recorded result for key equals value; -2 for non-UTF-8 texts. */
/* codes: cortex */
QEL_EXPORT int32_t qel_trigger_arm_if_result(TriggerEngine* engine, uint64_t task, const char* key, const char* value,
                                             int32_t action_kind, uint64_t action_id);
/* codes: cortex */
QEL_EXPORT int32_t qel_trigger_armed_count(TriggerEngine* engine, uint64_t* out);
/* codes: cortex */
QEL_EXPORT int32_t qel_trigger_record_result(TriggerEngine* engine, uint64_t task, const char* key, const char* value);
/* Evaluates the triggers armed on the task: fired ones and those that can no longer fire are removed. */
/* codes: cortex */
QEL_EXPORT int32_t qel_trigger_on_task_change(TriggerEngine* engine, uint64_t task, uint64_t tick, int32_t* out_kinds,
                                              uint64_t* out_ids, size_t capacity, size_t* out_count);
/* codes: cortex */
QEL_EXPORT int32_t qel_trigger_on_tick(TriggerEngine* engine, uint64_t now, int32_t* out_kinds, uint64_t* out_ids,
                                       size_t capacity, size_t* out_count);

/* ---- Blob adapters ----
 *
 * A process-wide registry of blob storage adapters by id (UTF-8, compared byte for byte; "" is an id
 * like any other), shared with the Python binding. These exports never enter a runtime. A NULL or
 * non-UTF-8 text is QEL_BLOB_INVALID_TEXT (-2), not -1. */
#define QEL_BLOB_OK 0
#define QEL_BLOB_NULL_POINTER (-1)     /* a required out-pointer or the callback table is NULL */
#define QEL_BLOB_INVALID_TEXT (-2)     /* an id, root or URI is NULL or not UTF-8 */
#define QEL_BLOB_MALFORMED (-3)        /* a length above 2^63-1; overflow JSON that does not read */
#define QEL_BLOB_DECODE (-110)         /* a reference does not decode, or its version is unknown */
#define QEL_BLOB_DUPLICATE_ID (-111)   /* the adapter id is already registered */
#define QEL_BLOB_NOT_REGISTERED (-112) /* no adapter under the id */
#define QEL_BLOB_NOT_FOUND (-113)
#define QEL_BLOB_HASH_MISMATCH (-114)
#define QEL_BLOB_BACKEND (-115) /* storage failure; a NULL callback at registration */
#define QEL_BLOB_SCHEME (-116)  /* the URI's scheme is not supported */
#define QEL_BLOB_FAULT (-117)   /* an internal fault was caught */
#define QEL_BLOB_NOT_CONFIGURED (-118)
#define QEL_BLOB_ADAPTER_NOT_REGISTERED (-119)
#define QEL_BLOB_UNAUTHORIZED (-120)

/* A file-system adapter keeping blobs as files under root (nothing is created or checked now). 0,
   -2, -111 (the id's first registration stays). */
/* codes: blob */
QEL_EXPORT int32_t qel_blob_register_fs_adapter(const char* adapter_id, const char* root);
/* 1 when a registration was removed, 0 when there was none, -2. Operations already running finish. */
/* codes: blob */
QEL_EXPORT int32_t qel_blob_unregister_adapter(const char* adapter_id);
/* 1 registered, 0 not, -2. */
/* codes: blob */
QEL_EXPORT int32_t qel_blob_adapter_registered(const char* adapter_id);

/* Caller-supplied storage. Each function gets user_data first, then the reference's URI, 32-byte
   BLAKE3 hash and size; returns 0 for success, or -113 (not found), -116 (scheme), -110 (decode);
   any other status becomes QEL_BLOB_BACKEND. fetch and fetch_range hand back a buffer (NULL with
   length 0 is empty content) that the library copies and returns through free_buffer (a length
   above what was asked, `size` or end - start, is QEL_BLOB_BACKEND: given back unread); exists writes
   nonzero for present. The functions run on the blob runtime's blocking pool, possibly several at
   once: they must be thread-safe. user_data is never dereferenced or released by the library. */
typedef struct QelBlobCallbacks {
    int32_t (*store)(void* user_data, const char* uri, const uint8_t* hash, uint64_t size, const uint8_t* data,
                     size_t data_len);
    int32_t (*fetch)(void* user_data, const char* uri, const uint8_t* hash, uint64_t size, uint8_t** out_ptr,
                     size_t* out_len);
    int32_t (*fetch_range)(void* user_data, const char* uri, const uint8_t* hash, uint64_t size, uint64_t start,
                           uint64_t end, uint8_t** out_ptr, size_t* out_len);
    int32_t (*exists)(void* user_data, const char* uri, const uint8_t* hash, uint64_t size, int32_t* out_exists);
    void (*free_buffer)(void* user_data, uint8_t* ptr, size_t len);
} QelBlobCallbacks;

/* Copies the five pointers (the table itself is not kept). -1 (NULL table), -2, -115 (a NULL
   function), -111. Calls no callback. */
/* codes: blob */
QEL_EXPORT int32_t qel_blob_register_callback_adapter(const char* adapter_id, const QelBlobCallbacks* callbacks,
                                                      void* user_data);

/* Publish and resolve through a registered adapter. Both block on the blob runtime (never call them
   from a thread that drives an asynchronous runtime: the process ends) and hand back an exact-size
   buffer (NULL and 0 when empty) to release with qel_blob_free_buffer. The out-pointers are checked
   first (-1) and then set to NULL / 0, so every failure leaves them so. Then: -2 for a NULL or
   non-UTF-8 id or URI, -1 for NULL data with a nonzero length (NULL with 0 is empty content), -3 for
   a length above 2^63-1, -112 for an unregistered id (found before anything waits), the code of the
   storage failure (-110, -113 .. -116, -118 .. -120), -117 for a caught fault. */

/* Stores data as one blob under uri (the adapter must serve the URI's scheme: the file-system
   adapter serves "file"; a callback adapter any) and returns the encoded reference: magic B0 B1 B2
   B3, form 1, the 32-byte BLAKE3 hash, the size as u64 little-endian, the URI. */
/* codes: blob */
QEL_EXPORT int32_t qel_blob_publish(const char* adapter_id, const char* uri, const uint8_t* data, size_t len,
                                    uint8_t** out_ptr, size_t* out_len);
/* A reference is fetched and verified; any payload shorter than 4 bytes or without the magic comes
   back as it is (the adapter must still be registered). The magic alone is -110. */
/* codes: blob */
QEL_EXPORT int32_t qel_blob_resolve(const char* adapter_id, const uint8_t* payload, size_t payload_len,
                                    uint8_t** out_ptr, size_t* out_len);

/* ---- Mesh blob adapter ----
 *
 * A content-addressed blob store whose chunks are RedEX files of a manager ("dataforts/blob/<hex>"),
 * which peers can read once the adapter is served (qel_serve_blob_transfer). Blobs are addressed by
 * an encoded reference. The handle is released with qel_zere_blob_adapter_free; a NULL, closed or
 * foreign handle gives -1 (NULL from the text calls), and so does a fault caught inside a call. */
typedef struct ZereBlobAdapterHandle ZereBlobAdapterHandle;

/* An adapter over the manager (which it keeps alive after the manager handle is freed) with the
   adapter id ("" allowed), persistent chunk files when persistent is nonzero, and the overflow
   settings overflow_json (NULL or "" for the defaults; the format is qel_zere_blob_adapter_overflow_config's;
   missing fields take their defaults). NULL for a NULL or closed manager handle, a NULL or non-UTF-8
   id, or overflow JSON that does not read. Does not register the adapter by id. */
QEL_EXPORT ZereBlobAdapterHandle* qel_zere_blob_adapter_new(RedexHandle* redex, const char* adapter_id,
                                                            int32_t persistent, const char* overflow_json);
/* The data calls block on the blob runtime (not from a thread that drives an asynchronous runtime).
   Order of checks: NULL pointers -1, a length above 2^63-1 -3, a closed handle -1, a reference
   without the magic or that does not decode -110; then the storage failure's code (-113 .. -116,
   -118 .. -120). A failed call writes no output. */
/* Copies the payload in and stores it under the reference; a NULL payload is the empty payload. */
/* codes: blob */
QEL_EXPORT int32_t qel_zere_blob_adapter_store(ZereBlobAdapterHandle* adapter, const uint8_t* ref, size_t ref_len,
                                               const uint8_t* payload, size_t payload_len);
/* The whole content in an exact-size buffer for qel_blob_free_buffer (NULL and 0 when empty). A Tree
   reference is -115 (Tree blobs are read by range only); a blob never stored -113. */
/* codes: blob */
QEL_EXPORT int32_t qel_zere_blob_adapter_fetch(ZereBlobAdapterHandle* adapter, const uint8_t* ref, size_t ref_len,
                                               uint8_t** out_ptr, size_t* out_len);
/* Writes 1 when every chunk of the blob is held locally, else 0; never asks peers. */
/* codes: blob */
QEL_EXPORT int32_t qel_zere_blob_adapter_exists(ZereBlobAdapterHandle* adapter, const uint8_t* ref, size_t ref_len,
                                                int32_t* out_exists);
/* Closes the handle, waits up to 5 s for calls in flight and releases the adapter (left alive if they
   outlast that). NULL and a second call do nothing. */
QEL_EXPORT void qel_zere_blob_adapter_free(ZereBlobAdapterHandle* adapter);

/* Overflow (shedding cold blobs to peers when the local disk fills). The settings, as JSON:
   {"enabled":false,"high_water_ratio":0.85,"low_water_ratio":0.7,"max_pushes_per_tick":16,
    "scope":"zere","tick_interval_ms":30000} (the defaults). Input is one object (unknown keys skipped,
   none twice) or an array of up to six values in that order; null takes the default except for
   "enabled"; counts are non-negative integers; "scope" is "node", "zone", "region" or "zere" in any
   ASCII case. */
/* 1 on, 0 off, -1. */
/* codes: blob */
QEL_EXPORT int32_t qel_zere_blob_adapter_overflow_enabled(ZereBlobAdapterHandle* adapter);
/* Sets only the switch (nonzero = on): 0, -1. */
/* codes: blob */
QEL_EXPORT int32_t qel_zere_blob_adapter_set_overflow_enabled(ZereBlobAdapterHandle* adapter, int32_t enabled);
/* 1 while the overflow tick is shedding, 0 when not, -1. */
/* codes: blob */
QEL_EXPORT int32_t qel_zere_blob_adapter_overflow_active(ZereBlobAdapterHandle* adapter);
/* The settings as compact JSON (keys in the order above); release with qel_free_string. NULL for a
   NULL or closed handle. */
QEL_EXPORT char* qel_zere_blob_adapter_overflow_config(ZereBlobAdapterHandle* adapter);
/* Replaces all six settings ("" resets them to the defaults). -1 (NULL handle or text), -2 (not
   UTF-8), -3 (does not read; checked before the handle, so a closed handle with bad text is -3), -1
   (closed), 0. A failure changes nothing. */
/* codes: blob */
QEL_EXPORT int32_t qel_zere_blob_adapter_set_overflow_config(ZereBlobAdapterHandle* adapter, const char* json);
/* The adapter's counters in the Prometheus text format (16 metrics, every sample labelled with the
   escaped adapter id); release with qel_free_string. NULL for a NULL or closed handle. */
QEL_EXPORT char* qel_zere_blob_adapter_prometheus_text(ZereBlobAdapterHandle* adapter);

/* ---- Blob transfer between mesh nodes ----
 *
 * Whole blobs addressed by their 32-byte BLAKE3 hash, fetched from a named holder or from whichever
 * connected peer has them. The fetches block on the mesh runtime (not from a thread that drives an
 * asynchronous runtime): up to the node's "call_deadline_ms" (default 30 s, as it stood when
 * qel_serve_blob_transfer installed the engine) for the holder's answer, 10 s per peer when
 * discovering; a holder that never answers is -200 ("timed out fetching"). Directory reads and
 * fetches below wait the same for each blob. The
 * handle is entered only to take the node; a fetch holds the node itself. Out-pointers are set to
 * NULL / 0 after the NULL check; a blob of length 0 leaves them so. Free the bytes with
 * qel_transport_free_buffer. One fetch carries at most 16 MiB (16777216 bytes): a larger blob is -207
 * with a text naming the cap; move larger files with qel_store_dir and qel_fetch_dir. The two fetches
 * keep their failure's text for the calling thread (qel_last_error_detail). */
#define QEL_TRANSFER_OK 0
#define QEL_TRANSFER_NOT_FOUND (-200) /* the holder has no such blob, or did not answer in time */
#define QEL_TRANSFER_HASH_MISMATCH (-201)
#define QEL_TRANSFER_NOT_DISCOVERED (-202) /* no connected peer served it (or none is connected) */
#define QEL_TRANSFER_CANCELLED (-203)
#define QEL_TRANSFER_NULL_POINTER (-204) /* a required pointer is NULL (or not a mesh handle) */
#define QEL_TRANSFER_CLOSED (-205)       /* a handle is closed */
#define QEL_TRANSFER_NO_ENGINE (-206)    /* no blob-transfer engine is installed on the node */
#define QEL_TRANSFER_FAILED (-207)       /* any other failure (no session to the holder, ...) */
#define QEL_TRANSFER_FAULT (-208)        /* an internal fault was caught */
#define QEL_TRANSFER_MALFORMED (-209)
#define QEL_TRANSFER_MANIFEST (-210)
#define QEL_TRANSFER_UNSAFE_PATH (-211)
#define QEL_TRANSFER_FS (-213)
#define QEL_TRANSFER_PEER_FAILED (-214) /* the holder is held for failed; the detail is its failure text */
/* A fetch from a holder the node holds for failed (at once, or when the failure ended its wait) returns
   QEL_TRANSFER_PEER_FAILED (-214), the transfer family's form of the mesh calls' QEL_ERR_ZERE_PEER_FAILED;
   qel_last_error_detail gives "blob transfer: peer 0x... failed: <cause>". */

/* codes: transfer */
QEL_EXPORT int32_t qel_fetch_blob(ZereHandle* zere, uint64_t holder, const uint8_t* hash, uint8_t** out_data,
                                  size_t* out_len);
/* codes: transfer */
QEL_EXPORT int32_t qel_fetch_blob_discovered(ZereHandle* zere, const uint8_t* hash, uint8_t** out_data,
                                             size_t* out_len);
/* Installs a blob-transfer engine over the adapter on the node, replacing any engine before it: the
   node then serves the adapter's blobs to peers and can fetch from them. Synchronous, no runtime.
   -204 (NULL or foreign handle), -205 (a closed handle; an installed engine stays), -208, 0. The
   engine keeps the adapter alive after its handle is freed. */
/* codes: transfer */
QEL_EXPORT int32_t qel_serve_blob_transfer(ZereHandle* zere, ZereBlobAdapterHandle* adapter);

/* ---- Directories between mesh nodes ----
 *
 * A holder stores a local tree into a mesh blob adapter with qel_store_dir and hands the token (the
 * encoded blob reference of the tree's manifest blob) to a receiver, whose node (with an engine from
 * qel_serve_blob_transfer) reads the manifest or rebuilds the tree from the holder. The three block
 * on the mesh runtime (not from a thread that drives an asynchronous runtime). Codes are
 * QEL_TRANSFER_*: a NULL required pointer -204 (nothing written), a closed handle -205, then for a
 * token of fewer than 4 bytes, without the reference magic or longer than INT64_MAX -209 (a token
 * that does not decode, or a Tree reference, -207), blob failures as for qel_fetch_blob (-200 when
 * the holder lacks a blob), a manifest that does not decode -210, an unsafe manifest path -211, a
 * file-system failure -213, a caught fault -208. */

/* Fetches the manifest named by `ref` from `holder` and writes it as compact JSON, writing nothing
   to disk: {"version":1,"entries":[{"path":"a/b","kind":{"File":{"mode":0,"blob":[176,177,...]}}},
   {"path":"a","kind":{"Dir":{"mode":0}}},{"path":"l","kind":{"Symlink":{"target":"b"}}}]} with
   "blob" the file's encoded reference as decimal bytes; the version is reported whatever its value.
   Modes are not carried: qel_store_dir writes 0 in every entry, and a manifest from elsewhere may
   hold any value, which qel_fetch_dir does not apply.
   *out_json / *out_len are NULL / 0 after the NULL check; free the text with qel_free_string. */
/* codes: transfer */
QEL_EXPORT int32_t qel_dir_manifest_read(ZereHandle* zere, uint64_t holder, const uint8_t* ref, size_t ref_len,
                                         char** out_json, size_t* out_len);
/* Rebuilds the tree named by `ref` from `holder` under `dest` (UTF-8, else -209 after the token is
   read): files, directories and links, built beside `dest` and moved into place whole, so a failure
   leaves `dest` as it was. Files and directories get the modes any new file and directory of the
   process gets (0666 and 0777 under its umask), whatever the manifest says. A manifest version other than 1 is -210.
   The counts of files and bytes written go through the optional out-pointers (0 on failure). */
/* codes: transfer */
QEL_EXPORT int32_t qel_fetch_dir(ZereHandle* zere, uint64_t holder, const uint8_t* ref, size_t ref_len,
                                 const char* dest, uint64_t* out_files, uint64_t* out_bytes);
/* qel_fetch_dir with options. config_json (NULL for none): {"max_total_bytes": N}, a cap on the bytes
   the manifest's files declare in all, counted as they will be written (a chunk a file names N times
   counts N times); a manifest above it is refused with -210 before anything is made. Without a cap
   the tree is bounded only by the free space beside `dest`. Unknown keys are skipped; a text that
   is not UTF-8 or not that record (a value that is not an unsigned 64-bit integer) is -209, read
   after the token and `dest`. */
/* codes: transfer */
QEL_EXPORT int32_t qel_fetch_dir_ex(ZereHandle* zere, uint64_t holder, const uint8_t* ref, size_t ref_len,
                                    const char* dest, const char* config_json, uint64_t* out_files,
                                    uint64_t* out_bytes);
/* Stores the tree under `root` (UTF-8, else -209; links are not followed) into the adapter and
   writes its token (starting B0 B1 B2 B3) through *out_ref / *out_len, which are NULL / 0 after the
   NULL check; free it with qel_transport_free_buffer. The store holds the adapter itself, so
   qel_zere_blob_adapter_free does not wait for it. Not transactional: blobs stored before a failure
   stay. "engine not installed" -206, other blob failures -200/-201/-203/-207, an unreadable tree
   -213. */
/* codes: transfer */
QEL_EXPORT int32_t qel_store_dir(ZereBlobAdapterHandle* adapter, const char* root, uint8_t** out_ref, size_t* out_len);

#ifdef __cplusplus
}
#endif

#endif /* QEL_H */

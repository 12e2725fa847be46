/* qel: the C interface of libqel.so. Plain C11. Every export begins with qel_. */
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
#define QEL_ERR_NULL_POINTER (-1)
#define QEL_ERR_INVALID_UTF8 (-2)
#define QEL_ERR_MALFORMED (-3)
#define QEL_ERR_HANDLE_CLOSED (-8)
#define QEL_ERR_INTERNAL (-99)

/* The library's version text; static, never to be released. */
QEL_EXPORT const char* qel_version(void);

/* Releases a string returned by a qel_ export; NULL is ignored. */
QEL_EXPORT void qel_free_string(char* s);

/* Releases a byte buffer returned by a qel_ export, given the pointer and the length reported with it.
   A NULL pointer or a length of zero or below does nothing. The two other names are the same function. */
QEL_EXPORT void qel_free_bytes(uint8_t* ptr, int64_t len);
QEL_EXPORT void qel_blob_free_buffer(uint8_t* ptr, int64_t len);
QEL_EXPORT void qel_transport_free_buffer(uint8_t* ptr, int64_t len);

#ifdef __cplusplus
}
#endif

#endif /* QEL_H */

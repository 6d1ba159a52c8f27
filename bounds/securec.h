// Bounds-checked memory and string functions: the four the daemon uses, with the
// signatures and results of libboundscheck. Built only when that library is absent.
#ifndef VASKOR_BOUNDS_SECUREC_H
#define VASKOR_BOUNDS_SECUREC_H

#include <stdarg.h>
#include <stddef.h>

#ifndef EOK
#define EOK 0
#endif

#ifndef __STDC_LIB_EXT1__
typedef int errno_t;
#endif

// Largest destination size accepted, as in the library.
#define SECUREC_MEM_MAX_LEN 0x7fffffffUL
#define SECUREC_STRING_MAX_LEN 0x7fffffffUL

// Error codes of the library (errno values; the *_AND_RESET forms say the
// destination was cleared or filled up to destMax before the error was returned).
#ifndef EINVAL_AND_RESET
#define EINVAL_AND_RESET (22 | 128)
#endif
#ifndef ERANGE_AND_RESET
#define ERANGE_AND_RESET (34 | 128)
#endif

#ifdef __cplusplus
extern "C" {
#endif

errno_t memset_s(void *dest, size_t destMax, int c, size_t count);
int snprintf_s(char *strDest, size_t destMax, size_t count, const char *format, ...)
    __attribute__((format(printf, 4, 5)));
int vsnprintf_s(char *strDest, size_t destMax, size_t count, const char *format, va_list argList)
    __attribute__((format(printf, 4, 0)));
int sscanf_s(const char *buffer, const char *format, ...);

#ifdef __cplusplus
}
#endif

#endif

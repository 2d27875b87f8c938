// The compiler's format check for functions that take printf formats, for
// every module: header-only, so the picture library may take it too.
#pragma once

// MinGW's C++ runtime formats as C99 does (%zu included): tell the check so,
// instead of checking against the system's older printf.
#ifdef __MINGW_PRINTF_FORMAT
#define PRINTF_CHECK(format_arg, first_arg) __attribute__((format(__MINGW_PRINTF_FORMAT, format_arg, first_arg)))
#else
#define PRINTF_CHECK(format_arg, first_arg) __attribute__((format(printf, format_arg, first_arg)))
#endif
